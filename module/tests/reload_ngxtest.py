"""Rule files replaced while a real nginx (two workers, a one-second
check interval) serves: a ruleset renamed over the old one is rebuilt by
the cache manager and attached by every worker; a touch changes nothing;
a corrupt file fails for good with the old rules still in use, and the
next good file is taken at once.  Every wait is on what the status page
or the error log shows."""
import hashlib
import json
import os
import re
import shutil
import subprocess
import time
import unittest

from echo_backend import Backend
from ngx_harness import Nginx
import rule_files

T0, T1, T2 = 1_600_000_000, 1_600_000_100, 1_600_000_200
SQLI_Q = "1%27%20union%20select%201,2--%20-"


class ReloadTest(unittest.TestCase):
    def setUp(self):
        self.ngx = Nginx()
        rules = self.ngx.make_dir("rules")
        self.db = rule_files.copy_db(os.path.join(rules, "quiven.db"))
        self.lom = rule_files.write_ruleset(os.path.join(rules, "rules.lom"), rule_files.RULESET)
        self.good = self.lom + ".good"
        shutil.copyfile(self.lom, self.good)
        # another ruleset of the same size
        self.other = rule_files.write_ruleset(self.lom + ".other",
                                              rule_files.RULESET.replace("[ rce ]", "[ xss ]"))
        assert os.path.getsize(self.other) == os.path.getsize(self.lom)
        os.utime(self.lom, (T0, T0))

    def tearDown(self):
        log = self.ngx.error_log()
        self.ngx.close()
        self.assertNotIn("[alert]", log)
        self.assertNotIn("AddressSanitizer", log)

    def start(self, interval="1s", locations=""):
        self.write_conf(interval, locations)
        self.ngx.start()

    def write_conf(self, interval="1s", locations=""):
        self.ngx.write_conf(f"""
    jorvane_cache_path {self.ngx.prefix}/cache;
    jorvane_file_check_interval {interval};
    server {{
        listen 127.0.0.1:{{port}} reuseport;
        jorvane_quivendb_path {self.db};
        jorvane_custom_ruleset_path {self.lom};
        location /status {{ jorvane_status on; add_header X-Pid $pid always; }}
        location /a/ {{ jorvane_mode monitoring; }}
        {locations}
    }}
""", workers=2, error_level="debug")

    def apply_times(self, field="lom_apply_time"):
        """A field of the status page (lom_apply_time) in each worker, once
        both served the page."""
        seen = {}
        for _ in range(200):
            r = self.ngx.curl("/status")
            self.assertEqual(r.status, 200)
            seen[int(r.header("x-pid"))] = json.loads(r.body)[field]
            if len(seen) == 2:
                return set(seen.values())
        self.fail("both workers serve the page")

    def wait_apply_time(self, t, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.apply_times() == {t}:
                return
            time.sleep(0.1)
        self.fail(f"workers did not attach the ruleset of {t}: {self.apply_times()}")

    def wait_log(self, text, count=1, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            log = self.ngx.error_log()
            if log.count(text) >= count:
                return log
            time.sleep(0.1)
        self.fail(f"no {count} x {text!r} in the error log")

    def replace(self, src, mtime):
        tmp = self.lom + ".new"
        shutil.copyfile(src, tmp)
        os.chmod(tmp, 0o644)
        os.utime(tmp, (mtime, mtime))
        os.rename(tmp, self.lom)

    def test_replace_touch_corrupt(self):
        self.start()
        self.assertEqual(self.apply_times(), {T0})
        changed = f"jorvane: file[{self.lom}] changed"

        # a touch keeps inode and size: three rounds later nothing changed
        os.utime(self.lom, (T0 + 5, T0 + 5))
        rounds = self.ngx.error_log().count("files changed")
        self.wait_log("files changed", rounds + 6)
        self.assertNotIn(changed, self.ngx.error_log())

        # a ruleset of the same size under a new inode: rebuilt, attached everywhere
        self.replace(self.other, T1)
        self.wait_apply_time(T1)
        self.assertIn(changed, self.ngx.error_log())

        # a corrupt file fails for good; the workers keep the last copy
        bad = self.lom + ".bad"
        with open(bad, "wb") as f:
            f.write(b"\x00garbage" * 20)
        self.replace(bad, T1 + 50)
        self.wait_log("jorvane: cannot load quiven.db instance (permanent)")
        self.assertEqual(self.apply_times(), {T1})
        self.assertEqual(self.ngx.curl("/a/x?q=1").status, 404)

        # the next good file is taken at once
        self.replace(self.good, T2)
        self.wait_apply_time(T2)
        log = self.ngx.error_log()
        self.assertNotIn("reconfiguring", log)
        # the same two workers served throughout
        self.assertEqual(len(re.findall(r"start worker process \d+", log)), 2)

    def instances(self):
        return json.loads(self.ngx.curl("/status").body)["quiven_instances"]

    def test_backup_start_recovers(self):
        # a first start leaves backups of the good files
        self.start()
        self.assertEqual(self.instances()["success"], 1)
        self.ngx.stop()
        with open(self.lom, "wb") as f:
            f.write(b"\x00garbage" * 20)
        self.ngx.start()
        self.assertEqual(self.instances(), {"total": 1, "success": 0, "fallback": 1, "failed": 0})
        self.replace(self.other, T1)
        self.wait_log("jorvane: quiven.db instance recovered from backup", 2)
        deadline = time.monotonic() + 30
        while self.instances()["success"] != 1 and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.instances(), {"total": 1, "success": 1, "fallback": 0, "failed": 0})
        self.wait_apply_time(T1)

    def test_shared_copies_age_out_of_the_directory(self):
        other = rule_files.write_ruleset(self.lom + ".c", rule_files.RULESET)
        self.start(locations=f"location /c/ {{ jorvane_mode monitoring; jorvane_custom_ruleset_path {other}; }}")
        shm_dir = os.path.join(self.ngx.prefix, "cache", "shm")
        copies = sorted(os.path.join(shm_dir, n) for n in os.listdir(shm_dir))
        self.assertEqual(len(copies), 2, copies)
        digest = hashlib.md5(other.encode()).hexdigest()
        unused = next(c for c in copies if os.path.basename(c).split("_")[1] == digest)
        in_use = next(c for c in copies if c != unused)
        # a reload without the location leaves its copy listed but not in use
        self.write_conf()
        self.ngx.reload()
        self.assertEqual(self.ngx.curl("/c/x").status, 404)

        outside = self.ngx.write_file("outside.txt", "not a copy\n")
        young, orphan = os.path.join(shm_dir, "young_copy"), os.path.join(shm_dir, "orphan_copy")
        link, sub = os.path.join(shm_dir, "planted_link"), os.path.join(shm_dir, "sub")
        for path in (young, orphan):
            open(path, "w").close()
        os.symlink(outside, link)
        os.mkdir(sub)
        now = time.time()
        old, day_old = now - 4 * 86400, now - 86400
        for path in (in_use, unused, orphan, sub, outside):
            os.utime(path, (old, old))
        os.utime(link, (old, old), follow_symlinks=False)
        os.utime(young, (day_old, now))

        # the cache manager removes what nobody uses or read for three days
        deadline = time.monotonic() + 30
        while (os.path.exists(unused) or os.path.exists(orphan)) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertFalse(os.path.exists(unused))
        self.assertFalse(os.path.exists(orphan))
        log = self.wait_log(f"jorvane: unlink [{orphan}]")
        self.assertIn(f"jorvane: unlink [{unused}]", log)
        for line in (f"skip unlink, file in use [{in_use}]", f"too early for unlink [{young}]",
                     f"skip unlink, non regular file [{link}]", f"skip unlink, non regular file [{sub}]"):
            self.assertIn(line, log)
        for path in (in_use, young, link, sub, outside):
            self.assertTrue(os.path.lexists(path), path)
        self.assertEqual(self.ngx.curl("/a/x?q=1").status, 404)

    def test_interval_zero_starts_no_timer(self):
        self.start(interval="0")
        self.wait_log("jorvane: cache manager!")
        self.replace(self.other, T1)
        for _ in range(20):
            self.assertEqual(self.apply_times(), {T0})
        self.assertNotIn("files changed", self.ngx.error_log())

    def test_mode_tag_switch_under_load(self):
        backend = Backend()
        try:
            self.start(locations=f"""location /p/ {{ jorvane_mode monitoring; jorvane_mode_allow_override strict;
                                    proxy_pass http://127.0.0.1:{backend.port}; }}""")
            attack = f"/p/q?id={SQLI_Q}"
            self.assertEqual(self.ngx.curl(attack).status, 200)
            pids = (self.ngx.master.pid, sorted(self.ngx.workers()))
            self.assertEqual(self.apply_times("lom_id"), {7})
            wrk = subprocess.Popen(["wrk", "-t1", "-c2", "-d8s", self.ngx.url("/p/clean?x=1")],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            try:
                # the new ruleset carries its own id, which the status page shows
                block = rule_files.write_ruleset(
                    self.lom + ".block",
                    rule_files.ruleset_with_tags('jorvane_mode "block"').replace("format 69", "format 69 version 8", 1))
                self.replace(block, T1)
                deadline = time.monotonic() + 30
                while self.ngx.curl(attack).status != 403 and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertEqual(self.ngx.curl(attack).status, 403)
                self.wait_apply_time(T1)
                self.assertEqual(self.apply_times("lom_id"), {8})
                out = wrk.communicate(timeout=60)[0].decode()
            finally:
                if wrk.poll() is None:
                    wrk.kill()
                    wrk.wait()
            self.assertRegex(out, r"\d+ requests in")
            self.assertNotIn("Non-2xx", out)
            self.assertNotIn("Socket errors", out)
            self.assertEqual((self.ngx.master.pid, sorted(self.ngx.workers())), pids)
            self.assertNotIn("reconfiguring", self.ngx.error_log())
        finally:
            backend.stop()


if __name__ == "__main__":
    unittest.main()
