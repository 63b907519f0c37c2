"""Websocket connections through a real nginx to a python3-websockets echo
server: messages of both directions analysed one by one, a blocked message
resetting the connection before the server gets it, permessage-deflate,
the upgrade answer's header in mixed case, the stream size limit, and
malformed frames from a raw client."""
import base64
import json
import os
import re
import socket
import struct
import subprocess
import time
import unittest

from ngx_harness import Nginx
from peer_process import PeerProcess
import rule_files

DEBIAN_PYTHON = "/usr/bin/python3"
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ws_peer.py")
SQLI = "1' union select 1,2-- -"
ERROR_TEXT = "You have an error in your SQL syntax; check the manual"
MESSAGE_RE = re.compile(r"jorvane: websocket message seq (\d+) attacks 0x([0-9a-f]+)( blocked)?")
INFOLEAK = 1 << 9


def have_websockets():
    return subprocess.run([DEBIAN_PYTHON, "-c", "import websockets"], capture_output=True).returncode == 0


@unittest.skipUnless(have_websockets(), "python3-websockets (Debian) is not installed")
class WebsocketTest(unittest.TestCase):
    def setUp(self):
        self.ngx = Nginx()
        self.addCleanup(self.ngx.close)
        rules = self.ngx.make_dir("rules")
        self.db = rule_files.copy_db(os.path.join(rules, "quiven.db"))
        self.lom = rule_files.write_ruleset(os.path.join(rules, "rules.lom"), rule_files.RULESET)
        self.servers = {}

    def tearDown(self):
        log = self.ngx.error_log()
        self.assertNotIn("[alert]", log)
        self.assertNotIn("AddressSanitizer", log)

    def server(self, mixed_case=False):
        s = PeerProcess([DEBIAN_PYTHON, PEER, "serve"], ["mixed-case"] if mixed_case else [])
        self.addCleanup(s.stop)
        return s

    def start(self, locations, error_level="debug", http=""):
        """locations: {path prefix: (echo server, extra directives)}."""
        blocks = "".join(f"""
        location {path} {{
            jorvane_parse_websocket on;
            {extra}
            proxy_pass http://127.0.0.1:{srv.port};
            proxy_http_version 1.1;
            proxy_set_header Upgrade $http_upgrade;
            proxy_set_header Connection "upgrade";
        }}""" for path, (srv, extra) in locations.items())
        self.ngx.write_conf(f"""
    jorvane_cache_path {self.ngx.prefix}/cache;
    {http}
    server {{
        listen 127.0.0.1:{{port}};
        jorvane_quivendb_path {self.db};
        jorvane_custom_ruleset_path {self.lom};
        {blocks}
    }}
""", error_level=error_level)
        self.ngx.start()

    def talk(self, path, messages, compression="none"):
        url = f"ws://127.0.0.1:{self.ngx.port}{path}"
        p = subprocess.run([DEBIAN_PYTHON, PEER, "talk", url, compression, *messages],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        return json.loads(p.stdout)

    def results(self):
        """(attack mask, blocked) of every analysed message, in order."""
        return [(int(m.group(2), 16), bool(m.group(3))) for m in MESSAGE_RE.finditer(self.ngx.error_log())]


class Messages(WebsocketTest):
    def test_clean_messages_echo_and_attacks_reset_the_connection(self):
        srv = self.server()
        self.start({"/block/": (srv, "jorvane_mode block;"), "/monitoring/": (srv, "jorvane_mode monitoring;"),
                    "/off/": (srv, "jorvane_mode off;")})
        clean = ["hello", "id=42", "x" * 5000]
        for compression in ("none", "deflate"):
            with self.subTest(compression=compression):
                out = self.talk("/block/", clean, compression)
                self.assertEqual(out["answers"], clean)
                self.assertEqual(out["extensions"], [] if compression == "none" else ["permessage-deflate"])
                before = len(srv.records())
                out = self.talk("/block/", ["hello", SQLI, "after"], compression)
                self.assertEqual(out["answers"], ["hello"])
                self.assertEqual(out["closed_at"], 1)
                self.assertEqual(srv.records()[before:], ["hello"], "the server never got the attack")
        results = self.results()
        self.assertTrue(any(blocked for _, blocked in results))
        self.assertTrue(all(attacks == 0 for attacks, blocked in results if not blocked))
        for path in ("/monitoring/", "/off/"):
            with self.subTest(path=path):
                seen = len(self.results())
                out = self.talk(path, ["hello", SQLI, "after"], "deflate")
                self.assertEqual(out["answers"], ["hello", SQLI, "after"])
                later = self.results()[seen:]
                if path == "/off/":
                    self.assertEqual(later, [])
                else:
                    # three client messages and their three echoes
                    self.assertEqual(len(later), 6)
                    self.assertFalse(any(b for _, b in later))
                    # the attack, not its echo: server messages are searched
                    # for response stamps
                    self.assertEqual([a != 0 for a, _ in later], [False, False, True, False, False, False])

    def test_time_sliced_messages_hold_the_stream(self):
        """With a 1 ms time slice a long message's analysis is delayed and
        resumed (on a loaded machine many times); the stream waits for it
        and the outcome is the same."""
        srv = self.server()
        self.start({"/block/": (srv, "jorvane_mode block; jorvane_timeslice 1ms;")})
        big = "select " * 10000
        out = self.talk("/block/", [big, "hello", SQLI, "after"])
        self.assertEqual((out["answers"], out["closed_at"]), ([big, "hello"], 2))
        self.assertEqual(srv.records(), [big, "hello"])

    def test_a_mixed_case_upgrade_header_starts_analysis(self):
        srv = self.server(mixed_case=True)
        self.start({"/": (srv, "jorvane_mode block;")})
        out = self.talk("/", ["hello", SQLI, "after"])
        self.assertEqual((out["answers"], out["closed_at"]), (["hello"], 1))
        self.assertEqual(srv.records(), ["hello"])

    def test_server_messages_are_analysed_too(self):
        srv = self.server()
        self.start({"/block/": (srv, "jorvane_mode block;"), "/monitoring/": (srv, "jorvane_mode monitoring;")})
        out = self.talk("/monitoring/", ["leak please"])
        self.assertEqual(out["answers"], [ERROR_TEXT])
        self.assertTrue(self.results()[-1][0] & INFOLEAK)
        out = self.talk("/block/", ["leak please", "after"])
        self.assertEqual((out["answers"], out["closed_at"]), ([], 0))
        self.assertEqual(self.results()[-1], (self.results()[-1][0], True))

    def test_analysis_stops_at_the_stream_size_limit(self):
        srv = self.server()
        # an unmasked client frame: 2 header bytes, 4 of the mask, the text
        exact = 6 + len(SQLI)
        self.start({"/exact/": (srv, f"jorvane_mode block; jorvane_max_request_stream_size {exact};"),
                    "/small/": (srv, "jorvane_mode block; jorvane_max_request_stream_size 100;")})
        out = self.talk("/exact/", [SQLI])
        self.assertEqual(out["closed_at"], 0, "the attack ends exactly at the limit")
        out = self.talk("/small/", ["x" * 60, SQLI, "after"])
        self.assertEqual(out["answers"], ["x" * 60, SQLI, "after"], "past the limit nothing is analysed")


class Export(WebsocketTest):
    def test_messages_are_exported_one_by_one(self):
        """The opening request is exported on the upgrade, then every message
        on its own: with jorvane_export_streams on all of them, with it off
        only those with attacks.  The end of the connection adds nothing."""
        from fake_store import FakeStore
        store = FakeStore()
        self.addCleanup(store.stop)
        srv = self.server()
        self.start({"/all/": (srv, "jorvane_mode monitoring; jorvane_export_streams on;"),
                    "/attacks/": (srv, "jorvane_mode monitoring;")},
                   http=f"upstream jv_store {{ server 127.0.0.1:{store.port}; }} jorvane_jstore_upstream jv_store;")
        for path, count in (("/attacks/", 2), ("/all/", 5)):
            with self.subTest(path=path):
                before = len(store.frames())
                out = self.talk(path, ["hello", SQLI])
                self.assertEqual(out["answers"], ["hello", SQLI])
                # the connection's end: its request is logged, and exports nothing more
                deadline = time.monotonic() + 10
                while self.ngx.error_log().count("jorvane log handler") < (1 if path == "/attacks/" else 2):
                    self.assertLess(time.monotonic(), deadline, "the connection's request did not end")
                    time.sleep(0.05)
                frames = store.wait_frames(before + count)[before:]
                self.assertEqual(len(frames), count)
                records = [base64.b64decode(f["request"]) for f in frames]
                self.assertNotIn(b"ws_seq", records[0], "the opening request")
                self.assertTrue(all(b"ws_seq" in r for r in records[1:]))
                self.assertIn(b"websocket/13", records[-1])


def handshake(port, path="/block/"):
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET {path} HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            break
        head += chunk
    assert head.startswith(b"HTTP/1.1 101"), head
    return s


def frame(payload, opcode=1, fin=True, length=None):
    mask = os.urandom(4)
    n = len(payload) if length is None else length
    first = (0x80 if fin else 0) | opcode
    if n < 126:
        head = struct.pack("!BB", first, 0x80 | n)
    elif n < 65536:
        head = struct.pack("!BBH", first, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", first, 0x80 | 127, n)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def closed(s):
    """Whether the peer ends the connection (before a generous deadline)."""
    s.settimeout(20)
    try:
        while True:
            data = s.recv(65536)
            if not data:
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def read_frame(s):
    """One unmasked server frame's payload."""
    def exactly(n):
        out = b""
        while len(out) < n:
            chunk = s.recv(n - len(out))
            if not chunk:
                raise ConnectionError("closed")
            out += chunk
        return out
    head = exactly(2)
    n = head[1] & 0x7F
    if n == 126:
        n = struct.unpack("!H", exactly(2))[0]
    elif n == 127:
        n = struct.unpack("!Q", exactly(8))[0]
    return exactly(n)


class Pieces(WebsocketTest):
    def test_frames_written_a_byte_at_a_time(self):
        """However the frames are cut on their way, every message is
        analysed whole: clean ones reach the server intact, an attack is
        found."""
        srv = self.server()
        self.start({"/block/": (srv, "jorvane_mode block;")}, error_level="info")
        s = handshake(self.ngx.port)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.settimeout(20)
        try:
            for text in (b"hello", b"y" * 300, b"z" * 70000):
                data = frame(text)
                for i in range(0, len(data), 1 if len(data) < 1000 else 997):
                    s.sendall(data[i:i + (1 if len(data) < 1000 else 997)])
                self.assertEqual(read_frame(s), text)
            for b in frame(SQLI.encode()):
                s.sendall(bytes([b]))
            self.assertTrue(closed(s))
        finally:
            s.close()
        self.assertEqual(srv.records(), ["hello", "y" * 300, "z" * 70000])


class Malformed(WebsocketTest):
    def test_malformed_frames_reset_only_their_connection(self):
        srv = self.server()
        self.start({"/block/": (srv, "jorvane_mode block;")})
        workers = sorted(self.ngx.workers())
        rows = [
            ("control frame longer than 125 bytes", frame(b"p" * 126, opcode=9)),
            ("control frame without FIN", frame(b"p", opcode=9, fin=False)),
            ("length with its top bit set", struct.pack("!BBQ", 0x81, 0xFF, 1 << 63) + b"mask"),
            ("new data opcode inside a fragmented message",
             frame(b"part", fin=False) + frame(b"next", opcode=1)),
        ]
        other = handshake(self.ngx.port)
        try:
            for name, data in rows:
                with self.subTest(row=name):
                    s = handshake(self.ngx.port)
                    s.sendall(frame(b"hello"))
                    s.sendall(data)
                    self.assertTrue(closed(s))
                    s.close()
            # the connection opened before them still echoes
            other.sendall(frame(b"still here"))
            other.settimeout(20)
            self.assertEqual(other.recv(64)[2:], b"still here")
        finally:
            other.close()
        self.assertEqual(sorted(self.ngx.workers()), workers, "no worker died")


if __name__ == "__main__":
    unittest.main()
