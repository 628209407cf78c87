#!/usr/bin/python3
"""Loopback graphql-ws peer for the online tests; prints its port on the first line.

Accepts "Bearer good-token" only; answers every "start" with one data message and "complete".
"""
import asyncio
import json
import sys

import websockets


async def handler(ws, path=None):
    if ws.subprotocol != "graphql-ws":
        await ws.close(code=4400, reason="graphql-ws expected")
        return
    async for text in ws:
        message = json.loads(text)
        kind = message.get("type")
        if kind == "connection_init":
            auth = (message.get("payload") or {}).get("authorization")
            if auth == "Bearer good-token":
                await ws.send(json.dumps({"type": "connection_ack"}))
                await ws.send(json.dumps({"type": "ka"}))
            else:
                await ws.send(json.dumps({"type": "connection_error", "payload": {"message": "denied"}}))
                await ws.close()
                return
        elif kind == "start":
            sid = message["id"]
            query = message["payload"]["query"]
            await ws.send(json.dumps({"id": sid, "type": "data", "payload": {"data": {"echo": query}}}))
            await ws.send(json.dumps({"id": sid, "type": "complete"}))
        elif kind == "connection_terminate":
            await ws.close()
            return


async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, subprotocols=["graphql-ws"]) as server:
        port = next(iter(server.sockets)).getsockname()[1]
        print(port, flush=True)
        loop = asyncio.get_running_loop()
        # Ends when the test closes our input.
        await loop.run_in_executor(None, sys.stdin.read)


asyncio.run(main())
