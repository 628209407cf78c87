#!/usr/bin/python3
"""Loopback HTTPS stand-in for the two telemetry services.

Usage: telemetry_standin.py <cert> <key> <record-file>
Prints its port on the first line, then appends one JSON line per received post to the record
file: {"path", "headers", "body"}. The path picks the answer:
  /ok/...          200
  /status/<code>/  that status
  /timeout/...     no answer until the client gives up (at most 30 s)
  /drop/...        the connection is closed without an answer
Ends when its standard input closes.
"""
import json
import select
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

RECORD_LOCK = threading.Lock()
MAX_BODY = 16 * 1024 * 1024


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    record_path = ""
    # Answers go out at once instead of waiting for the client's delayed acknowledgement.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def _record(self, body):
        entry = {"path": self.path,
                 "headers": {k.lower(): v for k, v in self.headers.items()},
                 "body": body.decode("utf-8", "replace")}
        with RECORD_LOCK:
            with open(self.record_path, "a", encoding="utf-8") as out:
                out.write(json.dumps(entry, sort_keys=True) + "\n")

    def _reply(self, status, body=b"{}"):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        # Headers and body in one write.
        self._headers_buffer.append(b"\r\n" + body)
        self.flush_headers()

    def do_POST(self):
        # Acknowledge the request's head at once: a client that writes head and body apart
        # would otherwise wait for the delayed acknowledgement before sending the body.
        try:
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
        except OSError:
            pass
        length = min(int(self.headers.get("Content-Length") or 0), MAX_BODY)
        body = self.rfile.read(length) if length else b""
        self._record(body)
        parts = [p for p in self.path.split("/") if p]
        mode = parts[0] if parts else "ok"
        if mode == "status" and len(parts) > 1 and parts[1].isdigit():
            self._reply(int(parts[1]))
        elif mode == "timeout":
            # Holds the connection without an answer until the client gives up and closes it.
            self.close_connection = True
            deadline = time.time() + 30
            while time.time() < deadline:
                readable, _, _ = select.select([self.connection], [], [], 0.05)
                if not readable:
                    continue
                try:
                    if self.connection.recv(1) == b"":
                        return
                except (ssl.SSLWantReadError, BlockingIOError):
                    continue
                except OSError:
                    return
        elif mode == "drop":
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        else:
            self._reply(200)

    def do_GET(self):
        self._reply(404)


def main():
    cert, key, record = sys.argv[1], sys.argv[2], sys.argv[3]
    Handler.record_path = record
    open(record, "a").close()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    try:
        sys.stdin.read()
    except KeyboardInterrupt:
        pass
    server.shutdown()


if __name__ == "__main__":
    main()
