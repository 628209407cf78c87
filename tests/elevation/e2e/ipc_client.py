#!/usr/bin/python3
"""A client of the elevation proxy's IPC service, driven by the end-to-end test.

Usage: ipc_client.py <stubs dir> <port> <ca.pem> [<client.pem> <client.key>] <action>
Actions: "subscribe" (subscribe, print SUBSCRIBED, hold until stdin closes), "request"
(one CreateRequest with a short deadline; prints the status code name) and "flood"
(80 CreateRequests of 3 MiB each over five connections with a long deadline, prints SENT, then leaves without
cancelling them once stdin closes).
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
        request.requestData.value = b"\x5a" * (3 * 1024 * 1024)
        # Over five connections: one connection may only have as many calls open as it may hold.
        stubs = [server_pb2_grpc.GrpcServerStub(grpc.secure_channel(f"localhost:{port}", credentials))
                 for _ in range(5)]
        pending = [stubs[i % 5].CreateRequest.future(request, timeout=120, metadata=metadata) for i in range(80)]
        print("SENT", flush=True)
        sys.stdin.read()
        # Leave as a crashed client would: no cancel, the connection just goes away.
        os._exit(0 if pending else 1)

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
