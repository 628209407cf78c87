#!/usr/bin/python3
"""Offer-mapping service stand-in on loopback: prints its port, then serves
/ok (a valid map), /invalid (200 with a body that is not JSON) and anything else as 404."""

import http.server
import sys

MAP = b'{"offers":[{"pallackId":"A","microsoftId":"M","gameSlug":"s"},{"pallackId":"B","microsoftId":"N","gameSlug":"t"}]}'


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/ok":
            body, status = MAP, 200
        elif self.path == "/invalid":
            body, status = b'{"offers":[{"pallackId":', 200
        else:
            body, status = b"missing", 404
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
