"""A tiny fake of the store service for the module's export tests, run as
its own process (started and stopped by pid):

    python3 fake_store.py PORT_FILE LOG_FILE [MODE [PORT [NAME=VALUE...]]]

It sends the 128-byte greeting in pieces, reads pipelined call frames
(length, header map, body map with the procedure name and the tuple) and
appends one JSON line per frame to LOG_FILE: the procedure and, for
jorvane.add_request, the length of the request string, for other
procedures the number of records and the frame's bytes.  It answers
{48: [[true]]}, or an error reply {49: "raise"} for a request whose bytes
hold "JV-FAIL".  MODE "garbage" answers every frame with a fixint length
instead (a bad response); "short" sends 50 bytes of the greeting and
closes; "split" writes every reply a byte at a time; "close=M:K" holds the
replies of its first connection until M frames are in, answers K of them
and closes that connection (later connections are answered as "ok");
"greet=MS" sends the greeting of its first connection MS milliseconds
after the accept (then answers as "ok").  Every accepted connection adds
a line to LOG_FILE.accepts.  NAME=VALUE options:
host= the address to listen on (127.0.0.1), cert= and key= serve TLS with
that certificate, client_ca= requires a client certificate it signed."""
import base64
import json
import os
import socket
import struct
import sys
import threading
import time


def read_value(b, i):
    """A MessagePack value at b[i:]: (value, next index)."""
    c = b[i]
    i += 1
    if c < 0x80:
        return c, i
    if 0x80 <= c <= 0x8f or c in (0xde, 0xdf):
        n = c & 0x0f if c <= 0x8f else struct.unpack(">H" if c == 0xde else ">I", b[i:i + (2 if c == 0xde else 4)])[0]
        i += 0 if c <= 0x8f else (2 if c == 0xde else 4)
        out = {}
        for _ in range(n):
            k, i = read_value(b, i)
            v, i = read_value(b, i)
            out[k] = v
        return out, i
    if 0x90 <= c <= 0x9f or c in (0xdc, 0xdd):
        n = c & 0x0f if c <= 0x9f else struct.unpack(">H" if c == 0xdc else ">I", b[i:i + (2 if c == 0xdc else 4)])[0]
        i += 0 if c <= 0x9f else (2 if c == 0xdc else 4)
        out = []
        for _ in range(n):
            v, i = read_value(b, i)
            out.append(v)
        return out, i
    if 0xa0 <= c <= 0xbf or c in (0xd9, 0xda, 0xdb, 0xc4, 0xc5, 0xc6):
        if c <= 0xbf:
            n = c & 0x1f
        else:
            size = {0xd9: 1, 0xc4: 1, 0xda: 2, 0xc5: 2, 0xdb: 4, 0xc6: 4}[c]
            n = int.from_bytes(b[i:i + size], "big")
            i += size
        return bytes(b[i:i + n]), i + n
    if c in (0xcc, 0xcd, 0xce, 0xcf):
        size = {0xcc: 1, 0xcd: 2, 0xce: 4, 0xcf: 8}[c]
        return int.from_bytes(b[i:i + size], "big"), i + size
    if c >= 0xe0:
        return c - 0x100, i
    if c in (0xd0, 0xd1, 0xd2, 0xd3):
        size = {0xd0: 1, 0xd1: 2, 0xd2: 4, 0xd3: 8}[c]
        return int.from_bytes(b[i:i + size], "big", signed=True), i + size
    if c == 0xc3:
        return True, i
    if c == 0xc2:
        return False, i
    if c == 0xc0:
        return None, i
    raise ValueError("unsupported MessagePack byte %#x" % c)


def reply(error=None):
    head = b"\x82\x00\x00\x01\x00"
    body = b"\x81\x30\x91\x91\xc3" if error is None else b"\x81\x31" + bytes([0xa0 + len(error)]) + error
    packet = head + body
    return b"\xce" + struct.pack(">I", len(packet)) + packet


first_connection = threading.Lock()


def serve_client(conn, log_path, mode):
    held, answer_after, answers = 0, 0, 0
    if mode.startswith("close="):
        answer_after, answers = (int(x) for x in mode[len("close="):].split(":"))
        mode = "hold" if first_connection.acquire(blocking=False) else "ok"
    if mode.startswith("greet="):
        if first_connection.acquire(blocking=False):
            time.sleep(int(mode[len("greet="):]) / 1000)
        mode = "ok"
    greeting = b"Tarantool 2.11.0 (Binary) fake-store".ljust(63) + b"\n" + b"salt".ljust(63) + b"\n"
    if mode == "short":
        conn.sendall(greeting[:50])
        conn.close()
        return
    try:
        for i in range(0, len(greeting), 40):
            conn.sendall(greeting[i:i + 40])
            time.sleep(0.01)
    except OSError:
        conn.close()
        return
    buf = b""
    while True:
        try:
            chunk = conn.recv(65536)
        except OSError:
            break
        if not chunk:
            break
        buf += chunk
        while buf:
            try:
                length, i = read_value(buf, 0)
            except (IndexError, ValueError):
                break
            if len(buf) < i + length:
                break
            frame = buf[i:i + length]
            buf = buf[i + length:]
            header, j = read_value(frame, 0)
            body, _ = read_value(frame, j)
            name = body.get(0x22, b"").decode()
            tup = body.get(0x21, [])
            record = {"procedure": name, "sync": header.get(1)}
            failed = False
            if name == "jorvane.add_request":
                record["len"] = len(tup[0])
                record["request"] = base64.b64encode(tup[0]).decode()
                failed = b"JV-FAIL" in tup[0]
            else:
                record["records"] = len(tup[0])
                record["frame"] = base64.b64encode(frame).decode()
            with open(log_path, "a") as f:
                f.write(json.dumps(record) + "\n")
            if mode == "hold":
                held += 1
                if held == answer_after:
                    try:
                        conn.sendall(b"".join(reply() for _ in range(answers)))
                        conn.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
                    conn.close()
                    return
                continue
            try:
                if mode == "garbage":
                    conn.sendall(b"\x05\x80\x80\x80\x80\x80")
                elif mode == "split":
                    for byte in reply(b"raise" if failed else None):
                        conn.sendall(bytes([byte]))
                        time.sleep(0.002)
                else:
                    conn.sendall(reply(b"raise" if failed else None))
            except OSError:
                break
    conn.close()


def main():
    port_file, log_path = sys.argv[1], sys.argv[2]
    mode = sys.argv[3] if len(sys.argv) > 3 else "ok"
    port = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    opts = dict(a.split("=", 1) for a in sys.argv[5:])
    host = opts.get("host", "127.0.0.1")
    tls = None
    if "cert" in opts:
        import ssl
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(opts["cert"], opts["key"])
        if "client_ca" in opts:
            tls.verify_mode = ssl.CERT_REQUIRED
            tls.load_verify_locations(opts["client_ca"])
    s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen(16)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(s.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    while True:
        conn, _ = s.accept()
        with open(log_path + ".accepts", "a") as f:
            f.write("accepted\n")
        if tls:
            threading.Thread(target=serve_tls, args=(conn, log_path, mode, tls), daemon=True).start()
        else:
            threading.Thread(target=serve_client, args=(conn, log_path, mode), daemon=True).start()


def serve_tls(conn, log_path, mode, tls):
    """The handshake in the client's thread; a failed one ends the connection."""
    try:
        conn = tls.wrap_socket(conn, server_side=True)
    except OSError:
        conn.close()
        return
    serve_client(conn, log_path, mode)


class FakeStore:
    """Starts the fake store as its own process; .frames() reads its log,
    .stop() ends it by its pid."""

    def __init__(self, mode="ok", port=0, **opts):
        import subprocess
        import tempfile
        self.dir = tempfile.mkdtemp(prefix="jv-store-")
        self.log_path = os.path.join(self.dir, "frames.log")
        open(self.log_path, "w").close()
        port_file = os.path.join(self.dir, "port")
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), port_file, self.log_path, mode,
                                      str(port), *(f"{k}={v}" for k, v in opts.items())])
        deadline = time.monotonic() + 10
        while not os.path.exists(port_file):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.stop()
                raise RuntimeError("fake store did not start")
            time.sleep(0.02)
        with open(port_file) as f:
            self.port = int(f.read())

    def frames(self):
        # The store process may be midway through writing its last line:
        # only whole lines count.
        with open(self.log_path) as f:
            return [json.loads(l) for l in f if l.endswith("\n") and l.strip()]

    def accepted(self):
        """The connections the store accepted."""
        try:
            with open(self.log_path + ".accepts") as f:
                return sum(1 for l in f if l.endswith("\n"))
        except OSError:
            return 0

    def wait_frames(self, n, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = self.frames()
            if len(got) >= n:
                return got
            time.sleep(0.05)
        return self.frames()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)
        import shutil
        shutil.rmtree(self.dir, ignore_errors=True)


if __name__ == "__main__":
    main()
