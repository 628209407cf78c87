"""HTTP/1.1 peer that answers with responses which carry no body whatever their header says, on kept-alive
connections. Prints its port once listening; ends when its standard input closes.

Paths: /head10 (any method: 200 announcing 10 bytes; no body follows a HEAD), /204, /304, /204chunked,
/102 (an interim answer announcing a length, then 200 "hello"), /after (200 "after:<n>", n = the count
of requests seen on this connection)."""
import socketserver
import sys
import threading

HEADERS = {
    "/204": b"HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n",
    "/304": b"HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n",
    "/204chunked": b"HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n",
    "/102": b"HTTP/1.1 102 Processing\r\nContent-Length: 10\r\n\r\n"
    + b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
}


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        seen = 0
        while True:
            line = self.rfile.readline(4096)
            if not line:
                return
            if line in (b"\r\n", b"\n"):
                continue
            method, path = line.split()[:2]
            while self.rfile.readline(4096) not in (b"\r\n", b"\n", b""):
                pass
            seen += 1
            path = path.decode()
            if path == "/head10":
                answer = b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"
                if method != b"HEAD":
                    answer += b"0123456789"
            elif path == "/after":
                body = b"after:%d" % seen
                answer = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body
            else:
                answer = HEADERS.get(path, b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            self.wfile.write(answer)
            self.wfile.flush()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
