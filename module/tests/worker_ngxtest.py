"""Worker slots and fatal signals in a real nginx with two workers: a
worker whose stall mark the test probe set back is listed as stalled by
the other worker's status page and never by its own; SIGSEGV and SIGABRT
of a worker are counted once each, the worker dies of the signal, and a
new worker serves."""
import json
import os
import signal
import time
import unittest

from ngx_harness import MODULE_SO, TEST_PROBE_SO, Nginx, pid_alive
import rule_files

# the sanitizer runtime must leave the fatal signals to the module
SIGNAL_OPTS = "handle_segv=0:handle_abort=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0"


class WorkerTest(unittest.TestCase):
    def setUp(self):
        env = {}
        if os.environ.get("JV_NGX_PRELOAD"):
            env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=0:detect_odr_violation=0:" + SIGNAL_OPTS
        self.ngx = Nginx(modules=[MODULE_SO, TEST_PROBE_SO], env=env)
        rules = self.ngx.make_dir("rules")
        db = rule_files.copy_db(os.path.join(rules, "quiven.db"))
        lom = rule_files.write_ruleset(os.path.join(rules, "rules.lom"), rule_files.RULESET)
        self.ngx.write_conf(f"""
    jorvane_cache_path {self.ngx.prefix}/cache;
    server {{
        listen 127.0.0.1:{{port}} reuseport;
        jorvane_quivendb_path {db};
        jorvane_custom_ruleset_path {lom};
        location /status {{ jorvane_status on; add_header X-Pid $pid always; }}
        location /probe {{ return 200 "$jorvane_test_stall"; }}
        location /a/ {{ jorvane_mode monitoring; }}
    }}
""", workers=2)
        self.ngx.start()

    def tearDown(self):
        log = self.ngx.error_log()
        self.ngx.close()
        # nginx reports a worker killed by a signal at alert level
        alerts = [l for l in log.splitlines() if "[alert]" in l and " exited on signal " not in l]
        self.assertEqual(alerts, [])
        self.assertNotIn("AddressSanitizer", log)

    def status(self):
        r = self.ngx.curl("/status")
        self.assertEqual(r.status, 200)
        return int(r.header("x-pid")), json.loads(r.body)

    def test_stalled_worker_seen_by_the_other(self):
        probe = self.ngx.curl("/probe?stall=10").body.decode()
        self.assertRegex(probe, r"^pid=\d+ slot=\d+$")
        marked = int(probe.split()[0].split("=")[1])
        seen = {}
        for _ in range(200):
            pid, doc = self.status()
            seen[pid] = doc
            if len(seen) == 2:
                break
        self.assertEqual(len(seen), 2, "both workers served the page")
        for pid, doc in seen.items():
            listed = {w["pid"]: w["time"] for w in doc["stalled_workers"]}
            self.assertEqual(doc["stalled_workers_count"], len(listed))
            if pid == marked:
                self.assertEqual(listed, {})
            else:
                self.assertEqual(list(listed), [marked])
                self.assertGreaterEqual(listed[marked], 10)

    def wait_workers(self, gone, count, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            w = self.ngx.workers()
            if not pid_alive(gone) and len(w) == count and gone not in w and self.ngx.answers():
                return
            time.sleep(0.05)
        self.fail("no new worker")

    def test_fatal_signals_counted(self):
        _, doc = self.status()
        base = doc["segfaults"]
        for k, sig in enumerate([signal.SIGSEGV, signal.SIGABRT], 1):
            worker, _ = self.status()
            children = len(self.ngx.workers())
            os.kill(worker, sig)
            self.wait_workers(worker, children)
            log = self.ngx.error_log()
            self.assertIn(f"got fatal signal {int(sig)}", log)
            self.assertIn(f"{worker} exited on signal {int(sig)}", log)
            _, doc = self.status()
            self.assertEqual(doc["segfaults"], base + k)
        self.assertEqual(self.ngx.curl("/a/x").status, 404)


if __name__ == "__main__":
    unittest.main()
