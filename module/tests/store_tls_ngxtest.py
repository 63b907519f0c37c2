"""The export channel to the store over TLS (jorvane_jstore_upstream
ssl=on): the fake store (fake_store.py) serves TLS with certificates made
here; the certificate is verified against the CA file, then matched with
the store server's address unless skip_host_check=on; insecure=on checks
nothing; a store that asks for a client certificate gets the configured
one."""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from echo_backend import Backend
from fake_store import FakeStore
from ngx_harness import Nginx
import rule_files

SQLI_Q = "1%27%20union%20select%201,2--%20-"
DEADLINE = 20


def make_certificates(d):
    def run(*args):
        subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True)

    exts = {"server": "subjectAltName=IP:127.0.0.1,IP:::1\n", "otherip": "subjectAltName=IP:10.9.9.9\n",
            "client": "extendedKeyUsage=clientAuth\n"}
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=jorvane-store-ca")
    for name, ext in exts.items():
        with open(os.path.join(d, f"{name}.ext"), "w") as f:
            f.write(ext)
        run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
            "-subj", f"/CN={name}")
        run("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", f"{name}.pem", "-days", "2", "-extfile", f"{name}.ext")
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "self.key", "-out", "self.pem", "-days", "2",
        "-subj", "/CN=self", "-addext", "subjectAltName=IP:127.0.0.1")
    for f in os.listdir(d):
        os.chmod(os.path.join(d, f), 0o644)


class StoreTlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.mkdtemp(prefix="jv-store-certs-")
        os.chmod(cls.certs, 0o755)
        make_certificates(cls.certs)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.certs, ignore_errors=True)

    def setUp(self):
        self.stores = []
        self.ngx = None
        self.backend = Backend()

    def tearDown(self):
        if self.ngx is not None:
            self.ngx.close()
        for s in self.stores:
            s.stop()
        self.backend.__exit__()

    def cert(self, name):
        return os.path.join(self.certs, name)

    def run_row(self, server_cert, host="127.0.0.1", options="", client=False, want_client=False):
        """(frames the store got, the error log) after one attack."""
        opts = {"cert": self.cert(f"{server_cert}.pem"), "key": self.cert(f"{server_cert}.key"), "host": host}
        if want_client:
            opts["client_ca"] = self.cert("ca.pem")
        store = FakeStore("ok", 0, **opts)
        self.stores.append(store)
        self.ngx = Nginx()
        rules = self.ngx.make_dir("rules")
        db = rule_files.copy_db(os.path.join(rules, "quiven.db"))
        lom = rule_files.write_ruleset(os.path.join(rules, "rules.lom"), rule_files.RULESET)
        addr = f"[{host}]" if ":" in host else host
        client_files = (f"jorvane_jstore_ssl_cert_file {self.cert('client.pem')}; "
                        f"jorvane_jstore_ssl_key_file {self.cert('client.key')};") if client else ""
        self.ngx.write_conf(f"""
    jorvane_cache_path {self.ngx.prefix}/cache;
    upstream jv_store {{ server {addr}:{store.port} max_conns=1; keepalive 1; }}
    jorvane_jstore_upstream jv_store ssl=on {options};
    jorvane_jstore_ssl_ca_cert_file {self.cert('ca.pem')};
    {client_files}
    server {{
        listen 127.0.0.1:{{port}};
        jorvane_quivendb_path {db};
        jorvane_custom_ruleset_path {lom};
        location /m/ {{ jorvane_mode monitoring; proxy_pass http://127.0.0.1:{self.backend.port}; }}
    }}
""", error_level="info")
        self.ngx.start()
        self.assertEqual(self.ngx.curl(f"/m/q?id={SQLI_Q}").status, 200)
        return store

    def wait_log(self, text):
        deadline = time.monotonic() + DEADLINE
        while text not in self.ngx.error_log() + self.ngx.stderr() and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.ngx.error_log() + self.ngx.stderr()

    def test_certificate_checks(self):
        rows = [  # name, server certificate, listen address, options, client files, client required,
                  # frames, log text
            ("127.0.0.1", "server", "127.0.0.1", "", False, False, 1, None),
            ("::1", "server", "::1", "", False, False, 1, None),
            ("another IP", "otherip", "127.0.0.1", "", False, False, 0,
             'upstream SSL certificate does not match IP "127.0.0.1"'),
            ("self-signed", "self", "127.0.0.1", "", False, False, 0,
             "upstream SSL certificate verification error: (18:"),
            ("skip_host_check", "otherip", "127.0.0.1", "skip_host_check=on", False, False, 1, None),
            ("insecure", "self", "127.0.0.1", "insecure=on", False, False, 1,
             "the store's certificate is not verified"),
            ("mutual, no client certificate", "server", "127.0.0.1", "", False, True, 0, "closed but"),
            ("mutual", "server", "127.0.0.1", "", True, True, 1, None),
        ]
        for name, cert, host, options, client, want_client, frames, text in rows:
            with self.subTest(name):
                store = self.run_row(cert, host, options, client, want_client)
                if text:
                    self.assertTrue(text in self.wait_log(text), text)
                if frames:
                    self.assertEqual(len(store.wait_frames(frames, DEADLINE)), frames)
                else:
                    self.assertEqual(store.frames(), [])
                log = self.ngx.error_log() + self.ngx.stderr()
                self.assertNotIn("[alert]", log)
                self.assertNotIn("runtime error:", log)
                self.assertNotIn("AddressSanitizer", log)
                self.ngx.close()
                self.ngx = None

    def test_reused_connection_keeps_tls(self):
        # the idle connection waits in the upstream's keepalive cache with
        # its TLS session; the next requests go over it, no new handshake
        store = self.run_row("server")
        self.assertEqual(len(store.wait_frames(1, DEADLINE)), 1)
        for i in range(3):
            time.sleep(0.3)
            self.assertEqual(self.ngx.curl(f"/m/q?id={i}").status, 200)
            self.assertEqual(len(store.wait_frames(i + 2, DEADLINE)), i + 2)
        self.assertEqual(store.accepted(), 1)
        log = self.ngx.error_log() + self.ngx.stderr()
        self.assertNotIn("[alert]", log)
        self.assertNotIn("SSL", log)
        self.assertNotIn("AddressSanitizer", log)


if __name__ == "__main__":
    unittest.main()
