"""Loopback HTTP/1.1 server for the client benchmarks: keep-alive, TCP_NODELAY, and each answer (header and
body) handed to the socket in one write, so that no client waits on a delayed acknowledgement.
Paths: /data/<n> (a byte pattern) and /zeros/<n>. Prints its port once listening; ends when standard input
closes. Usage: server.py [--cert file --key file]"""
import argparse
import socket
import ssl
import sys
import threading

_answers = {}
_answers_lock = threading.Lock()


def answer(path):
    path = path.split("?", 1)[0]
    with _answers_lock:
        cached = _answers.get(path)
    if cached is not None:
        return cached
    parts = path.strip("/").split("/")
    if len(parts) == 2 and parts[0] in ("data", "zeros") and parts[1].isdigit():
        size = int(parts[1])
        if parts[0] == "zeros":
            body = bytes(size)
        else:
            body = bytes((i * 7 + 3) % 251 for i in range(size))
        head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size
    else:
        body = b"no such thing"
        head = b"HTTP/1.1 404 Not Found\r\nContent-Length: %d\r\n\r\n" % len(body)
    whole = head + body
    with _answers_lock:
        _answers[path] = whole
    return whole


def serve(conn):
    buffered = b""
    try:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while True:
            while b"\r\n\r\n" not in buffered:
                data = conn.recv(65536)
                if not data:
                    return
                buffered += data
                if len(buffered) > 65536:
                    return
            head, buffered = buffered.split(b"\r\n\r\n", 1)
            lines = head.split(b"\r\n")
            request = lines[0].split(b" ")
            if len(request) != 3:
                return
            close = any(line.lower() == b"connection: close" for line in lines[1:])
            conn.sendall(answer(request[1].decode("ascii", "replace")))
            if close:
                return
    except (OSError, ssl.SSLError):
        return
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)

    def accept_loop():
        while True:
            conn, _ = listener.accept()
            if context is not None:
                try:
                    conn = context.wrap_socket(conn, server_side=True)
                except (OSError, ssl.SSLError):
                    conn.close()
                    continue
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    print(listener.getsockname()[1], flush=True)
    threading.Thread(target=accept_loop, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
