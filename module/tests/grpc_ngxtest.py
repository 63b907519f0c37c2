"""gRPC calls through a real nginx (grpc_pass over HTTP/2 without TLS) to a
python3-grpcio server: request messages are analysed one by one, and in
block mode a message with an attack fails its call before the server's
handler sees it; answers are analysed as messages too."""
import json
import os
import re
import subprocess
import unittest

from ngx_harness import Nginx, free_port
from peer_process import PeerProcess
import rule_files

DEBIAN_PYTHON = "/usr/bin/python3"
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "grpc_peer.py")
SQLI = "1' union select 1,2-- -"
ERROR_TEXT = "You have an error in your SQL syntax; check the manual"
MESSAGE_RE = re.compile(r"jorvane: websocket message seq \d+ attacks 0x([0-9a-f]+)( blocked)?")
INFOLEAK = 1 << 9


def have_grpc():
    return subprocess.run([DEBIAN_PYTHON, "-c", "import grpc"], capture_output=True).returncode == 0


@unittest.skipUnless(have_grpc(), "python3-grpcio (Debian) is not installed")
class Grpc(unittest.TestCase):
    def setUp(self):
        self.ngx = Nginx()
        self.addCleanup(self.ngx.close)
        self.server = PeerProcess([DEBIAN_PYTHON, PEER, "serve"])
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
        self.assertEqual(self.server.records(), ["hello", "id=42"], "the attack never reached the handler")
        self.assertEqual(self.call(monitoring, SQLI), ["echo " + SQLI])
        self.assertIn("jorvane: got websocket message", self.ngx.error_log())
        # answers are messages too: the error text is found in them
        self.assertEqual(self.call(monitoring, "leak please"), [ERROR_TEXT])
        self.assertTrue(self.results()[-1][0] & INFOLEAK)
        answers = self.call(block, "leak please", "id=7")
        self.assertTrue(answers[0].startswith("error:"), answers[0])
        self.assertEqual(answers[1], "echo id=7")

    def results(self):
        """(attack mask, blocked) of every analysed message, in order."""
        return [(int(m.group(1), 16), bool(m.group(2))) for m in MESSAGE_RE.finditer(self.ngx.error_log())]


if __name__ == "__main__":
    unittest.main()
