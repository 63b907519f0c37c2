"""The module in a real nginx: it builds for and loads into Debian's nginx,
changes nothing while its directives are absent, survives reloads and
graceful stops, checks the executable it runs in, and bridges the library's
log lines into the error log."""
import os
import re
import shutil
import subprocess
import unittest

from ngx_harness import (TEST_PROBE_SO, MODULE_SO, NGINX, Nginx, module_signature,
                         pid_alive)

SUPPORTED = "this Nginx binary is officially supported by Jorvane, sha256="
UNSUPPORTED_LINES = [
    "this Nginx binary is not officially supported by Jorvane, sha256=",
    "if you've just updated your Nginx, please install Jorvane Unikit over existing "
    "installation to pick another module",
    "if you are using custom Nginx build, try rerunning Jorvane Unikit installer with "
    "'--custom-ngx-build' flag.",
]
STRICT = "JORVANE_COMPATIBLE_EXECUTABLE_STRICT_CHECK"

# A server that answers from a static file, a fixed return, a WebDAV PUT
# (a request body through the request-body filters) and a proxied backend.
BACKEND_HTTP = """
    server {
        listen 127.0.0.1:{port};
        root html;
        location /static/ { }
        location /fixed { return 201 "fixed answer\\n"; }
        location /dav/ { dav_methods PUT; client_body_buffer_size 1k; create_full_put_path on; }
        location /proxy/ { proxy_pass http://127.0.0.1:{port}/static/; }
        location /missing { }
    }
"""


def requests_of(ngx):
    """The answers of a fixed set of requests, reduced to what must not
    change: status, body and the content headers."""
    out = []
    for path, args, data in [
        ("/static/a.txt", [], None),
        ("/static/a.txt?q=1%27%20or%201=1", [], None),
        ("/fixed", [], None),
        ("/proxy/a.txt", [], None),
        ("/missing", [], None),
        ("/dav/put.txt", ["-X", "PUT"], b"x" * 300000),
        ("/dav/put.txt", [], None),
        ("/dav/chunked.txt", ["-X", "PUT", "-H", "Transfer-Encoding: chunked"], b"chunked body"),
        ("/dav/chunked.txt", [], None),
    ]:
        r = ngx.curl(path, *args, data=data)
        out.append((path, r.status, r.body, r.header("content-type"),
                    r.header("content-length")))
    return out


def unsupported_copy(directory):
    """A copy of the nginx executable with one byte appended: it runs the
    same but its digest is in no list."""
    path = os.path.join(directory, "nginx-copy")
    shutil.copy2(NGINX, path)
    with open(path, "ab") as f:
        f.write(b"\0")
    return path


class ModuleBuild(unittest.TestCase):
    def test_signature_matches_the_nginx_executable(self):
        want = module_signature(NGINX)
        self.assertEqual(len(want), 1)
        self.assertEqual(module_signature(MODULE_SO), want)

    def test_exports_only_the_module_lists(self):
        nm = subprocess.run(["nm", "-D", "--defined-only", MODULE_SO], capture_output=True,
                            text=True, check=True).stdout
        names = {l.split()[-1] for l in nm.splitlines() if l.strip()}
        names = {n for n in names if not n.startswith("_")}
        self.assertEqual(names, {"ngx_modules", "ngx_module_names", "ngx_module_order"})


class LoadAndServe(unittest.TestCase):
    def test_config_test_passes_and_reports_the_supported_executable(self):
        with Nginx(http=BACKEND_HTTP, error_level="notice") as ngx:
            rc, err = ngx.test_config()
            self.assertEqual(rc, 0, err)
            self.assertIn("test is successful", err)
            self.assertIn("[notice]", err)
            self.assertRegex(err, re.escape(SUPPORTED) + "[0-9a-f]{64}")

    def test_answers_unchanged_without_module_directives(self):
        answers = []
        for modules in ([], [MODULE_SO]):
            with Nginx(http=BACKEND_HTTP, modules=modules) as ngx:
                ngx.write_file("html/static/a.txt", "static file\n")
                ngx.make_dir("html/dav", 0o777)  # written by the workers
                ngx.start()
                answers.append(requests_of(ngx))
                self.assertNotIn("[alert]", ngx.error_log())
                self.assertNotIn("[emerg]", ngx.error_log())
        self.assertEqual(answers[0], answers[1])
        self.assertEqual(answers[1][5][1], 201)      # PUT created the file
        self.assertEqual(len(answers[1][6][2]), 300000)  # and it reads back whole

    def test_reload_and_graceful_stop(self):
        with Nginx(http=BACKEND_HTTP, workers=2) as ngx:
            ngx.write_file("html/static/a.txt", "static file\n")
            ngx.start()
            master = ngx.master
            first_workers = set(ngx.workers())
            for _ in range(2):
                ngx.reload()
                self.assertEqual(ngx.curl("/fixed").status, 201)
            self.assertFalse(first_workers & set(ngx.workers()))
            self.assertEqual(ngx.stop(), 0)
            self.assertFalse(pid_alive(master.pid))
            # the check runs once per master start, never on a reload
            log = ngx.error_log()
            self.assertNotIn("supported by Jorvane", log)
            self.assertEqual(log.count("signal 1 (SIGHUP) received"), 2, log)


class ModuleOrder(unittest.TestCase):
    def test_modules_stand_where_the_order_list_puts_them(self):
        with Nginx(http='server { listen 127.0.0.1:{port}; return 200 "$jorvane_test_modules"; }',
                   modules=[MODULE_SO, TEST_PROBE_SO]) as ngx:
            ngx.start()
            names = ngx.curl("/").body.decode().split()
        pos = {n: i for i, n in enumerate(names)}
        # (module, the module directly after it)
        for mod, before in [
            ("ngx_http_jorvane_pre_log_module", "ngx_http_log_module"),
            ("ngx_http_jorvane_rate_limit_module", "ngx_http_jorvane_module"),
            ("ngx_http_jorvane_module", "ngx_http_try_files_module"),
            ("ngx_http_jorvane_pre_copy_filter_module", "ngx_http_jorvane_acl"),
            ("ngx_http_jorvane_acl", "ngx_http_copy_filter_module"),
        ]:
            self.assertEqual(pos[mod] + 1, pos[before], (mod, names))


class ExecutableCheck(unittest.TestCase):
    def test_levels_and_strict_switch(self):
        # (executable, strict switch, starts, lines on stderr)
        cases = [
            ("supported", None, True, [SUPPORTED]),
            ("supported", "yes", True, [SUPPORTED]),
            ("unsupported", None, True, UNSUPPORTED_LINES),
            ("unsupported", "0", True, UNSUPPORTED_LINES),
            ("unsupported", "maybe", True, UNSUPPORTED_LINES),
            ("unsupported", "Yes", False, UNSUPPORTED_LINES),
            ("unsupported", "1", False, UNSUPPORTED_LINES),
            ("unsupported", "TRUE", False, UNSUPPORTED_LINES),
        ]
        with Nginx(http=BACKEND_HTTP) as ngx:
            copy = unsupported_copy(ngx.prefix)
            for exe, strict, starts, lines in cases:
                with self.subTest(exe=exe, strict=strict):
                    ngx.executable = copy if exe == "unsupported" else NGINX
                    env = {STRICT: strict} if strict is not None else {}
                    if strict is None:
                        ngx.env.pop(STRICT, None)
                    rc, err = ngx.test_config(env)
                    self.assertEqual(rc == 0, starts, err)
                    found = [l for l in err.splitlines() if "Jorvane" in l]
                    self.assertEqual(len(found), len(lines), err)
                    for got, want in zip(found, lines):
                        self.assertIn(want, got)
                        level = "[notice]" if exe == "supported" else "[emerg]"
                        self.assertIn(level, got)
                    if exe == "unsupported":
                        self.assertNotIn(SUPPORTED, err)

    def test_unsupported_executable_serves_and_reloads(self):
        with Nginx(http=BACKEND_HTTP) as ngx:
            ngx.executable = unsupported_copy(ngx.prefix)
            ngx.start()
            self.assertEqual(ngx.curl("/fixed").status, 201)
            ngx.reload()
            self.assertEqual(ngx.curl("/fixed").status, 201)
            self.assertEqual(ngx.stderr().count(UNSUPPORTED_LINES[0]), 1)
            self.assertNotIn("Jorvane", ngx.error_log())

    def test_strict_refusal_at_start(self):
        with Nginx(http=BACKEND_HTTP) as ngx:
            ngx.executable = unsupported_copy(ngx.prefix)
            with self.assertRaises(RuntimeError):
                ngx.start(env={STRICT: "on"})
            self.assertIn(UNSUPPORTED_LINES[2], ngx.stderr())
            self.assertFalse(ngx.port_open())


LEVEL_NAMES = {"trace": "debug", "dbg": "debug", "info": "info", "notice": "notice",
               "warn": "warn", "err": "error", "crit": "crit", "alert": "alert",
               "emerg": "emerg"}
SEVERITIES = list(LEVEL_NAMES)


class LoggingBridge(unittest.TestCase):
    def test_default_masks_and_levels(self):
        # (error_log level, probe mask or None for the default, severities written)
        cases = [
            ("warn", None, SEVERITIES[4:]),
            ("error", None, SEVERITIES[5:]),
            ("notice", None, SEVERITIES[3:]),
            ("info", None, SEVERITIES[2:]),
            ("debug", None, SEVERITIES),
            ("info", "all", SEVERITIES[2:]),       # trace and dbg need a debug log
            ("debug", "crit+", SEVERITIES[6:]),
            ("warn", "none", []),
        ]
        for level, mask, want in cases:
            with self.subTest(level=level, mask=mask):
                arg = f" {mask}" if mask else ""
                with Nginx(http="jorvane_log_probe%s;" % arg +
                           "server { listen 127.0.0.1:{port}; return 204; }",
                           modules=[MODULE_SO, TEST_PROBE_SO], error_level=level) as ngx:
                    ngx.start()
                    log = ngx.error_log()
                    got = re.findall(r"\[(\w+)\] \d+#\d+: jorvane:quiven:"
                                     r"ngx_http_jorvane_log_probe_emit:probe message (\w+)\n",
                                     log)
                    self.assertEqual([s for _, s in got], want, log)
                    for nginx_level, sev in got:
                        self.assertEqual(nginx_level, LEVEL_NAMES[sev])


if __name__ == "__main__":
    unittest.main(verbosity=2)
