"""CA-certificate service stand-in: answers getCACertificates and findCACertificates with the XML list in
the given file, logs each request path to the log file; prints its port once listening."""
import http.server
import sys
import threading


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(sys.argv[2], "a") as log:
            log.write(self.path + "\n")
        name = self.path.split("?")[0].strip("/")
        if name in ("getCACertificates", "findCACertificates"):
            body = open(sys.argv[1], "rb").read() if name == "findCACertificates" else b"<cacertificate/>"
            code = 200
        else:
            body, code = b"no", 404
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
