"""gRPC peers for the module's end-to-end tests, over python3-grpcio
(Debian's, run with /usr/bin/python3 by the tests).  Messages are raw
bytes: a protobuf record with the text as its field 1.

    grpc_peer.py serve PORT_FILE LOG_FILE
        A plaintext server of one unary method, /jv.Echo/Say, on a free
        loopback port (written into PORT_FILE): every request's text is
        appended to LOG_FILE (one JSON string a line) and answered with
        "echo " and the text; "leak please" is answered with a database
        error text.

    grpc_peer.py call PORT TEXT...
        One call for each text through the given port (HTTP/2 without
        TLS); prints a JSON list: the answer's text, or "error:<code>".
"""
import json
import os
import sys
import time
from concurrent import futures

import grpc

METHOD = "/jv.Echo/Say"
CALL_TIMEOUT = 20
ERROR_TEXT = "You have an error in your SQL syntax; check the manual"


def encode(text):
    data = text.encode()
    n, length = len(data), b""
    while True:
        byte = n & 0x7F
        n >>= 7
        length += bytes([byte | (0x80 if n else 0)])
        if not n:
            break
    return b"\x0a" + length + data


def decode(data):
    at, n, shift = 1, 0, 0
    while True:
        byte = data[at]
        n |= (byte & 0x7F) << shift
        at += 1
        shift += 7
        if not byte & 0x80:
            break
    return data[at:at + n].decode()


def serve(port_file, log_path):
    def say(request, context):
        text = decode(request)
        with open(log_path, "a") as f:
            f.write(json.dumps(text) + "\n")
        return encode(ERROR_TEXT if text == "leak please" else "echo " + text)

    handler = grpc.method_handlers_generic_handler(
        "jv.Echo", {"Say": grpc.unary_unary_rpc_method_handler(say)})
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
    server.add_generic_rpc_handlers((handler,))
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    with open(port_file + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(port_file + ".tmp", port_file)
    server.wait_for_termination()


def call(port, texts):
    out = []
    with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        say = channel.unary_unary(METHOD)
        for t in texts:
            try:
                out.append(decode(say(encode(t), timeout=CALL_TIMEOUT)))
            except grpc.RpcError as e:
                out.append("error:" + e.code().name)
    print(json.dumps(out))


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(sys.argv[2], sys.argv[3])
    else:
        call(int(sys.argv[2]), sys.argv[3:])
