"""A harness nginx serving the module's status page, for jcli's end-to-end
tests (run as a child process of the test):

    python3 status_nginx.py CLIENT_UUID

It starts an echo backend and an nginx whose /jorvane-status location is
the module's status page, sends three requests through a monitored
location of application 3 under partner client CLIENT_UUID (the third one
an attack), prints the nginx port on a line of its own and serves until
its standard input ends (or SIGTERM); then it stops both by pid.  Needs
the module tests' environment (JV_MODULE_SO, JV_RULEPACK, JV_RULES_DIR,
JV_NGX_PRELOAD; module/tests on PYTHONPATH)."""
import os
import signal
import sys

from echo_backend import Backend
from ngx_harness import Nginx
import rule_files

ATTACK_QUERY = "?id=1%27%20union%20select%201,2--%20-"


def stop_on_term(*_):
    raise SystemExit(0)


def main():
    client = sys.argv[1]
    signal.signal(signal.SIGTERM, stop_on_term)
    with Backend() as backend, Nginx() as ngx:
        rules = ngx.make_dir("rules")
        db = rule_files.copy_db(os.path.join(rules, "quiven.db"))
        lom = rule_files.write_ruleset(os.path.join(rules, "rules.lom"), rule_files.RULESET)
        ngx.write_conf(f"""
    jorvane_cache_path {ngx.prefix}/cache;
    server {{
        listen 127.0.0.1:{{port}};
        jorvane_quivendb_path {db};
        jorvane_custom_ruleset_path {lom};
        location /jorvane-status {{ jorvane_status on; }}
        location /app/ {{ jorvane_mode monitoring; jorvane_application 3;
                         jorvane_partner_client_uuid {client};
                         proxy_pass http://127.0.0.1:{backend.port}; }}
    }}
""")
        ngx.start()
        for path in ["/app/1", "/app/2", "/app/3" + ATTACK_QUERY]:
            r = ngx.curl(path)
            if r.status != 200:
                raise RuntimeError(f"{path}: status {r.status}\n" + ngx.error_log())
        print(ngx.port, flush=True)
        sys.stdin.read()


if __name__ == "__main__":
    main()
