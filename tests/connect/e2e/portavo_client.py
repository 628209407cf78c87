#!/usr/bin/python3
"""A partner-store client of the bridge's content-control service, driven by the end-to-end tests.

Usage: portavo_client.py <stubs dir> <port> <ca.pem> [<client.pem> <client.key>] <action> [<argument> [<second>]]
       portavo_client.py <stubs dir> <port> - <action> ...      (plain text)
Prints one line: "OK <code> <message>" for an answered call, else the gRPC status code name.
Actions:
  echo <text>        one Echo call
  ready              one Echo call that waits (up to 180 s) for the bridge to serve
  accountlink <tok>  one AccountLink call with that token (may be empty)
  silentlink <tok>   one AccountLink call with "silent" set
  install <tok> <id> one Install call for that token and product id
  launch <tok> <id>  one Launch call
  opendesktop <tok>  one OpenDesktop call
  state <id>         one GetStatus call; prints "STATE <n>" for the product, or "NONE"
  monitor <id> [<n>] one MonitorStatus call; prints "STATUS <id> <state> <done>/<total>" for every
                     status it streams until the product reaches state n (default 10, ready), at
                     most 180 s
  hangup             one HangUp call
  resume             one ResumeInstall call
  parallel <n>       n Echo calls at once; prints "SERVED <count>"
  garbage <n>        n plain TCP connections that send junk bytes, then one Echo call
  churn <n>          n TLS handshakes dropped at once, then one Echo call
  echoes <n>         n Echo calls with a 5 s deadline, each on a new connection, one a second;
                     prints "ANSWERED <k>/<n>" and the status of each call that failed
  greedy <c> <n>     c connections each opening n MonitorStatus streams and holding them, then one
                     Echo call from another partner (a process of its own); prints "HELD <k> OTHER <result>"
  inflight <c> <n>   c connections each keeping n Echo calls under way for 5 s, each sent again as
                     soon as it is answered; prints "ANSWERED <k>/<m>" and, for the calls that
                     failed, "<status>=<count>"
  hold <c> <n>       c connections each opening n MonitorStatus streams; prints "HELD <k>" with the
                     streams still open once the refusals stopped, and again whenever that changes,
                     holding them until standard input closes (at most 120 s)
  flood <c> <n>      c connections each keeping n Echo calls under way, each sent again as soon as it
                     ends; prints "FLOODING" once calls were answered, then runs until standard input
                     closes (at most 120 s)
  storm <n>          n partners: half re-open MonitorStatus streams, half send Echo, in a tight loop;
                     prints "STORMING" once both kinds were served, then runs until stopped (at most 120 s)
Called wrongly it prints this text on standard error and ends with 2.
"""
import socket
import ssl
import subprocess
import sys
import threading
import time


# Calls the bridge holds in all.
CALLS_IN_ALL = 200

# Action -> (arguments it needs, whether they are whole numbers).
ACTIONS = {
    "echo": (0, False), "ready": (0, False), "accountlink": (0, False), "silentlink": (0, False),
    "install": (2, False), "launch": (2, False), "opendesktop": (0, False), "state": (1, False),
    "monitor": (1, False), "hangup": (0, False), "resume": (0, False), "parallel": (1, True),
    "garbage": (1, True), "churn": (1, True), "greedy": (2, True), "storm": (1, True), "echoes": (1, True),
    "hold": (2, True), "flood": (2, True), "inflight": (2, True),
}


def usage(problem: str) -> int:
    print(f"portavo_client.py: {problem}\n\n{__doc__.strip()}", file=sys.stderr)
    return 2


def read_file(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def main() -> int:
    args = sys.argv[1:]
    if len(args) < 4:
        return usage("too few arguments")
    stubs, port_text, ca = args[0], args[1], args[2]
    if not port_text.isdigit() or not 0 < int(port_text) < 65536:
        return usage(f"not a port: {port_text!r}")
    port = int(port_text)
    rest = args[3:]
    cert_files = []
    if len(rest) >= 3 and rest[0].endswith((".crt", ".pem")):
        cert_files, rest = rest[:2], rest[2:]
    action = rest[0]
    if action not in ACTIONS:
        return usage(f"unknown action: {action!r}")
    needed, numeric = ACTIONS[action]
    if len(rest) - 1 < needed or (numeric and not all(a.isdigit() for a in rest[1:needed + 1])):
        return usage(f"wrong arguments for {action}")
    if action == "monitor" and len(rest) > 2 and rest[2] and not rest[2].isdigit():
        return usage("the state to wait for is a number")
    argument = rest[1] if len(rest) > 1 else ""
    second = rest[2] if len(rest) > 2 else ""
    try:
        root = read_file(ca) if ca != "-" else None
        chain = read_file(cert_files[0]) if cert_files else None
        key = read_file(cert_files[1]) if cert_files else None
    except OSError as error:
        return usage(f"cannot read {error.filename}: {error.strerror}")
    sys.path.insert(0, stubs)
    try:
        import grpc
        import content_control_service_pb2 as pb
        import content_control_service_pb2_grpc as pb_grpc
    except ImportError as error:
        return usage(f"no service stubs in {stubs!r} ({error})")
    credentials = grpc.ssl_channel_credentials(root_certificates=root, private_key=key, certificate_chain=chain)

    def open_channel(options=None):
        if ca == "-":
            return grpc.insecure_channel(f"localhost:{port}", options=options)
        return grpc.secure_channel(f"localhost:{port}", credentials, options=options)

    channel = open_channel()
    stub = pb_grpc.ContentControlServiceStub(channel)

    def echo(text: str) -> str:
        try:
            reply = stub.Echo(pb.EchoRequest(message=text), timeout=60)
            return f"OK {reply.status.code} {reply.status.message}"
        except grpc.RpcError as error:
            return error.code().name

    if action == "echo":
        print(echo(argument), flush=True)
    elif action == "echoes":
        count, answered, failures = int(argument), 0, []
        for i in range(count):
            # A connection of its own each time: the server has to accept it amid whatever else comes.
            own = grpc.secure_channel(f"localhost:{port}", credentials, options=[("grpc.use_local_subchannel_pool", 1)])
            try:
                reply = pb_grpc.ContentControlServiceStub(own).Echo(pb.EchoRequest(message=str(i)), timeout=5)
                answered += 1 if reply.status.message == str(i) else 0
            except grpc.RpcError as error:
                failures.append(error.code().name)
            own.close()
            time.sleep(1)
        print(" ".join([f"ANSWERED {answered}/{count}"] + failures), flush=True)
    elif action == "ready":
        try:
            reply = stub.Echo(pb.EchoRequest(message="ready"), timeout=180, wait_for_ready=True)
            print(f"OK {reply.status.code} {reply.status.message}", flush=True)
        except grpc.RpcError as error:
            print(error.code().name, flush=True)
    elif action == "accountlink":
        try:
            request = pb.AccountLinkRequest(auth=pb.AuthInfo(token=argument), silent=False)
            reply = stub.AccountLink(request, timeout=180)
            print(f"OK {reply.status.code} {reply.status.message}", flush=True)
        except grpc.RpcError as error:
            print(error.code().name, flush=True)
    elif action in ("silentlink", "install", "launch", "opendesktop"):
        # Authenticating calls may wait for a sign-in page and the identity service's time-outs.
        auth = pb.AuthInfo(token=argument)
        try:
            if action == "silentlink":
                reply = stub.AccountLink(pb.AccountLinkRequest(auth=auth, silent=True), timeout=180)
            elif action == "install":
                reply = stub.Install(pb.InstallRequest(auth=auth, content_id=second), timeout=180)
            elif action == "launch":
                reply = stub.Launch(pb.LaunchRequest(auth=auth, content_id=second), timeout=180)
            else:
                reply = stub.OpenDesktop(pb.OpenDesktopRequest(auth=auth), timeout=180)
            print(f"OK {reply.status.code} {reply.status.message}", flush=True)
        except grpc.RpcError as error:
            print(error.code().name, flush=True)
    elif action == "state":
        try:
            reply = stub.GetStatus(pb.GetStatusRequest(content_id=[argument]), timeout=60)
            states = [str(info.state) for info in reply.content_info]
            print(f"STATE {states[0]}" if states else "NONE", flush=True)
        except grpc.RpcError as error:
            print(error.code().name, flush=True)
    elif action == "monitor":
        target = int(second) if second else 10
        try:
            stream = stub.MonitorStatus(pb.MonitorStatusRequest(content_id=[argument]), timeout=180)
            for status in stream:
                print(f"STATUS {status.content_id} {status.state} "
                      f"{status.progress_numerator}/{status.progress_denominator}", flush=True)
                if status.content_id == argument and status.state == target:
                    stream.cancel()
                    break
        except grpc.RpcError as error:
            print(error.code().name, flush=True)
    elif action == "hangup":
        try:
            reply = stub.HangUp(pb.HangUpRequest(), timeout=60)
            print(f"OK {reply.status.code} {reply.status.message}", flush=True)
        except grpc.RpcError as error:
            print(error.code().name, flush=True)
    elif action == "resume":
        try:
            stub.ResumeInstall(pb.ResumeInstallRequest(content_id="x"), timeout=60)
            print("OK", flush=True)
        except grpc.RpcError as error:
            print(error.code().name, flush=True)
    elif action == "parallel":
        count = int(argument)
        futures = [stub.Echo.future(pb.EchoRequest(message=str(i)), timeout=120) for i in range(count)]
        served = 0
        for i, future in enumerate(futures):
            try:
                if future.result().status.message == str(i):
                    served += 1
            except grpc.RpcError:
                pass
        print(f"SERVED {served}", flush=True)
    elif action == "garbage":
        for i in range(int(argument)):
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(bytes((i * 37 + j) % 256 for j in range(4096)))
                s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\xff" * 64)
        print(echo("after garbage"), flush=True)
    elif action == "churn":
        context = ssl.create_default_context(cafile=ca)
        context.check_hostname = False
        if cert_files:
            context.load_cert_chain(cert_files[0], cert_files[1])
        context.set_alpn_protocols(["h2"])
        opened = []
        lock = threading.Lock()

        def handshake():
            try:
                raw = socket.create_connection(("127.0.0.1", port), timeout=30)
                wrapped = context.wrap_socket(raw, server_hostname="localhost")
                with lock:
                    opened.append(wrapped)
            except OSError:
                pass

        threads = [threading.Thread(target=handshake) for _ in range(int(argument))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for s in opened:
            s.close()
        print(echo("after churn"), flush=True)
    elif action == "greedy":
        held, channels = [], []
        for _ in range(int(argument)):
            # A connection each: channels with the same target would share one.
            channels.append(open_channel(options=[("grpc.use_local_subchannel_pool", 1)]))
        # Every connection up before its streams: the bridge tells the process behind a connection
        # while it is set up, and counts the calls of one it has not told yet for its user.
        for channel_of_its_own in channels:
            try:
                grpc.channel_ready_future(channel_of_its_own).result(timeout=60)
            except grpc.FutureTimeoutError:
                pass
        for channel_of_its_own in channels:
            own = pb_grpc.ContentControlServiceStub(channel_of_its_own)
            held += [own.MonitorStatus(pb.MonitorStatusRequest(content_id=["greedy"]), timeout=120)
                     for _ in range(int(second))]
        # Settled once the refusals stop coming (the bridge holds the other streams without a word)
        # with no more held than the bridge holds in all: it may take a while to refuse.
        done, stable = -1, 0
        for _ in range(300):  # at most 60 s
            now = sum(1 for stream in held if stream.done())
            stable = stable + 1 if now == done else 0
            done = now
            if stable >= 10 and len(held) - done <= CALLS_IN_ALL:
                break
            time.sleep(0.2)
        count = sum(1 for stream in held if not stream.done())
        # Another partner process of the same user.
        other = subprocess.run([sys.executable, __file__] + sys.argv[1:4] + cert_files + ["echo", "other"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=120, check=False)
        result = other.stdout.decode().strip()
        print(f"HELD {count} OTHER {result}", flush=True)
        for stream in held:
            stream.cancel()
    elif action == "inflight":
        outcomes = {}
        lock = threading.Lock()
        end = time.monotonic() + 5

        def keep_sending():
            own = pb_grpc.ContentControlServiceStub(open_channel(options=[("grpc.use_local_subchannel_pool", 1)]))
            calls = [None] * int(second)
            while True:
                ending = time.monotonic() >= end
                for slot, call in enumerate(calls):
                    if call is not None and call.done():
                        outcome = "OK" if call.exception() is None else call.code().name
                        with lock:
                            outcomes[outcome] = outcomes.get(outcome, 0) + 1
                        calls[slot] = None
                    if calls[slot] is None and not ending:
                        calls[slot] = own.Echo.future(pb.EchoRequest(message="inflight"), timeout=60)
                if ending and all(call is None for call in calls):
                    return
                time.sleep(0.001)

        threads = [threading.Thread(target=keep_sending, daemon=True) for _ in range(int(argument))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        total = sum(outcomes.values())
        failed = [f"{name}={n}" for name, n in sorted(outcomes.items()) if name != "OK"]
        print(" ".join([f"ANSWERED {outcomes.get('OK', 0)}/{total}"] + failed), flush=True)
    elif action == "hold":
        channels = [open_channel(options=[("grpc.use_local_subchannel_pool", 1)]) for _ in range(int(argument))]
        for channel_of_its_own in channels:
            try:
                grpc.channel_ready_future(channel_of_its_own).result(timeout=60)
            except grpc.FutureTimeoutError:
                pass
        held = [pb_grpc.ContentControlServiceStub(c).MonitorStatus(pb.MonitorStatusRequest(content_id=["held"]),
                                                                   timeout=120)
                for c in channels for _ in range(int(second))]
        done, stable = -1, 0
        for _ in range(300):  # settled once the refusals stop coming, at most 60 s
            now = sum(1 for stream in held if stream.done())
            stable = stable + 1 if now == done else 0
            done = now
            if stable >= 10:
                break
            time.sleep(0.2)
        count = sum(1 for stream in held if not stream.done())
        print(f"HELD {count}", flush=True)
        stop = threading.Event()
        threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
        end = time.monotonic() + 120
        while not stop.wait(0.2) and time.monotonic() < end:
            now = sum(1 for stream in held if not stream.done())
            if now != count:
                count = now
                print(f"HELD {count}", flush=True)
        for stream in held:
            stream.cancel()
    elif action == "flood":
        answered = [0] * int(argument)
        stop = threading.Event()

        def keep_sending(index):
            own = pb_grpc.ContentControlServiceStub(open_channel(options=[("grpc.use_local_subchannel_pool", 1)]))
            calls = [None] * int(second)
            deadline = time.monotonic() + 180
            while not stop.is_set() and time.monotonic() < deadline:
                for slot, call in enumerate(calls):
                    if call is None or call.done():
                        if call is not None and call.exception() is None:
                            answered[index] += 1
                        calls[slot] = own.Echo.future(pb.EchoRequest(message="flood"), timeout=10)
                time.sleep(0.001)
            for call in calls:
                call.cancel()

        threads = [threading.Thread(target=keep_sending, args=(i,), daemon=True) for i in range(int(argument))]
        for t in threads:
            t.start()
        for _ in range(600):  # at most 60 s
            if sum(answered) > 0:
                break
            time.sleep(0.1)
        print("FLOODING" if sum(answered) > 0 else "NOT_SERVED", flush=True)
        threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
        stop.wait(120)
        stop.set()
        for t in threads:
            t.join()
    elif action == "storm":
        served = {"echo": threading.Event(), "monitor": threading.Event()}
        end = time.monotonic() + 120

        def echoes():
            # A channel per partner: several connections, as several partner processes would use.
            own = pb_grpc.ContentControlServiceStub(open_channel())
            while time.monotonic() < end:
                try:
                    own.Echo(pb.EchoRequest(message="storm"), timeout=5)
                    served["echo"].set()
                except grpc.RpcError:
                    time.sleep(0.01)

        def monitors():
            own = pb_grpc.ContentControlServiceStub(open_channel())
            while time.monotonic() < end:
                # No status is known for the id: the stream stays open, held by the bridge, until cancelled.
                stream = own.MonitorStatus(pb.MonitorStatusRequest(content_id=["storm"]), timeout=5)
                time.sleep(0.02)
                if not stream.done():
                    served["monitor"].set()
                stream.cancel()

        count = max(2, int(argument))
        threads = [threading.Thread(target=echoes if i % 2 == 0 else monitors, daemon=True) for i in range(count)]
        for t in threads:
            t.start()
        if served["echo"].wait(60) and served["monitor"].wait(60):
            print("STORMING", flush=True)
        else:
            print("NOT_SERVED", flush=True)
        for t in threads:
            t.join()
    return 0


if __name__ == "__main__":
    sys.exit(main())
