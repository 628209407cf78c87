#!/usr/bin/python3
"""Opens many HTTP/2 connections to a gRPC server, starts many requests on each, sends part of every
request and holds them unfinished.

Usage: held_requests.py <port> <ca.pem> <client.pem> <client.key> <connections> <streams> <KiB sent> <announced> <path>
       held_requests.py <port> - - - ...                                   (plain text)
Every stream announces a message of <announced> (MiB, or KiB with a K after the number) and sends its first <KiB sent> (as far as the
server's flow-control windows let it); streams past the server's bound on streams per connection
wait for a free one, as a client's calls do. Prints "PID <pid>" at once, then
"HOLDING <sent> <reset> <waiting> <lost>" once every open stream sent its part or was reset by the
server (<lost>: connections that could not be opened or were closed), then holds everything until
terminated (at most 300 s).
"""
import os
import socket
import ssl
import struct
import sys
import threading
import time

from h2wire import frame, literal

FRAME_DATA = 0x0
FRAME_HEADERS = 0x1
FRAME_RST_STREAM = 0x3
FRAME_SETTINGS = 0x4
FRAME_PING = 0x6
FRAME_GOAWAY = 0x7
FRAME_WINDOW_UPDATE = 0x8
FLAG_END_HEADERS = 0x4
FLAG_ACK = 0x1
SETTINGS_MAX_CONCURRENT_STREAMS = 0x3
SETTINGS_INITIAL_WINDOW_SIZE = 0x4
CHUNK = 16384
DEFAULT_WINDOW = 65535


class Connection:
    def __init__(self, conn, streams, send_bytes, announced, path):
        self.conn = conn
        self.buffer = b""
        self.connection_window = DEFAULT_WINDOW
        self.initial_window = DEFAULT_WINDOW
        self.ids = [1 + 2 * i for i in range(streams)]
        self.max_streams = streams
        self.left = {sid: send_bytes for sid in self.ids}
        self.window = {sid: DEFAULT_WINDOW for sid in self.ids}
        self.reset = set()
        self.waiting = []
        self.settings_seen = False
        self.closed = False
        self.headers = (b"\x83\x86" + literal(b":path", path) + literal(b":authority", b"localhost")
                        + literal(b"content-type", b"application/grpc") + literal(b"te", b"trailers"))
        self.prefix = b"\x00" + struct.pack(">I", announced)

    def read_frames(self, wait):
        self.conn.settimeout(wait)
        try:
            data = self.conn.recv(65536)
        except (socket.timeout, ssl.SSLWantReadError, BlockingIOError):
            return
        except (OSError, ssl.SSLError):
            self.closed = True
            return
        finally:
            self.conn.settimeout(30)  # for the writes
        if not data:
            self.closed = True
            return
        self.buffer += data
        while len(self.buffer) >= 9:
            length = int.from_bytes(self.buffer[0:3], "big")
            if len(self.buffer) < 9 + length:
                break
            kind, flags = self.buffer[3], self.buffer[4]
            sid = int.from_bytes(self.buffer[5:9], "big") & 0x7FFFFFFF
            payload = self.buffer[9:9 + length]
            self.buffer = self.buffer[9 + length:]
            if kind == FRAME_SETTINGS and not flags & FLAG_ACK:
                self.settings_seen = True
                for at in range(0, len(payload) - 5, 6):
                    key, value = struct.unpack(">HI", payload[at:at + 6])
                    if key == SETTINGS_MAX_CONCURRENT_STREAMS:
                        self.max_streams = min(self.max_streams, value)
                    if key == SETTINGS_INITIAL_WINDOW_SIZE:
                        for s in self.window:
                            self.window[s] += value - self.initial_window
                        self.initial_window = value
                self.conn.sendall(frame(FRAME_SETTINGS, FLAG_ACK, 0, b""))
            elif kind == FRAME_PING and not flags & FLAG_ACK:
                self.conn.sendall(frame(FRAME_PING, FLAG_ACK, 0, payload))
            elif kind == FRAME_WINDOW_UPDATE and len(payload) == 4:
                increment = int.from_bytes(payload, "big") & 0x7FFFFFFF
                if sid == 0:
                    self.connection_window += increment
                elif sid in self.window:
                    self.window[sid] += increment
            elif kind == FRAME_RST_STREAM and sid in self.left:
                self.reset.add(sid)
                self.left[sid] = 0
            elif kind == FRAME_GOAWAY:
                self.closed = True

    def run(self, deadline):
        self.conn.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(FRAME_SETTINGS, 0, 0, b""))
        until = time.monotonic() + 10
        while not self.settings_seen and not self.closed and time.monotonic() < until:
            self.read_frames(1)
        # Streams past the server's bound wait on this connection, as a client's calls would.
        self.waiting = self.ids[self.max_streams:]
        self.ids = self.ids[:self.max_streams]
        for sid in self.ids:
            self.conn.sendall(frame(FRAME_HEADERS, FLAG_END_HEADERS, sid, self.headers))
        started = set()
        last_progress = time.monotonic()
        # Ends when every stream sent its part or was reset, or when the server's windows stay shut.
        while not self.closed and time.monotonic() < min(deadline, last_progress + 20):
            progressed = False
            for sid in self.ids:
                if self.left[sid] <= 0:
                    continue
                head = b"" if sid in started else self.prefix
                take = min(self.left[sid], CHUNK - len(head))
                if len(head) + take > min(self.connection_window, self.window[sid]):
                    continue
                self.conn.sendall(frame(FRAME_DATA, 0, sid, head + b"m" * take))
                started.add(sid)
                self.connection_window -= len(head) + take
                self.window[sid] -= len(head) + take
                self.left[sid] -= take
                progressed = True
                last_progress = time.monotonic()
            if all(left <= 0 for left in self.left.values()):
                return
            self.read_frames(0.001 if progressed else 0.5)

    def hold(self):
        # Keeps answering pings and settings so that the server holds the connection.
        while not self.closed:
            self.read_frames(1)


def main():
    if len(sys.argv) != 10:
        print(__doc__, file=sys.stderr)
        return 2
    port, ca, cert, key = sys.argv[1:5]
    connections, streams, kib = (int(v) for v in sys.argv[5:8])
    announced = int(sys.argv[8][:-1]) * 1024 if sys.argv[8].endswith("K") else int(sys.argv[8]) * 1024 * 1024
    path = sys.argv[9].encode()
    context = None
    if ca != "-":
        context = ssl.create_default_context(cafile=ca)
        context.check_hostname = False
        context.load_cert_chain(cert, key)
        context.set_alpn_protocols(["h2"])
    print(f"PID {os.getpid()}", flush=True)
    deadline = time.monotonic() + 240
    opened = []
    failed = []
    lock = threading.Lock()

    def one():
        try:
            raw = socket.create_connection(("127.0.0.1", int(port)), timeout=30)
            conn = context.wrap_socket(raw, server_hostname="localhost") if context else raw
            c = Connection(conn, streams, kib * 1024, announced - 16, path)
            c.run(deadline)
            with lock:
                opened.append(c)
            c.hold()
        except (OSError, ssl.SSLError) as error:
            print(f"connection lost: {error!r}", file=sys.stderr, flush=True)
            with lock:
                failed.append(1)

    threads = [threading.Thread(target=one, daemon=True) for _ in range(connections)]
    for t in threads:
        t.start()
    while time.monotonic() < deadline:
        with lock:
            if len(opened) + len(failed) >= connections:
                break
        time.sleep(0.1)
    with lock:
        sent = sum(1 for c in opened for sid in c.ids if sid not in c.reset and c.left[sid] <= 0)
        reset = sum(len(c.reset) for c in opened)
        waiting = sum(len(c.waiting) for c in opened)
        lost = len(failed) + sum(1 for c in opened if c.closed)
    print(f"HOLDING {sent} {reset} {waiting} {lost}", flush=True)
    time.sleep(300)
    return 0


if __name__ == "__main__":
    sys.exit(main())
