"""The node protecting a loopback backend through a real nginx: attacks in
the query and in bodies get the block page in block mode before the
backend sees them, and pass byte for byte in monitoring and off; the block
decision's rows; block pages of every kind; the body data limit; HTTP/2."""
import os
import socket
import subprocess
import time
import unittest

from echo_backend import Backend
from ngx_harness import MODULE_SO, Nginx
import rule_files

SQLI = "1' union select 1,2-- -"
SQLI_Q = "1%27%20union%20select%201,2--%20-"
FORM = "application/x-www-form-urlencoded"
JSON = "application/json"
PAGE = "<html>blocked for $remote_addr</html>\n"


def form(value):
    return b"name=alice&id=" + value.replace("'", "%27").replace(" ", "%20").encode()


def json_body(value):
    return b'{"name": "alice", "id": "' + value.replace('"', '\\"').encode() + b'"}'


class Node:
    def __init__(self, ngx, backend):
        self.ngx = ngx
        self.backend = backend
        rules = ngx.make_dir("rules")
        self.rules = rules
        self.db = rule_files.copy_db(os.path.join(rules, "quiven.db"))
        self.lom = rule_files.write_ruleset(os.path.join(rules, "rules.lom"), rule_files.RULESET)
        self.page = ngx.write_file("html/page.html", PAGE)

    def conf(self, server, extra="", listen="", error_level="info"):
        self.ngx.write_conf(f"""
    jorvane_cache_path {self.ngx.prefix}/cache;
    {extra}
    server {{
        listen 127.0.0.1:{{port}};
        {listen}
        jorvane_quivendb_path {self.db};
        jorvane_custom_ruleset_path {self.lom};
        {server}
    }}
""", error_level=error_level)

    def proxy(self):
        return f"proxy_pass http://127.0.0.1:{self.backend.port};"


def raw_request(port, head, pieces, pause=0.05):
    """Writes the head and then each piece apart on one connection; the
    status code of the answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(head)
        for p in pieces:
            time.sleep(pause)
            try:
                s.sendall(p)
            except OSError:
                break
        answer = b""
        try:
            while chunk := s.recv(65536):
                answer += chunk
        except OSError:
            pass
    return int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/") else None


def chunked(body, size):
    out = b""
    for i in range(0, len(body), size):
        part = body[i:i + size]
        out += b"%x\r\n" % len(part) + part + b"\r\n"
    return out + b"0\r\n\r\n"


class NodeTest(unittest.TestCase):
    def setUp(self):
        self.backend = Backend()
        self.ngx = Nginx()
        self.node = Node(self.ngx, self.backend)

    def tearDown(self):
        log = self.ngx.error_log()
        self.ngx.close()
        self.backend.__exit__()
        self.assertNotIn("[alert]", log)
        self.assertNotIn("AddressSanitizer", log)

    def start(self):
        self.ngx.start()
        self.backend.clear()  # the harness's readiness request

    def backend_bodies(self):
        return [(r["path"], r["body"]) for r in self.backend.requests()]


class Protection(NodeTest):
    def test_attacks_and_benign_requests_in_every_mode(self):
        p = self.node.proxy()
        self.node.conf(f"""
        location /block/ {{ jorvane_mode block; jorvane_block_page &{self.node.page}; {p} }}
        location /monitoring/ {{ jorvane_mode monitoring; {p} }}
        location /off/ {{ jorvane_mode off; {p} }}
""")
        self.start()
        attacks = [
            ("query", lambda m: self.ngx.curl(f"/{m}/q?id={SQLI_Q}"), None),
            ("form", lambda m: self.ngx.curl(f"/{m}/f", "-H", "Content-Type: " + FORM, data=form(SQLI)),
             form(SQLI)),
            ("json", lambda m: self.ngx.curl(f"/{m}/j", "-H", "Content-Type: " + JSON, data=json_body(SQLI)),
             json_body(SQLI)),
            ("json chunked", lambda m: self.ngx.curl(f"/{m}/c", "-H", "Content-Type: " + JSON,
                                                     "-H", "Transfer-Encoding: chunked", data=json_body(SQLI)),
             json_body(SQLI)),
        ]
        benign = [
            ("get", lambda m: self.ngx.curl(f"/{m}/q?id=42&name=alice"), None),
            ("form", lambda m: self.ngx.curl(f"/{m}/f", "-H", "Content-Type: " + FORM, data=form("42")), form("42")),
            ("json", lambda m: self.ngx.curl(f"/{m}/j", "-H", "Content-Type: " + JSON, data=json_body("hello")),
             json_body("hello")),
        ]
        for mode in ("block", "monitoring", "off"):
            for name, send, body in attacks + benign:
                with self.subTest(mode=mode, request=name, attack=(name, send, body) in attacks):
                    self.backend.clear()
                    r = send(mode)
                    blocked = mode == "block" and (name, send, body) in attacks
                    if blocked:
                        self.assertEqual(r.status, 403)
                        self.assertEqual(r.body, b"<html>blocked for 127.0.0.1</html>\n")
                        self.assertEqual(self.backend.requests(), [])
                    else:
                        self.assertEqual(r.status, 200)
                        got = self.backend.requests()
                        self.assertEqual(len(got), 1)
                        if body is not None:
                            self.assertEqual(got[0]["body"], body)

    def test_chunked_body_in_pieces_written_apart(self):
        self.node.conf(f"""
        location / {{ jorvane_mode $arg_m; {self.node.proxy()} }}
""")
        self.start()
        body = json_body(SQLI)
        pieces = [body[i:i + 7] for i in range(0, len(body), 7)]
        wire = b"".join(b"%x\r\n" % len(p) + p + b"\r\n" for p in pieces)
        for mode, want in (("block", 403), ("monitoring", 200)):
            self.backend.clear()
            head = (b"POST /c?m=" + mode.encode() + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                    b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")
            split = [wire[i:i + 11] for i in range(0, len(wire), 11)] + [b"0\r\n\r\n"]
            self.assertEqual(raw_request(self.ngx.port, head, split), want, mode)
            self.assertEqual(self.backend_bodies(), [] if want == 403 else [("/c?m=monitoring", body)])
        # a malformed chunked body
        head = (b"POST /c?m=block HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                b"Transfer-Encoding: chunked\r\n\r\n")
        self.assertEqual(raw_request(self.ngx.port, head, [b"zz\r\nabc\r\n"]), 400)

    def test_ruleset_mode_tag_and_override(self):
        tagged = rule_files.write_ruleset(os.path.join(self.node.rules, "block.lom"),
                                          rule_files.ruleset_with_tags('jorvane_mode "block"'))
        p = self.node.proxy()
        self.node.conf(f"""
        jorvane_custom_ruleset_path {tagged};
        jorvane_mode monitoring;
        location /on/ {{ {p} }}
        location /off/ {{ jorvane_mode_allow_override off; {p} }}
""")
        self.start()
        self.assertEqual(self.ngx.curl(f"/on/q?id={SQLI_Q}").status, 403)
        self.assertEqual(self.ngx.curl(f"/off/q?id={SQLI_Q}").status, 200)


class Decision(NodeTest):
    def test_decision_rows(self):
        p = self.node.proxy()
        self.node.conf(f"""
        access_log logs/jv.log jv;
        location /aggressive/ {{ jorvane_mode aggressive; {p} }}
        location /bot/ {{ jorvane_mode block; jorvane_handle_kessrin_headers on; {p} }}
        location /kessrin/ {{ jorvane_mode monitoring; jorvane_handle_kessrin_headers on; {p} }}
        location /kessrin-off/ {{ jorvane_mode block; {p} }}
        location /overlimit/ {{ jorvane_mode monitoring; jorvane_process_time_limit 0;
                               jorvane_process_time_limit_block on; {p} }}
        location /body/ {{ jorvane_mode block; {p} }}
""", extra="""log_format jv 'uri=$request_uri reason="$jorvane_block_reason"';""")
        self.start()
        kessrin = ("-H", "x-kessrin-mode: block", "-H", "x-kessrin-request-status: block")
        rows = [
            ("/aggressive/clean?id=42", (), 403, "attack mask=0000000000000000"),
            ("/bot/q?id=42", ("-H", "x-kessrin-request-status: block"), 200, "not blocked"),
            ("/kessrin/q?id=42", kessrin, 403, "kessrin"),
            ("/kessrin-off/q?id=42", kessrin, 200, "not blocked"),
            ("/overlimit/q?id=42", (), 403, "overlimit"),
        ]
        for uri, args, status, reason in rows:
            with self.subTest(uri=uri):
                self.assertEqual(self.ngx.curl(uri, *args).status, status)
        deadline = time.monotonic() + 5  # the access log is written after the answer
        while True:
            with open(os.path.join(self.ngx.prefix, "logs", "jv.log")) as f:
                reasons = dict(l.strip().split(" ", 1) for l in f)
            if all("uri=" + uri in reasons for uri, _, _, _ in rows) or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        for uri, _, _, reason in rows:
            self.assertEqual(reasons["uri=" + uri], f'reason="{reason}"', uri)

        # decided on the head (attack in the query) and at the end (in the body)
        self.backend.clear()
        self.assertEqual(self.ngx.curl(f"/body/q?id={SQLI_Q}", "-H", "Content-Type: " + FORM,
                                       data=form("42")).status, 403)
        self.assertEqual(self.ngx.curl("/body/q?id=42", "-H", "Content-Type: " + FORM, data=form(SQLI)).status, 403)
        self.assertEqual(self.backend.requests(), [])

    def test_body_data_limit(self):
        self.node.conf(f"""
        jorvane_mode block;
        jorvane_max_request_body_size 200;
        location / {{ {self.node.proxy()} }}
""")
        self.start()
        pad = "x" * 300
        self.assertEqual(self.ngx.curl("/l", "-H", "Content-Type: " + FORM,
                                       data=b"id=" + form(SQLI)[len("name=alice&id="):] + b"&pad=" + pad.encode()).status,
                         403)
        late = b"pad=" + pad.encode() + b"&" + form(SQLI)
        self.assertEqual(self.ngx.curl("/l", "-H", "Content-Type: " + FORM, data=late).status, 200)
        self.assertEqual(self.backend_bodies(), [("/l", late)])


class BlockPages(NodeTest):
    def test_page_kinds(self):
        dyn = self.ngx.make_dir("dyn")
        self.ngx.write_file("dyn/one.html", "one $remote_addr\n")
        self.ngx.write_file("outside.html", "outside\n")
        os.symlink(os.path.join(self.ngx.prefix, "outside.html"), os.path.join(dyn, "link.html"))
        p = self.node.proxy()
        self.node.conf(f"""
        jorvane_mode block;
        location /file/ {{ jorvane_block_page &{self.node.page} response_code=445; {p} }}
        location /uri/ {{ jorvane_block_page /blocked-uri; {p} }}
        location /named/ {{ jorvane_block_page @blocked; {p} }}
        location /dyn/ {{ jorvane_block_page &$arg_p; {p} }}
        location /empty/ {{ {p} }}
        location = /blocked-uri {{ return 451 "uri page $arg_id\\n"; }}
        location @blocked {{ return 452 "named page\\n"; }}
""", extra=f"jorvane_block_page_add_dynamic_path {dyn};")
        self.start()
        r = self.ngx.curl(f"/file/q?id={SQLI_Q}")
        self.assertEqual((r.status, r.body), (445, b"<html>blocked for 127.0.0.1</html>\n"))
        self.assertEqual(r.header("pagespeed"), "off")
        self.assertEqual(r.header("content-type"), "text/html")
        h = self.ngx.curl(f"/file/q?id={SQLI_Q}", "-I")  # HEAD: curl prints the headers only
        self.assertEqual((h.status, h.header("content-length")), (445, str(len(r.body))))
        self.assertNotIn(b"blocked for", h.body)
        r = self.ngx.curl(f"/uri/q?id={SQLI_Q}")
        self.assertEqual((r.status, r.body), (451, f"uri page {SQLI_Q}\n".encode()))
        r = self.ngx.curl(f"/named/q?id={SQLI_Q}")
        self.assertEqual((r.status, r.body), (452, b"named page\n"))
        self.assertEqual(self.ngx.curl(f"/empty/q?id={SQLI_Q}").status, 403)

        # pages computed from variables
        r = self.ngx.curl(f"/dyn/q?id={SQLI_Q}&p={dyn}/one.html")
        self.assertEqual((r.status, r.body), (403, b"one 127.0.0.1\n"))
        self.ngx.write_file("dyn/later.html", "later $remote_addr\n")
        r = self.ngx.curl(f"/dyn/q?id={SQLI_Q}&p={dyn}/later.html")
        self.assertEqual((r.status, r.body), (403, b"later $remote_addr\n"))
        self.assertIn("contains variables, but they can not be expanded", self.ngx.error_log())
        for path in (f"{dyn}/../outside.html", "/etc/passwd", f"{dyn}/link.html", f"{dyn}/missing.html"):
            r = self.ngx.curl(f"/dyn/q?id={SQLI_Q}&p={path}")
            self.assertEqual(r.status, 403, path)
            self.assertNotIn(b"outside", r.body)
            self.assertNotIn(b"root:", r.body)
        self.assertIn("is neither a stored page nor inside a dynamic page directory", self.ngx.error_log())
        self.assertEqual(self.backend.requests(), [])

    def test_page_directive_errors(self):
        for line, text in [("jorvane_block_page /b type=attack,attack;", 'invalid parameter "type=attack,attack"'),
                           ("jorvane_acl_block_page /b type=acl_ip;", 'invalid parameter "type=acl_ip"'),
                           ("jorvane_block_page &/no/such/page.html;", "could not get realpath()"),
                           ("jorvane_block_page_add_dynamic_path /no/such/dir;", "could not realpath()")]:
            self.node.conf("location / { return 200; }", extra=line)
            rc, err = self.ngx.test_config()
            self.assertNotEqual(rc, 0, line)
            self.assertIn(text, err, line)


class TimeSlicing(NodeTest):
    """A 1 ms slice (the issue's "jorvane_timeslice 1": a bare number is
    seconds in nginx's time syntax, so the test writes the unit)."""

    def test_slow_body_is_sliced_and_blocked(self):
        self.node.conf(f"""
        jorvane_mode block;
        jorvane_timeslice 1ms;
        large_client_header_buffers 4 256k;
        location / {{ proxy_request_buffering off; client_body_buffer_size 256k; lingering_close off;
                     {self.node.proxy()} }}
""", error_level="debug")
        self.start()
        items = ",".join('{"k%d": "value number %d with some words in it"}' % (i, i) for i in range(18000))
        tail = b'], "id": "' + SQLI.encode() + b'"}'
        body = b'{"items": [' + items.encode() + tail
        self.assertGreater(len(body), 900 * 1000)
        head = (b"POST /j HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n"
                b"Content-Length: %d\r\n\r\n" % len(body))
        result = {}
        step = 64 * 1024
        pieces = [body[i:i + step] for i in range(0, len(body), step)]
        import threading
        sender = threading.Thread(target=lambda: result.update(status=raw_request(self.ngx.port, head, pieces)))
        sender.start()
        # GETs on other connections to the one worker are answered meanwhile
        answered = []
        while sender.is_alive():
            t0 = time.monotonic()
            answered.append((self.ngx.curl("/other?id=42").status, time.monotonic() - t0))
            time.sleep(0.05)
        sender.join()
        self.assertEqual(result["status"], 403)
        self.assertGreater(len(answered), 3)
        self.assertTrue(all(st == 200 for st, _ in answered), answered)
        log = self.ngx.error_log()
        self.assertIn("jorvane: delaying request", log)
        self.assertIn("jorvane: resumed request", log)
        # the backend never gets the last piece
        for r in self.backend.requests():
            if r["path"] == "/j":
                self.assertLess(len(r["body"]), len(body))
                self.assertNotIn(SQLI.encode(), r["body"])

        # a long query sliced in the access phase resumes too
        before = self.ngx.error_log().count("jorvane: resumed request")
        query = "&".join("k%d=value%d+with+words" % (i, i) for i in range(2500))  # the backend takes 64 KB lines
        self.backend.clear()
        head = b"GET /long?" + query.encode() + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        self.assertEqual(raw_request(self.ngx.port, head, []), 200)
        self.assertGreater(self.ngx.error_log().count("jorvane: resumed request"), before)
        self.assertEqual([x["path"] for x in self.backend.requests()], ["/long?" + query])


class Export(NodeTest):
    """The log phase serializes every analysed request
    ($jorvane_serialized_size shows the record's size)."""

    def test_serialized_in_the_log_phase(self):
        p = self.node.proxy()
        self.node.conf(f"""
        access_log logs/ser.log ser;
        location /monitoring/ {{ jorvane_mode monitoring; {p} }}
        location /block/ {{ jorvane_mode block; {p} }}
        location /off/ {{ jorvane_mode off; {p} }}
        location /jorvane-specx/ {{ jorvane_mode monitoring; {p} }}
""", extra="log_format ser '$request_uri $status size=$jorvane_serialized_size';", error_level="debug")
        self.start()
        for uri, status in (("/monitoring/q?id=42", 200), (f"/monitoring/q?id={SQLI_Q}", 200),
                            (f"/block/q?id={SQLI_Q}", 403), ("/off/q?id=42", 200), ("/jorvane-specx/x", 200)):
            self.assertEqual(self.ngx.curl(uri).status, status, uri)
        self.assertEqual(self.ngx.curl("/block/f", "-H", "Content-Type: " + FORM, data=form(SQLI)).status, 403)
        self.assertEqual(self.ngx.curl("/monitoring/j", "-H", "Content-Type: " + JSON,
                                       data=json_body("hello")).status, 200)
        time.sleep(0.3)
        with open(os.path.join(self.ngx.prefix, "logs", "ser.log")) as f:
            sizes = {}
            for line in f:
                uri, status, size = line.split()
                value = size.split("=")[1]
                sizes[uri] = int(value) if value.isdigit() else 0
        for uri in ("/monitoring/q?id=42", f"/monitoring/q?id={SQLI_Q}", f"/block/q?id={SQLI_Q}", "/block/f",
                    "/monitoring/j"):
            self.assertGreater(sizes[uri], 100, uri)
        self.assertGreater(sizes[f"/monitoring/q?id={SQLI_Q}"], sizes["/monitoring/q?id=42"])
        self.assertEqual(sizes["/off/q?id=42"], 0)
        self.assertEqual(sizes["/jorvane-specx/x"], 0)
        self.assertIn("jorvane: request serialized", self.ngx.error_log())


class Http2(NodeTest):
    def test_blocks_as_over_http1(self):
        from ngx_harness import free_port
        h2 = free_port()
        self.node.conf(f"""
        jorvane_mode block;
        location / {{ {self.node.proxy()} }}
""", listen=f"listen 127.0.0.1:{h2} http2;")
        self.start()
        base = f"http://127.0.0.1:{h2}"
        url = base + f"/q?id={SQLI_Q}"
        for args, want in ((["--http2-prior-knowledge", url], "403"),
                           (["--http2-prior-knowledge", base + "/q?id=42"], "200"),
                           (["--http2-prior-knowledge", "-H", "Content-Type: " + JSON,
                             "--data-binary", json_body(SQLI).decode(), base + "/j"], "403")):
            out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", *args],
                                 capture_output=True, text=True, timeout=30).stdout
            self.assertEqual(out, want, args)
        self.assertEqual([r["path"] for r in self.backend.requests()], ["/q?id=42"])

    def test_stream_max_len(self):
        """With jorvane_http_v2_stream_max_len L: an upload past L/2 draws one
        GOAWAY (last stream id, NO_ERROR), past L the connection is dropped."""
        from ngx_harness import free_port
        if subprocess.run(["/usr/bin/python3", "-c", "import hyperframe, hpack"], capture_output=True).returncode:
            self.skipTest("python3-h2 (Debian) is not installed")
        h2 = free_port()
        limit = 100 * 1024
        self.node.conf(f"""
        jorvane_mode block;
        location / {{ jorvane_http_v2_stream_max_len {limit}; client_max_body_size 10m; {self.node.proxy()} }}
""", listen=f"listen 127.0.0.1:{h2} http2;")
        self.start()
        client = os.path.join(os.path.dirname(os.path.abspath(__file__)), "h2_upload.py")

        def upload(size):
            out = subprocess.run(["/usr/bin/python3", client, str(h2), "/up", str(size)],
                                 capture_output=True, text=True, timeout=60)
            self.assertEqual(out.returncode, 0, out.stderr)
            import json
            return json.loads(out.stdout)

        small = upload(limit // 4)
        self.assertEqual((small["status"], small["goaway"], small["dropped"]), ("200", [], False), small)
        half = upload(limit * 3 // 4)
        self.assertEqual(half["goaway"], [[1, 0]], half)
        self.assertEqual(half["status"], "200", half)
        past = upload(limit * 3)
        self.assertEqual(past["goaway"], [[1, 0]], past)
        self.assertTrue(past["dropped"], past)
        self.assertLess(past["sent"], limit * 3)
        log = self.ngx.error_log()
        self.assertIn("50% of stream maximum length is reached, sending GOAWAY", log)
        self.assertIn("stream length limit reached, disconnecting", log)
        self.assertEqual([len(r["body"]) for r in self.backend.requests()], [limit // 4, limit * 3 // 4])


if __name__ == "__main__":
    unittest.main()
