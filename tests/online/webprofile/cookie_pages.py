"""Loopback pages for the cookie jar tests: one sets cookies, one shows the cookies it was sent, one
shows the image size header. Prints its port, then serves until killed."""
import http.server


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def page(self, title, headers=()):
        body = ("<html><head><title>%s</title></head><body>%s</body></html>" % (title, title)).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path.startswith("/connect/setcookies"):
            self.page("cookies-set", [
                ("Set-Cookie", "remember=r-value-4711; Max-Age=86400; Path=/"),
                ("Set-Cookie", "b=b-value; Max-Age=86400; Path=/"),
                ("Set-Cookie", "c=c-value; Max-Age=86400; Path=/"),
            ])
        elif self.path.startswith("/connect/cookies"):
            self.page("cookies:" + (self.headers.get("Cookie") or "none"))
        elif self.path.startswith("/headers/"):
            self.page("img:" + (self.headers.get("x-quarro-max-img-res") or "none"))
        else:
            self.page("plain")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
