"""A real nginx for the module's end-to-end tests.

Nginx(...) writes a temporary prefix (conf/, logs/, tmp/, html/) with an
nginx.conf that listens on 127.0.0.1 on a free port, loads the modules it is
given and runs in the foreground (daemon off).  start() runs
/usr/sbin/nginx -p PREFIX -c conf/nginx.conf and waits for the port; stop()
sends QUIT to the master by its pid and checks that the master and every
process it started are gone.  Use it as a context manager so that nothing
outlives a test even when the test fails.

Environment (set by CTest): JV_MODULE_SO, JV_TEST_PROBE_SO, JV_NGINX, and
JV_NGX_PRELOAD, the sanitizer runtime to preload when the module is built
with sanitizers.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

MODULE_SO = os.environ.get("JV_MODULE_SO", "")
TEST_PROBE_SO = os.environ.get("JV_TEST_PROBE_SO", "")
NGINX = os.environ.get("JV_NGINX", "/usr/sbin/nginx")
PRELOAD = os.environ.get("JV_NGX_PRELOAD", "")

START_TIMEOUT = 15.0
STOP_TIMEOUT = 15.0

SIGNATURE_RE = re.compile(rb"(?<![0-9,])[0-9],[0-9],[0-9],[01]{30,}(?![01])")


def module_signature(path):
    """The module signature texts found in a binary (nginx or a module)."""
    with open(path, "rb") as f:
        return sorted(set(SIGNATURE_RE.findall(f.read())))


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def child_pids(pid):
    """Processes whose parent is pid."""
    kids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # the command name is in parentheses and may hold spaces
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == pid:
            kids.append(int(entry))
    return kids


def pid_alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state != "Z"


def nginx_env(extra=None):
    env = dict(os.environ)
    if PRELOAD:
        env["LD_PRELOAD"] = PRELOAD
        # nginx itself is not instrumented: its own memory is not ours to check
        # every dynamic module defines the same three list symbols
        env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=0:detect_odr_violation=0"
    env.update(extra or {})
    return env


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def header(self, name):
        return self.headers.get(name.lower())


class Nginx:
    """One nginx instance under a temporary prefix.

    http: the text inside the http block; "{port}" in it is replaced by the
    instance's port.  main: text at the top level.  modules: the .so files
    to load.  executable: the nginx binary to run (a copy, for the
    executable check).
    """

    def __init__(self, http="", main="", modules=None, error_level="info",
                 env=None, executable=NGINX, workers=1):
        self.prefix = tempfile.mkdtemp(prefix="jv-ngx-")
        os.chmod(self.prefix, 0o755)  # workers run as an unprivileged user
        for d in ("conf", "logs", "tmp", "html"):
            os.mkdir(os.path.join(self.prefix, d))
            os.chmod(os.path.join(self.prefix, d), 0o777 if d == "tmp" else 0o755)
        self.port = free_port()
        self.modules = [MODULE_SO] if modules is None else list(modules)
        self.env = nginx_env(env)
        self.executable = executable
        self.master = None
        self.stderr_path = os.path.join(self.prefix, "logs", "stderr.log")
        self.write_conf(http, main, error_level, workers)

    # -- configuration ---------------------------------------------------
    def write_conf(self, http, main="", error_level="info", workers=1):
        self.conf_args = (http, main, error_level, workers)
        loads = "".join(f"load_module {m};\n" for m in self.modules)
        http = http.replace("{port}", str(self.port))
        conf = f"""{loads}
daemon off;
master_process on;
worker_processes {workers};
pid logs/nginx.pid;
error_log logs/error.log {error_level};
{main}
events {{ worker_connections 64; }}
http {{
    access_log logs/access.log;
    client_body_temp_path tmp/body;
    proxy_temp_path tmp/proxy;
    fastcgi_temp_path tmp/fastcgi;
    uwsgi_temp_path tmp/uwsgi;
    scgi_temp_path tmp/scgi;
{http}
}}
"""
        with open(os.path.join(self.prefix, "conf", "nginx.conf"), "w") as f:
            f.write(conf)

    def write_file(self, rel, text, mode=0o644):
        path = os.path.join(self.prefix, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def make_dir(self, rel, mode=0o755):
        path = os.path.join(self.prefix, rel)
        os.makedirs(path, exist_ok=True)
        os.chmod(path, mode)
        return path

    def command(self, *extra):
        return [self.executable, "-p", self.prefix + "/", "-c", "conf/nginx.conf", *extra]

    # -- running ---------------------------------------------------------
    def test_config(self, env=None):
        """nginx -t: (return code, stderr text)."""
        run_env = dict(self.env)
        run_env.update(env or {})
        p = subprocess.run(self.command("-t"), env=run_env, capture_output=True,
                           text=True, timeout=60)
        return p.returncode, p.stderr

    def start(self, env=None, attempts=3):
        """Starts the master and waits until a worker answers.  The port
        was free when chosen; when another process took it meanwhile, a new
        one is chosen and the configuration written again."""
        for attempt in range(attempts):
            try:
                return self.start_once(env)
            except RuntimeError:
                if attempt + 1 == attempts or "Address already in use" not in self.stderr():
                    raise
                self.stop()
                self.port = free_port()
                self.write_conf(*self.conf_args)

    def start_once(self, env=None):
        run_env = dict(self.env)
        run_env.update(env or {})
        self.stderr_file = open(self.stderr_path, "w")
        self.master = subprocess.Popen(self.command(), env=run_env,
                                       stdout=subprocess.DEVNULL, stderr=self.stderr_file)
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.master.poll() is not None:
                raise RuntimeError(f"nginx exited with {self.master.returncode}:\n"
                                   + self.stderr() + self.error_log())
            if self.workers() and self.answers():
                return self
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("nginx did not open its port:\n" + self.error_log())

    def port_open(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.settimeout(0.5)
            return s.connect_ex(("127.0.0.1", self.port)) == 0

    def answers(self):
        """Whether a worker answers a request: then it has run its init
        hooks (the port itself is open as soon as the master binds it)."""
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=2) as s:
                s.sendall(b"GET / HTTP/1.0\r\nHost: harness\r\n\r\n")
                return s.recv(16).startswith(b"HTTP/")
        except OSError:
            return False

    def workers(self):
        return child_pids(self.master.pid) if self.master else []

    def reload(self, timeout=START_TIMEOUT):
        """HUP; returns once every process the master had before is gone
        and the new workers serve."""
        old = set(self.workers())
        os.kill(self.master.pid, signal.SIGHUP)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            now = set(self.workers())
            if now and not (now & old) and self.answers():
                return now
            if self.master.poll() is not None:
                raise RuntimeError("nginx master died on reload:\n" + self.error_log())
            time.sleep(0.05)
        raise RuntimeError("reload did not replace the workers:\n" + self.error_log())

    def stop(self, sig=signal.SIGQUIT):
        """Stops the master by its pid; returns its exit code.  Raises when
        a process of the instance outlives it."""
        if self.master is None:
            return None
        procs = self.workers()
        rc = self.master.poll()
        if rc is None:
            os.kill(self.master.pid, sig)
            try:
                rc = self.master.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                os.kill(self.master.pid, signal.SIGKILL)
                rc = self.master.wait()
        deadline = time.monotonic() + STOP_TIMEOUT
        while time.monotonic() < deadline and any(pid_alive(p) for p in procs):
            time.sleep(0.05)
        left = [p for p in procs if pid_alive(p)]
        for p in left:
            os.kill(p, signal.SIGKILL)
        self.master = None
        self.stderr_file.close()
        if left:
            raise RuntimeError(f"processes outlived the nginx master: {left}")
        return rc

    def close(self):
        try:
            self.stop()
        finally:
            shutil.rmtree(self.prefix, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- observing -------------------------------------------------------
    def error_log(self):
        try:
            with open(os.path.join(self.prefix, "logs", "error.log")) as f:
                return f.read()
        except OSError:
            return ""

    def stderr(self):
        try:
            with open(self.stderr_path) as f:
                return f.read()
        except OSError:
            return ""

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def curl(self, path, *args, data=None):
        """One request with curl (data: request body bytes, sent as is); a
        Response with the status, the headers of the last response
        (lower-case names) and the body bytes."""
        with tempfile.NamedTemporaryFile() as hdr, tempfile.NamedTemporaryFile() as body:
            if data is not None:
                body.write(data)
                body.flush()
                args = (*args, "--data-binary", "@" + body.name)
            p = subprocess.run(["curl", "-sS", "--max-time", "20", "-D", hdr.name,
                                *args, self.url(path)], capture_output=True, timeout=60)
            if p.returncode != 0:
                raise RuntimeError(f"curl failed: {p.stderr.decode(errors='replace')}")
            with open(hdr.name, "rb") as f:
                lines = f.read().decode("latin-1").split("\r\n")
        # the last header block (after any 100 Continue)
        starts = [i for i, l in enumerate(lines) if l.startswith("HTTP/")]
        block = lines[starts[-1]:]
        status = int(block[0].split()[1])
        headers = {}
        for l in block[1:]:
            if ":" in l:
                k, v = l.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        return Response(status, headers, p.stdout)
