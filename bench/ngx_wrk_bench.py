#!/usr/bin/env python3
"""The node under load: wrk against a real nginx (one worker) proxying to a
second nginx that answers 200 on loopback, once with the module (the sample
rule pack, block mode, access lists off) and once without it.  Prints
requests per second for a benign GET and a 10 KB JSON POST (a wrk Lua
script) and the ratio with / without the module; then, with the module, a
100 KB gzip HTML response with response analysis on and off, and websocket
messages per second through the module (analysis on and off) to a
python3-websockets echo server.  With the jstore binary in the build tree,
the export: requests per second with export to a running jstore over
export off (the same node with jorvane_upstream_queue_limit 1 and its
store stopped, so that nothing is serialized; error log at crit in both),
and how many requests jstore stored per second, from the start of the run
until the last one was stored (its last request id before and after, read
through the store protocol).  With the dravik binary in the build tree,
the same two requests are validated against an API specification through
dravik (a ruleset naming it) and compared with the same location under
"jorvane_enable_specx off".

usage: ngx_wrk_bench.py BUILD_DIR [seconds]

BUILD_DIR is a build tree with the module (module/ngx_http_jorvane_module.so)
and the sample rule pack (examples/rules/).  Every nginx is started and
stopped by its pid (tests' harness, module/tests/ngx_harness.py)."""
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

# No access-list database is laid out here, so without this every request
# through the module would look one up, fail and log the failure: the rows
# would measure that error path.  The access lists have their own bench
# (ngx_acl_bench.py).
NO_ACL = "disable_acl on;"

POST_LUA = """wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = [[%s]]
"""


def json_body(size):
    items = []
    n = 0
    while len(",".join(items)) < size - 40:
        items.append('{"id": %d, "name": "user %d", "tags": ["a", "b"]}' % (n, n))
        n += 1
    return '{"items": [' + ",".join(items) + "]}"


def wrk(port, path, seconds, script=None):
    return wrk_counted(port, path, seconds, script)[:2]


def wrk_counted(port, path, seconds, script=None):
    """(requests per second, non-2xx responses, requests served)."""
    args = ["wrk", "-t1", "-c8", f"-d{seconds}s", "--latency"]
    if script:
        args += ["-s", script]
    out = subprocess.run(args + [f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True,
                         timeout=seconds + 60).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    non2xx = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    served = int(re.search(r"(\d+) requests in", out).group(1))
    return rps, int(non2xx.group(1)) if non2xx else 0, served


def last_request_id(port):
    """The id jstore gave the last request it stored (ids count up from 1)."""
    from export_ngxtest import StoreClient
    client = StoreClient(port)
    try:
        return client.call("jorvane.stat.last_request_id", [])[0]
    finally:
        client.s.close()


def drained_request_id(port, timeout=60):
    """(the last request id once it stops moving, when it last moved)."""
    last, since = last_request_id(port), time.monotonic()
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = last_request_id(port)
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= 1:
            break
    return last, since


SPEC = {"openapi": "3.0.3", "info": {"title": "bench", "version": "1"}, "paths": {"/api/items": {
    "get": {"parameters": [{"name": "id", "in": "query", "required": True, "schema": {"type": "integer"}},
                           {"name": "name", "in": "query", "schema": {"type": "string"}}],
            "responses": {"200": {"description": "ok"}}},
    "post": {"requestBody": {"required": True, "content": {"application/json": {"schema": {
        "type": "object", "required": ["items"], "properties": {"items": {"type": "array", "items": {
            "type": "object", "properties": {"id": {"type": "integer"}, "name": {"type": "string"},
                                             "tags": {"type": "array", "items": {"type": "string"}}}}}}}}}},
             "responses": {"200": {"description": "ok"}}}}}}


# The validation rows: dravik over a one-specification database, the
# tests' ruleset naming it; (configs, the validator) or ([], None).
def specx_configs(build, work):
    dravik = os.path.join(build, "services", "dravik", "dravik")
    rulepack = os.path.join(build, "examples", "rulepack")
    if not (os.path.exists(dravik) and os.path.exists(rulepack)):
        return [], None
    os.environ.setdefault("JV_RULEPACK", rulepack)
    import rule_files
    import specx_ngxtest
    rule_files.RULEPACK = rulepack
    validator = specx_ngxtest.Dravik(work, rows=[(1, "json", json.dumps(SPEC))], binary=dravik).start()
    rules = os.path.join(build, "examples", "rules")
    lom = rule_files.write_ruleset(os.path.join(work, "specx.lom"), specx_ngxtest.ruleset_with_policies("block", (1,)))
    server = (f"jorvane_mode block; jorvane_quivendb_path {rules}/quiven.db; jorvane_custom_ruleset_path {lom};"
              + specx_ngxtest.specx_locations(validator.port))
    return [("specx", server), ("specx off", server + " jorvane_enable_specx off;")], validator
def websocket_rates(so, rules, work, seconds):
    """Messages per second through the module to the echo server, with
    websocket analysis on and off; empty without python3-websockets."""
    peer = os.path.join(HERE, "..", "module", "tests", "ws_peer.py")
    py = "/usr/bin/python3"
    if subprocess.run([py, "-c", "import websockets"], capture_output=True).returncode:
        return {}
    port_file = os.path.join(work, "ws-port")
    server = subprocess.Popen([py, peer, "serve", port_file, os.devnull])
    try:
        deadline = time.monotonic() + 15
        while not os.path.exists(port_file) and time.monotonic() < deadline:
            time.sleep(0.05)
        with open(port_file) as f:
            ws_port = int(f.read())
        proxy = (f"proxy_pass http://127.0.0.1:{ws_port}; proxy_http_version 1.1;"
                 " proxy_set_header Upgrade $http_upgrade; proxy_set_header Connection upgrade;")
        http = f"""jorvane_cache_path {work}/cache-ws;
    server {{ listen 127.0.0.1:{{port}}; access_log off; jorvane_mode block; {NO_ACL}
        jorvane_quivendb_path {rules}/quiven.db; jorvane_custom_ruleset_path {rules}/rules.lom;
        location /on/ {{ jorvane_parse_websocket on; {proxy} }}
        location /off/ {{ jorvane_parse_websocket off; {proxy} }} }}"""
        out = {}
        with Nginx(modules=[so], http=http, error_level="warn") as front:
            front.start()
            for what, path in (("analysis on", "/on/"), ("analysis off", "/off/")):
                url = f"ws://127.0.0.1:{front.port}{path}"
                out[what] = subprocess.run([py, peer, "rate", url, str(seconds), "100"], capture_output=True,
                                           text=True, timeout=seconds + 60).stdout.strip()
        return out
    finally:
        server.kill()
        server.wait(10)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/bench")
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    so = os.path.join(build, "module", "ngx_http_jorvane_module.so")
    rules = os.environ.get("JV_RULES_DIR") or os.path.join(build, "examples", "rules")
    if not os.path.exists(so) or shutil.which("wrk") is None:
        print(f"ngx_wrk_bench: needs {so} and wrk (Debian package wrk)", file=sys.stderr)
        return 1
    work = tempfile.mkdtemp(prefix="jv-wrk-")
    os.chmod(work, 0o755)  # the workers run as an unprivileged user
    lua = os.path.join(work, "post.lua")
    body = json_body(10 * 1024)
    with open(lua, "w") as f:
        f.write(POST_LUA % body)
    results = {}
    jstore = os.path.join(build, "services", "jstore", "jstore")
    store = None
    configs = [("without", [], ""),
               ("with", [so], f"jorvane_mode block; jorvane_quivendb_path {rules}/quiven.db;"
                              f" jorvane_custom_ruleset_path {rules}/rules.lom;")]
    if os.path.exists(jstore):
        from ngx_harness import free_port
        sport = free_port()
        dead = free_port()
        cfg = os.path.join(work, "jstore.yaml")
        with open(cfg, "w") as f:
            f.write(f'service:\n  address: "127.0.0.1:{sport}"\n  maxMemory: 268435456\n  logLevel: error\n')
        store = subprocess.Popen([jstore, "-cfg", cfg], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
        # export off: one message may wait for a store that is not there,
        # every other request is counted lost before it is serialized
        configs.append(("export off", [so], configs[1][2]))
        configs.append(("export", [so], configs[1][2]))
    validated, validator = specx_configs(build, work)
    configs += [(name, [so], server) for name, server in validated]
    import gzip
    page = b"<html><body>" + b"".join(b"<p>row %d of the report, nothing to see</p>\n" % i
                                       for i in range(2400)) + b"</body></html>"
    page = page[:100 * 1024]
    os.makedirs(os.path.join(work, "www"))
    with open(os.path.join(work, "www", "page.html"), "wb") as f:
        f.write(gzip.compress(page))
    os.chmod(os.path.join(work, "www"), 0o755)
    os.chmod(os.path.join(work, "www", "page.html"), 0o644)
    with Nginx(modules=[], http="server { listen 127.0.0.1:{port}; access_log off;"
                               " location / { return 200 \"ok\\n\"; }"
                               f" location = /page.html {{ root {work}/www; default_type text/html;"
                               " add_header Content-Encoding gzip; } }") as backend:
        backend.start()
        upstream = f"""
    upstream be {{ server 127.0.0.1:{backend.port}; keepalive 8; }}"""
        proxy = ("proxy_pass http://be; proxy_http_version 1.1; proxy_set_header Connection \"\";"
                 " client_body_buffer_size 64k;")
        for name, modules, server in configs:
            rsp_off = (f"location /rsp-off/ {{ jorvane_parse_response off; rewrite ^/rsp-off(/.*)$ $1 break; {proxy} }}"
                       if modules else "")
            acl = NO_ACL if modules else ""
            http = upstream + f"""
    server {{ listen 127.0.0.1:{{port}}; access_log off; {acl} {server}
        location / {{ {proxy} }} {rsp_off} }}"""
            extra = f"jorvane_cache_path {work}/cache-{name.replace(' ', '-')};\n" if modules else ""
            level = "warn"
            if name in ("export", "export off"):
                # one kept-alive connection, as the default store upstream
                extra += (f"upstream jv_store {{ server 127.0.0.1:{sport if name == 'export' else dead}"
                          " max_conns=1; keepalive 1; }\njorvane_jstore_upstream jv_store;\n")
                if name == "export off":
                    extra += "jorvane_upstream_queue_limit 1;\n"
                level = "crit"
            with Nginx(modules=modules, http=extra + http, error_level=level) as front:
                front.start()
                if modules:
                    attack = front.curl("/api/items?id=1%27%20union%20select%201,2--%20-").status
                    results["attack"] = attack
                    if attack != 403:
                        print(front.error_log()[-2000:], file=sys.stderr)
                for what, path, script in (("GET", "/api/items?id=42&name=alice", None),
                                           ("POST 10 KB JSON", "/api/items", lua)):
                    wrk(front.port, path, 1, script)  # warm-up
                    if name != "export":
                        results[(name, what)] = wrk(front.port, path, seconds, script)
                        continue
                    before, _ = drained_request_id(sport)
                    start = time.monotonic()
                    rps, bad, served = wrk_counted(front.port, path, seconds, script)
                    after, until = drained_request_id(sport)
                    stored = after - before
                    results[(name, what)] = (rps, bad)
                    results[("stored", what)] = (stored / max(until - start, seconds), stored, served)
                if name == "with":
                    for what, path in (("gzip HTML, analysis on", "/page.html"),
                                       ("gzip HTML, analysis off", "/rsp-off/page.html")):
                        wrk(front.port, path, 1)
                        results[what] = wrk(front.port, path, seconds)
    ws_rates = websocket_rates(so, rules, work, seconds)
    if store is not None:
        store.kill()
        store.wait(10)
    if validator is not None:
        validator.stop()
    shutil.rmtree(work, ignore_errors=True)
    print(f"ngx_wrk_bench: wrk -t1 -c8 -d{seconds}s, one nginx worker, loopback backend nginx")
    print(f"{'request':<18}{'without rps':>14}{'with rps':>12}{'ratio':>8}{'non-2xx':>9}")
    for what in ("GET", "POST 10 KB JSON"):
        wo, _ = results[("without", what)]
        wi, bad = results[("with", what)]
        print(f"{what:<18}{wo:>14.0f}{wi:>12.0f}{wi / wo:>8.2f}{bad:>9}")
    if ("export", "GET") in results:
        for what in ("GET", "POST 10 KB JSON"):
            off, _ = results[("export off", what)]
            ex, bad = results[("export", what)]
            per_second, stored, served = results[("stored", what)]
            print(f"{what:<18} export to jstore: {ex:.0f} rps, {ex / off:.2f} of export off ({off:.0f} rps),"
                  f" non-2xx {bad}; stored {per_second:.0f}/s ({stored} of {served} served)")
    if ("specx", "GET") in results:
        for what in ("GET", "POST 10 KB JSON"):
            on, bad = results[("specx", what)]
            off, _ = results[("specx off", what)]
            print(f"{what:<18} validated by dravik: {on:.0f} rps, {on / off:.2f} of specx off ({off:.0f} rps),"
                  f" non-2xx {bad}")
    for what in ("gzip HTML, analysis on", "gzip HTML, analysis off"):
        rps, bad = results[what]
        print(f"100 KB {what:<24} {rps:>8.0f} rps, non-2xx {bad}")
    for what, rate in ws_rates.items():
        print(f"websocket 100-byte messages, {what:<13} {rate:>8} messages/s (one client, each after its echo)")
    print(f"an SQL injection in the query through the node: status {results['attack']}")
    print(json.dumps({what: results[("with", what)][0] / results[("without", what)][0]
                      for what in ("GET", "POST 10 KB JSON")}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
