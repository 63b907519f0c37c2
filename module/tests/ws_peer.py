"""Websocket peers for the module's end-to-end tests, over python3-websockets
(Debian's, run with /usr/bin/python3 by the tests).

    ws_peer.py serve PORT_FILE LOG_FILE [mixed-case]
        An echo server on a free loopback port (written into PORT_FILE):
        every message got is appended to LOG_FILE (one JSON string a line)
        and sent back, except "leak please", which is answered with a
        database error text.  With mixed-case its upgrade answer carries
        "Upgrade: WebSocket".

    ws_peer.py rate URL SECONDS SIZE
        A client that sends messages of SIZE bytes one after another, each
        after the previous echo, for SECONDS; prints the messages per
        second.

    ws_peer.py talk URL COMPRESSION MESSAGE...
        A client (COMPRESSION "deflate" or "none") that sends each message
        in turn and waits for its answer; prints one JSON object: the
        answers, the index of the message after which the connection was
        closed (or null) and the negotiated extensions.
"""
import asyncio
import json
import os
import sys

import websockets
import websockets.server

ERROR_TEXT = "You have an error in your SQL syntax; check the manual"
ANSWER_TIMEOUT = 20


class MixedCase(websockets.server.WebSocketServerProtocol):
    def write_http_response(self, status, headers, body=None):
        if "Upgrade" in headers:
            del headers["Upgrade"]
            headers["Upgrade"] = "WebSocket"
        super().write_http_response(status, headers, body)


async def serve(port_file, log_path, mixed):
    async def echo(ws, path=None):
        try:
            async for msg in ws:
                with open(log_path, "a") as f:
                    f.write(json.dumps(msg if isinstance(msg, str) else msg.decode("latin-1")) + "\n")
                await ws.send(ERROR_TEXT if msg == "leak please" else msg)
        except websockets.ConnectionClosed:
            pass  # the node resets connections that carry attacks

    kwargs = {"create_protocol": MixedCase} if mixed else {}
    async with websockets.serve(echo, "127.0.0.1", 0, max_size=None, **kwargs) as server:
        port = server.sockets[0].getsockname()[1]
        with open(port_file + ".tmp", "w") as f:
            f.write(str(port))
        os.rename(port_file + ".tmp", port_file)
        await asyncio.Future()


async def talk(url, compression, messages):
    out = {"answers": [], "closed_at": None, "extensions": []}
    async with websockets.connect(url, compression=None if compression == "none" else "deflate",
                                  max_size=None, open_timeout=ANSWER_TIMEOUT) as ws:
        out["extensions"] = [e.name for e in ws.extensions]
        for i, m in enumerate(messages):
            try:
                await ws.send(m)
                out["answers"].append(await asyncio.wait_for(ws.recv(), ANSWER_TIMEOUT))
            except websockets.ConnectionClosed:
                out["closed_at"] = i
                break
    print(json.dumps(out))


async def rate(url, seconds, size):
    import time
    msg = "m" * size
    n = 0
    async with websockets.connect(url, compression=None, max_size=None) as ws:
        end = time.monotonic() + seconds
        start = time.monotonic()
        while time.monotonic() < end:
            await ws.send(msg)
            await ws.recv()
            n += 1
        print(f"{n / (time.monotonic() - start):.0f}")


def main():
    if sys.argv[1] == "rate":
        asyncio.run(rate(sys.argv[2], float(sys.argv[3]), int(sys.argv[4])))
    elif sys.argv[1] == "serve":
        asyncio.run(serve(sys.argv[2], sys.argv[3], len(sys.argv) > 4 and sys.argv[4] == "mixed-case"))
    else:
        asyncio.run(talk(sys.argv[2], sys.argv[3], sys.argv[4:]))


if __name__ == "__main__":
    main()
