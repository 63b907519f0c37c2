"""The export channel through a real nginx (Parts 8.109, 8.141, 8.142):
every analysed request leaves as a jorvane.add_request frame to a fake
store (module/tests/fake_store.py, its own process); error replies,
garbage replies, a store that is down, the queue limit."""
import os
import time
import unittest

from echo_backend import Backend
from fake_store import FakeStore
from ngx_harness import Nginx, free_port
import rule_files

SQLI_Q = "1%27%20union%20select%201,2--%20-"


class ExportTest(unittest.TestCase):
    def setUp(self):
        self.backend = Backend()
        self.ngx = Nginx()
        self.stores = []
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

    def store(self, mode="ok", port=0):
        s = FakeStore(mode, port)
        self.stores.append(s)
        return s

    def conf(self, port, extra=""):
        self.ngx.write_conf(f"""
    jorvane_cache_path {self.ngx.prefix}/cache;
    upstream jv_store {{ server 127.0.0.1:{port}; }}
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
    }}
""", error_level="debug")
        self.ngx.start()

    def sizes(self):
        time.sleep(0.2)
        with open(os.path.join(self.ngx.prefix, "logs", "ser.log")) as f:
            return [(l.split()[0], int(l.split()[2])) for l in f if l.split()[2].isdigit() and int(l.split()[2]) > 0]

    def test_requests_reach_the_store(self):
        store = self.store()
        self.conf(store.port)
        uris = []
        for i in range(20):
            uri = f"/monitoring/q?id={i}" if i % 2 else f"/block/q?id={SQLI_Q}&n={i}"
            self.assertEqual(self.ngx.curl(uri).status, 200 if i % 2 else 403)
            uris.append(uri)
        frames = store.wait_frames(20)
        self.assertEqual(len(frames), 20)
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
        time.sleep(0.2)
        log = self.ngx.error_log()
        self.assertIn("tarantool response error: raise", log)
        self.assertEqual(log.count("upstream connection established"), 1)

    def test_garbage_replies_cost_the_frames_in_flight(self):
        store = self.store("garbage")
        self.conf(store.port)
        for i in range(3):
            self.assertEqual(self.ngx.curl(f"/monitoring/q?id={i}").status, 200)
        store.wait_frames(1)
        time.sleep(0.3)
        log = self.ngx.error_log()
        self.assertIn("tarantool bad response", log)
        self.assertIn("requests lost", log)
        self.assertEqual(self.ngx.curl("/monitoring/q?id=ok").status, 200)  # the worker lives on

    def test_store_down_queue_limit_then_back(self):
        port = free_port()
        self.conf(port, "jorvane_upstream_queue_limit 5; jorvane_upstream_reconnect_interval 300ms;"
                        " jorvane_upstream_connect_attempts 1;")
        for i in range(20):
            self.assertEqual(self.ngx.curl(f"/monitoring/q?id={i}").status, 200)
        log = self.ngx.error_log()
        self.assertEqual(log.count("the limit set in jorvane_upstream_queue_limit exceeded : 5"), 15)
        store = self.store(port=port)
        frames = store.wait_frames(5, timeout=10)
        self.assertEqual(len(frames), 5)
        time.sleep(0.3)
        self.assertEqual(len(store.frames()), 5)
        self.assertEqual(self.ngx.curl("/monitoring/q?id=later").status, 200)
        self.assertEqual(len(store.wait_frames(6)), 6)


if __name__ == "__main__":
    unittest.main()
