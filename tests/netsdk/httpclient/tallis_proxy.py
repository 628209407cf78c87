"""HTTP proxy for the Tallis tests, on loopback: CONNECT tunnels and absolute-form requests to loopback
targets only. Prints its port once listening, appends each request line to --log, and with --refuse
answers every CONNECT with 407. Ends when its standard input closes."""
import argparse
import socket
import socketserver
import sys
import threading
from urllib.parse import urlsplit

LOOPBACK = ("localhost", "127.0.0.1")

parser = argparse.ArgumentParser()
parser.add_argument("--log", required=True)
parser.add_argument("--refuse", action="store_true")
args = parser.parse_args()
log_lock = threading.Lock()


def log(line):
    with log_lock:
        with open(args.log, "a", encoding="latin-1") as out:
            out.write(line + "\n")


def relay(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    try:
        sink.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def pump(client, upstream):
    back = threading.Thread(target=relay, args=(upstream, client), daemon=True)
    back.start()
    relay(client, upstream)
    back.join(60)


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        client = self.request
        client.settimeout(60)
        head = b""
        while b"\r\n\r\n" not in head and len(head) < 16384:
            data = client.recv(4096)
            if not data:
                return
            head += data
        head, _, rest = head.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        method, target, version = lines[0].split(" ", 2)
        log(lines[0])
        if method == "CONNECT":
            host, _, port = target.rpartition(":")
            if args.refuse or host not in LOOPBACK:
                body = b"proxy auth required"
                client.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: %d\r\n"
                               b"Connection: close\r\n\r\n%s" % (len(body), body))
                return
            upstream = socket.create_connection((host, int(port)), timeout=60)
            client.sendall(b"HTTP/1.1 200 Connection established\r\nProxy-Agent: stand-in\r\n\r\n")
            pump(client, upstream)
            upstream.close()
            return
        url = urlsplit(target)
        if url.scheme != "http" or url.hostname not in LOOPBACK:
            client.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        upstream = socket.create_connection((url.hostname, url.port or 80), timeout=60)
        path = url.path + ("?" + url.query if url.query else "")
        upstream.sendall(("%s %s %s\r\n" % (method, path or "/", version)).encode("latin-1") +
                         "\r\n".join(lines[1:]).encode("latin-1") + b"\r\n\r\n" + rest)
        pump(client, upstream)
        upstream.close()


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
