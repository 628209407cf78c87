"""Stand-in for the identity service's sign-in and sign-out pages on loopback. The pages talk to the
program through its published object "authenticationJsHelper", as the service's own pages do.
Usage: signin_pages.py FOLDER (holding qwebchannel.js). Prints its port, then serves until killed."""
import http.server
import json
import sys
from urllib.parse import urlparse, parse_qs

FOLDER = sys.argv[1]
REDIRECT = "qrc:///html/login_successful.html"

PAGE = """<html><head><title>%(title)s</title><script src="/qwebchannel.js"></script></head><body>
<script>
new QWebChannel(qt.webChannelTransport, function(channel) {
    var helper = channel.objects.authenticationJsHelper;
    document.title = "connected " + helper.online + " " + helper.currentEnvironment;
    helper.onNuxBegin("welcome");
    %(action)s
});
</script></body></html>"""


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, body, kind="text/html"):
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        url = urlparse(self.path)
        query = {k: v[0] for k, v in parse_qs(url.query, keep_blank_values=True).items()}
        if url.path == "/qwebchannel.js":
            with open(FOLDER + "/qwebchannel.js") as f:
                return self.reply(f.read(), "application/javascript")
        if url.path in ("/connect/auth", "/connect/linking/ondevice"):
            ok = query.get("redirect_uri") == REDIRECT and query.get("code_challenge_method") == "S256" \
                and len(query.get("code_challenge", "")) == 43
            if query.get("client_id") == "idle-client":
                action = ""  # a page the user has not finished
            elif not ok:
                action = 'helper.onAuthenticationError("bad request", "");'
            else:
                code = "gui-code-" + query.get("locale", "none") + "-" + query.get("external_party", "plain")
                target = "%s#code=%s&id_token=h.e30.s" % (REDIRECT, code)
                action = "helper.onLoginSuccess(%s);" % json.dumps(target)
            return self.reply(PAGE % {"title": "signin", "action": action})
        if url.path == "/connect/logout":
            action = "helper.onLogoutSuccess();" if query.get("client_id") == "gui-client" \
                else 'helper.onAuthenticationError("no client", "");'
            return self.reply(PAGE % {"title": "logout", "action": action})
        if url.path == "/connect/wait":
            return self.reply(PAGE % {"title": "wait", "action": ""})
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
