"""Local HTTP server for the web view tests: serves a folder and a few endpoints that show what the
browser sent. Prints its port, then serves until killed."""
import http.server
import sys

ROOT = sys.argv[1]


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=ROOT, **kwargs)

    def log_message(self, *args):
        pass

    def page(self, title, extra_headers=()):
        body = ('<html><head><title>%s</title></head><body>%s</body></html>' % (title, title)).encode()
        self.send_response(200)
        self.send_header('Content-Type', 'text/html')
        self.send_header('Content-Length', str(len(body)))
        for name, value in extra_headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path.startswith('/setcookie'):
            self.page('cookie-set', [('Set-Cookie', 'session=run; Max-Age=86400; Path=/')])
        elif self.path.startswith('/cookies'):
            self.page('cookies:' + (self.headers.get('Cookie') or 'none'))
        elif self.path.startswith('/headers/'):
            self.page('img:' + (self.headers.get('x-quarro-max-img-res') or 'none'))
        else:
            super().do_GET()


server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
