"""The direct cloud upload through a real nginx: requests with attacks
posted to the fake cloud API (services/common/tests/fake_cloud_server) as
{"hits": [...]} MessagePack bodies, batching, the response reader, TLS
checks, and the node.yaml a configuration names."""
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

try:
    import msgpack
except ImportError:
    # python3-msgpack is Debian's: the system interpreter has it
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3", *sys.argv])
    raise

from echo_backend import Backend
from ngx_harness import Nginx, free_port
import rule_files

FAKE_CLOUD = os.environ.get("JV_FAKE_CLOUD", "")
SREQ_DUMP = os.environ.get("JV_SREQ_DUMP", "")
HIT_PATH = "/v1/objects/hit/create"
SQLI_Q = "1%27%20union%20select%201,2--%20-"
UUID = "0f9a7c2e-1b3d-4e5f-8a9b-0c1d2e3f4a5b"
SECRET = "b7e1c0ffee5ec12e7d00d1e5"
DEADLINE = 20


def make_certificates(d):
    """A CA, a server certificate it signed for 127.0.0.1 and localhost,
    one it signed for another name, and a self-signed one."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True)

    with open(os.path.join(d, "san.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    with open(os.path.join(d, "other.ext"), "w") as f:
        f.write("subjectAltName=DNS:elsewhere.test\n")
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=jorvane-test-ca")
    for name, ext in (("server", "san.ext"), ("other", "other.ext")):
        run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
            "-subj", f"/CN={name}")
        run("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", f"{name}.pem", "-days", "2", "-extfile", ext)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "self.key", "-out", "self.pem", "-days", "2",
        "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1")


class FakeCloud:
    """fake_cloud_server as a process: its port, its records."""

    def __init__(self, workdir, tls=None, port=0, script=()):
        self.record = tempfile.mktemp(prefix="cloud-", suffix=".jsonl", dir=workdir)
        args = [FAKE_CLOUD, "--record", self.record, "--port", str(port)]
        if tls:
            args += ["--tls", *tls]
        if script:
            path = self.record + ".script"
            with open(path, "w") as f:
                for reply in script:
                    f.write(json.dumps(reply) + "\n")
            args += ["--script", path]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        if not line.strip().isdigit():
            self.stop()
            raise RuntimeError("fake cloud did not start")
        self.port = int(line)

    def records(self):
        try:
            with open(self.record) as f:
                return [json.loads(l) for l in f if l.strip()]
        except OSError:
            return []

    def wait_records(self, n, timeout=DEADLINE):
        deadline = time.monotonic() + timeout
        while len(self.records()) < n and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.records()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(15)
        self.proc.stdout.close()


def hits(record):
    """The strings of a recorded post's body."""
    body = msgpack.unpackb(bytes.fromhex(record["body_hex"]), raw=True)
    assert list(body) == [b"hits"], body
    return body[b"hits"]


def decoded(strings):
    """The serialized requests as sreq_dump reads them."""
    p = subprocess.run([SREQ_DUMP], input="".join(s.hex() + "\n" for s in strings), capture_output=True,
                       text=True, check=True)
    return [json.loads(l) for l in p.stdout.splitlines()]


def node_yaml(port, use_ssl=True, ca_verify=True, ca_file=None, threads=1, chunk=10, chunk_size=None):
    api = [f'  host: "127.0.0.1"', f"  port: {port}", f'  uuid: "{UUID}"', f'  secret: "{SECRET}"',
           f"  use_ssl: {str(use_ssl).lower()}", f"  ca_verify: {str(ca_verify).lower()}"]
    if ca_file is not None:
        api.append(f'  ca_file: "{ca_file}"')
    exp = [f"  threads: {threads}", f"  api_chunk: {chunk}"]
    if chunk_size is not None:
        exp.append(f"  api_chunk_size: {chunk_size}")
    return "api:\n" + "\n".join(api) + "\nexport_attacks:\n" + "\n".join(exp) + "\n"


class CloudUploadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.mkdtemp(prefix="jv-cloud-certs-")
        make_certificates(cls.certs)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.certs, ignore_errors=True)

    def setUp(self):
        self.clouds = []
        self.new_nginx()
        self.backend = Backend()

    def new_nginx(self):
        self.ngx = Nginx()
        rules = self.ngx.make_dir("rules")
        self.db = rule_files.copy_db(os.path.join(rules, "quiven.db"))
        self.lom = rule_files.write_ruleset(os.path.join(rules, "rules.lom"), rule_files.RULESET)

    def tearDown(self):
        log = self.ngx.error_log() + self.ngx.stderr()
        self.ngx.close()
        for c in self.clouds:
            c.stop()
        self.backend.__exit__()
        self.assertNotIn("[alert]", log)
        self.assertNotIn("AddressSanitizer", log)
        self.assertNotIn("runtime error:", log)
        # the node secret is sent, never logged (the log is at debug level)
        self.assertNotIn(SECRET, log)

    def tls(self, name="server"):
        return (os.path.join(self.certs, f"{name}.pem"), os.path.join(self.certs, f"{name}.key"))

    def cloud(self, tls=None, port=0, script=()):
        c = FakeCloud(self.ngx.prefix, tls, port, script)
        self.clouds.append(c)
        return c

    def conf(self, yaml_text, start=True, extra="", backend="api"):
        path = self.ngx.write_file("conf/node.yaml", yaml_text)
        self.ngx.write_conf(f"""
    jorvane_cache_path {self.ngx.prefix}/cache;
    jorvane_upstream_backend {backend};
    jorvane_api_conf {path};
    jorvane_upstream_reconnect_interval 200ms;
    jorvane_upstream_connect_attempts 1;
    {extra}
    server {{
        listen 127.0.0.1:{{port}};
        jorvane_quivendb_path {self.db};
        jorvane_custom_ruleset_path {self.lom};
        location /status {{ jorvane_status on; }}
        location /block/ {{ jorvane_mode block; proxy_pass http://127.0.0.1:{self.backend.port}; }}
        location /monitoring/ {{ jorvane_mode monitoring; proxy_pass http://127.0.0.1:{self.backend.port}; }}
        location /forced/ {{ jorvane_mode block; jorvane_force server_addr "$arg_addr";
                            jorvane_force server_port 8443; jorvane_force response_status 299;
                            jorvane_force response_size $arg_size; }}
    }}
""", error_level="debug")
        if start:
            self.ngx.start()

    def attack(self, i):
        self.assertEqual(self.ngx.curl(f"/block/q?id={SQLI_Q}&n={i}").status, 403)

    def status_until(self, check):
        """The status document once check(doc) holds; a clean analysed
        request each round folds the channel's counts into it."""
        deadline = time.monotonic() + DEADLINE
        while True:
            self.assertEqual(self.ngx.curl("/monitoring/clean").status, 200)
            doc = json.loads(self.ngx.curl("/status").body)
            if check(doc) or time.monotonic() > deadline:
                return doc
            time.sleep(0.1)

    def wait_log(self, text, timeout=DEADLINE):
        deadline = time.monotonic() + timeout
        while text not in self.ngx.error_log() + self.ngx.stderr() and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.ngx.error_log()

    def test_batches_over_https(self):
        # the cloud comes up only once the requests wait in the queue, so
        # the batches are cut from all of them
        rows = [  # api_chunk, api_chunk_size, requests, strings per post
            (3, None, 5, [3, 2]),
            (10, 100, 3, [1, 1, 1]),  # every request weighs more than 100 bytes: each goes alone
        ]
        for chunk, size, n, posts in rows:
            with self.subTest(chunk=chunk, size=size):
                port = free_port()
                self.conf(node_yaml(port, ca_file=os.path.join(self.certs, "ca.pem"), chunk=chunk, chunk_size=size))
                for i in range(n):
                    self.attack(i)
                self.assertEqual(self.ngx.curl(f"/block/clean?n=1").status, 200)
                cloud = self.cloud(tls=self.tls(), port=port)
                records = cloud.wait_records(len(posts))
                self.assertEqual([len(hits(r)) for r in records], posts)
                reqs = decoded([s for r in records for s in hits(r)])
                self.assertEqual([r["status"] for r in reqs], [403] * n)
                uris = json.dumps([r["uri"] for r in reqs])
                self.assertEqual([i for i in range(n) if f"n={i}" in uris], list(range(n)), uris)
                self.assertTrue(all(r["attacks"] for r in reqs), reqs)
                head = records[0]
                self.assertEqual((head["method"], head["path"]), ("POST", HIT_PATH))
                h = head["headers"]
                self.assertEqual(h["host"], "127.0.0.1")
                self.assertEqual(h["connection"], "Keep-Alive")
                self.assertEqual(h["x-jorvaneapi-node"], UUID)
                self.assertEqual(h["x-jorvaneapi-secret"], SECRET)
                self.assertEqual(h["content-type"], "application/msgpack")
                self.assertEqual(int(h["content-length"]), len(head["body_hex"]) // 2)
                self.assertEqual({r["connection"] for r in records}, {1})
                doc = self.status_until(lambda d: True)
                self.assertEqual((doc["api_errors"], doc["requests_lost"]), (0, 0))
                log = self.ngx.error_log()
                self.assertIn(f"preparing to send {posts[0]} messages", log)
                self.ngx.close()
                cloud.stop()
                self.new_nginx()

    def test_replies(self):
        ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"
        chunked = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" \
                  "3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n"
        rnd = random.Random(9143)
        rows = [
            # name, raw reply, close, posts sent, lost, errors, connections after two posts
            ("chunked keep-alive", chunked, False, 2, 0, 0, 1),
            ("connection close", "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 0\r\n\r\n", True, 2, 0, 0, 2),
            ("http/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}", True, 2, 0, 0, 2),
            ("status 500", "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", False, 1, 1, 1, 1),
            ("bad status line", "HTTX/1.1 200 OK\r\n\r\n", False, 1, 1, 0, 2),
            ("bad header", "HTTP/1.1 200 OK\r\nBad Header\r\n\r\n", False, 1, 1, 0, 2),
            ("bytes after", ok + "extra", False, 1, 1, 0, 2),
            ("no length", "HTTP/1.1 200 OK\r\n\r\nsome body", True, 1, 1, 0, 2),
            ("bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", False, 1, 1, 0, 2),
            ("dropped", None, True, 1, 1, 0, 2),
        ] + [
            (f"random {i}", "".join(chr(rnd.randrange(1, 256)) for _ in range(rnd.randrange(1, 200))), True,
             None, None, 0, None) for i in range(4)
        ]
        for name, raw, close, sent, lost, errors, conns in rows:
            with self.subTest(name):
                first = {"drop": True} if raw is None else {"raw_hex": raw.encode("latin-1").hex(), "close": close}
                cloud = self.cloud(script=[first, {"raw_hex": ok.encode().hex()}])
                self.conf(node_yaml(cloud.port, use_ssl=False, chunk=1))
                self.attack(1)
                cloud.wait_records(1)
                self.attack(2)
                records = cloud.wait_records(2)
                self.assertEqual(len(records), 2, self.ngx.error_log()[-3000:])
                doc = self.status_until(lambda d: d["requests_lost"] >= (lost or 0) and
                                        d["api_errors"] >= errors and
                                        (sent is None or d["requests_lost"] + errors >= 2 - sent))
                if lost is not None:
                    self.assertEqual((doc["requests_lost"], doc["api_errors"]), (lost, errors))
                else:
                    # garbage costs that batch at most, never the next one
                    self.assertLessEqual(doc["requests_lost"], 1)
                if conns is not None:
                    self.assertEqual(max(r["connection"] for r in records), conns)
                self.assertEqual(self.ngx.curl("/monitoring/still").status, 200)
                self.assertNotIn("runtime error:", self.ngx.stderr())
                self.assertNotIn("AddressSanitizer", self.ngx.stderr())
                self.ngx.close()
                cloud.stop()
                self.new_nginx()

    def test_threads_bound_the_connections(self):
        # every reply waits a little, so that requests pile up beside it
        cloud = self.cloud(script=[{"delay_ms": 1500}] * 40)
        self.conf(node_yaml(cloud.port, use_ssl=False, threads=4, chunk=1))
        for i in range(12):
            self.attack(i)
        records = cloud.wait_records(12)
        self.assertEqual(len(records), 12)
        conns = {r["connection"] for r in records}
        self.assertGreater(len(conns), 1)
        self.assertLessEqual(max(conns), 4)

    def test_tls_checks(self):
        ca = os.path.join(self.certs, "ca.pem")
        rows = [  # server certificate, ca_verify, posted, log text
            ("other", True, False, "upstream SSL certificate verification error: (64:"),
            ("self", True, False, "upstream SSL certificate verification error: (18:"),
            ("self", False, True, "ca_verify is off in the node configuration"),
        ]
        for cert, verify, posted, text in rows:
            with self.subTest(cert=cert, verify=verify):
                cloud = self.cloud(tls=self.tls(cert))
                self.conf(node_yaml(cloud.port, ca_verify=verify, ca_file=ca))
                self.attack(1)
                log = self.wait_log(text) + self.ngx.stderr()
                self.assertTrue(text in log, text)
                if posted:
                    self.assertEqual(len(cloud.wait_records(1)), 1)
                else:
                    # the request stays queued for the next connection: none is posted
                    self.assertEqual(cloud.records(), [])
                self.ngx.close()
                cloud.stop()
                self.new_nginx()

    def test_plain_http_end_to_end(self):
        cloud = self.cloud()
        self.conf(node_yaml(cloud.port, use_ssl=False), extra="")
        self.assertIn("use_ssl is off in the node configuration", self.ngx.stderr() + self.ngx.error_log())
        self.assertEqual(self.ngx.curl("/block/clean?a=1").status, 200)
        self.assertEqual(self.ngx.curl("/monitoring/clean?a=2").status, 200)
        self.attack(7)
        records = cloud.wait_records(1)
        self.assertEqual(len(records), 1)
        time.sleep(0.2)  # a clean request that were exported would be there by now
        records = cloud.records()
        self.assertEqual([len(hits(r)) for r in records], [1])
        [req] = decoded(hits(records[0]))
        self.assertEqual(req["status"], 403)
        self.assertIn("n=7", json.dumps(req["uri"]))
        self.assertEqual(records[0]["headers"]["x-jorvaneapi-node"], UUID)
        self.assertIn("no attacks found, the request won't be inserted", self.ngx.error_log())

    def test_forced_values(self):
        cloud = self.cloud()
        self.conf(node_yaml(cloud.port, use_ssl=False))
        for addr in ("10.1.2.3", "bogus"):
            self.assertEqual(self.ngx.curl(f"/forced/q?id={SQLI_Q}&addr={addr}&size=4321").status, 403)
        records = cloud.wait_records(2)
        reqs = decoded([s for r in records for s in hits(r)])
        self.assertEqual([(r["server_addr"], r["server_port"], r["status"], r["response_length"]) for r in reqs],
                         [("10.1.2.3", 8443, 299, 4321), ("127.0.0.1", 8443, 299, 4321)])
        self.assertIn("jorvane: cannot parse server_addr[bogus]", self.ngx.error_log())

    def test_configuration(self):
        missing = os.path.join(self.ngx.prefix, "conf", "absent.yaml")
        rows = [  # node.yaml text (None: a path that does not exist), extra, backend, message
            (None, "", "api", f"jorvane: cannot open[{missing}]: No such file or directory"),
            ("api: [1,\n", "", "api", "node.yaml: line[2], column[1]: cannot parse:"),
            ("api:\n  uuid: u\n", "", "api", "node.yaml: mandatory parameters missing"),
            (node_yaml(1, ca_file=""), "", "api", "node.yaml: mandatory parameters missing"),
            (node_yaml(1), "jorvane_api_conf conf/node.yaml;", "api", '"jorvane_api_conf" directive is duplicate'),
            (node_yaml(1), "upstream s { server 127.0.0.1:1; } jorvane_jstore_upstream s;", "", 
             "ambiguous jorvane upstream backend"),
        ]
        for text, extra, backend, message in rows:
            with self.subTest(message=message):
                if text is None:
                    self.conf("", start=False)
                    conf = os.path.join(self.ngx.prefix, "conf", "nginx.conf")
                    with open(conf) as f:
                        body = f.read().replace(os.path.join(self.ngx.prefix, "conf", "node.yaml"), missing)
                    with open(conf, "w") as f:
                        f.write(body)
                else:
                    self.conf(text, start=False, extra=extra, backend=backend or "api")
                    if not backend:
                        conf = os.path.join(self.ngx.prefix, "conf", "nginx.conf")
                        with open(conf) as f:
                            body = f.read().replace("jorvane_upstream_backend api;", "")
                        with open(conf, "w") as f:
                            f.write(body)
                rc, err = self.ngx.test_config()
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)
                if text is None:
                    self.assertIn("[crit]", err)
        # the API backend with no node.yaml at its default place
        if not os.path.exists("/opt/jorvane/etc/jorvane/node.yaml"):
            self.conf("", start=False)
            conf = os.path.join(self.ngx.prefix, "conf", "nginx.conf")
            with open(conf) as f:
                body = f.read().replace(f"jorvane_api_conf {self.ngx.prefix}/conf/node.yaml;", "")
            with open(conf, "w") as f:
                f.write(body)
            rc, err = self.ngx.test_config()
            self.assertNotEqual(rc, 0)
            self.assertIn("unconfigured api jorvane upstream", err)


if __name__ == "__main__":
    unittest.main()
