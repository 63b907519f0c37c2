#!/usr/bin/env python3
"""The direct cloud upload under load: wrk sends requests with an attack to
a real nginx (one worker, block mode, the sample rule pack) whose export
channel posts them to the fake cloud API over HTTPS (api_chunk 10, one
connection).  Prints wrk's requests per second and the requests the fake
cloud received per second, with the posts it took for them.

usage: ngx_cloud_upload_bench.py BUILD_DIR [seconds]

BUILD_DIR is a build tree with the module, the sample rule pack and
services/common/fake_cloud_server.  Every process is stopped by its pid."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "module", "tests"))

from ngx_harness import Nginx  # noqa: E402

ATTACK = "/block/q?id=1%27%20union%20select%201,2--%20-"


def certificates(d):
    def run(*args):
        subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True)

    with open(os.path.join(d, "san.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=bench-ca")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=s")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "san.ext")


def posted(record):
    """(posts, requests) in the fake cloud's record file."""
    posts = requests = 0
    with open(record) as f:
        for line in f:
            body = bytes.fromhex(json.loads(line)["body_hex"])
            # {"hits": [...]}: the array header follows the 6-byte prefix
            head = body[6]
            n = head - 0x90 if 0x90 <= head <= 0x9F else int.from_bytes(body[7:9], "big")
            posts += 1
            requests += n
    return posts, requests


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/bench")
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    so = os.path.join(build, "module", "ngx_http_jorvane_module.so")
    cloud_bin = os.path.join(build, "services", "common", "fake_cloud_server")
    rules = os.path.join(build, "examples", "rules")
    if not all(os.path.exists(p) for p in (so, cloud_bin)) or shutil.which("wrk") is None:
        print(f"ngx_cloud_upload_bench: needs {so}, {cloud_bin} and wrk", file=sys.stderr)
        return 1
    work = tempfile.mkdtemp(prefix="jv-cloud-bench-")
    os.chmod(work, 0o755)  # the workers run as an unprivileged user
    for name in ("quiven.db", "rules.lom"):
        shutil.copyfile(os.path.join(rules, name), os.path.join(work, name))
        os.chmod(os.path.join(work, name), 0o644)
    cloud = None
    try:
        certificates(work)
        record = os.path.join(work, "record.jsonl")
        cloud = subprocess.Popen([cloud_bin, "--tls", os.path.join(work, "server.pem"),
                                  os.path.join(work, "server.key"), "--record", record],
                                 stdout=subprocess.PIPE, text=True)
        port = int(cloud.stdout.readline())
        node = os.path.join(work, "node.yaml")
        with open(node, "w") as f:
            f.write(f'api:\n  host: "127.0.0.1"\n  port: {port}\n  uuid: "u"\n  secret: "s"\n'
                    f'  ca_file: "{os.path.join(work, "ca.pem")}"\nexport_attacks:\n  api_chunk: 10\n')
        with Nginx(modules=[so], error_level="error", http=f"""
    jorvane_cache_path {work}/cache;
    jorvane_upstream_backend api;
    jorvane_api_conf {node};
    server {{
        listen 127.0.0.1:{{port}};
        access_log off;
        disable_acl on;  # no access-list database here: lookups would fail and log
        jorvane_quivendb_path {work}/quiven.db;
        jorvane_custom_ruleset_path {work}/rules.lom;
        location /block/ {{ jorvane_mode block; root {work}; }}
    }}
""") as ngx:
            ngx.start()
            probe = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                    f"http://127.0.0.1:{ngx.port}{ATTACK}"], capture_output=True, text=True).stdout
            if probe != "403":
                print(f"ngx_cloud_upload_bench: the attack was answered {probe}, not blocked:\n"
                      + ngx.error_log()[-2000:], file=sys.stderr)
                return 1
            t0 = time.monotonic()
            out = subprocess.run(["wrk", "-t1", "-c8", f"-d{seconds}s", f"http://127.0.0.1:{ngx.port}{ATTACK}"],
                                 capture_output=True, text=True, timeout=seconds + 60).stdout
            rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
            total = int(re.search(r"(\d+) requests in", out).group(1))
            deadline = time.monotonic() + 60
            while posted(record)[1] < total and time.monotonic() < deadline:
                time.sleep(0.2)
            posts, requests = posted(record)
            elapsed = time.monotonic() - t0
            errors = ngx.error_log()
        if requests < total:
            print("ngx_cloud_upload_bench: not everything was posted:\n" + errors[-2000:], file=sys.stderr)
        print(f"wrk: {rps:.0f} requests/s ({total} blocked)")
        print(f"cloud: {requests} requests in {posts} posts, {requests / elapsed:.0f} requests/s posted "
              f"(from the start of the run to the last post)")
        return 0
    finally:
        if cloud is not None:
            cloud.terminate()
            cloud.wait(15)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
