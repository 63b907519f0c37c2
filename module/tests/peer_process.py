"""A loopback peer of the module's end-to-end tests run as its own process
(started and stopped by pid).  The peer binds a free port itself and
writes it into a port file; what it got it appends to a log file, one JSON
value a line.

    PeerProcess([python, script, "serve"], extra_args) runs
        python script serve PORT_FILE LOG_FILE *extra_args
    and waits for the port; .records() reads the log, .stop() ends it."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

START_TIMEOUT = 20.0


class PeerProcess:
    def __init__(self, command, extra_args=(), with_log=True):
        self.dir = tempfile.mkdtemp(prefix="jv-peer-")
        self.log_path = os.path.join(self.dir, "records.log")
        open(self.log_path, "w").close()
        port_file = os.path.join(self.dir, "port")
        args = [*command, port_file] + ([self.log_path] if with_log else []) + list(extra_args)
        self.proc = subprocess.Popen(args)
        deadline = time.monotonic() + START_TIMEOUT
        while not os.path.exists(port_file):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"{' '.join(command)} did not start")
            time.sleep(0.02)
        with open(port_file) as f:
            self.port = int(f.read())

    def records(self):
        with open(self.log_path) as f:
            return [json.loads(l) for l in f if l.strip()]

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            self.proc.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
