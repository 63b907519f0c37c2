"""The node as a user runs it: jstore, then nginx with the module in front of
a backend, each started in the foreground under a run directory of its own
and stopped by pid.

Used by scripts/jorvane-node (the node until Ctrl-C) and scripts/run-node
(`make run`: the sample requests through the node, one line each).
"""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NGINX = os.environ.get("JV_NGINX", "/usr/sbin/nginx")
# The sanitizer runtime to preload when the module was built with sanitizers.
PRELOAD = os.environ.get("JV_NGX_PRELOAD", "")

START_TIMEOUT = 20.0
STOP_TIMEOUT = 15.0
POLL_INTERVAL = 0.05
# jstore's memory for the requests it holds.
JSTORE_MEMORY = 256 * 1024 * 1024

MODES = ("block", "monitoring", "off")

# What the access log records of every request; the run reads it back.
LOG_FIELDS = ("request_id", "status", "jorvane_mode", "jorvane_attack_type_list",
              "jorvane_attack_point_list", "jorvane_block_reason")
LOG_FORMAT = "\\t".join(
    ["$http_x_request_id", "$status", "$jorvane_mode", "$jorvane_attack_type_list",
     "$jorvane_attack_point_list", "$jorvane_block_reason"])


class NodeError(Exception):
    """A failure the user can act on: one line, exit status 1."""


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_in_use(host, port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((host, port))
        except OSError:
            return True
    return False


def answers(host, port, timeout=0.5):
    try:
        with socket.create_connection((host, port), timeout=timeout):
            return True
    except OSError:
        return False


def split_address(text, what):
    """'127.0.0.1:8000' or 'http://127.0.0.1:8080[/]' -> (host, port)."""
    rest = text
    for scheme in ("http://", "https://"):
        if rest.startswith(scheme):
            if scheme == "https://":
                raise NodeError(f"{what} {text}: only http:// backends are supported")
            rest = rest[len(scheme):]
    rest = rest.rstrip("/")
    host, sep, port = rest.rpartition(":")
    if not sep or not port.isdigit() or not host or "/" in rest:
        raise NodeError(f"{what} {text}: expected host:port")
    port = int(port)
    if not 0 < port < 65536:
        raise NodeError(f"{what} {text}: port out of range")
    return host, port


def find_build(build_dir):
    """Paths of what the node runs, from a build tree."""
    build_dir = os.path.abspath(build_dir)
    paths = {
        "module": os.path.join(build_dir, "module", "ngx_http_jorvane_module.so"),
        "jstore": os.path.join(build_dir, "services", "jstore", "jstore"),
        "rules": os.path.join(build_dir, "examples", "rules"),
    }
    for what in ("module", "jstore"):
        if not os.path.isfile(paths[what]):
            raise NodeError(f"{paths[what]} is missing: build first (make build)")
    return paths


def check_rules(rules_dir):
    """The rule pack: quiven.db and the custom ruleset, both readable."""
    files = {}
    for name, key in (("quiven.db", "quiven_db"), ("rules.lom", "ruleset")):
        path = os.path.join(rules_dir, name)
        try:
            with open(path, "rb") as f:
                f.read(1)
        except OSError as e:
            raise NodeError(f"rules directory {rules_dir}: cannot read {name}: {e.strerror}")
        files[key] = os.path.abspath(path)
    return files


def pid_alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state != "Z"


def child_pids(pid):
    kids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        if int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
            kids.append(int(entry))
    return kids


class Process:
    """One foreground process with its output in a log file."""

    def __init__(self, name, argv, log_path, env=None, cwd=None):
        self.name = name
        self.log_path = log_path
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen(argv, stdout=self.log, stderr=subprocess.STDOUT,
                                     env=env, cwd=cwd, start_new_session=True)

    @property
    def pid(self):
        return self.proc.pid

    def running(self):
        return self.proc.poll() is None

    def tail(self, lines=5):
        try:
            with open(self.log_path, errors="replace") as f:
                return "".join(f.readlines()[-lines:]).rstrip()
        except OSError:
            return ""

    def stop(self, sig=signal.SIGTERM):
        """Signals the process and waits for it and every child it started."""
        if self.proc.poll() is None:
            kids = child_pids(self.proc.pid)
            try:
                self.proc.send_signal(sig)
                self.proc.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            deadline = time.monotonic() + STOP_TIMEOUT
            for kid in kids:
                while pid_alive(kid) and time.monotonic() < deadline:
                    time.sleep(POLL_INTERVAL)
                if pid_alive(kid):
                    os.kill(kid, signal.SIGKILL)
        self.log.close()


def wait_port(process, host, port, timeout=START_TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not process.running():
            raise NodeError(f"{process.name} exited at start: {process.tail(3)}")
        if answers(host, port):
            return
        time.sleep(POLL_INTERVAL)
    raise NodeError(f"{process.name} did not open {host}:{port} within {timeout:.0f} s")


class Node:
    """jstore and nginx with the module under one run directory.

    backend: (host, port) of the application; listen: (host, port) of the
    node; mode: block, monitoring or off.
    """

    def __init__(self, build_dir, rules_dir, backend, listen, mode, run_dir=None,
                 workers=1, with_module=True):
        if mode not in MODES:
            raise NodeError(f"mode {mode}: expected one of {', '.join(MODES)}")
        self.paths = find_build(build_dir)
        self.rules = check_rules(rules_dir or self.paths["rules"])
        self.backend = backend
        self.listen = listen
        self.mode = mode
        self.workers = workers
        # without the module: the same nginx and configuration, for comparison
        self.with_module = with_module
        self.run_dir = run_dir or tempfile.mkdtemp(prefix="jorvane-node-")
        os.makedirs(self.run_dir, exist_ok=True)
        os.chmod(self.run_dir, 0o755)  # nginx workers run as another user
        self.jstore_port = None
        self.processes = []

    # -- files -----------------------------------------------------------
    def path(self, *parts):
        return os.path.join(self.run_dir, *parts)

    @property
    def access_log(self):
        return self.path("nginx", "logs", "access.log")

    @property
    def error_log(self):
        return self.path("nginx", "logs", "error.log")

    @property
    def jstore_log(self):
        return self.path("jstore", "jstore.log")

    def write_jstore_conf(self):
        os.makedirs(self.path("jstore"), exist_ok=True)
        conf = self.path("jstore", "jstore.yaml")
        with open(conf, "w") as f:
            f.write("service:\n"
                    f"  address: \"127.0.0.1:{self.jstore_port}\"\n"
                    f"  maxMemory: {JSTORE_MEMORY}\n"
                    "  logLevel: info\n")
        return conf

    def write_nginx_conf(self):
        prefix = self.path("nginx")
        for d in ("conf", "logs", "tmp", "cache"):
            os.makedirs(os.path.join(prefix, d), exist_ok=True)
            os.chmod(os.path.join(prefix, d), 0o777 if d in ("tmp", "cache") else 0o755)
        host, port = self.listen
        bhost, bport = self.backend
        if self.with_module:
            load = f"load_module {self.paths['module']};"
            log_format = LOG_FORMAT
            # one kept-alive connection per worker, as the default store upstream
            jorvane = f"""upstream jorvane_jstore {{ server 127.0.0.1:{self.jstore_port} max_conns=1; keepalive 1; }}
    jorvane_jstore_upstream jorvane_jstore;
    jorvane_cache_path {prefix}/cache;"""
            server = f"""jorvane_mode {self.mode};
        jorvane_quivendb_path {self.rules['quiven_db']};
        jorvane_custom_ruleset_path {self.rules['ruleset']};"""
        else:
            load, jorvane, server = "", "", ""
            log_format = "$http_x_request_id\\t$status"
        conf = f"""{load}
daemon off;
master_process on;
worker_processes {self.workers};
pid logs/nginx.pid;
error_log logs/error.log notice;
events {{ worker_connections 1024; }}
http {{
    log_format jorvane "{log_format}";
    access_log logs/access.log jorvane;
    client_body_temp_path tmp/body;
    proxy_temp_path tmp/proxy;
    fastcgi_temp_path tmp/fastcgi;
    uwsgi_temp_path tmp/uwsgi;
    scgi_temp_path tmp/scgi;

    {jorvane}

    upstream application {{ server {bhost}:{bport}; keepalive 16; }}

    server {{
        listen {host}:{port};
        server_name _;
        {server}
        location / {{
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header Host $host;
            proxy_pass http://application;
        }}
    }}
}}
"""
        path = os.path.join(prefix, "conf", "nginx.conf")
        with open(path, "w") as f:
            f.write(conf)
        return prefix

    # -- running ---------------------------------------------------------
    def start(self):
        host, port = self.listen
        if port_in_use(host, port):
            raise NodeError(f"listen address {host}:{port} is already in use")
        if not answers(*self.backend, timeout=2.0):
            raise NodeError(f"backend {self.backend[0]}:{self.backend[1]} does not answer")
        try:
            if self.with_module:
                self.start_jstore()
            self.start_nginx()
        except BaseException:
            self.stop()
            raise
        return self

    def start_jstore(self):
        self.jstore_port = free_port()
        conf = self.write_jstore_conf()
        p = Process("jstore", [self.paths["jstore"], "-cfg", conf], self.jstore_log)
        self.processes.append(p)
        wait_port(p, "127.0.0.1", self.jstore_port)

    def start_nginx(self):
        prefix = self.write_nginx_conf()
        env = dict(os.environ)
        if PRELOAD:
            env["LD_PRELOAD"] = PRELOAD
            env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=0:detect_odr_violation=0"
        argv = [NGINX, "-p", prefix + "/", "-c", "conf/nginx.conf"]
        check = subprocess.run(argv + ["-t", "-q"], env=env, capture_output=True, text=True)
        if check.returncode != 0:
            lines = [l for l in check.stderr.splitlines() if "[emerg]" in l or "[crit]" in l]
            raise NodeError("nginx configuration refused: "
                            + (lines[0] if lines else check.stderr.strip()))
        p = Process("nginx", argv, self.path("nginx", "logs", "stderr.log"), env=env)
        self.processes.append(p)
        wait_port(p, *self.listen)

    def stop(self):
        # nginx first (it exports to jstore), QUIT lets workers finish
        for p in reversed(self.processes):
            p.stop(signal.SIGQUIT if p.name == "nginx" else signal.SIGTERM)
        self.processes = []

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- what it holds ---------------------------------------------------
    def stored_requests(self):
        """The number of requests jstore holds (tarantool's net.box): the id
        of the last one stored, ids being given from 1 in arrival order."""
        script = ("local c = require('net.box').connect('127.0.0.1:' .. arg[1],"
                  " {wait_connected = true, connect_timeout = 10})\n"
                  "if not c:is_connected() then os.exit(3) end\n"
                  "print(c:call('jorvane.stat.last_request_id'))\n"
                  "os.exit(0)\n")
        os.makedirs(self.path("jstore"), exist_ok=True)
        lua = self.path("jstore", "count.lua")
        with open(lua, "w") as f:
            f.write(script)
        out = subprocess.run(["tarantool", lua, str(self.jstore_port)],
                             capture_output=True, text=True, timeout=30)
        if out.returncode != 0:
            raise NodeError("jstore cannot be asked how many requests it holds: "
                            + out.stderr.strip())
        return int(out.stdout.strip() or 0)

    def access_records(self):
        records = {}
        try:
            with open(self.access_log, errors="replace") as f:
                for line in f:
                    fields = line.rstrip("\n").split("\t")
                    if len(fields) == len(LOG_FIELDS):
                        rec = dict(zip(LOG_FIELDS, fields))
                        records[rec["request_id"]] = rec
        except OSError:
            pass
        return records


def remove_tree(path):
    shutil.rmtree(path, ignore_errors=True)
