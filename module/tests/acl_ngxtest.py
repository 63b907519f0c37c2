"""Access lists through a real nginx: clients come from 127.0.0.N (curl
--interface or sockets bound there), the rules live in an access-list
database written with sqlite3 and an IP feed written by
libjorvane/tests/jacl_write_feed.pl.  Lookups, block pages, samples let
through to the analysis, the blocked-request statistics zone and the
per-minute records pushed to a store (a fake one that keeps the frames,
and the real jstore)."""
import base64
import hashlib
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest
import uuid

from echo_backend import Backend
from export_ngxtest import start_jstore
from fake_store import FakeStore, read_value
from ngx_harness import MODULE_SO, Nginx, free_port
import rule_files

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FIXTURE_H = os.path.join(SRC, "libjorvane", "tests", "jacl_fixture.h")
FEED_WRITER = os.path.join(SRC, "libjorvane", "tests", "jacl_write_feed.pl")
JSTORE = os.path.join(os.path.dirname(os.path.dirname(MODULE_SO)), "services", "jstore", "jstore")
LATER = 4102444800  # rules expire in 2100

IP_REASON = "acl blacklist ip bot"
SESSION_REASON = "session blacklist session_anomaly"

# Session values of the database: the first two block-listed, the third
# allow-listed.  A session's key is the SHA-256 of its value, in hex.
LISTED_SID, LISTED_TOKEN, ALLOWED_SID = "listed-sid-1", "listed-token-2", "allowed-sid-3"

# The tests' ruleset with two session rules: rule 1 is the query value
# "sid", rule 2 the form field "token" of a body.
SESSION_RULESET = rule_files.RULESET.replace("""    GETS {
""", """    GETS {
        LOMENTRY_HASH_PARAMETERS {
            "sid" { SID_CONF [ { SID_RULE_ID 1 SID_POINT_INDEX 0 SID_POINT_INDEX_MAX 0 } ] }
        }
""", 1).replace("""    POST {}
""", """    POST {
        LOMENTRY_TYPES { URLENC { LOMENTRY_HASH_PARAMETERS {
            "token" { SID_CONF [ { SID_RULE_ID 2 SID_POINT_INDEX 0 SID_POINT_INDEX_MAX 0 } ] }
        } } }
    }
""", 1)


def ip4(a, b, c, d):
    return (a << 24) | (b << 16) | (c << 8) | d


def write_acl(directory):
    """The database 6/jorvane_acl.db (the synchronisation job's schema) and
    the feed ipfeeds.mmdb of the tests."""
    with open(FIXTURE_H) as f:
        schema = re.search(r'R"sql\((.*?)\)sql"', f.read(), re.S).group(1)
    os.makedirs(os.path.join(directory, "6"), exist_ok=True)
    os.chmod(os.path.join(directory, "6"), 0o755)
    rows = [
        ("ip_v4_rules", ip4(127, 0, 0, 2), "bot", 1, "rule-ip-2"),
        ("ip_v4_rules", ip4(127, 0, 0, 4), "bot", 1, "rule-ip-4"),
        ("ip_v4_rules", ip4(127, 0, 0, 5), "bot", 0, "allowed-5"),
    ]
    sql = schema + "".join(
        f"INSERT INTO {t}(ip_from, ip_to, pool_id, list, client_uuid, event_type, expired_at, tag)"
        f" VALUES ({ip}, {ip}, 0, {lst}, '', '{ev}', {LATER}, '{tag}');\n" for t, ip, ev, lst, tag in rows)
    sql += ("INSERT INTO source_rules(source_type_id, source, pool_id, list, client_uuid, event_type,"
            f" expired_at, tag) VALUES (1, 'XX', 0, 1, '', 'blocked_source', {LATER}, 'rule-country');\n")
    sql += "".join(
        "INSERT INTO session_rules(session_id, pool_id, list, client_uuid, event_type, expired_at, tag)"
        f" VALUES ('{hashlib.sha256(v.encode()).hexdigest()}', 0, {lst}, '', 'session_anomaly', {LATER}, '{tag}');\n"
        for v, lst, tag in ((LISTED_SID, 1, "rule-sid"), (LISTED_TOKEN, 1, "rule-token"), (ALLOWED_SID, 0, "allowed-sid")))
    db = os.path.join(directory, "6", "jorvane_acl.db")
    subprocess.run(["sqlite3", db], input=sql, text=True, check=True, capture_output=True)
    os.chmod(db, 0o644)
    records = "127.0.0.3/32 country=XX\n"
    subprocess.run(["perl", FEED_WRITER, os.path.join(directory, "ipfeeds.mmdb")], input=records, text=True,
                   check=True, capture_output=True)
    os.chmod(os.path.join(directory, "ipfeeds.mmdb"), 0o644)


def raw_get(port, src, host, path="/", form=None):
    """One HTTP/1.0 request from the address src, a POST of the form body
    form when given; (status, body)."""
    with socket.socket() as s:
        s.settimeout(20)
        s.bind((src, 0))
        s.connect(("127.0.0.1", port))
        head = f"{'GET' if form is None else 'POST'} {path} HTTP/1.0\r\n"
        head += f"Host: {host}\r\n" if host is not None else ""
        if form is not None:
            head += f"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {len(form)}\r\n"
        s.sendall((head + "\r\n" + (form or "")).encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    status = int(data.split(b" ", 2)[1])
    return status, data.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in data else b""


# ---- strict MessagePack: a record's bytes must be the smallest forms ----

def mp_encode(v):
    if v is None:
        return b"\xc0"
    if isinstance(v, int):
        if 0 <= v < 0x80:
            return bytes([v])
        if -32 <= v < 0:
            return struct.pack(">b", v)
        if v > 0:
            for tag, fmt, top in ((0xcc, ">B", 0xff), (0xcd, ">H", 0xffff), (0xce, ">I", 0xffffffff)):
                if v <= top:
                    return bytes([tag]) + struct.pack(fmt, v)
            return b"\xcf" + struct.pack(">Q", v)
        for tag, fmt, low in ((0xd0, ">b", -0x80), (0xd1, ">h", -0x8000), (0xd2, ">i", -0x80000000)):
            if v >= low:
                return bytes([tag]) + struct.pack(fmt, v)
        return b"\xd3" + struct.pack(">q", v)
    if isinstance(v, bytes):
        n = len(v)
        head = bytes([0xa0 | n]) if n < 32 else (b"\xd9" + bytes([n]) if n < 256 else b"\xda" + struct.pack(">H", n))
        return head + v
    if isinstance(v, list):
        return bytes([0x90 | len(v)]) + b"".join(mp_encode(x) for x in v)
    if isinstance(v, dict):
        return bytes([0x80 | len(v)]) + b"".join(mp_encode(k) + mp_encode(x) for k, x in v.items())
    raise TypeError(v)


def merge_records(frame_b64):
    """The records of one jorvane.blocked_stat.merge frame, each checked to
    be written in the smallest forms (its bytes re-encoded equal)."""
    frame = base64.b64decode(frame_b64)
    _, i = read_value(frame, 0)  # header
    # body {0x22: name, 0x21: [[record, ...]]}: find the tuple's inner array
    body, _ = read_value(frame, i)
    raw = frame[i:]
    pos = raw.index(b"\x21") + 1
    assert raw[pos] == 0x91, "tuple of one element"
    pos += 1
    c = raw[pos]
    n = c & 0x0f if 0x90 <= c <= 0x9f else struct.unpack(">H", raw[pos + 1:pos + 3])[0]
    pos += 1 if 0x90 <= c <= 0x9f else 3
    out = []
    for _ in range(n):
        rec, end = read_value(raw, pos)
        assert mp_encode(rec) == raw[pos:end], (rec, raw[pos:end])
        out.append(rec)
        pos = end
    return out


def kind_of(rec):
    keys = set(rec)
    for kind, extra in ((0, {b"block_rule_id", b"attack_type", b"domain"}), (1, set()), (2, {b"attack_type"}),
                        (3, {b"domain"}), (4, {b"country"}), (5, {b"datacenter"}), (6, {b"proxy_type"})):
        if keys == {b"client_uuid", b"application_id", b"timestamp", b"hit_count"} | extra:
            return kind
    raise AssertionError(f"unknown record {rec}")


class AclNode:
    """nginx with the access-list fixture, pages and locations."""

    def __init__(self, extra="", store_port=None, zone=None, sample_limit=10, lifetime_ms=10000,
                 error_level="info", mapped_port=None, db_dir=None, ruleset=rule_files.RULESET):
        self.backend = Backend()
        self.ngx = Nginx()
        p = self.ngx.prefix
        self.acl = db_dir or self.ngx.make_dir("acl")
        if db_dir is None:
            write_acl(self.acl)
        rules = self.ngx.make_dir("rules")
        db = rule_files.copy_db(os.path.join(rules, "quiven.db"))
        lom = rule_files.write_ruleset(os.path.join(rules, "rules.lom"), ruleset)
        ip_page = self.ngx.write_file("html/acl_ip.html", "ACL-IP-PAGE\n")
        src_page = self.ngx.write_file("html/acl_source.html", "ACL-SOURCE-PAGE\n")
        store = ""
        if store_port is not None:
            # one connection, as the default store upstream: without
            # max_conns every request that finds the connection busy opens
            # one more (the export channel's bound is the upstream's)
            store = (f"upstream jv_store {{ server 127.0.0.1:{store_port} max_conns=1; keepalive 1; }}"
                     " jorvane_jstore_upstream jv_store; jorvane_upstream_reconnect_interval 300ms;")
        zone_line = f"jorvane_acl_export_shm_size {zone};" if zone else ""
        be = f"proxy_pass http://127.0.0.1:{self.backend.port}"
        mapped = ""
        if mapped_port is not None:
            mapped = f"""server {{
        listen [::]:{mapped_port} ipv6only=off;
        jorvane_quivendb_path {db};
        jorvane_custom_ruleset_path {lom};
        jorvane_block_page &{ip_page} type=acl_ip;
        location / {{ jorvane_mode block; {be}; }}
    }}"""
        self.ngx.write_conf(f"""
    jorvane_cache_path {p}/cache;
    jorvane_acl_db_path {self.acl};
    jorvane_acl_mmdb_path {self.acl};
    jorvane_acl_export_sample_limit {sample_limit};
    jorvane_acl_export_sample_group_lifetime 10;
    jorvane_acl_export_stats_bucket_interval 1000;
    jorvane_acl_export_stats_bucket_lifetime {lifetime_ms};
    {zone_line}
    {store}
    {extra}
    log_format acl '$remote_addr "$host" $status "$jorvane_block_reason" $jorvane_serialized_size $uri';
    server {{
        listen 127.0.0.1:{{port}};
        access_log logs/acl.log acl;
        jorvane_quivendb_path {db};
        jorvane_custom_ruleset_path {lom};
        jorvane_block_page &{ip_page} type=acl_ip;
        jorvane_block_page &{src_page} type=acl_source;
        location / {{ jorvane_mode block; {be}; }}
        location /app2/ {{ jorvane_mode block; jorvane_application 2; {be}; }}
        location /skip/ {{ jorvane_mode block; disable_acl on; {be}; }}
        location /redir/ {{ jorvane_mode block; try_files /nothing-here /inner$uri; }}
        location /inner/ {{ jorvane_mode block; {be}; }}
        location /status {{ jorvane_status on; }}
    }}
    {mapped}
""", error_level=error_level)

    def start(self):
        self.ngx.start()
        return self

    def close(self):
        log = self.ngx.error_log()
        self.ngx.close()
        self.backend.__exit__()
        return log

    def get(self, src, path="/", host="a.example", form=None):
        return raw_get(self.ngx.port, src, host, path, form)

    def access(self):
        """The access-log lines: (client, host, status, reason, serialized size, uri)."""
        path = os.path.join(self.ngx.prefix, "logs", "acl.log")
        out = []
        with open(path) as f:
            for line in f:
                m = re.match(r'(\S+) "([^"]*)" (\d+) "([^"]*)" (\S+) (\S+)', line)
                if m:
                    out.append(m.groups())
        return out

    def wait_access(self, n, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            lines = self.access()
            if len(lines) >= n or time.monotonic() > deadline:
                return lines
            time.sleep(0.05)

    def status(self):
        return json.loads(self.ngx.curl("/status").body)


def wait_window_start(lifetime=10, room=5):
    """Waits until at least room seconds of the current sample window are left."""
    while lifetime - time.time() % lifetime < room:
        time.sleep(0.1)


class Config(unittest.TestCase):
    def test_errors(self):
        rows = [
            ("jorvane_acl_export_shm_size 1000;", "jorvane_acl_export_shm_size 1000 is too low; minimum value is 32768"),
            ("jorvane_acl_export_shm_size 4294967296;",
             "jorvane_acl_export_shm_size 4294967296 is too high; maximum value is 4294967295"),
            ("jorvane_acl_export_sample_group_lifetime 5;",
             "jorvane_acl_export_sample_group_lifetime 5 s is lower than minimum allowed value 10 s"),
            ("jorvane_acl_export_stats_bucket_interval 500;",
             "jorvane_acl_export_stats_bucket_interval=500 ms is lower than minimum allowed value 1000 ms"),
            ("jorvane_acl_export_stats_bucket_interval 2s; jorvane_acl_export_stats_bucket_lifetime 2000;",
             "jorvane_acl_export_stats_bucket_lifetime=2000 ms is lower than jorvane_acl_export_stats_bucket_interval=2000 ms"),
            ("jorvane_acl_db main { jorvane_acl_path /x; other 1; }", 'unknown directive "other"'),
            ("jorvane_acl maybe;", 'invalid value "maybe"'),
            ("jorvane_acl_db main { jorvane_acl_path /x; jorvane_acl_mapsize 10; } jorvane_acl on; "
             "jorvane_acl_api off; jorvane_acl_export_enable off; jorvane_acl_access_phase on;", None),
        ]
        for line, message in rows:
            with self.subTest(line=line):
                ngx = Nginx(f"{line}\n    server {{ listen 127.0.0.1:{{port}}; }}")
                try:
                    rc, err = ngx.test_config()
                finally:
                    ngx.close()
                if message is None:
                    self.assertEqual(rc, 0, err)
                else:
                    self.assertNotEqual(rc, 0)
                    self.assertIn(message, err)


class Lookups(unittest.TestCase):
    def test_lists_pages_and_locations(self):
        mapped = free_port()
        node = AclNode(mapped_port=mapped, error_level="debug").start()
        try:
            # IP rule, country of the feed, allow list, unlisted
            st, body = node.get("127.0.0.2")
            self.assertEqual((st, body), (403, b"ACL-IP-PAGE\n"))
            st, body = node.get("127.0.0.3")
            self.assertEqual((st, body), (403, b"ACL-SOURCE-PAGE\n"))
            self.assertEqual(node.get("127.0.0.5")[0], 200)
            self.assertEqual(node.get("127.0.0.1")[0], 200)
            # the samples of 127.0.0.2 are blocked with the reason of its rule
            lines = node.wait_access(4)
            self.assertEqual(lines[-4][:4], ("127.0.0.2", "a.example", "403", IP_REASON))
            self.assertEqual(lines[-3][:4], ("127.0.0.3", "a.example", "403", "acl blacklist country blocked_source"))
            # an IPv4 client of a dual-stack listener arrives IPv4-mapped
            with socket.socket() as s:
                s.bind(("127.0.0.2", 0))
                s.connect(("127.0.0.1", mapped))
                s.sendall(b"GET / HTTP/1.0\r\nHost: m\r\n\r\n")
                self.assertTrue(s.recv(64).startswith(b"HTTP/1.1 403"))
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                s.connect(("127.0.0.1", mapped))
                s.sendall(b"GET / HTTP/1.0\r\nHost: m\r\n\r\n")
                self.assertTrue(s.recv(64).startswith(b"HTTP/1.1 200"))
            # disable_acl skips the check and the decision's lists
            self.assertEqual(node.get("127.0.0.2", "/skip/x")[0], 200)
            # an internal redirect is not looked up again
            before = node.ngx.error_log().count("JORVANE:ACL: request is allowed")
            self.assertEqual(node.get("127.0.0.1", "/redir/x")[0], 200)
            self.assertEqual(node.wait_access(10)[-1][5], "/inner/redir/x")
            self.assertEqual(node.ngx.error_log().count("JORVANE:ACL: request is allowed") - before, 1)
        finally:
            log = node.close()
        self.assertNotIn("[alert]", log)
        self.assertNotIn("AddressSanitizer", log)

    def test_database_that_cannot_open_blocks_nothing(self):
        node = AclNode(db_dir="/nonexistent/acl").start()
        try:
            self.assertEqual(node.get("127.0.0.2")[0], 200)
            self.assertEqual(node.get("127.0.0.3")[0], 200)
        finally:
            log = node.close()
        self.assertIn('JORVANE:ACL: ', log)
        self.assertIn('Folder paths: acl "/nonexistent/acl", mmdb "/nonexistent/acl"', log)
        self.assertNotIn("AddressSanitizer", log)

    def test_a_missing_database_is_tried_again_not_on_every_request(self):
        # a node before its first list sync: the directory is there, the
        # database not yet
        acl = tempfile.mkdtemp(prefix="jv-acl-late-")
        os.chmod(acl, 0o755)  # the workers run unprivileged
        node = AclNode(db_dir=acl).start()
        try:
            start = time.monotonic()
            for _ in range(40):
                self.assertEqual(node.get("127.0.0.2")[0], 200)
            elapsed = time.monotonic() - start
            tries = node.ngx.error_log().count("Folder paths: acl")
            # one at the worker's start, then at most one a second
            self.assertLessEqual(tries, 2 + int(elapsed), (tries, elapsed))
            write_acl(acl)  # the sync lands: the next try opens it
            deadline = time.monotonic() + 30
            while node.get("127.0.0.2")[0] != 403 and time.monotonic() < deadline:
                time.sleep(0.2)
            self.assertEqual(node.get("127.0.0.2")[0], 403)
        finally:
            node.close()
            shutil.rmtree(acl, ignore_errors=True)


class Sessions(unittest.TestCase):
    """Session rules of the ruleset looked up in the database's session
    list: after the headers (query value) and after the body (form field)."""

    def test_listed_sessions_are_blocked(self):
        store = FakeStore()
        node = AclNode(store_port=store.port, ruleset=SESSION_RULESET).start()
        try:
            rows = [
                # (path, form body, status, page, reason)
                (f"/?sid={LISTED_SID}", None, 403, b"ACL-SOURCE-PAGE\n", SESSION_REASON),
                ("/?sid=other-sid", None, 200, None, "not blocked"),
                (f"/?sid={ALLOWED_SID}", None, 200, None, "not blocked"),
                # the query value of the form rule is no session
                (f"/?token={LISTED_TOKEN}", None, 200, None, "not blocked"),
                ("/", f"a=1&token={LISTED_TOKEN}", 403, b"ACL-SOURCE-PAGE\n", SESSION_REASON),
                ("/", "a=1&token=other-token", 200, None, "not blocked"),
                # disable_acl skips the session lists too
                ("/skip/", f"token={LISTED_TOKEN}", 200, None, "not blocked"),
            ]
            for path, form, status, page, reason in rows:
                with self.subTest(path=path, form=form):
                    n = len(node.access())
                    st, body = node.get("127.0.0.1", path, form=form)
                    self.assertEqual(st, status)
                    if page is not None:
                        self.assertEqual(body, page)
                    line = node.wait_access(n + 1)[-1]
                    self.assertEqual((line[2], line[3]), (str(status), reason))
            # the blocked requests are samples, exported with the session state
            deadline = time.monotonic() + 15
            while True:
                reqs = [base64.b64decode(f["request"]) for f in store.frames()
                        if f["procedure"] == "jorvane.add_request"]
                blocked = [r for r in reqs if b"session_state" in r]
                if len(blocked) >= 2 or time.monotonic() > deadline:
                    break
                time.sleep(0.1)
            self.assertEqual(len(blocked), 2)
            self.assertTrue(all(b"\xa7blocked" in r for r in blocked))
            self.assertEqual(node.status()["blocked_by_acl"], 2)
        finally:
            log = node.close()
            store.stop()
        self.assertNotIn("[alert]", log)
        self.assertNotIn("AddressSanitizer", log)


class Sampling(unittest.TestCase):
    def setUp(self):
        self.store = FakeStore()
        self.node = None

    def tearDown(self):
        log = self.node.close() if self.node else ""
        self.store.stop()
        self.assertNotIn("[alert]", log)
        self.assertNotIn("AddressSanitizer", log)

    def merges(self):
        return [r for f in self.store.frames() if f["procedure"] == "jorvane.blocked_stat.merge"
                for r in merge_records(f["frame"])]

    def wait_merges(self, pred, timeout=15):
        deadline = time.monotonic() + timeout
        while True:
            recs = self.merges()
            if pred(recs) or time.monotonic() > deadline:
                return recs
            time.sleep(0.1)

    def test_samples_windows_tenants_and_records(self):
        self.node = AclNode(store_port=self.store.port).start()
        wait_window_start()
        statuses = [self.node.get("127.0.0.2") for _ in range(14)]
        self.assertTrue(all(s == (403, b"ACL-IP-PAGE\n") for s in statuses))
        # requests without Host open a group of their own; and the country client
        for _ in range(11):
            self.assertEqual(self.node.get("127.0.0.2", host=None)[0], 403)
        for _ in range(11):
            self.assertEqual(self.node.get("127.0.0.3")[0], 403)
        lines = [l for l in self.node.wait_access(37) if l[0] == "127.0.0.2"]
        self.assertEqual([l[3] == IP_REASON for l in lines], [True] * 10 + [False] * 4 + [True] * 10 + [False])
        self.assertTrue(all(int(l[4]) > 0 for l in lines if l[3] == IP_REASON))  # serialized
        # the samples reach the store with their access-list tags
        frames = self.store.wait_frames(1 + 20 + 10)
        reqs = [base64.b64decode(f["request"]) for f in frames if f["procedure"] == "jorvane.add_request"]
        tagged = [r for r in reqs if b"rule-ip-2" in r]
        self.assertEqual(len(tagged), 20)
        self.assertTrue(all(b"block_rule_id" in r and b"acl_list" in r and b"\xa5block" in r for r in tagged))

        recs = self.wait_merges(lambda r: sum(x[b"hit_count"] for x in r if kind_of(x) == 1) >= 6)
        for r in recs:
            self.assertEqual(r[b"timestamp"] % 60, 0)
            self.assertIsNone(r[b"client_uuid"])
            self.assertEqual(r[b"application_id"], -1)
        by_kind = {}
        for r in recs:
            by_kind.setdefault(kind_of(r), []).append(r)
        # 4 + 1 immediate blocks of 127.0.0.2, 1 of the country client (after its 10 samples)
        self.assertEqual(sum(r[b"hit_count"] for r in by_kind[1]), 6)
        k0 = {}
        for r in by_kind[0]:
            key = (r[b"block_rule_id"], r[b"domain"])
            k0[key] = k0.get(key, 0) + r[b"hit_count"]
        self.assertEqual(k0, {(b"rule-ip-2", b"a.example"): 4, (b"rule-ip-2", None): 1,
                              (b"rule-country", b"a.example"): 1})
        self.assertEqual(sum(r[b"hit_count"] for r in by_kind[3]), 5)
        self.assertEqual({r[b"domain"] for r in by_kind[3]}, {b"a.example"})
        self.assertEqual({r[b"attack_type"] for r in by_kind[2]}, {b"bot", b"blocked_source"})
        self.assertEqual([(r[b"country"], r[b"hit_count"]) for r in by_kind[4]], [(b"XX", 1)])

        # the next window samples again; two applications share its group
        # and are counted apart
        window = int(time.time() // 10)
        while int(time.time() // 10) == window:
            time.sleep(0.1)
        before = len(self.merges())
        n = len(self.node.access())
        for path in ["/"] * 6 + ["/app2/"] * 6 + ["/"] * 2:
            self.node.get("127.0.0.2", path)
        lines = self.node.wait_access(n + 14)[n:]
        self.assertEqual([l[3] == IP_REASON for l in lines], [True] * 10 + [False] * 4)

        def tenants(recs):
            out = {}
            for r in recs[before:]:
                if kind_of(r) == 1:
                    out[r[b"application_id"]] = out.get(r[b"application_id"], 0) + r[b"hit_count"]
            return out
        recs = self.wait_merges(lambda r: tenants(r) == {-1: 2, 2: 2})
        self.assertEqual(tenants(recs), {-1: 2, 2: 2})

    def test_full_zone_and_invented_hosts(self):
        self.node = AclNode(store_port=self.store.port, zone="32k").start()
        wait_window_start()
        statuses = [self.node.get("127.0.0.2", host=f"h{i}.example")[0] for i in range(2000)]
        self.assertEqual(set(statuses), {403})
        lines = self.node.wait_access(2000)
        self.assertEqual(sum(1 for l in lines if l[3] == IP_REASON), 10)
        # the zone is full: new tenants and groups are blocked without export
        self.node.get("127.0.0.2", "/app2/", host="h1.example")
        self.node.get("127.0.0.4", host="h1.example")
        log = self.node.ngx.error_log()
        self.assertIn("out of memory while saving jorvane_acl_export_blocked stats, request will be silently blocked",
                      log)
        self.assertNotIn("ngx_slab_alloc() failed", log)
        self.assertTrue("could not allocate memory for the new tenant; consider bigger "
                        "`jorvane_acl_export_shm_size' (currently 32768 bytes). request is silently blocked." in log
                        or "could not allocate memory for the new sample group; consider bigger "
                        "`jorvane_acl_export_shm_size' (currently 32768 bytes). request is silently blocked." in log)
        # the pusher empties the zone: a new group is sampled again
        deadline = time.monotonic() + 20
        sampled = False
        while not sampled and time.monotonic() < deadline:
            n = len(self.node.access())
            self.node.get("127.0.0.4", host="h1.example")
            sampled = self.node.wait_access(n + 1)[-1][3] == IP_REASON
            time.sleep(0.3)
        self.assertTrue(sampled)

    def test_store_down_keeps_records_bounded(self):
        port = free_port()
        self.store.stop()
        self.node = AclNode(store_port=port, sample_limit=0, lifetime_ms=3000,
                            extra="jorvane_upstream_queue_limit 2;").start()
        for _ in range(3):
            self.assertEqual(self.node.get("127.0.0.2")[0], 403)
        # the records (kinds 0 to 3) are stamped with the next minute; 2 fit
        # the pusher's queue, the others stay pending until their lifetime
        # (3 s) has passed after that stamp
        stamp = int(time.time()) // 60 * 60 + 60
        while time.time() < stamp + 3 + 2.5:
            time.sleep(0.2)
        self.store = FakeStore(port=port)
        recs = self.wait_merges(lambda r: len(r) >= 2)
        deadline = time.monotonic() + 3  # later slices bring nothing more
        while time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(len(self.merges()), 2)
        self.assertEqual([kind_of(r) for r in recs], [0, 1])


    def test_reload_keeps_the_zone(self):
        self.node = AclNode(store_port=self.store.port).start()
        wait_window_start()
        for _ in range(10):
            self.node.get("127.0.0.2")
        self.node.ngx.reload()
        # the sample group of this window is full: no new sample after the reload
        n = len(self.node.access())
        self.assertEqual(self.node.get("127.0.0.2")[0], 403)
        self.assertEqual(self.node.wait_access(n + 1)[-1][3], "-")
        self.assertEqual(self.node.get("127.0.0.4")[0], 403)
        self.assertEqual(self.node.wait_access(n + 2)[-1][3], IP_REASON)

    def test_cloud_backend_runs_no_pusher(self):
        # a node.yaml naming a closed loopback port: nothing is exported anyway
        node_yaml = os.path.join(tempfile.mkdtemp(prefix="jv-acl-api-"), "node.yaml")
        with open(node_yaml, "w") as f:
            f.write(f'api:\n  host: "127.0.0.1"\n  port: {free_port()}\n  uuid: "{uuid.uuid4()}"\n'
                    '  secret: "s"\n  use_ssl: false\n')
        self.node = AclNode(store_port=self.store.port, sample_limit=0,
                            extra=f"jorvane_upstream_backend api; jorvane_api_conf {node_yaml};").start()
        for _ in range(5):
            self.assertEqual(self.node.get("127.0.0.2")[0], 403)
        deadline = time.monotonic() + 3.5  # three bucket intervals
        while time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(self.merges(), [])


class Jstore(unittest.TestCase):
    def test_records_land_in_jstore(self):
        if not os.path.exists(JSTORE):
            self.skipTest("no jstore binary in the build tree")
        port = free_port()
        node = None
        cfg = os.path.join(tempfile.mkdtemp(prefix="jv-jstore-"), "jstore.yaml")
        with open(cfg, "w") as f:
            f.write(f'service:\n  address: "127.0.0.1:{port}"\n  maxMemory: 67108864\n  logLevel: info\n')
        js, client = start_jstore(JSTORE, cfg, port)
        try:
            node = AclNode(store_port=port).start()
            wait_window_start()
            for _ in range(15):
                self.assertEqual(node.get("127.0.0.2")[0], 403)
            records = []
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                data = client.call("jorvane.blocked_stat.read", [1000])
                records = data[0] if data else []
                if any(r[b"block_rule_id"] is None and r[b"attack_type"] is None and r[b"domain"] is None
                       and r[b"hit_count"] == 5 for r in records):
                    break
                time.sleep(0.2)
            totals = [r for r in records if r[b"block_rule_id"] is None and r[b"attack_type"] is None
                      and r[b"domain"] is None and r[b"country"] is None]
            self.assertEqual([r[b"hit_count"] for r in totals], [5])
            rules = [r for r in records if r[b"block_rule_id"] == b"rule-ip-2"]
            self.assertEqual([(r[b"attack_type"], r[b"domain"], r[b"hit_count"]) for r in rules],
                             [(b"bot", b"a.example", 5)])
            self.assertEqual(node.status()["blocked_by_acl"], 15)
            client.call("jorvane.blocked_stat.ack", [[r[b"id"].decode() for r in records]])
            data = client.call("jorvane.blocked_stat.read", [1000])
            self.assertEqual(data[0] if data else [], [])
            log = node.ngx.error_log()
            self.assertNotIn("[alert]", log)
            self.assertNotIn("tarantool", log)
        finally:
            if node:
                node.close()
            js.kill()
            js.wait(10)


if __name__ == "__main__":
    unittest.main()
