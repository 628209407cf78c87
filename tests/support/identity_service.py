#!/usr/bin/python3
"""Loopback stand-in for the makers' identity, GraphQL and commerce services.

Usage: identity_service.py CERT KEY SECRET_V1 SECRET_V2 CLIENT_ID CLIENT_SECRET [--page-script FILE]
                           [--offers FILE]
CERT and KEY both "-" serve plain HTTP (for a web engine that trusts no test CA).
Prints its port on the first line and serves HTTPS until its standard input closes.

Sign-in pages: a GET of /connect/auth or /connect/linking/ondevice that carries "code_challenge" comes
from a web view; it is answered with a page that hands the redirect with a new code to the program's
"authenticationJsHelper" (loading qwebchannel.js from FILE, served at /qwebchannel.js) and sets the
remember-me cookie "remember_me" (a linking page needs "xbox_pc_token" and "external_party" xbox).

Endpoints: GET /connect/auth, GET /connect/linking/ondevice (302 to the redirect URI with "code" and
"id_token"), POST /connect/token (authorization-code and refresh-token grants), POST /graphql
(getCurrentUser), GET /ipToCountryCurrency, and GET /offers (the offer map in the --offers FILE; 404
without it). Every identity request must carry a "pc_sign" whose HMAC
verifies with the key its "sv" names, and the client's id and secret.

Control: POST /__control with {"path": P, "replies": [R, ...]} queues replies for path P, each taken
by one request: {"status": N, "body": TEXT, "headers": {...}, "delay_ms": N, "silent": true}. Fields left
out keep the normal answer. A delayed answer (a token answer N ms late, say) is not sent when the client
closes the connection first; its record then gets "abandoned_seq". GET /__requests returns every request
seen (JSON list), each with "seq", a number that orders arrivals and abandonments; sign-in pages also
record the "code" they hand over, and token answers the "access_token" they give.
"""
import base64
import hashlib
import hmac
import json
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlparse, parse_qs, quote

REDIRECT_URI = "qrc:///html/login_successful.html"
SIGN_MEMBERS = ["av", "bsn", "gid", "hsn", "mac", "mid", "msn", "sv", "ts"]


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def make_id_token(cid, invisible):
    header = b64url(json.dumps({"alg": "none"}).encode())
    payload = b64url(json.dumps({"cid": cid, "login_as_invisible": invisible}).encode())
    return header + "." + payload + ".sig"


class State:
    def __init__(self, secrets, client_id, client_secret):
        self.lock = threading.Lock()
        self.secrets = secrets
        self.client_id = client_id
        self.client_secret = client_secret
        self.queued = {}
        self.requests = []
        self.counter = 0
        self.seq = 0

    def next_reply(self, path):
        with self.lock:
            replies = self.queued.get(path)
            return replies.pop(0) if replies else {}

    def next_number(self):
        with self.lock:
            self.counter += 1
            return self.counter

    def next_seq(self):
        """The next number of the order of events; the caller holds the lock."""
        self.seq += 1
        return self.seq


def verify_pc_sign(state, text):
    """Returns (valid, payload) of a device signature."""
    if not text or text.count(".") != 1:
        return False, None
    encoded, signature = text.split(".")
    try:
        payload = json.loads(b64url_decode(encoded))
    except Exception:
        return False, None
    if not isinstance(payload, dict) or sorted(payload.keys()) != SIGN_MEMBERS:
        return False, payload
    key = state.secrets.get(payload.get("sv"))
    if key is None:
        return False, payload
    expected = hmac.new(key.encode(), encoded.encode(), hashlib.sha256).digest()
    try:
        given = b64url_decode(signature)
    except Exception:
        return False, payload
    return hmac.compare_digest(expected, given) and len(signature) == 43, payload


PAGE = """<html><head><title>sign in</title><script src="/qwebchannel.js"></script></head><body>
<script>
new QWebChannel(qt.webChannelTransport, function(channel) {
    var helper = channel.objects.authenticationJsHelper;
    %(action)s
});
</script></body></html>"""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None
    page_script = None
    offers = None

    def log_message(self, *args):
        pass

    def _reply(self, status, body=b"", headers=()):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _wait(self, seconds):
        """Waits without answering; False as soon as the client closes the connection."""
        deadline = time.time() + seconds
        try:
            while time.time() < deadline:
                time.sleep(min(0.05, max(0.0, deadline - time.time())))
                try:
                    self.connection.settimeout(0.0)
                    # Peeks below the TLS layer: the client closing is all that matters here.
                    if socket.socket.recv(self.connection, 1, socket.MSG_PEEK) == b"":
                        return False
                except (BlockingIOError, ssl.SSLWantReadError):
                    pass
                except OSError:
                    return False
            return True
        finally:
            self.connection.settimeout(None)

    def _hold(self):
        """Keeps the connection open without answering until the client gives up."""
        self.close_connection = True
        self._wait(60)

    def _route(self):
        url = urlparse(self.path)
        query = {k: v[0] for k, v in parse_qs(url.query, keep_blank_values=True).items()}
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        path = url.path
        if path == "/__control":
            doc = json.loads(body)
            with self.state.lock:
                self.state.queued.setdefault(doc["path"], []).extend(doc["replies"])
            return self._reply(200, b"{}")
        if path == "/__requests":
            with self.state.lock:
                return self._reply(200, json.dumps(self.state.requests))
        if path == "/qwebchannel.js":
            return self._script()
        record = {"method": self.command, "path": path, "query": query, "raw_query": url.query,
                  "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body}
        if path in ("/connect/auth", "/connect/linking/ondevice"):
            valid, payload = verify_pc_sign(self.state, query.get("pc_sign", ""))
            record["pc_sign_valid"] = valid
            record["pc_sign_payload"] = payload
        with self.state.lock:
            record["seq"] = self.state.next_seq()
            self.state.requests.append(record)

        override = self.state.next_reply(path)
        if override.get("delay_ms") and not override.get("silent"):
            if not self._wait(override["delay_ms"] / 1000.0):
                with self.state.lock:
                    record["abandoned_seq"] = self.state.next_seq()
                self.close_connection = True
                return
        if override.get("silent"):
            return self._hold()
        status, reply_body, headers = self._normal(path, query, body, record)
        status = override.get("status", status)
        reply_body = override.get("body", reply_body)
        headers = list(override.get("headers", {}).items()) or headers
        self._reply(status, reply_body, headers)

    def _normal(self, path, query, body, record):
        json_type = [("Content-Type", "application/json")]
        n = self.state.next_number()
        if path in ("/connect/auth", "/connect/linking/ondevice") and "code_challenge" in query:
            return self._page(path, query, record, n)
        if path in ("/connect/auth", "/connect/linking/ondevice"):
            if not record.get("pc_sign_valid"):
                return 400, '{"error":"invalid pc_sign"}', json_type
            if query.get("client_id") != self.state.client_id or query.get("redirect_uri") != REDIRECT_URI \
                    or query.get("response_type") != "code id_token":
                return 400, '{"error":"invalid client"}', json_type
            if path == "/connect/auth" and not query.get("access_token"):
                return 401, '{"error":"no access token"}', json_type
            if path == "/connect/linking/ondevice" and (query.get("external_party") != "xbox"
                                                       or not self.headers.get("xbox_pc_token")):
                return 401, '{"error":"no partner token"}', json_type
            target = "%s#code=code-%d&id_token=%s" % (REDIRECT_URI, n, quote(make_id_token("a,b,cid-%d" % n, False)))
            return 302, "", [("Location", target)]
        if path == "/connect/token":
            form = {k: v[0] for k, v in parse_qs(body, keep_blank_values=True).items()}
            if form.get("client_id") != self.state.client_id or form.get("client_secret") != self.state.client_secret:
                return 401, '{"error":"invalid_client"}', json_type
            grant = form.get("grant_type")
            if grant == "authorization_code" and form.get("code") and form.get("redirect_uri") == REDIRECT_URI:
                pass
            elif grant == "refresh_token" and form.get("refresh_token"):
                pass
            else:
                return 400, '{"error":"invalid_grant"}', json_type
            tokens = {"access_token": "test-access-%d" % n, "token_type": "Bearer", "expires_in": 3600,
                      "refresh_token": "test-refresh-%d" % n, "id_token": make_id_token("x,cid-%d" % n, True)}
            with self.state.lock:
                record["access_token"] = tokens["access_token"]
            return 200, json.dumps(tokens), json_type
        if path == "/graphql":
            auth = self.headers.get("Authorization", "")
            if not auth.startswith("Bearer "):
                return 401, '{"errors":[{"message":"unauthorized"}]}', json_type
            answer = {"data": {"requestCountry": "US", "me": {
                "pd": "1001", "isUnderage": False, "country": "CA",
                "personas": [{"psd": "42", "displayName": "Player", "name": "player",
                              "namespaceName": "cem_vey_id", "showPersona": "EVERYONE"}],
                "highestOrRecentSubscription": {"level": "PREMIUM", "status": "ACTIVE",
                                                "end": "2024-05-01T00:00:00", "type": "REGULAR"}}}}
            return 200, json.dumps(answer), json_type
        if path == "/offers" and self.offers is not None:
            return 200, self.offers, json_type
        if path == "/ipToCountryCurrency":
            return 200, '{"currencyCountry":"DE","currency":"EUR"}', json_type
        return 404, "not found", []

    def _page(self, path, query, record, n):
        """A sign-in page as the web view gets it."""
        html = [("Content-Type", "text/html")]
        ok = record.get("pc_sign_valid") and query.get("client_id") == self.state.client_id \
            and query.get("redirect_uri") == REDIRECT_URI and query.get("code_challenge_method") == "S256" \
            and len(query.get("code_challenge", "")) == 43
        if path == "/connect/linking/ondevice":
            ok = ok and query.get("external_party") == "xbox" and bool(query.get("xbox_pc_token"))
        if ok:
            with self.state.lock:
                record["code"] = "page-code-%d" % n
            target = "%s#code=page-code-%d&id_token=%s" % (REDIRECT_URI, n,
                                                          quote(make_id_token("a,b,cid-%d" % n, False)))
            action = "helper.onLoginSuccess(%s);" % json.dumps(target)
        else:
            action = 'helper.onAuthenticationError("bad request", "");'
        headers = html + [("Set-Cookie", "remember_me=keep-%d; Path=/; Max-Age=86400" % n)]
        return 200, PAGE % {"action": action}, headers

    def _script(self):
        with open(self.page_script or "/dev/null", "rb") as f:
            return self._reply(200, f.read(), [("Content-Type", "application/javascript")])

    do_GET = do_POST = _route


def main():
    cert, key, secret_v1, secret_v2, client_id, client_secret = sys.argv[1:7]
    options = sys.argv[7:]
    while len(options) >= 2 and options[0] in ("--page-script", "--offers"):
        if options[0] == "--page-script":
            Handler.page_script = options[1]
        else:
            with open(options[1], "rb") as f:
                Handler.offers = f.read()
        options = options[2:]
    Handler.state = State({"v1": secret_v1, "v2": secret_v2}, client_id, client_secret)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if (cert, key) != ("-", "-"):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    threading.Thread(target=lambda: (sys.stdin.read(), server.shutdown()), daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
