#!/usr/bin/python3
"""Stand-in for the game client's background service on loopback: the IPC service over mutual TLS.

Usage: bgs_standin.py STUBS_DIR CERT_DIR RECORD_FILE [PORT]

Prints the port it listens on as its first output line. Every call it receives is appended to
RECORD_FILE as one JSON line. Commands arrive on standard input, one JSON object per line:
  {"cmd": "status", "installInfos": [...]}   what InstallStatusInfoReq is answered with
  {"cmd": "push", "type": "InstallUpdatedNotif", "message": {...}}   one notification to every stream
  {"cmd": "burst", "slug": s, "offerId": o, "count": n}   n DownloadProgressNotif, bytesDownloaded 1..n
  {"cmd": "raw", "type": T, "typeUrl": U, "hex": H}   a payload of any bytes under any type URL
  {"cmd": "sync", "id": k}   records {"event": "synced", "id": k} once the commands before it ran
  {"cmd": "fail", "type": T, "count": n}   the next n CreateRequest calls of message type T end with
                                           gRPC UNAVAILABLE (recorded as usual)
  {"cmd": "hold", "type": T, "count": n, "seconds": s}   the next n such calls are answered s seconds late
  {"cmd": "simulate", "seconds": s}   from now on every InstallGameReq for a game of the status answer
                                      plays an installation: queued, downloading in four steps, installed,
                                      one step every s seconds; the status answer follows
Ends when standard input closes.
"""

import json
import queue
import sys
import threading
import time
from concurrent import futures

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
from google.protobuf import any_pb2, json_format  # noqa: E402

import messages_pb2  # noqa: E402
import server_pb2  # noqa: E402
import server_pb2_grpc  # noqa: E402

PREFIX = "type.googleapis.com/vyx.services.ipc."

record_lock = threading.Lock()
record_file = open(sys.argv[3], "a", buffering=1)


def record(entry):
    entry["time"] = time.monotonic()
    with record_lock:
        record_file.write(json.dumps(entry) + "\n")


class Streams:
    def __init__(self):
        self.lock = threading.Lock()
        self.queues = {}  # type URL -> list of queues

    def add(self, type_url):
        q = queue.Queue()
        with self.lock:
            self.queues.setdefault(type_url, []).append(q)
        return q

    def remove(self, type_url, q):
        with self.lock:
            self.queues.get(type_url, []).remove(q)

    def push(self, type_url, any_message):
        with self.lock:
            targets = list(self.queues.get(type_url, []))
        for q in targets:
            q.put(any_message)
        return len(targets)


streams = Streams()
status_lock = threading.Lock()
status_answer = messages_pb2.InstallStatusInfoResp()

# Faults to play on the next calls of a message type: type name -> list of ("fail", 0) / ("hold", s).
faults_lock = threading.Lock()
faults = {}


# Seconds between the steps of a simulated installation; None: installations are not simulated.
simulate_step = None


def simulate_install(slug):
    """Plays one installation of `slug` to every notification stream, as the service would report it."""
    with status_lock:
        infos = [info for info in status_answer.installInfos if info.slug == slug]
    if not infos:
        return
    offer_id = infos[0].offerId
    total = 4

    def set_state(install_status):
        with status_lock:
            for info in status_answer.installInfos:
                if info.slug == slug:
                    info.detailedState.installStatus = install_status
        streams.push(PREFIX + "InstallUpdatedNotif", packed("InstallUpdatedNotif", {
            "installInfos": [{"offerId": offer_id, "slug": slug,
                              "detailedState": {"installStatus": install_status}}]}))

    steps = [lambda: set_state(1), lambda: set_state(2)]
    for done in range(1, total + 1):
        steps.append(lambda done=done: streams.push(PREFIX + "DownloadProgressNotif", packed(
            "DownloadProgressNotif", {"offerId": offer_id, "slug": slug, "bytesDownloaded": str(done),
                                      "bytesTotal": str(total)})))
    steps.append(lambda: set_state(5))
    for step in steps:
        time.sleep(simulate_step)
        step()
    record({"event": "simulated", "slug": slug})


def next_fault(name):
    with faults_lock:
        planned = faults.get(name)
        return planned.pop(0) if planned else None


class Service(server_pb2_grpc.GrpcServerServicer):
    def CreateRequest(self, request, context):
        payload = request.requestData
        entry = {"event": "request", "typeUrl": payload.type_url,
                 "metadata": {k: v for k, v in context.invocation_metadata()}}
        name = payload.type_url[len(PREFIX):] if payload.type_url.startswith(PREFIX) else ""
        message_class = getattr(messages_pb2, name, None)
        if message_class is not None:
            message = message_class()
            message.ParseFromString(payload.value)
            entry["message"] = json_format.MessageToDict(message)
        record(entry)
        fault = next_fault(name)
        if fault is not None and fault[0] == "fail":
            context.abort(grpc.StatusCode.UNAVAILABLE, "failing on command")
        if fault is not None and fault[0] == "hold":
            time.sleep(fault[1])
        answer = server_pb2.Response()
        if name == "InstallStatusInfoReq":
            with status_lock:
                answer.responseData.Pack(status_answer)
        elif name in ("InstallGameReq", "LaunchGameReq", "LaunchClientReq"):
            answer.responseData.Pack(getattr(messages_pb2, name[:-3] + "Resp")())
        if name == "InstallGameReq" and simulate_step is not None:
            threading.Thread(target=simulate_install, args=(entry["message"].get("gameSlug", ""),),
                             daemon=True).start()
        return answer

    def SubscribeEvent(self, request, context):
        type_url = request.streamData.type_url
        metadata = {k: v for k, v in context.invocation_metadata()}
        q = streams.add(type_url)
        record({"event": "subscribe", "typeUrl": type_url, "clientName": metadata.get("client-name", "")})
        try:
            while context.is_active():
                try:
                    item = q.get(timeout=0.2)
                except queue.Empty:
                    continue
                yield server_pb2.StreamMessage(streamData=item)
        finally:
            streams.remove(type_url, q)


def packed(type_name, message_dict):
    message = getattr(messages_pb2, type_name)()
    json_format.ParseDict(message_dict, message)
    payload = any_pb2.Any()
    payload.Pack(message)
    return payload


def run_command(command):
    global status_answer, simulate_step
    kind = command.get("cmd")
    if kind == "status":
        answer = messages_pb2.InstallStatusInfoResp()
        json_format.ParseDict({"installInfos": command.get("installInfos", [])}, answer)
        with status_lock:
            status_answer = answer
    elif kind == "push":
        payload = packed(command["type"], command.get("message", {}))
        streams.push(payload.type_url, payload)
    elif kind == "burst":
        count = int(command["count"])
        start = time.monotonic()
        for i in range(1, count + 1):
            payload = packed("DownloadProgressNotif", {
                "offerId": command.get("offerId", ""), "slug": command["slug"],
                "bytesDownloaded": str(i), "bytesTotal": str(count)})
            streams.push(payload.type_url, payload)
        record({"event": "burst", "count": count, "seconds": time.monotonic() - start})
    elif kind == "raw":
        payload = any_pb2.Any(type_url=command["typeUrl"], value=bytes.fromhex(command.get("hex", "")))
        streams.push(PREFIX + command["type"], payload)
    elif kind in ("fail", "hold"):
        fault = (kind, float(command.get("seconds", 0)))
        with faults_lock:
            faults.setdefault(command["type"], []).extend([fault] * int(command.get("count", 1)))
    elif kind == "simulate":
        simulate_step = float(command.get("seconds", 1))
    elif kind == "sync":
        record({"event": "synced", "id": command.get("id")})


def main():
    certs = sys.argv[2]
    port = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    with open(certs + "/ipcserver.key", "rb") as f:
        key = f.read()
    with open(certs + "/ipcserver.pem", "rb") as f:
        chain = f.read()
    with open(certs + "/ipcclient.crt", "rb") as f:
        client_root = f.read()
    credentials = grpc.ssl_server_credentials([(key, chain)], root_certificates=client_root,
                                              require_client_auth=True)
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=16))
    server_pb2_grpc.add_GrpcServerServicer_to_server(Service(), server)
    port = server.add_secure_port("127.0.0.1:%d" % port, credentials)
    if port == 0:
        sys.exit(2)
    server.start()
    print(port, flush=True)
    for line in sys.stdin:
        line = line.strip()
        if line:
            run_command(json.loads(line))
    server.stop(0)


if __name__ == "__main__":
    main()
