"""make run's script and jorvane-node against the real binaries.

run-node sends the sample requests through nginx with the module in front
of the sample application: each attack the analysis library blocks
(examples/analyze on the same files) gets 403 and never reaches the
application, each clean one gets the application's answer, jstore holds
one request per sample and nothing is left running.  jorvane-node lets
attacks through in monitoring mode (still exported) and refuses a busy
port, a silent backend and an unreadable rules directory with one line.

Environment (set by CTest): JV_BUILD (the build tree), JV_NGX_PRELOAD.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "scripts"))
import jorvane_node as jn  # noqa: E402

BUILD = os.environ.get("JV_BUILD", os.path.join(REPO, "build", "test"))
REQUESTS = os.path.join(REPO, "examples", "requests")
RUN_TIMEOUT = 240
BLOCK_STATUS = "403"


def processes_under(path):
    """Pids whose command line names path (what a run left behind)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if path.encode() in f.read():
                    found.append(int(entry))
        except OSError:
            pass
    return found


def library_verdicts():
    out = subprocess.run([os.path.join(BUILD, "examples", "analyze"),
                          os.path.join(BUILD, "examples", "rules"), REQUESTS],
                         capture_output=True, text=True, timeout=RUN_TIMEOUT)
    verdicts = {}
    for line in out.stdout.splitlines():
        fields = line.split()
        if len(fields) >= 2 and fields[1].endswith(".http"):
            verdicts[fields[1][:-len(".http")]] = fields[0]
    return verdicts


class RunNode(unittest.TestCase):
    def test_samples_through_the_node(self):
        out = subprocess.run([sys.executable, os.path.join(REPO, "scripts", "run-node"),
                              "--build", BUILD, "--keep"],
                             capture_output=True, text=True, timeout=RUN_TIMEOUT)
        self.assertEqual(out.returncode, 0, out.stderr)
        run_dir = re.search(r"run directory: (\S+)", out.stdout).group(1)
        try:
            self.assertEqual(processes_under(run_dir), [])
            rows = {}
            for line in out.stdout.splitlines():
                fields = line.split()
                if len(fields) >= 3 and fields[1] in ("yes", "no"):
                    rows[fields[2]] = (fields[0], fields[1])
            verdicts = library_verdicts()
            self.assertEqual(sorted(rows), sorted(verdicts))
            for name, verdict in verdicts.items():
                with self.subTest(sample=name):
                    status, seen = rows[name]
                    if verdict == "block":
                        self.assertEqual((status, seen), (BLOCK_STATUS, "no"))
                    else:
                        self.assertEqual((status, seen), ("200", "yes"))
            held = int(re.search(r"jstore holds (\d+) requests", out.stdout).group(1))
            self.assertEqual(held, len(verdicts))
        finally:
            shutil.rmtree(run_dir, ignore_errors=True)


class JorvaneNode(unittest.TestCase):
    def setUp(self):
        self.app_port = jn.free_port()
        self.tmp = tempfile.mkdtemp(prefix="jv-node-test-")
        self.app = jn.Process("application", [sys.executable,
                              os.path.join(REPO, "examples", "backend", "app.py"),
                              str(self.app_port), os.path.join(self.tmp, "seen")],
                              os.path.join(self.tmp, "app.out"))
        jn.wait_port(self.app, "127.0.0.1", self.app_port)

    def tearDown(self):
        self.app.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def node(self, *args):
        return [sys.executable, os.path.join(REPO, "scripts", "jorvane-node"),
                "--build", BUILD, *args]

    def test_refusals_are_one_line(self):
        busy = socket.socket()
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        empty = os.path.join(self.tmp, "empty-rules")
        os.mkdir(empty)
        backend = f"http://127.0.0.1:{self.app_port}"
        cases = {
            "busy port": (["--backend", backend, "--listen", f"127.0.0.1:{busy.getsockname()[1]}"],
                          "already in use"),
            "silent backend": (["--backend", f"http://127.0.0.1:{jn.free_port()}",
                                "--listen", f"127.0.0.1:{jn.free_port()}"], "does not answer"),
            "unreadable rules": (["--backend", backend, "--listen", f"127.0.0.1:{jn.free_port()}",
                                  "--rules", empty], "cannot read"),
            "bad mode": (["--backend", backend, "--mode", "loud"], "invalid choice"),
        }
        try:
            for name, (args, text) in cases.items():
                with self.subTest(case=name):
                    before = set(processes_under("jorvane-node-"))
                    out = subprocess.run(self.node(*args), capture_output=True, text=True,
                                         timeout=RUN_TIMEOUT)
                    self.assertNotEqual(out.returncode, 0)
                    self.assertIn(text, out.stderr)
                    if name != "bad mode":
                        self.assertEqual(out.returncode, 1)
                        self.assertEqual(len(out.stderr.strip().splitlines()), 1, out.stderr)
                    self.assertEqual(set(processes_under("jorvane-node-")) - before, set())
        finally:
            busy.close()

    def run_node(self, mode):
        listen = jn.free_port()
        p = subprocess.Popen(self.node("--backend", f"http://127.0.0.1:{self.app_port}",
                                       "--listen", f"127.0.0.1:{listen}", "--mode", mode),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        lines = []
        for line in p.stdout:
            lines.append(line)
            if "Ctrl-C" in line:
                break
        else:
            p.wait()
            self.fail("jorvane-node did not start: " + p.stderr.read())
        text = "".join(lines)
        jstore_port = int(re.search(r"jstore:\s+127\.0\.0\.1:(\d+)", text).group(1))
        run_dir = os.path.dirname(os.path.dirname(os.path.dirname(
            re.search(r"configuration: (\S+)", text).group(1))))
        return p, listen, jstore_port, run_dir

    def stop_node(self, p, run_dir):
        p.send_signal(signal.SIGINT)
        self.assertEqual(p.wait(timeout=60), 0)
        p.stdout.close()
        p.stderr.close()
        self.assertEqual(processes_under(run_dir), [])
        shutil.rmtree(run_dir, ignore_errors=True)

    def test_modes_pass_attacks_through(self):
        attack = "/item?id=1%27%20union%20select%201,2--%20-"
        for mode in ("monitoring", "off"):
            with self.subTest(mode=mode):
                p, listen, jstore_port, run_dir = self.run_node(mode)
                try:
                    status = subprocess.run(
                        ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--path-as-is",
                         f"http://127.0.0.1:{listen}{attack}"],
                        capture_output=True, text=True, timeout=60).stdout
                    self.assertEqual(status, "200")
                    if mode == "monitoring":
                        node = jn.Node.__new__(jn.Node)
                        node.run_dir, node.jstore_port = self.tmp, jstore_port
                        deadline = time.monotonic() + 30
                        while node.stored_requests() < 1 and time.monotonic() < deadline:
                            time.sleep(0.1)
                        self.assertEqual(node.stored_requests(), 1)
                finally:
                    self.stop_node(p, run_dir)


if __name__ == "__main__":
    unittest.main()
