"""Responses through a real nginx before a loopback backend of bodies: the
custom ruleset's response-header instructions, database error texts in
identity, gzip and deflate bodies (with a length and chunked) found as
infoleak, bodies in files fed in bounded pieces, a gzip bomb, and the
response switches given as flags and through variables."""
import os
import re
import time
import unittest

from ngx_harness import Nginx
import response_backend
import rule_files

RESPONSE_RULESET = rule_files.RULESET.replace("LOM {", """LOM {
    RESPONSE_HEADERS { HEADERS_LIST [
        { HEADER_NAME "Server" }
        { HEADER_NAME "X-Replace" HEADER_VALUE "new" HEADER_ACTION REPLACE }
        { HEADER_NAME "X-Added" HEADER_VALUE "yes" }
        { HEADER_NAME "Servers" }
    ] }""", 1)

# the same ruleset whose response conditions ask for the full analysis of
# responses (headers and body through the rules)
FULL_RULESET = RESPONSE_RULESET.replace("LOM {", """LOM {
    RESPONSE_CONDS { RESPONSE_CONDS_ENABLE_PARSERS true }
    RESP_BODY {}""", 1)

LOG_FORMAT = "log_format rsp 'uri=$request_uri status=$status list=$jorvane_attack_type_list';"
ENCODINGS = ("identity", "gzip", "deflate")
FRAMINGS = ("length", "chunked")
MIB = 1 << 20


class Node:
    def __init__(self, ngx, backend):
        self.ngx = ngx
        self.backend = backend
        rules = ngx.make_dir("rules")
        self.db = rule_files.copy_db(os.path.join(rules, "quiven.db"))
        self.lom = rule_files.write_ruleset(os.path.join(rules, "rules.lom"), RESPONSE_RULESET)

    def conf(self, server, extra="", error_level="info"):
        self.ngx.write_conf(f"""
    jorvane_cache_path {self.ngx.prefix}/cache;
    {LOG_FORMAT}
    {extra}
    server {{
        listen 127.0.0.1:{{port}};
        access_log logs/rsp.log rsp;
        jorvane_quivendb_path {self.db};
        jorvane_custom_ruleset_path {self.lom};
        jorvane_mode monitoring;
        {server}
    }}
""", error_level=error_level)

    def proxy(self):
        return f"proxy_pass http://127.0.0.1:{self.backend.port};"

    def log_line(self, uri):
        path = os.path.join(self.ngx.prefix, "logs", "rsp.log")
        deadline = time.monotonic() + 10
        while True:
            if os.path.exists(path):
                with open(path) as f:
                    lines = [l.split() for l in f if l.split()[0] == "uri=" + uri]
                if lines:
                    return dict(w.split("=", 1) for w in lines[-1])
            if time.monotonic() > deadline:
                raise AssertionError(f"no access-log line for {uri}")
            time.sleep(0.05)

    def attacks(self, uri):
        return self.log_line(uri)["list"]


class ResponseTest(unittest.TestCase):
    def setUp(self):
        self.backend = response_backend.Backend()
        self.addCleanup(self.backend.stop)
        self.ngx = Nginx()
        self.addCleanup(self.ngx.close)
        self.node = Node(self.ngx, self.backend)

    def tearDown(self):
        log = self.ngx.error_log()
        self.assertNotIn("[alert]", log)
        self.assertNotIn("AddressSanitizer", log)

    def worker_peak_kib(self):
        def title(p):
            with open(f"/proc/{p}/cmdline", "rb") as f:
                return f.read()
        (pid,) = [p for p in self.ngx.workers() if b"worker process" in title(p)]
        with open(f"/proc/{pid}/status") as f:
            return int(re.search(r"VmHWM:\s+(\d+)", f.read()).group(1))


class Headers(ResponseTest):
    def test_instructions_delete_replace_and_add(self):
        self.node.conf(f"location / {{ {self.node.proxy()} }}")
        self.ngx.start()
        r = self.ngx.curl("/page/identity/length")
        self.assertEqual(r.status, 200)
        self.assertIsNone(r.header("server"), "neither the backend's nor nginx's own")
        self.assertEqual(r.header("x-replace"), "new")
        self.assertEqual(r.header("x-added"), "yes")
        # a deleted name ("Servers") longer than a response header's name
        # with the same beginning ("Serv", "Server") removes neither alone
        self.assertEqual(r.header("serv"), "short")
        self.assertEqual(r.header("x-keep"), "kept")
        self.assertEqual(r.body, response_backend.page(False))

    def test_nginx_own_answers_lose_their_server_header_too(self):
        self.ngx.write_file("html/index.html", "static\n")
        self.node.conf(f"location / {{ root {self.ngx.prefix}/html; }}")
        self.ngx.start()
        r = self.ngx.curl("/index.html")
        self.assertEqual((r.status, r.body), (200, b"static\n"))
        self.assertIsNone(r.header("server"))
        self.assertEqual(r.header("x-added"), "yes")


class Bodies(ResponseTest):
    def test_error_text_in_every_encoding_and_framing(self):
        self.node.conf(f"location / {{ {self.node.proxy()} }}")
        self.ngx.start()
        for enc in ENCODINGS:
            for framing in FRAMINGS:
                with self.subTest(encoding=enc, framing=framing):
                    leak = f"/page/{enc}/{framing}/leak"
                    clean = f"/page/{enc}/{framing}"
                    r = self.ngx.curl(leak)
                    self.assertEqual(r.body, response_backend.encode(response_backend.page(True), enc))
                    self.assertIn("infoleak", self.node.attacks(leak))
                    r = self.ngx.curl(clean)
                    self.assertEqual(r.status, 200)
                    self.assertEqual(r.body, response_backend.encode(response_backend.page(False), enc),
                                     "a clean response reaches the client byte for byte")
                    self.assertNotIn("infoleak", self.node.attacks(clean))

    def test_a_file_body_is_fed_in_ten_mib_pieces(self):
        """A body in one file buffer (a static file, a proxied response
        answered again from the cache file it was spilled to) is read and
        fed in pieces of at most 10 MiB, and its text at the end found."""
        big = os.path.join(self.ngx.prefix, "html", "big.txt")
        with open(big, "wb") as f:
            f.write(b"z" * (25 * MIB - 200))
            f.write((b"<pre>" + response_backend.ERROR_TEXT + b"</pre>").ljust(200, b"\n"))
        os.chmod(big, 0o644)
        cache = self.ngx.make_dir("cache-rsp", 0o777)
        self.node.conf(f"""
        location /big.txt {{ root {self.ngx.prefix}/html; }}
        location /big/ {{
            proxy_buffers 4 4k; proxy_buffer_size 4k;
            proxy_cache rsp; proxy_cache_valid 200 10m;
            add_header X-Cache $upstream_cache_status;
            {self.node.proxy()}
        }}
""", extra=f"sendfile on; proxy_cache_path {cache} keys_zone=rsp:1m max_size=100m;", error_level="debug")
        self.ngx.start()
        piece_re = re.compile(r"jorvane: response body piece of (\d+) bytes from a file")
        for uri, cached in (("/big.txt", None), ("/big/25", "MISS"), ("/big/25", "HIT")):
            with self.subTest(uri=uri, cached=cached):
                seen = len(piece_re.findall(self.ngx.error_log()))
                r = self.ngx.curl(uri)
                self.assertEqual(len(r.body), 25 * MIB)
                self.assertEqual(r.header("x-cache"), cached)
                self.assertIn("infoleak", self.node.attacks(uri))
                pieces = [int(n) for n in piece_re.findall(self.ngx.error_log())[seen:]]
                if cached != "MISS":
                    self.assertEqual(pieces, [10 * MIB, 10 * MIB, 5 * MIB])

    def test_a_gzip_bomb_stops_at_the_decoder_limit(self):
        self.node.conf(f"location / {{ {self.node.proxy()} }}")
        # the sanitizer's quarantine of freed memory would hide what the
        # worker holds
        options = self.ngx.env.get("ASAN_OPTIONS")
        self.ngx.start(env={"ASAN_OPTIONS": options + ":quarantine_size_mb=8"} if options else None)
        before = self.worker_peak_kib()
        r = self.ngx.curl("/bomb/600")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, response_backend.bomb(600))
        grown = self.worker_peak_kib() - before
        self.assertLess(grown, 64 * 1024, f"the worker's peak memory grew by {grown} KiB")


class FullAnalysis(ResponseTest):
    def test_response_conditions_send_the_body_through_the_rules(self):
        """With the full analysis asked for, every body chunk also goes
        through the ruleset's rules (the debug lines say so); without it
        only the stamps are searched."""
        full = rule_files.write_ruleset(os.path.join(self.ngx.prefix, "rules", "full.lom"), FULL_RULESET)
        p = self.node.proxy()
        self.node.conf(f"""
        location /full/ {{ jorvane_custom_ruleset_path {full}; {p} }}
        location /stamps/ {{ {p} }}
""", error_level="debug")
        self.ngx.start()
        ruled = re.compile(r"jorvane: response chunk of (\d+) bytes through the rules")
        for uri, through_rules in (("/full/inject", True), ("/stamps/inject", False)):
            with self.subTest(uri=uri):
                seen = len(ruled.findall(self.ngx.error_log()))
                r = self.ngx.curl(uri)
                self.assertEqual((r.status, r.body), (200, response_backend.INJECTION))
                self.node.log_line(uri)  # the request is over
                chunks = ruled.findall(self.ngx.error_log())[seen:]
                self.assertEqual(chunks, [str(len(response_backend.INJECTION))] if through_rules else [])
        # an attack the rules report in a compressed body's chunks stops
        # neither the response nor its search for stamps
        self.ngx.curl("/full/page/gzip/chunked/leak")
        self.assertIn("infoleak", self.node.attacks("/full/page/gzip/chunked/leak"))


class Switches(ResponseTest):
    def test_switch_rows(self):
        p = self.node.proxy()
        self.node.conf(f"""
        location /parse-off/ {{ jorvane_parse_response off; {p} }}
        location /unpack-off/ {{ jorvane_unpack_response off; {p} }}
        location /parse-var/ {{ jorvane_parse_response $arg_sw; {p} }}
        location /unpack-var/ {{ jorvane_unpack_response $arg_sw; {p} }}
        location /ws-var/ {{ jorvane_parse_websocket $arg_sw; {p} }}
""")
        self.ngx.start()
        page_leak = "page/gzip/length/leak"
        plain_leak = "page/identity/length/leak"
        rows = [
            # (uri, infoleak found)
            (f"/parse-off/{plain_leak}", False),
            (f"/unpack-off/{plain_leak}", True),
            (f"/unpack-off/{page_leak}", False),
            (f"/parse-var/{plain_leak}?sw=on", True),
            (f"/parse-var/{plain_leak}?sw=off", False),
            (f"/unpack-var/{page_leak}?sw=ON", True),
            (f"/unpack-var/{page_leak}?sw=off", False),
        ]
        for uri, found in rows:
            with self.subTest(uri=uri):
                r = self.ngx.curl(uri)
                self.assertEqual(r.status, 200)
                self.assertEqual(len(r.body) > 0, True)
                self.assertEqual("infoleak" in self.node.attacks(uri), found)

    def test_an_unexpected_variable_value_fails_the_response(self):
        p = self.node.proxy()
        self.node.conf(f"""
        location /unpack-var/ {{ jorvane_unpack_response $arg_sw; {p} }}
        location /parse-var/ {{ jorvane_parse_response $arg_sw; {p} }}
""")
        self.ngx.start()
        for uri in ("/unpack-var/page/gzip/length?sw=yes", "/parse-var/page/gzip/length?sw=yes"):
            with self.subTest(uri=uri):
                try:
                    r = self.ngx.curl(uri)
                    failed = r.status >= 500 or len(r.body) == 0
                except RuntimeError:
                    failed = True  # the connection ended mid-response
                self.assertTrue(failed)
        log = self.ngx.error_log()
        self.assertIn("[crit]", log)
        self.assertIn("unexpected flag value `yes`", log)
        self.assertIn("jorvane_unpack_response: unexpected value", log)


if __name__ == "__main__":
    unittest.main()
