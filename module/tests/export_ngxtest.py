"""The export channel through a real nginx (log phase, queue, store protocol):
every analysed request leaves as a jorvane.add_request frame to a fake
store (module/tests/fake_store.py, its own process); error replies,
garbage replies, a store that is down, the queue limit; connections
chosen through nginx's peer machinery of the store upstream (reused from
its keepalive cache without a second greeting, closed when it keeps none,
the next server when one refuses, busy at max_conns)."""
import base64
import json
import os
import re
import socket
import struct
import subprocess
import time
import unittest

from echo_backend import Backend
from fake_store import FakeStore, read_value
from ngx_harness import MODULE_SO, TEST_PROBE_SO, Nginx, free_port

SREQ_DUMP = os.environ.get("JV_SREQ_DUMP", "")
EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                        "examples", "requests")
import rule_files

SQLI_Q = "1%27%20union%20select%201,2--%20-"


class ExportTest(unittest.TestCase):
    def setUp(self):
        self.backend = Backend()
        self.stores = []
        self.new_nginx()

    def new_nginx(self):
        """A fresh nginx (with the test probe) and its rule files."""
        self.ngx = Nginx(modules=[MODULE_SO, TEST_PROBE_SO])
        rules = self.ngx.make_dir("rules")
        self.db = rule_files.copy_db(os.path.join(rules, "quiven.db"))
        self.lom = rule_files.write_ruleset(os.path.join(rules, "rules.lom"), rule_files.RULESET)

    def tearDown(self):
        log = self.ngx.error_log()
        self.ngx.close()
        for s in self.stores:
            s.stop()
        self.backend.__exit__()
        self.assertNotIn("[alert]", log)
        self.assertNotIn("AddressSanitizer", log)

    def wait_log(self, text, count=1, timeout=10):
        """The error log once it holds text count times (or the timeout)."""
        deadline = time.monotonic() + timeout
        while True:
            log = self.ngx.error_log()
            if log.count(text) >= count or time.monotonic() > deadline:
                return log
            time.sleep(0.1)

    def store(self, mode="ok", port=0):
        s = FakeStore(mode, port)
        self.stores.append(s)
        return s

    def conf(self, port, extra="", servers=None):
        """nginx exporting to the store on port; servers: the contents of
        the store upstream instead of one server with max_conns=1 and
        keepalive 1 (what the default store upstream has)."""
        servers = servers or f"server 127.0.0.1:{port} max_conns=1; keepalive 1;"
        self.ngx.write_conf(f"""
    jorvane_cache_path {self.ngx.prefix}/cache;
    upstream jv_store {{ {servers} }}
    jorvane_jstore_upstream jv_store;
    {extra}
    log_format ser '$request_uri $status $jorvane_serialized_size';
    server {{
        listen 127.0.0.1:{{port}};
        access_log logs/ser.log ser;
        jorvane_quivendb_path {self.db};
        jorvane_custom_ruleset_path {self.lom};
        location /monitoring/ {{ jorvane_mode monitoring; proxy_pass http://127.0.0.1:{self.backend.port}; }}
        location /block/ {{ jorvane_mode block; proxy_pass http://127.0.0.1:{self.backend.port}; }}
        location /tagged/ {{ jorvane_mode monitoring; jorvane_set_tag jv_env "prod-$arg_id";
                            jorvane_set_tag jv_gone "$arg_none"; proxy_pass http://127.0.0.1:{self.backend.port}; }}
        location /limit/ {{ jorvane_mode monitoring; jorvane_max_request_body_size 200;
                           proxy_pass http://127.0.0.1:{self.backend.port}; }}
        location /jorvane-specx/ {{ jorvane_mode monitoring; proxy_pass http://127.0.0.1:{self.backend.port}; }}
        location /stats/ {{ jorvane_mode monitoring; jorvane_additional_flow_stats on;
                           proxy_pass http://127.0.0.1:{self.backend.port}; }}
        location = /export-counters {{ return 200 "$jorvane_test_export"; }}
        location = /status {{ jorvane_status on; }}
    }}
""", error_level="debug")
        self.ngx.start()

    def counters(self):
        """The worker's export counters (queued, bytes, connections, sent, lost, errors)."""
        body = self.ngx.curl("/export-counters").body.decode()
        return {k: int(v) for k, v in (w.split("=") for w in body.split())}

    def wait_counters(self, **want):
        deadline = time.monotonic() + 10
        while True:
            got = self.counters()
            if all(got[k] == v for k, v in want.items()) or time.monotonic() > deadline:
                return got
            time.sleep(0.1)

    def sizes(self):
        time.sleep(0.2)
        with open(os.path.join(self.ngx.prefix, "logs", "ser.log")) as f:
            return [(l.split()[0], int(l.split()[2])) for l in f if l.split()[2].isdigit() and int(l.split()[2]) > 0]

    def test_requests_reach_the_store(self):
        store = self.store()
        self.conf(store.port)
        uris = []
        # the validation subrequest's own prefix is analysed but never exported
        self.assertEqual(self.ngx.curl(f"/jorvane-specx/q?id={SQLI_Q}").status, 200)
        for i in range(20):
            uri = f"/monitoring/q?id={i}" if i % 2 else f"/block/q?id={SQLI_Q}&n={i}"
            self.assertEqual(self.ngx.curl(uri).status, 200 if i % 2 else 403)
            uris.append(uri)
        frames = store.wait_frames(20)
        self.assertEqual(len(frames), 20)
        self.assertFalse(any(b"/jorvane-specx/" in base64.b64decode(f["request"]) for f in frames))
        self.assertEqual({f["procedure"] for f in frames}, {"jorvane.add_request"})
        self.assertEqual({f["sync"] for f in frames}, {0})
        sizes = [s for u, s in self.sizes() if u in uris]
        self.assertEqual([f["len"] for f in frames], sizes)
        log = self.ngx.error_log()
        self.assertEqual(log.count("upstream connection established"), 1)
        self.assertIn("response got successfully, 0 more responses to get", log)

        # an error reply loses that request only, on the same connection
        self.assertEqual(self.ngx.curl("/monitoring/q?x=JV-FAIL").status, 200)
        self.assertEqual(self.ngx.curl("/monitoring/q?after=1").status, 200)
        frames = store.wait_frames(22)
        self.assertEqual(len(frames), 22)
        log = self.wait_log("tarantool response error: raise")
        self.assertIn("tarantool response error: raise", log)
        self.assertEqual(log.count("upstream connection established"), 1)
        got = self.wait_counters(sent=22, lost=1, errors=1)
        self.assertEqual((got["sent"], got["lost"], got["errors"], got["queued"], got["bytes"]), (22, 1, 1, 0, 0))

    def spaced_requests(self, store, n, prefix):
        """n requests, each once the one before is stored and its
        connection idle (the connection made at start idles first)."""
        for i in range(n):
            self.wait_log("idling", i + 1)
            time.sleep(0.2)
            self.assertEqual(self.ngx.curl(f"/monitoring/q?id={prefix}{i}").status, 200)
            self.assertEqual(len(store.wait_frames(i + 1)), i + 1)
        return self.wait_log("idling", n + 1)

    def test_no_second_greeting_on_reuse(self):
        # the idle connection waits in the upstream's keepalive cache; each
        # request gets it back from there, its connection object with it:
        # no greeting is read again, the replies are read right
        store = self.store()
        self.conf(store.port)
        n = 5
        log = self.spaced_requests(store, n, "spaced")
        self.assertEqual(store.accepted(), 1)
        self.assertEqual(log.count("upstream connection established"), 1)
        self.assertEqual(log.count("jorvane: closed upstream connection"), 0)
        self.assertGreaterEqual(log.count("free keepalive peer: saving connection"), n + 1)
        self.assertGreaterEqual(log.count("get keepalive peer: using connection"), n)
        self.assertEqual(len(re.findall(r"upstream connection \d+: reused", log)), n)
        self.assertEqual(log.count("response got successfully, 0 more responses to get"), n)
        self.assertNotIn("bad response", log)
        ids = [base64.b64decode(f["request"]) for f in store.frames()]
        self.assertEqual([sum(b"id=spaced%d" % i in r for r in ids) for i in range(n)], [1] * n)
        got = self.wait_counters(sent=n)
        self.assertEqual((got["sent"], got["lost"], got["errors"], got["connections"], got["queued"]), (n, 0, 0, 1, 0))

    def test_upstream_without_keepalive(self):
        # an upstream that keeps nothing: each idle connection is closed,
        # the next request opens (and greets) another one
        store = self.store()
        self.conf(store.port, servers=f"server 127.0.0.1:{store.port};")
        n = 3
        log = self.spaced_requests(store, n, "nokeep")
        deadline = time.monotonic() + 10
        while store.accepted() < n + 1 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(store.accepted(), n + 1)
        self.assertEqual(log.count("not kept by the upstream"), n + 1)
        self.assertEqual(log.count("upstream connection established"), n + 1)
        got = self.wait_counters(sent=n, connections=0)
        self.assertEqual((got["sent"], got["lost"], got["connections"]), (n, 0, 0))

    def test_next_peer_when_the_first_refuses(self):
        # two servers, the first refuses: the attempt goes on with the
        # second (nginx's round robin releases the first as failed)
        dead = free_port()
        store = self.store()
        self.conf(store.port, servers=f"server 127.0.0.1:{dead}; server 127.0.0.1:{store.port}; keepalive 1;")
        for i in range(5):
            self.assertEqual(self.ngx.curl(f"/monitoring/q?id=second{i}").status, 200)
        self.assertEqual(len(store.wait_frames(5)), 5)
        log = self.ngx.error_log()
        # refused at once (nginx's message) or once the connect completes (ours)
        self.assertTrue(f"connect() to 127.0.0.1:{dead} failed" in log
                        or f"jorvane: 127.0.0.1:{dead} connect() failed" in log)
        for text in ("jorvane: next upstream", "upstream server temporarily disabled"):
            self.assertTrue(text in log, text)
        got = self.wait_counters(sent=5)
        self.assertEqual((got["sent"], got["lost"], got["errors"], got["queued"]), (5, 0, 0, 0))

    def test_max_conns_busy(self):
        # the store greets its first connection late: requests meanwhile
        # find the only server at its max_conns, nginx answers busy; the
        # connection then drains the queue
        store = self.store("greet=3000")
        self.conf(store.port)
        for i in range(3):
            self.assertEqual(self.ngx.curl(f"/monitoring/q?id=busy{i}").status, 200)
        log = self.wait_log("jorvane: no live upstreams", 3)
        self.assertGreaterEqual(log.count("jorvane: no live upstreams"), 3)
        self.assertEqual(store.frames(), [])
        self.assertEqual(len(store.wait_frames(3)), 3)
        got = self.wait_counters(sent=3)
        self.assertEqual((got["sent"], got["lost"], got["connections"], got["queued"]), (3, 0, 1, 0))
        self.assertEqual(store.accepted(), 1)
        self.assertEqual(self.ngx.error_log().count("upstream connection established"), 1)

    def test_exported_once_at_the_body_data_limit(self):
        store = self.store()
        self.conf(store.port)
        body = b"&".join(b"k%d=v%d" % (i, i) for i in range(200))
        r = self.ngx.curl("/limit/f", "-H", "Content-Type: application/x-www-form-urlencoded", data=body)
        self.assertEqual(r.status, 200)
        self.assertEqual(len(store.wait_frames(1)), 1)
        time.sleep(0.3)
        self.assertEqual(len(store.frames()), 1)
        self.assertEqual(self.backend.requests()[-1]["body"], body)

    def test_custom_tags(self):
        import base64
        store = self.store()
        self.conf(store.port)
        self.assertEqual(self.ngx.curl("/tagged/q?id=77").status, 200)
        frames = store.wait_frames(1)
        request = base64.b64decode(frames[-1]["request"])
        self.assertIn(b"jv_env", request)
        self.assertIn(b"prod-77", request)
        self.assertNotIn(b"jv_gone", request)
        self.assertNotIn(b"stats.selectors", request)
        # the library's statistics tags only where the location asks for them
        self.assertEqual(self.ngx.curl(f"/stats/q?id={SQLI_Q}").status, 200)
        request = base64.b64decode(store.wait_frames(2)[-1]["request"])
        for tag in (b"stats.selectors", b"stats.loms", b"stats.conditions"):
            self.assertIn(tag, request)

    def test_short_greeting_and_split_replies(self):
        store = self.store("short")
        self.conf(store.port)
        self.assertEqual(self.ngx.curl("/monitoring/q?id=1").status, 200)
        self.assertIn("closed but 78 bytes to be read", self.wait_log("closed but 78 bytes to be read"))
        self.ngx.close()
        self.new_nginx()
        split = self.store("split")
        self.conf(split.port)
        for i in range(5):
            self.assertEqual(self.ngx.curl(f"/monitoring/q?id={i}").status, 200)
        self.assertEqual(len(split.wait_frames(5)), 5)
        log = self.wait_log("response got successfully", 5)
        self.assertEqual(log.count("response got successfully"), 5)
        self.assertNotIn("bad response", log)

    def test_garbage_replies_cost_the_frames_in_flight(self):
        store = self.store("garbage")
        self.conf(store.port)
        for i in range(3):
            self.assertEqual(self.ngx.curl(f"/monitoring/q?id={i}").status, 200)
        store.wait_frames(1)
        log = self.wait_log("requests lost")
        self.assertIn("tarantool bad response", log)
        self.assertIn("requests lost", log)
        self.assertEqual(self.ngx.curl("/monitoring/q?id=ok").status, 200)  # the worker lives on

    def test_store_down_queue_limit_then_back(self):
        port = free_port()
        self.conf(port, "jorvane_upstream_queue_limit 5; jorvane_upstream_reconnect_interval 300ms;"
                        " jorvane_upstream_connect_attempts 1;")
        for i in range(20):
            self.assertEqual(self.ngx.curl(f"/monitoring/q?id={i}").status, 200)
        # the log phase runs after the answer
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            log = self.ngx.error_log()
            if log.count("jorvane_upstream_queue_limit exceeded") >= 15:
                break
            time.sleep(0.1)
        self.assertEqual(log.count("the limit set in jorvane_upstream_queue_limit exceeded : 5"), 15)
        got = self.counters()
        self.assertEqual((got["queued"], got["lost"], got["connections"]), (5, 15, 0))
        self.assertGreater(got["bytes"], 0)
        store = self.store(port=port)
        frames = store.wait_frames(5, timeout=10)
        self.assertEqual(len(frames), 5)
        time.sleep(0.3)
        self.assertEqual(len(store.frames()), 5)
        self.assertEqual(self.ngx.curl("/monitoring/q?id=later").status, 200)
        self.assertEqual(len(store.wait_frames(6)), 6)

    def test_reconnect_pacing(self):
        # a store that is down: the connect attempts follow at once, then
        # one per reconnect interval, as the debug lines' times show
        import re
        port = free_port()
        self.conf(port, "jorvane_upstream_connect_attempts 3; jorvane_upstream_reconnect_interval 400ms;")
        self.assertEqual(self.ngx.curl("/monitoring/q?id=paced").status, 200)
        log = self.wait_log("upstream reconnect in", 6)
        events = re.findall(r"jorvane:(\d+): upstream connect: |upstream reconnect in (\d+) ms", log)
        start = next(i for i, (_, d) in enumerate(events) if d)  # the attempt at start has no queue
        events = events[start - 1:]
        delays = [int(d) for _, d in events if d]
        self.assertEqual(delays[:6], [0, 0, 0, 400, 400, 400])
        last = None
        for t, d in events:
            if t and last is not None:
                self.assertGreaterEqual(int(t) - last[0], last[1])
            if t:
                last = (int(t), None)
            else:
                last = (last[0], int(d))
        store = self.store(port=port)
        self.assertEqual(len(store.wait_frames(1)), 1)

    def test_store_closing_after_some_replies(self):
        # (frames pipelined, replies before the store closes)
        for m, k in [(4, 1), (3, 0), (5, 4)]:
            with self.subTest(m=m, k=k):
                store = self.store(f"close={m}:{k}")
                self.conf(store.port)
                for i in range(m):
                    self.assertEqual(self.ngx.curl(f"/monitoring/q?id=held{i}").status, 200)
                self.assertEqual(len(store.wait_frames(m)), m)
                got = self.wait_counters(lost=m - k)
                self.assertEqual((got["lost"], got["errors"], got["sent"], got["queued"]), (m - k, m - k, m, 0))
                self.assertIn(f"upstream connection failed, {m - k} requests lost", self.ngx.error_log())
                # a later request goes on a new connection; nothing lost is sent again
                self.assertEqual(self.ngx.curl("/monitoring/q?id=after").status, 200)
                store.wait_frames(m + 1)
                self.wait_counters(sent=m + 1)
                frames = store.frames()
                self.assertEqual(len(frames), m + 1)
                ids = [base64.b64decode(f["request"]) for f in frames]
                for i in range(m):
                    self.assertEqual(sum(b"id=held%d" % i in r for r in ids), 1)
                self.assertIn(b"id=after", ids[-1])
                got = self.wait_counters(sent=m + 1)
                self.assertEqual((got["lost"], got["errors"], got["sent"]), (m - k, m - k, m + 1))
                # the next analysed request carries the losses into the status zone, once
                deadline = time.monotonic() + 10
                while True:
                    doc = json.loads(self.ngx.curl("/status").body)
                    if doc["requests_lost"] >= m - k or time.monotonic() > deadline:
                        break
                    self.assertEqual(self.ngx.curl("/monitoring/q?id=flush").status, 200)
                self.assertEqual((doc["tnt_errors"], doc["requests_lost"], doc["api_errors"]), (m - k, m - k, 0))
                self.assertNotIn("[alert]", self.ngx.error_log())
                self.ngx.close()
                self.new_nginx()


def mp(v):
    """A small MessagePack encoder for the store client's calls."""
    if isinstance(v, bool):
        return b"\xc3" if v else b"\xc2"
    if isinstance(v, int):
        return bytes([v]) if v < 128 else b"\xce" + struct.pack(">I", v)
    if isinstance(v, str):
        b = v.encode()
        return (bytes([0xa0 + len(b)]) if len(b) < 32 else b"\xd9" + bytes([len(b)])) + b
    if isinstance(v, list):
        head = bytes([0x90 + len(v)]) if len(v) < 16 else b"\xdc" + struct.pack(">H", len(v))
        return head + b"".join(mp(x) for x in v)
    if isinstance(v, dict):
        return bytes([0x80 + len(v)]) + b"".join(mp(k) + mp(x) for k, x in v.items())
    raise TypeError(v)


class StoreClient:
    """Calls procedures of a real jstore (the store protocol's client side)."""

    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buf = b""
        self.read(128)
        self.sync = 0

    def read(self, n):
        while len(self.buf) < n:
            chunk = self.s.recv(65536)
            if not chunk:
                raise ConnectionError("store closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def call(self, name, args):
        self.sync += 1
        packet = mp({0: 6, 1: self.sync}) + mp({0x22: name, 0x21: args})
        self.s.sendall(b"\xce" + struct.pack(">I", len(packet)) + packet)
        head = self.read(5)
        length = struct.unpack(">I", head[1:])[0]
        packet = self.read(length)
        _, i = read_value(packet, 0)
        body, _ = read_value(packet, i)
        if 0x31 in body:
            raise RuntimeError(body[0x31])
        return body.get(0x30)


def start_jstore(binary, cfg, port):
    js = subprocess.Popen([binary, "-cfg", cfg], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
    deadline = time.monotonic() + 20
    while True:
        try:
            return js, StoreClient(port)
        except OSError:
            if time.monotonic() > deadline or js.poll() is not None:
                js.kill()
                raise
            time.sleep(0.1)


def take_all(client, want, timeout=20, queue="t"):
    """Takes and acknowledges the queue's requests until want are in (or
    the timeout)."""
    taken = []
    deadline = time.monotonic() + timeout
    while len(taken) < want and time.monotonic() < deadline:
        data = client.call("jorvane.requests_processing.take", [queue, 1000, 0, True])
        tasks = data[0] if data else []
        if not tasks:
            time.sleep(0.2)
            continue
        taken += tasks
        client.call("jorvane.requests_processing.ack", [queue, [t[b"task_id"] for t in tasks]])
    return taken


class Jstore(unittest.TestCase):
    """Tests on the real jstore: nginx, the echo backend, the rule files
    and a jstore on a free port with the queue "t" registered."""

    def setUp(self):
        self.binary = os.path.join(os.path.dirname(os.path.dirname(MODULE_SO)), "services", "jstore", "jstore")
        if not os.path.exists(self.binary):
            self.skipTest("no jstore binary in the build tree")
        self.backend = Backend()
        self.addCleanup(self.backend.__exit__)
        self.ngx = Nginx()
        self.port = free_port()
        self.cfg = os.path.join(self.ngx.prefix, "jstore.yaml")
        with open(self.cfg, "w") as f:
            f.write(f'service:\n  address: "127.0.0.1:{self.port}"\n  maxMemory: 67108864\n  logLevel: info\n')
        self.js = None
        self.addCleanup(self.stop_jstore)
        self.start_jstore()
        self.addCleanup(self.ngx.close)
        rules = self.ngx.make_dir("rules")
        self.db = rule_files.copy_db(os.path.join(rules, "quiven.db"))
        self.lom = rule_files.write_ruleset(os.path.join(rules, "rules.lom"), rule_files.RULESET)

    def start_jstore(self):
        self.js, self.client = start_jstore(self.binary, self.cfg, self.port)
        self.client.call("jorvane.requests_processing.register", ["t", {"capacity": 1000}])

    def stop_jstore(self):
        if self.js is not None:
            self.js.kill()  # SIGKILL
            self.js.wait(10)
            self.js = None

    def store_conf(self, extra, server):
        """The nginx configuration exporting to the jstore."""
        self.ngx.write_conf(f"""
    jorvane_cache_path {self.ngx.prefix}/cache;
    upstream jv_store {{ server 127.0.0.1:{self.port} max_conns=1; keepalive 1; }}
    jorvane_jstore_upstream jv_store;
    {extra}
    server {{
        listen 127.0.0.1:{{port}};
        jorvane_quivendb_path {self.db};
        jorvane_custom_ruleset_path {self.lom};
        {server}
    }}
""")
        self.ngx.start()

    def test_store_killed_and_restarted(self):
        ngx = self.ngx
        self.store_conf("jorvane_upstream_reconnect_interval 300ms;",
                        f"location / {{ jorvane_mode monitoring; proxy_pass http://127.0.0.1:{self.backend.port}; }}")
        take_all(self.client, 1, timeout=3)  # the harness's readiness request
        for i in range(10):
            self.assertEqual(ngx.curl(f"/q?id={i}").status, 200)
        self.assertEqual(len(take_all(self.client, 10)), 10)
        self.stop_jstore()
        for i in range(10):
            self.assertEqual(ngx.curl(f"/down?id={i}").status, 200)
        self.start_jstore()
        # the queued requests leave unprompted once the store is back (those
        # delivered before the queue is registered again are not in it:
        # the fake-store test counts them exactly)
        taken = take_all(self.client, 10, timeout=3)
        self.assertLessEqual(len(taken), 10)
        for i in range(5):
            self.assertEqual(ngx.curl(f"/after?id={i}").status, 200)
        after = take_all(self.client, 5)
        self.assertEqual(len(after), 5)
        log = ngx.error_log()
        self.assertNotIn("[alert]", log)

    def test_real_store_end_to_end(self):
        ngx = self.ngx
        self.store_conf("log_format ser '$request_uri $status $jorvane_serialized_size';", f"""
        access_log logs/ser.log ser;
        location /monitoring/ {{ jorvane_mode monitoring; proxy_pass http://127.0.0.1:{self.backend.port}; }}
        location /block/ {{ jorvane_mode block; proxy_pass http://127.0.0.1:{self.backend.port}; }}""")
        n = 200
        for i in range(n):
            uri = f"/monitoring/q?id={i}" if i % 4 else f"/block/q?id={SQLI_Q}&n={i}"
            self.assertEqual(ngx.curl(uri).status, 200 if i % 4 else 403)
        taken = take_all(self.client, n)
        self.assertEqual(len(taken), n)
        sizes = []
        deadline = time.monotonic() + 10
        while len(sizes) < n and time.monotonic() < deadline:  # the access log is written after the answer
            with open(os.path.join(ngx.prefix, "logs", "ser.log")) as f:
                sizes = sorted(int(l.split()[2]) for l in f if "/q?" in l)
            time.sleep(0.1)
        self.assertEqual(sorted(len(t[b"request"]) for t in taken), sizes)
        self.assertTrue(all(b"PREQ" in t[b"request"][:16] for t in taken))
        log = ngx.error_log()
        self.assertNotIn("[alert]", log)
        self.assertNotIn("tarantool", log)

    def test_examples_replayed_and_decoded(self):
        """The sample requests, repeated to 200, through a monitoring and a
        block location into a real jstore, every stored request decoded."""
        if not os.path.exists(SREQ_DUMP):
            self.skipTest("no sreq_dump in the build tree")
        samples = [read_sample(os.path.join(EXAMPLES, f)) for f in sorted(os.listdir(EXAMPLES))
                   if f.endswith(".http")]
        self.assertTrue(samples)
        ngx = self.ngx
        self.store_conf("log_format seq '$arg_jvseq $status $upstream_response_length $body_bytes_sent $remote_port';",
                        f"""
        access_log logs/seq.log seq;
        jorvane_set_tag jv_seq "$arg_jvseq";
        jorvane_set_tag jv_gone "$arg_none";
        jorvane_force server_addr "not-an-address";
        location /monitoring/ {{ jorvane_mode monitoring; proxy_pass http://127.0.0.1:{self.backend.port}/; }}
        location /block/ {{ jorvane_mode block; proxy_pass http://127.0.0.1:{self.backend.port}/; }}""")
        take_all(self.client, 1, timeout=2)  # nothing from the readiness request, or it is dropped here
        n = 200
        sent = {}
        for i in range(n):
            method, path, headers, body = samples[i % len(samples)]
            where = "block" if i % 2 else "monitoring"
            uri = f"/{where}{path}{'&' if '?' in path else '?'}jvseq={i}"
            args = ["-X", method]
            for h in headers:
                args += ["-H", h]
            r = ngx.curl(uri, *args, data=body if body else None)
            sent[str(i)] = (method, where, r.status, i % len(samples))
        taken = take_all(self.client, n)
        self.assertEqual(len(taken), n)
        decoded = decode_requests([t[b"request"] for t in taken])
        logged = {}
        deadline = time.monotonic() + 10
        while len(logged) < n and time.monotonic() < deadline:
            with open(os.path.join(ngx.prefix, "logs", "seq.log")) as f:
                logged = {l.split()[0]: l.split() for l in f if l.split()[0] != "-"}
            time.sleep(0.1)
        attacks_of = {}
        seen = set()
        for d in decoded:
            self.assertNotIn("error", d)
            seq = d["tags"]["jv_seq"]
            self.assertNotIn(seq, seen)
            seen.add(seq)
            method, where, status, sample = sent[seq]
            _, lstatus, upstream_len, body_bytes, rport = logged[seq]
            with self.subTest(seq=seq, sample=sample, where=where):
                self.assertEqual(d["method"], method)
                self.assertEqual(d["status"], status)
                self.assertEqual(d["status"], int(lstatus))
                self.assertEqual(d["remote_addr"], "127.0.0.1")
                self.assertEqual(d["remote_port"], int(rport))
                self.assertEqual(d["server_addr"], "127.0.0.1")  # the forced one does not parse
                self.assertEqual(d["server_port"], ngx.port)
                if upstream_len != "-":
                    self.assertEqual(d["response_length"], int(upstream_len))
                self.assertEqual(d["tags"]["acl_list"], "none")
                self.assertEqual(d["tags"]["acl_source_type"], "none")
                self.assertNotIn("jv_gone", d["tags"])
                # the same sample finds the same attacks in either mode;
                # the block location refuses exactly the samples with attacks
                attacks_of.setdefault(sample, sorted(d["attacks"]))
                self.assertEqual(sorted(d["attacks"]), attacks_of[sample])
                self.assertEqual(status, 403 if where == "block" and d["attacks"] else 200)
        self.assertEqual(seen, set(sent))
        self.assertTrue(any(attacks_of.values()), attacks_of)
        self.assertTrue(any(not a for a in attacks_of.values()), attacks_of)
        # the store's default queue "reqexp_all" (what the request export
        # reads) holds exactly the requests with attacks, each once
        with_attacks = sorted(d["tags"]["jv_seq"] for d in decoded if d["attacks"])
        exported = take_all(self.client, len(with_attacks), queue="reqexp_all")
        exported += take_all(self.client, 1, timeout=1, queue="reqexp_all")  # nothing more
        exported = decode_requests([t[b"request"] for t in exported])
        self.assertEqual(sorted(d["tags"].get("jv_seq", "-") for d in exported), with_attacks)
        self.assertTrue(all(d["attacks"] for d in exported))
        log = ngx.error_log()
        self.assertIn("jorvane: cannot parse server_addr[not-an-address]", log)
        self.assertNotIn("[alert]", log)
        self.assertNotIn("tarantool", log)


TARANTOOL_STORE = """
box.cfg{listen = '127.0.0.1:%(port)d', work_dir = '%(dir)s', log = 'tarantool.log',
        memtx_memory = 64 * 1024 * 1024, wal_mode = 'none', background = false}
box.schema.user.grant('guest', 'execute', 'universe', nil, {if_not_exists = true})
local kept = {}
-- not yielding: the requests are kept in the order of their frames
jorvane = {
    add_request = function(blob)
        if string.find(blob, 'JV-FAIL', 1, true) then error('raise', 0) end
        table.insert(kept, blob)
        return true
    end,
    kept = function() return kept end,
}
"""


class Tarantool(unittest.TestCase):
    def test_tarantool_as_the_store(self):
        import shutil
        if shutil.which("tarantool") is None:
            self.skipTest("no tarantool")
        backend = Backend()
        ngx = Nginx(modules=[MODULE_SO, TEST_PROBE_SO])
        port = free_port()
        work = ngx.make_dir("tnt")
        script = os.path.join(work, "store.lua")
        with open(script, "w") as f:
            f.write(TARANTOOL_STORE % {"port": port, "dir": work})
        tnt = subprocess.Popen(["tarantool", script], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 20
            while True:
                try:
                    client = StoreClient(port)
                    break
                except OSError:
                    if time.monotonic() > deadline or tnt.poll() is not None:
                        raise
                    time.sleep(0.1)
            rules = ngx.make_dir("rules")
            db = rule_files.copy_db(os.path.join(rules, "quiven.db"))
            lom = rule_files.write_ruleset(os.path.join(rules, "rules.lom"), rule_files.RULESET)
            ngx.write_conf(f"""
    jorvane_cache_path {ngx.prefix}/cache;
    upstream jv_store {{ server 127.0.0.1:{port} max_conns=1; keepalive 1; }}
    jorvane_tarantool_upstream jv_store;
    log_format ser '$arg_id $jorvane_serialized_size';
    server {{
        listen 127.0.0.1:{{port}};
        access_log logs/ser.log ser;
        jorvane_quivendb_path {db};
        jorvane_custom_ruleset_path {lom};
        location /monitoring/ {{ jorvane_mode monitoring; proxy_pass http://127.0.0.1:{backend.port}; }}
        location = /export-counters {{ return 200 "$jorvane_test_export"; }}
    }}
""", error_level="debug")
            ngx.start()
            n = 20
            for i in range(n):
                q = f"id={i}" + ("&x=JV-FAIL" if i == 7 else "")
                self.assertEqual(ngx.curl(f"/monitoring/q?{q}").status, 200)
            deadline = time.monotonic() + 10
            while True:
                body = ngx.curl("/export-counters").body.decode()
                got = {k: int(v) for k, v in (w.split("=") for w in body.split())}
                if got["sent"] >= n and got["lost"] >= 1 or time.monotonic() > deadline:
                    break
                time.sleep(0.1)
            self.assertEqual((got["sent"], got["lost"], got["errors"], got["queued"]), (n, 1, 1, 0))
            kept = client.call("jorvane.kept", [])[0]
            self.assertEqual(len(kept), n - 1)
            with open(os.path.join(ngx.prefix, "logs", "ser.log")) as f:
                sizes = {l.split()[0]: int(l.split()[1]) for l in f if l.split()[0] != "-"}
            self.assertEqual([len(b) for b in kept], [sizes[str(i)] for i in range(n) if i != 7])
            log = ngx.error_log()
            self.assertIn("tarantool response error: raise", log)
            self.assertEqual(log.count("upstream connection established"), 1)
            self.assertNotIn("bad response", log)
            self.assertNotIn("[alert]", log)
        finally:
            ngx.close()
            tnt.kill()
            tnt.wait(10)
            backend.__exit__()


def read_sample(path):
    """A sample request file: (method, path, header lines, body bytes);
    the body's length is left to the client."""
    with open(path, "rb") as f:
        raw = f.read()
    head, _, body = raw.replace(b"\r\n", b"\n").partition(b"\n\n")
    lines = head.decode().split("\n")
    method, path, _ = lines[0].split(" ", 2)
    headers = [l for l in lines[1:] if l and not l.lower().startswith("content-length:")]
    return method, path, headers, body.rstrip(b"\n")


def decode_requests(blobs):
    p = subprocess.run([SREQ_DUMP], input="".join(b.hex() + "\n" for b in blobs), capture_output=True,
                       text=True, check=True)
    return [json.loads(l) for l in p.stdout.splitlines()]


if __name__ == "__main__":
    unittest.main()
