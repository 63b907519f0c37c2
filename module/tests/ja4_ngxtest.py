"""JA4 fingerprints of real TLS clients in a real nginx: curl and
openssl s_client reach the node through a relay that records the client's
first bytes, and the fingerprint the node gives the backend, the access log
and the variables equals the reference (ja4_reference.py) over those bytes.
Also: a hand-built ClientHello, garbage instead of one, a reload, a server
with fingerprints off, and a rate limit over HTTPS."""
import json
import os
import select
import socket
import subprocess
import threading
import time
import unittest

from echo_backend import Backend
from ngx_harness import Nginx, free_port
import ja4_reference
import rule_files

HOST = "node.test"
HEADER = "x-jorvane-fingerprint-ja4"


class Relay:
    """A TCP relay to the node; keeps the bytes each client sent first."""

    def __init__(self, target_port):
        self.target = target_port
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.first = []  # per connection: the client's bytes (the first 64 KiB)
        self.stopping = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stopping:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.target))
            seen = bytearray()
            self.first.append(seen)
            threading.Thread(target=self.pipe, args=(client, upstream, seen), daemon=True).start()

    @staticmethod
    def pipe(client, upstream, seen):
        peers = {client: upstream, upstream: client}
        try:
            while True:
                ready, _, _ = select.select(list(peers), [], [], 30)
                if not ready:
                    return
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    if s is client and len(seen) < 65536:
                        seen.extend(data)
                    peers[s].sendall(data)
        except OSError:
            return
        finally:
            client.close()
            upstream.close()

    def close(self):
        self.stopping = True
        self.sock.close()


class Fingerprints(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.backend = Backend()
        cls.ngx = Nginx(error_level="debug")
        try:
            cls.start_node()
        except BaseException:
            cls.ngx.close()
            cls.backend.__exit__()
            raise

    @classmethod
    def start_node(cls):
        ngx = cls.ngx
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-subj", "/CN=" + HOST, "-days", "2", "-keyout", ngx.prefix + "/conf/key.pem",
                        "-out", ngx.prefix + "/conf/cert.pem"], check=True, capture_output=True)
        rules = ngx.make_dir("rules")
        db = rule_files.copy_db(os.path.join(rules, "quiven.db"))
        lom = rule_files.write_ruleset(os.path.join(rules, "rules.lom"), rule_files.RULESET)
        cls.off_port = free_port()
        p = f"proxy_pass http://127.0.0.1:{cls.backend.port};"
        tls = "ssl_certificate cert.pem; ssl_certificate_key key.pem; ssl_protocols TLSv1.2 TLSv1.3;"
        ngx.write_conf(f"""
    jorvane_cache_path {ngx.prefix}/cache;
    jorvane_quivendb_path {db};
    jorvane_custom_ruleset_path {lom};
    jorvane_mode monitoring;
    log_format fp 'uri=$request_uri ja4=$jorvane_fingerprint_ja4 raw=$jorvane_fingerprint_ja4_raw';
    access_log logs/fp.log fp;
    server {{
        listen 127.0.0.1:{{port}} ssl http2;
        {tls}
        jorvane_fingerprint on;
        location / {{ {p} }}
        location /limited {{ jorvane_rate_limit $remote_addr rate=1r/m burst=1 nodelay;
                             jorvane_rate_limit_status_code 429; {p} }}
    }}
    server {{
        listen 127.0.0.1:{cls.off_port} ssl;
        {tls}
        location / {{ {p} }}
    }}
""", error_level="debug")
        ngx.start()
        cls.relay = Relay(ngx.port)

    @classmethod
    def tearDownClass(cls):
        cls.relay.close()
        cls.ngx.close()
        cls.backend.__exit__()

    def setUp(self):
        self.backend.clear()

    def reference(self):
        """The reference fingerprint over the last relayed client's bytes."""
        hello = ja4_reference.handshake_from_records(bytes(self.relay.first[-1]))
        self.assertIsNotNone(hello)
        return ja4_reference.ja4(hello)

    def curl(self, port, path, *args):
        out = subprocess.run(["curl", "-sSk", "--max-time", "20", "--resolve", f"{HOST}:{port}:127.0.0.1",
                              "-H", f"{HEADER}: spoofed", *args, f"https://{HOST}:{port}{path}"],
                             capture_output=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout

    def s_client(self, *args, answered=True):
        path = "/s%d" % len(self.relay.first)
        req = f"GET {path} HTTP/1.0\r\nHost: node.test\r\n\r\n".encode()
        out = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{self.relay.port}", "-quiet",
                              "-ign_eof", *args], input=req, capture_output=True, timeout=60)
        self.assertEqual(b"HTTP/1.1 200" in out.stdout, answered, out.stderr)

    def seen_by_backend(self):
        reqs = self.backend.requests()
        self.assertEqual(len(reqs), 1)
        return [v for k, v in reqs[0]["headers"] if k.lower() == HEADER]

    def last_log(self):
        """The fingerprints logged for the backend's last request (nginx
        may log it a moment after the client has its answer)."""
        uri = self.backend.requests()[-1]["path"]
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            with open(self.ngx.prefix + "/logs/fp.log") as f:
                lines = [dict(w.split("=", 1) for w in l.split()) for l in f.read().splitlines()]
            found = [l for l in lines if l["uri"] == uri]
            if found:
                return found[-1]["ja4"], found[-1]["raw"]
            time.sleep(0.05)
        self.fail("no access-log line for " + uri)

    def check(self, expect_prefix=None):
        ja4, raw = self.reference()
        self.assertEqual(self.seen_by_backend(), [ja4])
        self.assertEqual(self.last_log(), (ja4, raw))
        if expect_prefix:
            self.assertTrue(ja4.startswith(expect_prefix), ja4)
        return ja4

    def test_real_clients(self):
        rows = [
            (lambda: self.curl(self.relay.port, "/c1", "--http2"), "t13d", "h2"),
            (lambda: self.curl(self.relay.port, "/c2", "--http1.1"), "t13d", "h1"),
            (lambda: self.curl(self.relay.port, "/c3", "--tlsv1.2", "--tls-max", "1.2"), "t12d", None),
            (lambda: self.s_client("-noservername"), "t13i", None),
            (lambda: self.s_client("-servername", HOST, "-tls1_2"), "t12d", None),
        ]
        for i, (run, prefix, alpn) in enumerate(rows):
            with self.subTest(row=i):
                self.backend.clear()
                run()
                ja4 = self.check(prefix)
                if alpn:
                    self.assertEqual(ja4[8:10], alpn)

    def test_unknown_alpn_is_fingerprinted_before_the_handshake_fails(self):
        self.s_client("-servername", HOST, "-alpn", "x", answered=False)
        ja4 = self.reference()[0]
        self.assertEqual(ja4[:10], "t13d" + ja4[4:8] + "xx")
        self.assertIn("jorvane: fingerprint: JA4=" + ja4, self.ngx.error_log())

    def test_hand_built_hello_and_garbage(self):
        name, hello = ja4_reference.CASES[0]
        expected = ja4_reference.ja4(hello)[0]
        for data in (b"\x16\x03\x01" + len(hello).to_bytes(2, "big") + hello,
                     b"\x16\x03\x01\x00\x08" + bytes([2, 0, 0, 4, 1, 2, 3, 4]),
                     b"GARBAGE" * 20):
            with socket.create_connection(("127.0.0.1", self.ngx.port), timeout=10) as s:
                s.sendall(data)
                try:
                    while s.recv(4096):
                        pass
                except OSError:
                    pass
        self.assertIn("jorvane: fingerprint: JA4=" + expected, self.ngx.error_log())
        # the node goes on serving
        self.curl(self.relay.port, "/after")
        self.check("t13d")

    def test_server_with_the_switch_off_and_reload(self):
        self.curl(self.off_port, "/off")
        self.assertEqual(self.seen_by_backend(), ["spoofed"])  # the node adds none
        self.assertEqual(self.last_log(), ("-", "-"))
        self.ngx.reload()
        self.backend.clear()
        self.curl(self.relay.port, "/reloaded", "--http2")
        self.check("t13d")

    def test_rate_limit_over_https(self):
        statuses = []
        for _ in range(3):
            out = subprocess.run(["curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "--resolve",
                                  f"{HOST}:{self.ngx.port}:127.0.0.1", f"https://{HOST}:{self.ngx.port}/limited"],
                                 capture_output=True, timeout=60)
            statuses.append(out.stdout.decode())
        self.assertEqual(statuses, ["200", "200", "429"])


if __name__ == "__main__":
    unittest.main()
