"""A loopback HTTP backend for the module's end-to-end tests, run as its
own process (started and stopped by pid): it answers every request with
200 and a JSON echo of what it got, and appends the same record to a log
file, one JSON object a line.

    python3 echo_backend.py PORT_FILE LOG_FILE

As a library: Backend() starts it on a free port (bound by the backend
itself, which writes the port into PORT_FILE), .requests() reads the
log, .stop() ends it by its pid."""
import base64
import http.server
import json
import os
import signal
import subprocess
import sys
import tempfile
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def answer(self):
        record = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": base64.b64encode(self.body()).decode(),
        }
        with open(self.server.log_path, "a") as f:
            f.write(json.dumps(record) + "\n")
        data = json.dumps(record).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = answer


def serve(port_file, log_path):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.log_path = log_path
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


class Backend:
    START_TIMEOUT = 10.0

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="jv-backend-")
        self.log_path = os.path.join(self.dir, "requests.log")
        open(self.log_path, "w").close()
        port_file = os.path.join(self.dir, "port")
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), port_file, self.log_path])
        deadline = time.monotonic() + self.START_TIMEOUT
        while not os.path.exists(port_file):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("backend did not start")
            time.sleep(0.02)
        with open(port_file) as f:
            self.port = int(f.read())

    def requests(self):
        with open(self.log_path) as f:
            out = [json.loads(l) for l in f if l.strip()]
        for r in out:
            r["body"] = base64.b64decode(r["body"])
            r["header_names"] = [k.lower() for k, _ in r["headers"]]
        return out

    def clear(self):
        open(self.log_path, "w").close()

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            self.proc.wait(10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        import shutil
        shutil.rmtree(self.dir, ignore_errors=True)


if __name__ == "__main__":
    serve(sys.argv[1], sys.argv[2])
