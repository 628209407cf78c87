#!/usr/bin/python3
"""Opens connections whose TLS handshake the server refuses, a few at a time, and closes each.

Usage: handshake_flood.py <port> <ca.pem> <mode> <count>
Modes:
  nocert  a TLS client without a certificate (the server asks for one)
  junk    a first record that is not TLS at all
Prints "DONE <count> <refused>": <refused> is the number the server ended (not left hanging).
"""
import socket
import ssl
import sys
import threading

WORKERS = 8
JUNK = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n" + b"\x17" * 64


def one(port, ca, mode):
    """True when the server ended the connection without a working TLS session."""
    try:
        raw = socket.create_connection(("127.0.0.1", port), timeout=30)
    except OSError:
        return True
    try:
        if mode == "junk":
            raw.sendall(JUNK)
            raw.settimeout(30)
            while raw.recv(4096):
                pass
            return True
        context = ssl.create_default_context(cafile=ca)
        context.check_hostname = False
        context.set_alpn_protocols(["h2"])
        conn = context.wrap_socket(raw, server_hostname="localhost", do_handshake_on_connect=False)
        conn.settimeout(30)
        conn.do_handshake()
        # TLS 1.3: the server's refusal of the missing certificate comes after the client's end.
        conn.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")
        while conn.recv(4096):
            pass
        return True
    except socket.timeout:
        return False
    except (OSError, ssl.SSLError):
        return True
    finally:
        raw.close()


def main():
    port, ca, mode, count = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
    lock = threading.Lock()
    state = {"next": 0, "refused": 0}

    def worker():
        while True:
            with lock:
                if state["next"] >= count:
                    return
                state["next"] += 1
            refused = one(port, ca, mode)
            with lock:
                state["refused"] += 1 if refused else 0

    threads = [threading.Thread(target=worker) for _ in range(WORKERS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print("DONE %d %d" % (count, state["refused"]))


if __name__ == "__main__":
    main()
