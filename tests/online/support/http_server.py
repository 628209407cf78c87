#!/usr/bin/python3
"""Loopback HTTP(S) peer for the online tests; prints its port on the first line."""
import json
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlparse, parse_qs


# How many "/silent" requests have arrived (held or not).
SILENT_LOCK = threading.Lock()
SILENT_HELD = [0]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _route(self):
        url = urlparse(self.path)
        query = parse_qs(url.query)
        body = self._body()
        path = url.path
        if path == "/ok":
            self._reply(200, b"hello", [("Content-Type", "text/plain")])
        elif path.startswith("/status/"):
            code = int(path.split("/")[2])
            self._reply(code, b"status body")
        elif path == "/echo":
            doc = {"method": self.command, "path": self.path,
                   "headers": {k.lower(): v for k, v in self.headers.items()},
                   "body": body.decode("utf-8", "replace")}
            self._reply(200, json.dumps(doc, sort_keys=True).encode(), [("Content-Type", "application/json")])
        elif path == "/dup":
            self._reply(200, b"dup", [("X-Dup", "first"), ("x-dup", "second")])
        elif path == "/redirect":
            self._reply(302, b"", [("Location", "/ok")])
        elif path == "/slow":
            time.sleep(int(query.get("ms", ["100"])[0]) / 1000.0)
            self._reply(200, b"slow")
        elif path == "/silent-count":
            with SILENT_LOCK:
                count = SILENT_HELD[0]
            self._reply(200, str(count).encode())
        elif path == "/silent":
            # Holds the connection without answering until the client gives up.
            self.close_connection = True
            with SILENT_LOCK:
                SILENT_HELD[0] += 1
            deadline = time.time() + 10
            while time.time() < deadline:
                time.sleep(0.05)
                try:
                    self.connection.settimeout(0.0)
                    if self.connection.recv(1, socket.MSG_PEEK) == b"":
                        return
                except (BlockingIOError, ssl.SSLWantReadError):
                    pass
                except OSError:
                    return
        elif path == "/drop":
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        else:
            self._reply(404, b"not found")

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _route


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if len(sys.argv) >= 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[1], sys.argv[2])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    threading.Thread(target=lambda: (sys.stdin.read(), server.shutdown()), daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
