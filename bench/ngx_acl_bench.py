#!/usr/bin/env python3
"""What the access lists cost a real nginx (one worker): wrk requests per
second for a static file from a block-listed client past its samples
(answered with the block page in the access phase), from a client on no
list (looked up, then served), and with the check disabled (disable_acl).
wrk connects from 127.0.0.1, so the block-listed run uses a database that
lists 127.0.0.1 and the others one that does not.

usage: ngx_acl_bench.py BUILD_DIR [seconds]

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

from ngx_harness import Nginx  # noqa: E402

FIXTURE_H = os.path.join(HERE, "..", "libjorvane", "tests", "jacl_fixture.h")
FEED_WRITER = os.path.join(HERE, "..", "libjorvane", "tests", "jacl_write_feed.pl")


def write_acl(directory, blocked_ip):
    with open(FIXTURE_H) as f:
        schema = re.search(r'R"sql\((.*?)\)sql"', f.read(), re.S).group(1)
    os.makedirs(os.path.join(directory, "6"), mode=0o755, exist_ok=True)
    sql = schema + ("INSERT INTO ip_v4_rules(ip_from, ip_to, pool_id, list, client_uuid, event_type, expired_at, tag)"
                    f" VALUES ({blocked_ip}, {blocked_ip}, 0, 1, '', 'bot', 4102444800, 'bench');\n")
    db = os.path.join(directory, "6", "jorvane_acl.db")
    subprocess.run(["sqlite3", db], input=sql, text=True, check=True, capture_output=True)
    subprocess.run(["perl", FEED_WRITER, os.path.join(directory, "ipfeeds.mmdb")], input="10.0.0.0/8 country=ZZ\n",
                   text=True, check=True, capture_output=True)
    for p in (db, os.path.join(directory, "ipfeeds.mmdb")):
        os.chmod(p, 0o644)


def wrk(port, path, seconds):
    out = subprocess.run(["wrk", "-t1", "-c8", f"-d{seconds}s", f"http://127.0.0.1:{port}{path}"],
                         capture_output=True, text=True, timeout=seconds + 60).stdout
    non2xx = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)), int(non2xx.group(1)) if non2xx else 0


def run(so, blocked_ip, paths, seconds):
    out = {}
    with Nginx(modules=[so], error_level="warn") as ngx:
        acl = ngx.make_dir("acl")
        write_acl(acl, blocked_ip)
        ngx.write_file("html/ok.txt", "ok\n")
        ngx.write_file("html/page.html", "blocked\n")
        ngx.write_conf(f"""
    jorvane_acl_db_path {acl};
    jorvane_acl_mmdb_path {acl};
    server {{ listen 127.0.0.1:{{port}}; access_log off;
        jorvane_acl_block_page &{ngx.prefix}/html/page.html;
        location /looked-up {{ alias html/ok.txt; }}
        location /unchecked {{ disable_acl on; alias html/ok.txt; }} }}
""", error_level="warn")
        ngx.start()
        for what, path in paths:
            wrk(ngx.port, path, 1)
            out[what] = wrk(ngx.port, path, seconds)
    return out


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/bench")
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    so = os.path.join(build, "module", "ngx_http_jorvane_module.so")
    if not os.path.exists(so) or shutil.which("wrk") is None or shutil.which("sqlite3") is None:
        print(f"ngx_acl_bench: needs {so}, wrk and sqlite3", file=sys.stderr)
        return 1
    localhost = (127 << 24) | 1
    results = run(so, localhost, [("block-listed", "/looked-up")], seconds)
    results.update(run(so, localhost + 1, [("on no list", "/looked-up"), ("unchecked", "/unchecked")], seconds))
    print(f"ngx_acl_bench: one nginx worker, wrk -t1 -c8, {seconds} s each")
    for what, (rps, non2xx) in results.items():
        print(f"{what}: {rps:.0f} rps (non-2xx {non2xx})")
    print(json.dumps({k: v[0] for k, v in results.items()}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
