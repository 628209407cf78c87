#!/usr/bin/python3
"""A client of the elevation proxy's IPC service, driven by the end-to-end test.

Usage: ipc_client.py <stubs dir> <port> <ca.pem> [<client.pem> <client.key>] <action>
Actions: "subscribe" (subscribe, print SUBSCRIBED, hold until stdin closes), "request"
(one CreateRequest with a short deadline; prints the status code name), "flood"
(16 CreateRequests of 120 KiB each, near the largest the server takes, with a long deadline, prints SENT, then leaves without
cancelling them once stdin closes), "hold:<c>:<n>" (c connections each subscribing n times; prints
"HELD <k>" with the subscriptions still open once the refusals stopped, holds them until stdin closes) and
"requests:<n>" (n CreateRequests with a 2 s deadline, each on a new connection, half a second apart; prints
"REACHED <k>/<n>" and why the others failed, counting those whose connection was ready within 5 s and that the server held
until the deadline) and "pending:<n>" (n CreateRequests nobody answers on one connection, each issued again
once it ended, for at most 120 s; prints "PENDING <k>" with the calls still open once the refusals stopped,
holds them until stdin closes) and "churn:<s>" (for s seconds, CreateRequests with a 50 ms deadline and
subscriptions cancelled at once, each to a type URL of its own, over and over from 8 threads; prints "CHURNED
<requests> <subscriptions>" once calls were taken, then runs on until the time is up or stdin closes).
"""
import os
import sys
import threading
import time


def main() -> int:
    stubs, port, ca = sys.argv[1], sys.argv[2], sys.argv[3]
    action = sys.argv[-1]
    cert_files = sys.argv[4:-1]
    sys.path.insert(0, stubs)
    import grpc
    import server_pb2
    import server_pb2_grpc

    with open(ca, "rb") as f:
        root = f.read()
    chain = key = None
    if len(cert_files) == 2:
        with open(cert_files[0], "rb") as f:
            chain = f.read()
        with open(cert_files[1], "rb") as f:
            key = f.read()
    credentials = grpc.ssl_channel_credentials(root_certificates=root, private_key=key, certificate_chain=chain)
    channel = grpc.secure_channel(f"localhost:{port}", credentials)
    stub = server_pb2_grpc.GrpcServerStub(channel)
    metadata = (("client-name", "e2e-client"),)

    if action == "request":
        try:
            stub.CreateRequest(server_pb2.Request(), timeout=2, metadata=metadata)
            print("OK", flush=True)
        except grpc.RpcError as error:
            print(error.code().name, flush=True)
        return 0

    if action == "flood":
        request = server_pb2.Request()
        request.requestData.type_url = "type.googleapis.com/vyx.services.ipc.E2eFlood"
        request.requestData.value = b"\x5a" * (120 * 1024)
        # As many as one client process may have open.
        pending = [stub.CreateRequest.future(request, timeout=120, metadata=metadata) for i in range(16)]
        print("SENT", flush=True)
        sys.stdin.read()
        # Leave as a crashed client would: no cancel, the connection just goes away.
        os._exit(0 if pending else 1)

    if action.startswith("requests:"):
        count, reached, failures = int(action.split(":")[1]), 0, []
        for _ in range(count):
            own = grpc.secure_channel(f"localhost:{port}", credentials, options=[("grpc.use_local_subchannel_pool", 1)])
            try:
                grpc.channel_ready_future(own).result(timeout=5)
                server_pb2_grpc.GrpcServerStub(own).CreateRequest(server_pb2.Request(), timeout=2, metadata=metadata)
            except grpc.FutureTimeoutError:
                failures.append("NOT_READY")
            except grpc.RpcError as error:
                if error.code() == grpc.StatusCode.DEADLINE_EXCEEDED:
                    reached += 1
                else:
                    failures.append(error.code().name)
            own.close()
            time.sleep(0.5)
        print(" ".join([f"REACHED {reached}/{count}"] + failures), flush=True)
        return 0

    if action.startswith("pending:"):
        count = int(action.split(":")[1])
        request = server_pb2.Request()
        request.requestData.type_url = "type.googleapis.com/vyx.services.ipc.E2ePending"
        grpc.channel_ready_future(channel).result(timeout=60)
        pending = [stub.CreateRequest.future(request, timeout=120, metadata=metadata) for _ in range(count)]
        done, stable = -1, 0
        for _ in range(300):  # settled once the refusals stop coming, at most 60 s
            now = sum(1 for call in pending if call.done())
            stable = stable + 1 if now == done else 0
            done = now
            if stable >= 10:
                break
            time.sleep(0.2)
        print(f"PENDING {sum(1 for call in pending if not call.done())}", flush=True)
        stop = threading.Event()
        threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
        end = time.monotonic() + 120
        # A call the server refused or ended is asked again, as a client bent on holding them would.
        while not stop.wait(1) and time.monotonic() < end:
            pending = [call if not call.done() else stub.CreateRequest.future(request, timeout=120, metadata=metadata)
                       for call in pending]
        for call in pending:
            call.cancel()
        return 0

    if action.startswith("churn:"):
        seconds = int(action.split(":")[1])
        stop = threading.Event()
        counts = {"requests": 0, "subscriptions": 0}
        lock = threading.Lock()
        end = time.monotonic() + seconds

        def churn(index):
            own = server_pb2_grpc.GrpcServerStub(
                grpc.secure_channel(f"localhost:{port}", credentials, options=[("grpc.use_local_subchannel_pool", 1)]))
            n = 0
            while not stop.is_set() and time.monotonic() < end:
                n += 1
                request = server_pb2.Request()
                request.requestData.type_url = f"type.googleapis.com/vyx.services.ipc.E2eChurn{index}x{n}"
                try:
                    own.CreateRequest(request, timeout=0.05, metadata=metadata)
                except grpc.RpcError as error:
                    if error.code() == grpc.StatusCode.DEADLINE_EXCEEDED:
                        with lock:
                            counts["requests"] += 1
                message = server_pb2.StreamMessage()
                message.streamData.type_url = f"type.googleapis.com/vyx.services.ipc.E2eChurn{index}x{n}"
                stream = own.SubscribeEvent(message, metadata=metadata, timeout=1)
                time.sleep(0.005)
                stream.cancel()
                with lock:
                    counts["subscriptions"] += 1

        threads = [threading.Thread(target=churn, args=(i,), daemon=True) for i in range(8)]
        for t in threads:
            t.start()
        for _ in range(600):  # at most 60 s
            if counts["requests"] > 0 and counts["subscriptions"] > 0:
                break
            time.sleep(0.1)
        print(f"CHURNED {counts['requests']} {counts['subscriptions']}", flush=True)
        threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
        for t in threads:
            t.join()
        return 0

    if action.startswith("hold:"):
        connections, streams = int(action.split(":")[1]), int(action.split(":")[2])
        held, channels = [], []
        for _ in range(connections):
            channels.append(grpc.secure_channel(f"localhost:{port}", credentials,
                                                options=[("grpc.use_local_subchannel_pool", 1)]))
        # Every connection up before its calls, so that they all compete for the server's calls.
        for own in channels:
            try:
                grpc.channel_ready_future(own).result(timeout=60)
            except grpc.FutureTimeoutError:
                pass
        message = server_pb2.StreamMessage()
        message.streamData.type_url = "type.googleapis.com/vyx.services.ipc.E2eHold"
        for own in channels:
            held += [server_pb2_grpc.GrpcServerStub(own).SubscribeEvent(message, metadata=metadata)
                     for _ in range(streams)]
        done, stable = -1, 0
        for _ in range(300):  # settled once the refusals stop coming, at most 60 s
            now = sum(1 for call in held if call.done())
            stable = stable + 1 if now == done else 0
            done = now
            if stable >= 10:
                break
            time.sleep(0.2)
        print(f"HELD {sum(1 for call in held if not call.done())}", flush=True)
        sys.stdin.read()
        for call in held:
            call.cancel()
        return 0

    message = server_pb2.StreamMessage()
    message.streamData.type_url = "type.googleapis.com/vyx.services.ipc.E2eEvent"
    call = stub.SubscribeEvent(message, metadata=metadata)
    ready = grpc.channel_ready_future(channel)
    # Reading the stream keeps the call open; a refused handshake ends it with an error.
    result = {}

    def reader():
        try:
            for _ in call:
                pass
        except grpc.RpcError as error:
            result["code"] = error.code().name

    thread = threading.Thread(target=reader, daemon=True)
    thread.start()
    for _ in range(300):  # at most 30 s on a slow machine
        if "code" in result or ready.done():
            break
        time.sleep(0.1)
    thread.join(timeout=0.5)
    if "code" in result or not ready.done():
        print(result.get("code", "UNAVAILABLE"), flush=True)
        return 0
    print("SUBSCRIBED", flush=True)
    sys.stdin.read()
    call.cancel()
    return 0


if __name__ == "__main__":
    sys.exit(main())
