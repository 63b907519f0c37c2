#!/usr/bin/env python3
"""What a rate limit and JA4 fingerprints cost a real nginx (one worker):
wrk requests per second for a static file with a limit that never triggers
against the same location without one, and `openssl s_time -new` TLS
handshakes per second with jorvane_fingerprint on against off.

usage: ngx_rate_limit_ja4_bench.py BUILD_DIR [seconds]

BUILD_DIR is a build tree with the module (module/ngx_http_jorvane_module.so).
Every nginx is started and stopped by its pid (module/tests/ngx_harness.py)."""
import json
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "module", "tests"))

from ngx_harness import Nginx, free_port  # noqa: E402


def wrk(port, path, seconds):
    out = subprocess.run(["wrk", "-t1", "-c8", f"-d{seconds}s", f"http://127.0.0.1:{port}{path}"],
                         capture_output=True, text=True, timeout=seconds + 60).stdout
    non2xx = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)), int(non2xx.group(1)) if non2xx else 0


def s_time(port, seconds):
    out = subprocess.run(["openssl", "s_time", "-new", "-connect", f"127.0.0.1:{port}", "-time", str(seconds)],
                         capture_output=True, text=True, timeout=seconds + 60).stdout
    m = re.search(r"(\d+) connections in ([\d.]+) real seconds", out)
    return int(m.group(1)) / float(m.group(2))


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/bench")
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    so = os.path.join(build, "module", "ngx_http_jorvane_module.so")
    if not os.path.exists(so) or shutil.which("wrk") is None:
        print(f"ngx_rate_limit_ja4_bench: needs {so} and wrk", file=sys.stderr)
        return 1
    results = {}
    with Nginx(modules=[so], error_level="warn") as ngx:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-subj", "/CN=bench", "-days", "2", "-keyout", ngx.prefix + "/conf/key.pem",
                        "-out", ngx.prefix + "/conf/cert.pem"], check=True, capture_output=True)
        ngx.write_file("html/ok.txt", "ok\n")
        tls = "ssl_certificate cert.pem; ssl_certificate_key key.pem; access_log off; location / { alias html/ok.txt; }"
        fp_port, off_port = free_port(), free_port()
        # No access-list database here: without disable_acl every request
        # would look one up, fail and log it, and both rows would measure that.
        ngx.write_conf(f"""
    disable_acl on;
    server {{ listen 127.0.0.1:{{port}}; access_log off;
        location /none {{ alias html/ok.txt; }}
        location /limited {{ jorvane_rate_limit $remote_addr rate=100000000r/s burst=100000000 nodelay;
                             alias html/ok.txt; }} }}
    server {{ listen 127.0.0.1:{fp_port} ssl; jorvane_fingerprint on; {tls} }}
    server {{ listen 127.0.0.1:{off_port} ssl; {tls} }}
""", error_level="warn")
        ngx.start()
        for what, path in (("without a limit", "/none"), ("with a limit", "/limited")):
            wrk(ngx.port, path, 1)
            results[what] = wrk(ngx.port, path, seconds)
        for what, port in (("fingerprint off", off_port), ("fingerprint on", fp_port)):
            s_time(port, 1)
            results[what] = s_time(port, seconds)
    print(f"ngx_rate_limit_ja4_bench: one nginx worker, {seconds} s each")
    wo, wi = results["without a limit"], results["with a limit"]
    print(f"wrk -t1 -c8 static file: {wo[0]:.0f} rps without a limit, {wi[0]:.0f} with one "
          f"(ratio {wi[0] / wo[0]:.2f}, non-2xx {wi[1]})")
    off, on = results["fingerprint off"], results["fingerprint on"]
    print(f"openssl s_time -new: {off:.0f} handshakes/s with fingerprints off, {on:.0f} on (ratio {on / off:.2f})")
    print(json.dumps({"rate_limit_ratio": wi[0] / wo[0], "fingerprint_ratio": on / off}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
