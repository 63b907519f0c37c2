"""gRPC calls through a real nginx (grpc_pass over HTTP/2 without TLS) to a
python3-grpcio server: request messages are analysed one by one, and in
block mode a message with an attack fails its call before the server's
handler sees it."""
import json
import os
import signal
import subprocess
import tempfile
import time
import unittest

from ngx_harness import Nginx, free_port
import rule_files

DEBIAN_PYTHON = "/usr/bin/python3"
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "grpc_peer.py")
SQLI = "1' union select 1,2-- -"


def have_grpc():
    return subprocess.run([DEBIAN_PYTHON, "-c", "import grpc"], capture_output=True).returncode == 0


class GrpcServer:
    START_TIMEOUT = 20.0

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="jv-grpc-")
        self.log_path = os.path.join(self.dir, "calls.log")
        open(self.log_path, "w").close()
        port_file = os.path.join(self.dir, "port")
        self.proc = subprocess.Popen([DEBIAN_PYTHON, PEER, "serve", port_file, self.log_path])
        deadline = time.monotonic() + self.START_TIMEOUT
        while not os.path.exists(port_file):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("gRPC server did not start")
            time.sleep(0.02)
        with open(port_file) as f:
            self.port = int(f.read())

    def calls(self):
        with open(self.log_path) as f:
            return [json.loads(l) for l in f if l.strip()]

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            self.proc.wait(10)
        import shutil
        shutil.rmtree(self.dir, ignore_errors=True)


@unittest.skipUnless(have_grpc(), "python3-grpcio (Debian) is not installed")
class Grpc(unittest.TestCase):
    def setUp(self):
        self.ngx = Nginx()
        self.addCleanup(self.ngx.close)
        self.server = GrpcServer()
        self.addCleanup(self.server.stop)
        rules = self.ngx.make_dir("rules")
        self.db = rule_files.copy_db(os.path.join(rules, "quiven.db"))
        self.lom = rule_files.write_ruleset(os.path.join(rules, "rules.lom"), rule_files.RULESET)

    def tearDown(self):
        log = self.ngx.error_log()
        self.assertNotIn("[alert]", log)
        self.assertNotIn("AddressSanitizer", log)

    def call(self, port, *texts):
        p = subprocess.run([DEBIAN_PYTHON, PEER, "call", str(port), *texts],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        return json.loads(p.stdout)

    def test_calls_in_block_and_monitoring_mode(self):
        block, monitoring = free_port(), free_port()
        servers = "".join(f"""
    server {{
        listen 127.0.0.1:{port} http2;
        jorvane_quivendb_path {self.db};
        jorvane_custom_ruleset_path {self.lom};
        jorvane_mode {mode};
        location / {{ grpc_pass grpc://127.0.0.1:{self.server.port}; }}
    }}""" for port, mode in ((block, "block"), (monitoring, "monitoring")))
        self.ngx.write_conf(f"""
    jorvane_cache_path {self.ngx.prefix}/cache;
    server {{ listen 127.0.0.1:{{port}}; location / {{ return 204; }} }}
    {servers}
""", error_level="debug")
        self.ngx.start()
        answers = self.call(block, "hello", SQLI, "id=42")
        self.assertEqual(answers[0::2], ["echo hello", "echo id=42"])
        self.assertTrue(answers[1].startswith("error:"), answers[1])
        self.assertEqual(self.server.calls(), ["hello", "id=42"], "the attack never reached the handler")
        self.assertEqual(self.call(monitoring, SQLI), ["echo " + SQLI])
        self.assertIn("jorvane: got websocket message", self.ngx.error_log())


if __name__ == "__main__":
    unittest.main()
