"""HTTP/1.1 peer for the Tallis tests: plain or TLS (with --cert/--key), prints its port once listening."""
import argparse
import http.server
import socket
import ssl
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, code, body, extra=()):
        self.send_response(code)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def answer(self):
        path = self.path
        parts = path.strip("/").split("/")
        head = parts[0]
        if head == "data":
            size = int(parts[1])
            self.send_body(200, bytes((i * 7 + 3) % 251 for i in range(size)))
        elif head == "zeros":
            size = int(parts[1])
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            block = b"\0" * 65536
            while size > 0:
                self.wfile.write(block[: min(size, len(block))])
                size -= len(block)
        elif head == "port":
            self.send_body(200, str(self.client_address[1]).encode())
        elif head == "request":
            # echoes the request line and header the client sent
            text = self.requestline + "\r\n" + str(self.headers)
            self.send_body(200, text.encode())
        elif head == "chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Trailer", "X-Sum")
            self.end_headers()
            pieces = [b"hello ", b"chunked ", b"world" * 300]
            for index, piece in enumerate(pieces):
                ext = ";ext=%d" % index if index % 2 == 0 else ""
                frame = b"%x%s\r\n" % (len(piece), ext.encode()) + piece + b"\r\n"
                # split a frame so that its trailing CRLF arrives later
                self.wfile.write(frame[:-1])
                self.wfile.flush()
                time.sleep(0.02)
                self.wfile.write(frame[-1:])
                self.wfile.flush()
            self.wfile.write(b"0;last=1\r\nX-Sum: 42\r\n\r\n")
        elif head == "badchunk":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.write(b"fffffffffffffffff\r\nxx\r\n0\r\n\r\n")
        elif head == "badlength":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nabc")
            self.close_connection = True
        elif head == "framing":
            # two framings of one body, or two lengths that disagree
            header = {
                "twolengths": b"Content-Length: 3\r\nContent-Length: 5\r\n",
                "samelengths": b"Content-Length: 3\r\ncontent-length: 3\r\n",
                "lengthlist": b"Content-Length: 3, 5\r\n",
                "lengthchunked": b"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n",
                "chunkedlength": b"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n",
                "lengthgzip": b"Content-Length: 3\r\nTransfer-Encoding: gzip\r\n",
            }[parts[1]]
            body = b"3\r\nabc\r\n0\r\n\r\n" if b"chunked" in header else b"abcde"
            self.wfile.write(b"HTTP/1.1 200 OK\r\n" + header + b"Connection: close\r\n\r\n" + body)
            self.close_connection = True
        elif head == "close":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"until the end")
            self.close_connection = True
        elif head == "redirect":
            left = int(parts[1])
            target = "/data/10" if left == 0 else "/redirect/%d" % (left - 1)
            self.send_body(301, b"moved", [("Location", target)])
        elif head == "moveto":
            self.send_body(int(parts[1]), b"see other", [("Location", "http://127.0.0.1:%s/data/5" % parts[2])])
        elif head == "post302":
            self.read_body()
            self.send_body(int(parts[1]), b"moved", [("Location", "/data/5")])
        elif head == "continue":
            self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
            self.send_body(200, b"after continue")
        elif head == "bighead":
            self.send_body(200, b"big", [("X-Filler", "f" * 5000)])
        elif head == "slow":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"partial")
            self.wfile.flush()
            time.sleep(float(parts[1]))
            self.close_connection = True
        elif head == "truncated":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"partial")
            self.close_connection = True
        elif head == "rawlocation":
            # a Location holding bytes that would split the next request
            bad = {"lf": "\n", "cr": "\r", "space": " ", "tab": "\t", "crlf": "\r\n"}[parts[1]]
            location = "/request" + bad + "X-Injected: 1"
            self.wfile.write(
                b"HTTP/1.1 302 Found\r\nLocation: " + location.encode() + b"\r\nContent-Length: 0\r\n\r\n"
            )
        elif head == "drip":
            # one body byte at a time, each well inside the idle time-out
            count = int(parts[1])
            self.send_response(200)
            self.send_header("Content-Length", str(count))
            self.end_headers()
            try:
                for _ in range(count):
                    self.wfile.write(b"d")
                    self.wfile.flush()
                    time.sleep(0.1)
            except OSError:
                pass
            self.close_connection = True
        elif head == "hugelength":
            # a header announcing more than 32 bits of body; the connection stays open until the client goes
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: " + parts[1].encode() + b"\r\n\r\nabc")
            self.wfile.flush()
            try:
                self.rfile.read(1)
            except OSError:
                pass
            self.close_connection = True
        elif head == "hangup":
            self.close_connection = True
        elif head == "dropkept":
            # a kept connection that dies before the status line; a new one gets the answer
            if self.requests_seen > 1:
                self.close_connection = True
                return
            self.send_body(200, b"answered on a new connection")
        else:
            self.send_body(404, b"no such thing")

    requests_seen = 0

    def do_GET(self):
        self.requests_seen += 1
        self.answer()

    def do_HEAD(self):
        self.answer()

    def do_POST(self):
        if self.path.startswith("/post302"):
            self.answer()
            return
        body = self.read_body()
        self.send_body(200, self.command.encode() + b":" + body)

    do_PUT = do_POST


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--tls13-only", action="store_true")
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        if args.tls13_only:
            context.minimum_version = ssl.TLSVersion.TLSv1_3
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    # ends with its parent: standard input closes
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
