"""Requests entering the analysis in a real nginx before a loopback
backend: the module's variables in an access log, the filtration mode and
its resolution with the custom ruleset's tag, the request-header filter,
context re-attachment after redirects, the application id setting and the
header limit."""
import os
import time
import socket
import unittest

from echo_backend import Backend
from ngx_harness import MODULE_SO, TEST_PROBE_SO, Nginx
import rule_files

SQLI = "/q?id=1%27%20union%20select%201,2--%20-"
LOG_FORMAT = ("log_format jv 'uri=$request_uri mode=$jorvane_mode list=$jorvane_attack_type_list "
              "valid=$jorvane_is_input_valid reason=\"$jorvane_block_reason\" "
              "ctx=\"$jorvane_http_req_context\" type=$jorvane_attack_type';")


class Node:
    """An nginx with the module, its own rule files and an access log of
    the module's variables, before a backend."""

    def __init__(self, ngx, backend):
        self.ngx = ngx
        self.backend = backend
        rules = ngx.make_dir("rules")
        self.db = rule_files.copy_db(os.path.join(rules, "quiven.db"))
        self.lom = rule_files.write_ruleset(os.path.join(rules, "rules.lom"), rule_files.RULESET)
        self.rules = rules

    def ruleset(self, name, tags):
        return rule_files.write_ruleset(os.path.join(self.rules, name), rule_files.ruleset_with_tags(tags))

    def conf(self, server, extra=""):
        self.ngx.write_conf(f"""
    jorvane_cache_path {self.ngx.prefix}/cache;
    {LOG_FORMAT}
    {extra}
    server {{
        listen 127.0.0.1:{{port}};
        access_log logs/jv.log jv;
        jorvane_quivendb_path {self.db};
        jorvane_custom_ruleset_path {self.lom};
        {server}
    }}
""", error_level="info")

    def log_lines(self):
        path = os.path.join(self.ngx.prefix, "logs", "jv.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [dict(parse_words(l)) for l in f if l.strip()]

    def last_log(self, uri):
        # the access log is written after the answer: wait for the line
        deadline = time.monotonic() + 5
        while True:
            lines = [l for l in self.log_lines() if l["uri"] == uri]
            if lines or time.monotonic() > deadline:
                return lines[-1]
            time.sleep(0.05)


def parse_words(line):
    """key=value words; a value may be double-quoted."""
    out, i = [], 0
    while i < len(line):
        if line[i].isspace():
            i += 1
            continue
        eq = line.index("=", i)
        key = line[i:eq]
        if line[eq + 1] == '"':
            end = line.index('"', eq + 2)
            out.append((key, line[eq + 2:end]))
            i = end + 1
        else:
            end = eq + 1
            while end < len(line) and not line[end].isspace():
                end += 1
            out.append((key, line[eq + 1:end]))
            i = end
    return out


def proxy(backend):
    return f"proxy_pass http://127.0.0.1:{backend.port};"


def show(backend, text):
    """A location body whose answer carries text, evaluated after the
    analysis, in the header X-Show (a "return" would run before it)."""
    return f'add_header X-Show "{text}" always; {proxy(backend)}'


class NodeTest(unittest.TestCase):
    def setUp(self):
        self.backend = Backend()
        self.ngx = Nginx(modules=[MODULE_SO, TEST_PROBE_SO])
        self.node = Node(self.ngx, self.backend)

    def tearDown(self):
        self.ngx.close()
        self.backend.__exit__()


class Variables(NodeTest):
    def test_attacks_modes_and_the_backend(self):
        p = proxy(self.backend)
        self.node.conf(f"""
        location /q {{ jorvane_mode monitoring; {p} }}
        location /off {{ {p} }}
""")
        self.ngx.start()
        for path in (SQLI, "/q?id=42", "/off?id=1%27%20union%20select%201,2--%20-"):
            self.assertEqual(self.ngx.curl(path).status, 200, path)
        attack = self.node.last_log(SQLI)
        self.assertEqual((attack["mode"], attack["list"], attack["valid"], attack["reason"], attack["ctx"]),
                         ("monitoring", "sqli", "0", "not blocked", ""))
        self.assertEqual(int(attack["type"]), 1 << 2)
        clean = self.node.last_log("/q?id=42")
        self.assertEqual((clean["list"], clean["valid"], clean["reason"], clean["type"]), ("", "1", "not blocked", "0"))
        off = self.node.last_log("/off?id=1%27%20union%20select%201,2--%20-")
        self.assertEqual((off["mode"], off["list"], off["valid"], off["reason"]), ("off", "-", "-", "-"))
        self.assertEqual([r["path"] for r in self.backend.requests()],
                         [SQLI, "/q?id=42", "/off?id=1%27%20union%20select%201,2--%20-"])

    def test_redirected_request_keeps_its_context(self):
        self.ngx.write_file("html/page.txt", "page\n")
        self.node.conf(f"""
        jorvane_mode monitoring;
        root html;
        location /tf {{ try_files /nothing /named; }}
        location /ep {{ error_page 404 = /named; }}
        location /named {{ return 200 "list=$jorvane_attack_type_list ctx=[$jorvane_http_req_context]"; }}
""")
        self.ngx.start()
        for path in ("/tf?id=1%27%20union%20select%201,2--%20-", "/ep/x?id=1%27%20union%20select%201,2--%20-"):
            r = self.ngx.curl(path)
            self.assertEqual((r.status, r.body), (200, b"list=sqli ctx=[]"), path)


class Modes(NodeTest):
    def test_mode_from_a_variable(self):
        self.node.conf("""
        location / { jorvane_mode $arg_m; %s }
""" % show(self.backend, "$jorvane_mode"))
        self.ngx.start()
        for value, status, body in [("BLOCK", 200, b"block"), ("monitoring", 200, b"monitoring"),
                                    ("off", 200, b"off"), ("default", 500, None), ("$x", 500, None),
                                    ("nonsense", 500, None)]:
            r = self.ngx.curl("/?m=" + value.replace("$", "%24"))
            self.assertEqual(r.status, status, value)
            if body is not None:
                self.assertEqual(r.header("x-show"), body.decode(), value)
        self.assertIn('invalid value of "jorvane_mode"', self.ngx.error_log())
        r = self.ngx.curl("/")
        self.assertEqual(r.status, 500)
        self.assertIn("jorvane_mode is variable, but variable arg_m not found.", self.ngx.error_log())

    def test_ruleset_tag_and_override(self):
        tagged_block = self.node.ruleset("block.lom", 'jorvane_mode "block"')
        tagged_mon = self.node.ruleset("mon.lom", 'jorvane_mode "monitoring"')
        tagged_int = self.node.ruleset("int.lom", "jorvane_mode 3")
        rows = [
            # (location, ruleset, directive, override, expected final mode)
            ("/a", tagged_block, "monitoring", "on", "block"),
            ("/b", tagged_block, "monitoring", "strict", "block"),
            ("/c", tagged_block, "monitoring", "off", "monitoring"),
            ("/d", tagged_mon, "block", "strict", "block"),
            ("/e", tagged_mon, "block", "on", "monitoring"),
            ("/f", tagged_int, "monitoring", "on", "monitoring"),
            ("/g", self.node.lom, "monitoring", "on", "monitoring"),
        ]
        locations = "".join(f"""
        location {loc} {{ jorvane_custom_ruleset_path {lom}; jorvane_mode {mode};
                          jorvane_mode_allow_override {over}; {show(self.backend, "$jorvane_mode")} }}"""
                            for loc, lom, mode, over, _ in rows)
        self.node.conf(locations)
        self.ngx.start()
        for loc, _, mode, over, want in rows:
            self.assertEqual(self.ngx.curl(loc + "?id=1").header("x-show"), want, (loc, mode, over))


class Headers(NodeTest):
    def test_kessrin_and_internal_headers(self):
        self.node.conf(f"""
        jorvane_mode monitoring;
        location /probe {{ {show(self.backend, "$jorvane_test_ctx")} }}
        location / {{ {proxy(self.backend)} }}
""")
        self.ngx.start()
        rows = [
            ([("X-Kessrin-Mode", "BLOCK")], "kessrin_mode=2 kessrin_status=0"),
            ([("x-kessrin-mode", "blocking")], "kessrin_mode=0 kessrin_status=0"),
            ([("x-kessrin-request-status", "permit")], "kessrin_mode=0 kessrin_status=1"),
            ([("x-kessrin-request-status", "monitoring")], "kessrin_mode=0 kessrin_status=0"),
            ([("x-kessrin-mode", "block"), ("x-kessrin-mode", "monitoring")], "kessrin_mode=1 kessrin_status=0"),
            ([("x-kessrin-mode-extra", "block")], "kessrin_mode=0 kessrin_status=0"),
        ]
        for headers, want in rows:
            args = [a for k, v in headers for a in ("-H", f"{k}: {v}")]
            self.assertTrue(self.ngx.curl("/probe", *args).header("x-show").startswith(want), headers)
        # what the backend gets: neither kessrin header nor the client's
        # copy of an internal header; the other headers keep their values
        self.backend.clear()
        self.ngx.curl("/x", "-H", "X-Kessrin-Mode: block", "-H", "User-Agent: ua-kept",
                      "-H", "x-kessrin-request-status: block", "-H", "X-Jorvane-Schema-ID: 7",
                      "-H", "x-kessrin-mode-extra: yes", "-H", "Cookie: a=1")
        got = self.backend.requests()[0]
        names = got["header_names"]
        for gone in ("x-kessrin-mode", "x-kessrin-request-status", "x-jorvane-schema-id"):
            self.assertNotIn(gone, names)
        headers = {k.lower(): v for k, v in got["headers"]}
        self.assertEqual(headers["user-agent"], "ua-kept")
        self.assertEqual(headers["x-kessrin-mode-extra"], "yes")
        self.assertEqual(headers["cookie"], "a=1")

    def test_header_limit_and_hostile_bytes(self):
        self.node.conf(f"""
        jorvane_mode monitoring;
        jorvane_max_request_headers_size 64;
        location / {{ {proxy(self.backend)} }}
""")
        self.ngx.start()
        r = self.ngx.curl("/h?id=1%27%20union%20select%201,2--%20-", "-H", "X-Big: " + "a" * 500)
        self.assertEqual(r.status, 200)
        self.assertEqual(self.node.last_log("/h?id=1%27%20union%20select%201,2--%20-")["list"], "sqli")
        # raw bytes nginx lets through in header values and names
        for raw in (b"X-A: \x01\x02\xff\xfe%00%\r\n", b"X-B: " + b"\xc0" * 3000 + b"\r\n",
                    b"X-C:\r\n", b"X_D: a;b\r\n" * 40):
            with socket.create_connection(("127.0.0.1", self.ngx.port), timeout=10) as s:
                s.sendall(b"GET /raw HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + raw + b"\r\n")
                answer = b""
                while chunk := s.recv(65536):
                    answer += chunk
            self.assertTrue(answer.startswith(b"HTTP/1.1 "), raw[:20])
        self.assertEqual(self.ngx.curl("/after").status, 200)
        self.assertNotIn("[alert]", self.ngx.error_log())


class Application(NodeTest):
    def test_application_from_a_variable(self):
        self.node.conf("""
        jorvane_mode monitoring;
        location / { jorvane_application $arg_app; %s }
""" % proxy(self.backend))
        self.ngx.start()
        for value, status in [("", 200), ("", 200), ("12", 200), ("0", 500), ("x", 500), ("2147483648", 500)]:
            self.assertEqual(self.ngx.curl("/?app=" + value).status, status, value)
        log = self.ngx.error_log()
        self.assertEqual(log.count("jorvane_application variable is empty, default value will be used."), 1)
        self.assertIn('jorvane_application value "0" after evaluation is invalid', log)
        self.assertIn('jorvane_application value "x" after evaluation is invalid', log)


if __name__ == "__main__":
    unittest.main()
