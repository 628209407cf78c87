#!/usr/bin/python3
"""Opens an HTTP/2 stream over mutual TLS (or in the clear) and sends a header block that never ends.

Usage: header_flood.py <port> <ca.pem> <client.pem> <client.key> <mode> <max MiB>
       header_flood.py <port> - - - <mode> <max MiB>        (plain text)
Modes:
  many   a HEADERS frame, then CONTINUATION frames full of small complete header fields
  value  a HEADERS frame starting one field whose value is longer than everything sent after it
  empty  a HEADERS frame, then empty CONTINUATION frames
Prints "DROPPED <bytes sent>" when the server closed the connection (or reset the stream) before
<max MiB> were sent, else "ACCEPTED <bytes sent>".
"""
import socket
import ssl
import sys
import time

from h2wire import frame, integer, literal

FRAME_SETTINGS = 0x4
FRAME_HEADERS = 0x1
FRAME_CONTINUATION = 0x9
FRAME_RST_STREAM = 0x3
FRAME_GOAWAY = 0x7
FLAG_END_HEADERS = 0x4
FLAG_ACK = 0x1
CHUNK = 16384  # the smallest maximum frame size every peer must accept


def main():
    port, ca, cert, key, mode, max_mib = sys.argv[1:7]
    limit = int(max_mib) * 1024 * 1024
    raw = socket.create_connection(("127.0.0.1", int(port)), timeout=30)
    if ca == "-":
        conn = raw
    else:
        context = ssl.create_default_context(cafile=ca)
        context.check_hostname = False
        context.load_cert_chain(cert, key)
        context.set_alpn_protocols(["h2"])
        conn = context.wrap_socket(raw, server_hostname="localhost")
    conn.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(FRAME_SETTINGS, 0, 0, b""))
    request = (b"\x83"  # :method POST
               + b"\x86"  # :scheme http
               + literal(b":path", b"/vyx.connect.ContentControlService/Echo")
               + literal(b":authority", b"localhost")
               + literal(b"content-type", b"application/grpc")
               + literal(b"te", b"trailers"))
    if mode == "many":
        block = request
        filler = b"".join(literal(b"x-fill-%04d" % i, b"v" * 200) for i in range(70))
        continuation = filler[:CHUNK]
    elif mode == "empty":
        block = request
        continuation = b""
    else:
        block = request + b"\x00" + integer(5, 7, 0) + b"x-big" + integer(limit + (1 << 20), 7, 0)
        continuation = b"v" * CHUNK
    sent = 0
    conn.setblocking(False)
    pending = frame(FRAME_HEADERS, 0, 1, block)
    dropped = False
    received = b""
    deadline = time.monotonic() + 60
    while sent < limit and time.monotonic() < deadline and not dropped:
        try:
            n = conn.send(pending)
            sent += n
            pending = pending[n:]
            if not pending:
                pending = frame(FRAME_CONTINUATION, 0, 1, continuation)
        except (ssl.SSLWantWriteError, BlockingIOError):
            time.sleep(0.001)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            dropped = True
            break
        # A GOAWAY, a reset of the stream or the end of the connection stops the flood.
        try:
            data = conn.recv(65536)
            if not data:
                dropped = True
            received += data
            while len(received) >= 9:
                length = int.from_bytes(received[0:3], "big")
                if len(received) < 9 + length:
                    break
                if received[3] in (FRAME_GOAWAY, FRAME_RST_STREAM):
                    dropped = True
                received = received[9 + length:]
        except (ssl.SSLWantReadError, BlockingIOError):
            pass
        except (ConnectionResetError, ssl.SSLError, OSError):
            dropped = True
    print(("DROPPED " if dropped else "ACCEPTED ") + str(sent), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
