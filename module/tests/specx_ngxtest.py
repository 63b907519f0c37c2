"""API specification validation through a real nginx: the module has the
real dravik binary (free loopback ports, its jorvane_api.db written with
sqlite3, one JSON and one YAML specification) validate requests whose
custom ruleset names specifications, through the validation location
proxying to it; a blocking policy blocks violations, a monitoring one lets
them through; the backend sees every passed request unchanged and never
the module's schema-id or method header.  A HEAD is validated against its
path's head operation; a client's own method header chooses nothing.
dravik stopped, the fallback location missing, a stand-in answering what
dravik never would, and the issuer failing while a body arrives slowly:
the request passes unvalidated."""
import http.server
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

from echo_backend import Backend
from ngx_harness import MODULE_SO, Nginx, free_port
import rule_files

DRAVIK = os.environ.get("JV_DRAVIK", "")
DEADLINE = 30.0
SCHEMA_HEADER = "x-jorvane-schema-id"
METHOD_HEADER = "x-jorvane-method"
JSON = "application/json"
PREFIXES = ("/block", "/mon", "/plain", "/grpc", "/fault")


def paths_json():
    item = {"type": "object", "required": ["name"],
            "properties": {"name": {"type": "string"},
                           "tags": {"type": "array", "items": {"type": "string"}}}}
    get = {"parameters": [{"name": "id", "in": "query", "required": True, "schema": {"type": "integer"}}],
           "responses": {"200": {"description": "ok"}}}
    post = {"requestBody": {"required": True, "content": {JSON: {"schema": item}}},
            "responses": {"200": {"description": "ok"}}}
    paths = {p + "/items": {"get": get, "post": post} for p in PREFIXES}
    paths.update({p + "/heads": {"head": get} for p in PREFIXES})
    return paths


SPEC_JSON = json.dumps({"openapi": "3.0.3", "info": {"title": "items", "version": "1"}, "paths": paths_json()})
SPEC_YAML = "openapi: 3.0.3\ninfo: {title: y, version: '1'}\npaths:\n" + "".join(
    f"  {p}/y/{{n}}:\n    get:\n      parameters:\n"
    f"        - {{name: n, in: path, required: true, schema: {{type: integer}}}}\n"
    f"      responses:\n        200:\n          description: ok\n" for p in PREFIXES)


def policy(spec_id, mode):
    modes = " ".join(f'{k} "{mode}"' for k in ("ENDPOINT_MODE", "PARAM_MODE", "VALUE_MODE", "MISS_PARAM_MODE",
                                                "MISS_AUTH_MODE", "REQ_MODE"))
    # no time or size limit counts: a loaded machine must not turn a
    # conforming request into a violation
    return (f'{{ SPEC_ID {spec_id} TIMEOUT 600000 MAX_REQ_SIZE -1 TIMEOUT_MODE "ignore" '
            f'MAX_REQ_SIZE_MODE "ignore" {modes} }}')


def ruleset_with_policies(mode, ids=(1, 2)):
    return rule_files.RULESET.replace(
        "    URI {}\n", "    URI {}\n    API_SPEC_POLICIES [ %s ]\n" % " ".join(policy(i, mode) for i in ids), 1)


class Dravik:
    """The dravik binary over a jorvane_api.db written by sqlite3."""

    def __init__(self, work, rows=((1, "json", SPEC_JSON), (2, "yaml", SPEC_YAML)), binary=None):
        self.work = work
        self.binary = binary or DRAVIK
        self.db = os.path.join(work, "jorvane_api.db")
        self.proc = None
        self.sql("CREATE TABLE openapi_schemas (schema_id INTEGER PRIMARY KEY NOT NULL, status TEXT NOT NULL, "
                 "schema_version TEXT NOT NULL, schema_format INTEGER NOT NULL, schema_content TEXT NOT NULL, "
                 "stalled INTEGER DEFAULT FALSE NOT NULL);")
        for row in rows:
            self.add_row(*row)

    def sql(self, text):
        subprocess.run(["sqlite3", "-cmd", ".timeout 5000", self.db, text], check=True, capture_output=True)

    def add_row(self, spec_id, fmt, content):
        quoted = content.replace("'", "''")
        self.sql("INSERT INTO openapi_schemas (schema_id,status,schema_version,schema_format,schema_content) "
                 f"VALUES ({spec_id},'new','1700000000','{fmt}',CAST('{quoted}' AS BLOB));")

    def start(self):
        self.port, self.health, self.metrics = free_port(), free_port(), free_port()
        self.log = open(os.path.join(self.work, "dravik.log"), "w")
        self.proc = subprocess.Popen(
            [self.binary, "--api-host", f"http://127.0.0.1:{self.port}", "--health-api-host",
             f"127.0.0.1:{self.health}", "--metrics-enabled", "--metrics-host", f"127.0.0.1:{self.metrics}",
             "--path-to-spec-db", self.db],
            stdout=subprocess.DEVNULL, stderr=self.log, env={k: v for k, v in os.environ.items()
                                                              if not k.startswith("SPECX_")})
        deadline = time.monotonic() + DEADLINE
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("dravik exited")
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{self.health}/v1/readiness", timeout=2) as r:
                    if r.status == 200:
                        return self
            except OSError:
                pass
            time.sleep(0.1)
        raise RuntimeError("dravik did not become ready")

    def requests_total(self):
        """dravik's validation requests, summed over its request counter."""
        with urllib.request.urlopen(f"http://127.0.0.1:{self.metrics}/metrics", timeout=5) as r:
            text = r.read().decode()
        return sum(float(l.rsplit(" ", 1)[1]) for l in text.splitlines()
                   if l.startswith("http_requests_total") or re.match(r"\w+_http_requests_total", l))

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            self.proc.wait(15)
        self.proc = None


class StandIn:
    """A stand-in in dravik's place: answers each path with what dravik
    never sends (malformed JSON, 200 without a body, an answer larger than
    the validation location's buffer)."""

    ANSWERS = {
        "malformed": b'{"summary": [{"schema_id": 1, "status_code": 403}',
        "empty": b"",
        "huge": b'{"summary": [{"schema_id": 1, "status_code": 403}], "errors": [' +
                b",".join([b'{"schema_id": 1, "code": "unknown_parameter_found", "message": "' + b"x" * 900 +
                           b'"}'] * 100) + b"]}",
    }

    def __init__(self):
        answers = self.ANSWERS

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                kind = next((k for k in answers if k in self.path), "empty")
                body = answers[kind]
                self.send_response(200)
                self.send_header("Content-Type", JSON)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def specx_locations(port, fallback=True):
    text = f"""
        location ~ ^/jorvane-specx(.*)$ {{
            jorvane_mode off;
            proxy_pass http://127.0.0.1:{port}$1;
            subrequest_output_buffer_size 64k;
            error_page 404 431 = @jorvane-specx-fallback;
            error_page 500 502 503 504 = @jorvane-specx-fallback;
            allow 127.0.0.0/8;
            deny all;
        }}
"""
    if fallback:
        text += """
        location @jorvane-specx-fallback {
            jorvane_mode off;
            return 500 'SPECX fallback';
        }
"""
    return text


class SpecxTest(unittest.TestCase):
    def setUp(self):
        if not DRAVIK:
            self.skipTest("the dravik binary is not built")
        self.work = tempfile.mkdtemp(prefix="jv-specx-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.backend = Backend()
        self.addCleanup(self.backend.__exit__)
        self.dravik = Dravik(self.work)
        self.addCleanup(self.dravik.stop)
        self.ngx = Nginx()
        self.addCleanup(self.close_nginx)
        rules = self.ngx.make_dir("rules")
        self.db = rule_files.copy_db(os.path.join(rules, "quiven.db"))
        self.lom = {
            "block": rule_files.write_ruleset(os.path.join(rules, "block.lom"), ruleset_with_policies("block")),
            "mon": rule_files.write_ruleset(os.path.join(rules, "mon.lom"), ruleset_with_policies("monitor")),
            "plain": rule_files.write_ruleset(os.path.join(rules, "plain.lom"), rule_files.RULESET),
        }

    def close_nginx(self):
        log = self.ngx.error_log()
        self.ngx.close()
        self.assertNotIn("[alert]", log)
        self.assertNotIn("AddressSanitizer", log)

    def conf(self, validator_port, fallback=True, main="", extra=""):
        p = f"proxy_pass http://127.0.0.1:{self.backend.port};"
        self.ngx.write_conf(f"""
    jorvane_cache_path {self.ngx.prefix}/cache;
    server {{
        listen 127.0.0.1:{{port}};
        server_name specx.test;
        jorvane_quivendb_path {self.db};
        jorvane_custom_ruleset_path {self.lom["plain"]};
        location /block/ {{ jorvane_mode block; jorvane_custom_ruleset_path {self.lom["block"]}; {p} }}
        location /mon/ {{ jorvane_mode block; jorvane_custom_ruleset_path {self.lom["mon"]}; {p} }}
        location /plain/ {{ jorvane_mode block; {p} }}
        location /grpc/ {{ jorvane_mode block; jorvane_custom_ruleset_path {self.lom["block"]};
                          grpc_pass grpc://127.0.0.1:{self.backend.port}; }}
        location /fault/ {{ jorvane_mode block; jorvane_custom_ruleset_path {self.lom["block"]}; {p} }}
        location /unchecked/ {{ jorvane_mode block; jorvane_custom_ruleset_path {self.lom["block"]};
                               jorvane_enable_specx off; {p} }}
        {extra}
        {specx_locations(validator_port, fallback)}
    }}
""", main=main)

    def start(self, **kw):
        self.ngx.start(**kw)
        self.backend.clear()

    def start_all(self, **kw):
        self.dravik.start()
        self.conf(self.dravik.port)
        self.start(**kw)

    def seen(self):
        return self.backend.requests()

    def wait_log(self, text):
        deadline = time.monotonic() + DEADLINE
        while time.monotonic() < deadline:
            if text in self.ngx.error_log():
                return True
            time.sleep(0.05)
        return False


class Verdicts(SpecxTest):
    def test_block_and_monitoring_policies(self):
        self.start_all()
        big = json.dumps({"name": "alice", "tags": ["t%05d" % i for i in range(1200)]}).encode()
        self.assertGreater(len(big), 10000)
        bad_body = json.dumps({"nom": "alice"}).encode()
        post = ("-H", "Content-Type: " + JSON)
        cases = [
            # name, path, curl args, body, status under block, under monitoring
            ("conforming GET", "/items?id=7", (), None, 200, 200),
            ("conforming YAML path", "/y/12", (), None, 200, 200),
            ("conforming 10 KB POST", "/items", post, big, 200, 200),
            ("bad query value", "/items?id=seven", (), None, 403, 200),
            ("bad YAML path value", "/y/twelve", (), None, 403, 200),
            ("body breaking the schema", "/items", post, bad_body, 403, 200),
            ("client's own schema header", "/items?id=7", ("-H", "X-Jorvane-Schema-ID: 999"), None, 200, 200),
            ("client's header on a violation", "/items?id=x", ("-H", "X-Jorvane-Schema-ID: 999"), None, 403, 200),
            # an attack in a conforming body: the body filter blocks while
            # the body is read for the validation, in either policy
            ("SQL injection in the body", "/items", post,
             json.dumps({"name": "1' union select 1,2-- -"}).encode(), 403, 403),
        ]
        for name, path, args, body, want_block, want_mon in cases:
            for prefix, want in (("/block", want_block), ("/mon", want_mon)):
                with self.subTest(name, location=prefix):
                    self.backend.clear()
                    r = self.ngx.curl(prefix + path, *args, data=body)
                    self.assertEqual(r.status, want)
                    seen = self.seen()
                    if want == 403:
                        self.assertEqual(seen, [])
                        continue
                    self.assertEqual(len(seen), 1)
                    self.assertEqual(seen[0]["path"], prefix + path)
                    self.assertEqual(seen[0]["method"], "POST" if body is not None else "GET")
                    self.assertEqual(seen[0]["body"], body or b"")
                    self.assertNotIn(SCHEMA_HEADER, seen[0]["header_names"])
        self.assertNotIn("SPECX", self.ngx.error_log())

    def test_what_is_never_validated(self):
        self.start_all()
        before = self.dravik.requests_total()
        for path in ("/plain/items?id=x", "/unchecked/items?id=x"):
            with self.subTest(path):
                self.backend.clear()
                self.assertEqual(self.ngx.curl(path).status, 200)
                self.assertEqual(len(self.seen()), 1)
        # a body that is never read for validation: it goes to the backend
        # as the client sends it (chunked, over two writes)
        self.backend.clear()
        self.assertEqual(self.ngx.curl("/plain/items", "-H", "Content-Type: " + JSON, "-H",
                                       "Transfer-Encoding: chunked", data=b'{"nom": 1}').status, 200)
        self.assertEqual(self.seen()[0]["body"], b'{"nom": 1}')
        # grpc: the backend speaks no gRPC, the answer is nginx's own error
        self.assertNotEqual(self.ngx.curl("/grpc/items?id=x").status, 403)
        self.assertEqual(self.dravik.requests_total(), before)
        # a validated request moves the counter: the counter is the one read
        self.assertEqual(self.ngx.curl("/block/items?id=7").status, 200)
        self.assertGreater(self.dravik.requests_total(), before)

    def head(self, path):
        """A HEAD over a socket: the status and the bytes after the head."""
        with socket.create_connection(("127.0.0.1", self.ngx.port), timeout=DEADLINE) as s:
            s.sendall(b"HEAD %s HTTP/1.1\r\nHost: specx.test\r\nConnection: close\r\n\r\n" % path.encode())
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
        head, _, rest = answer.partition(b"\r\n\r\n")
        return int(head.split(b" ", 2)[1]), rest

    def test_head_and_the_method_header(self):
        # a HEAD is validated against the operation its path declares for
        # head (the validation request goes as a marked GET); a client's
        # own method header never picks the operation
        self.start_all()
        mark = ("-H", "X-Jorvane-Method: HEAD")
        cases = [
            # name, method, path, curl args, status under block, under monitoring
            ("HEAD where only get is declared", "HEAD", "/items?id=7", (), 403, 200),
            ("conforming HEAD", "HEAD", "/heads?id=7", (), 200, 200),
            ("HEAD with a bad query value", "HEAD", "/heads?id=x", (), 403, 200),
            ("client's mark on a GET", "GET", "/items?id=7", mark, 200, 200),
            ("client's mark where only head is declared", "GET", "/heads?id=7", mark, 403, 200),
        ]
        for name, method, path, args, want_block, want_mon in cases:
            for prefix, want in (("/block", want_block), ("/mon", want_mon)):
                with self.subTest(name, location=prefix):
                    self.backend.clear()
                    if method == "HEAD":
                        status, rest = self.head(prefix + path)
                        self.assertEqual(rest, b"")
                    else:
                        status = self.ngx.curl(prefix + path, *args).status
                    self.assertEqual(status, want)
                    seen = self.seen()
                    if want == 403:
                        self.assertEqual(seen, [])
                        continue
                    self.assertEqual([(s["method"], s["path"]) for s in seen], [(method, prefix + path)])
                    self.assertNotIn(SCHEMA_HEADER, seen[0]["header_names"])
                    self.assertNotIn(METHOD_HEADER, seen[0]["header_names"])
        self.assertNotIn("SPECX", self.ngx.error_log())


class Failures(SpecxTest):
    def test_validator_down_fallback_answers(self):
        self.start_all()
        self.dravik.stop()
        r = self.ngx.curl("/block/items?id=x")
        self.assertEqual(r.status, 200)
        self.assertEqual(len(self.seen()), 1)
        self.assertNotIn(SCHEMA_HEADER, self.seen()[0]["header_names"])
        self.assertTrue(self.wait_log("SPECX unexpected response code or body: 500, 'SPECX fallback'"))

    def test_no_fallback_location(self):
        self.dravik.start()
        self.conf(self.dravik.port, fallback=False)
        self.start()
        before = self.dravik.requests_total()
        self.assertEqual(self.ngx.curl("/block/items?id=x").status, 200)
        self.assertEqual(len(self.seen()), 1)
        self.assertEqual(self.dravik.requests_total(), before)
        log = self.ngx.error_log()
        self.assertIn("Please modify your Nginx configuration in order to enable OpenAPI Enforcement\n"
                      "Put the next snippet into 'server' block with server_name 'specx.test':\n"
                      "== begin of the config snippet ===", log)
        self.assertIn("return 500 'SPECX fallback';", log)
        self.assertIn("== end of the config snippet ===", log)

    def test_malformed_answers(self):
        stand_in = StandIn()
        try:
            self.conf(stand_in.port)
            self.start()
            cases = [
                ("malformed", None),
                ("empty", "SPECX response code: 200, body is empty"),
                ("huge", "SPECX response code: 200, body is empty"),
            ]
            for kind, line in cases:
                with self.subTest(kind):
                    self.backend.clear()
                    self.assertEqual(self.ngx.curl(f"/block/items?id={kind}").status, 200)
                    self.assertEqual(len(self.seen()), 1)
                    self.assertNotIn(SCHEMA_HEADER, self.seen()[0]["header_names"])
                    if line is not None:
                        self.assertTrue(self.wait_log(line), self.ngx.error_log())
            self.assertIn("too big subrequest response", self.ngx.error_log())
        finally:
            stand_in.stop()


class Hang(SpecxTest):
    def test_issuer_failing_after_a_slow_body(self):
        with open(MODULE_SO, "rb") as f:
            if b"JORVANE_TEST_FAULT" not in f.read():
                self.skipTest("the module is built without fault switches")
        self.dravik.start()
        self.conf(self.dravik.port, main="env JORVANE_TEST_FAULT;")
        self.start(env={"JORVANE_TEST_FAULT": "specx_issue"})
        before = self.dravik.requests_total()
        body = json.dumps({"nom": "alice"}).encode()
        head = (b"POST /fault/items HTTP/1.1\r\nHost: specx.test\r\nContent-Type: application/json\r\n"
                b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body))
        with socket.create_connection(("127.0.0.1", self.ngx.port), timeout=DEADLINE) as s:
            s.sendall(head)
            # the body comes after nginx has begun to wait for it
            time.sleep(0.3)
            s.sendall(body[:4])
            time.sleep(0.3)
            s.sendall(body[4:])
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer[:200])
        seen = self.seen()
        self.assertEqual(len(seen), 1)
        self.assertEqual(seen[0]["body"], body)
        self.assertEqual(self.dravik.requests_total(), before)


if __name__ == "__main__":
    unittest.main()
