"""The rate-limit module in a real nginx: leaky buckets per key with burst,
delay and nodelay, the status code, dry run, limits from variables, long
and empty keys, the variables after a limit and the directive's errors."""
import json
import os
import re
import socket
import time
import unittest

from echo_backend import Backend
from ngx_harness import Nginx
import rule_files

LOG_FORMAT = ("log_format rl 'uri=$request_uri key=[$jorvane_rate_limit_key] rate=$jorvane_rate_limit_rate "
              "burst=$jorvane_rate_limit_burst delay=$jorvane_rate_limit_delay code=$jorvane_rate_limit_status_code "
              "st=$jorvane_rate_limit_status';")


def request(port, path, headers=""):
    """One HTTP/1.0 request: (status, seconds until the answer)."""
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(f"GET {path} HTTP/1.0\r\nHost: t\r\n{headers}\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return int(data.split(b" ", 2)[1]), time.monotonic() - start


def burst_at_once(port, path, n):
    """n requests on n connections, all written before any answer is read
    (one event-loop turn of the worker sees them together): their statuses
    and answer times in the order sent."""
    socks = [socket.create_connection(("127.0.0.1", port), timeout=20) for _ in range(n)]
    start = time.monotonic()
    for s in socks:
        s.sendall(f"GET {path} HTTP/1.0\r\nHost: t\r\n\r\n".encode())
    out = []
    for s in socks:
        data = b""
        while chunk := s.recv(65536):
            data += chunk
        out.append((int(data.split(b" ", 2)[1]), time.monotonic() - start))
        s.close()
    return out


class RateLimit(unittest.TestCase):
    def setUp(self):
        self.ngx = Nginx()

    def tearDown(self):
        self.ngx.close()

    def start(self, locations, extra=""):
        self.ngx.write_file("html/ok.txt", "ok\n")
        self.ngx.write_conf(f"""
    {LOG_FORMAT}
    large_client_header_buffers 4 32k;
    {extra}
    server {{
        listen 127.0.0.1:{{port}};
        access_log logs/rl.log rl;
        location / {{ return 200 "ok\\n"; }}
        {locations}
    }}
""")
        self.ngx.start()

    def statuses(self, path, n, headers=""):
        return [request(self.ngx.port, path, headers)[0] for _ in range(n)]

    def log_lines(self):
        with open(f"{self.ngx.prefix}/logs/rl.log") as f:
            return f.read().splitlines()

    def test_burst_nodelay_status_code_and_dry_run(self):
        self.start("""
        location /nodelay { jorvane_rate_limit $remote_addr rate=1r/m burst=5 nodelay; alias html/ok.txt; }
        location /code { jorvane_rate_limit $uri rate=1r/m burst=1 nodelay; jorvane_rate_limit_status_code 429;
                         alias html/ok.txt; }
        location /dry { jorvane_rate_limit $uri rate=1r/m burst=1 nodelay; jorvane_rate_limit_dry_run on;
                        alias html/ok.txt; }
        location /off { jorvane_rate_limit $uri rate=1r/m nodelay; jorvane_rate_limit_enabled off; alias html/ok.txt; }
""")
        self.assertEqual(self.statuses("/nodelay", 7), [200] * 6 + [503])
        log = self.ngx.error_log()
        m = re.search(r'jorvane limiting requests, excess: (\d+\.\d{3}) by zone "jorvane_req_limit_shm_0"', log)
        self.assertIsNotNone(m, log)
        # 1r/m leaks 16 thousandths a second: a slow machine may see a little less than 6
        self.assertGreaterEqual(float(m.group(1)), 5.9)
        self.assertEqual(self.statuses("/code", 3), [200, 200, 429])
        self.assertEqual(self.statuses("/dry", 4), [200] * 4)
        self.assertIn("jorvane limiting requests, dry run, excess: 2.000", self.ngx.error_log())
        self.assertEqual(self.statuses("/off", 3), [200] * 3)

    def test_status_page_shows_the_zones_counts(self):
        self.start("""
        location /code { jorvane_rate_limit $uri rate=1r/m burst=1 nodelay; jorvane_rate_limit_status_code 429;
                         alias html/ok.txt; }
        location /status { jorvane_status on; }
""")
        self.assertEqual(self.statuses("/code", 4), [200, 200, 429, 429])
        doc = json.loads(self.ngx.curl("/status").body)
        rl = doc["rate_limit"]
        self.assertGreater(rl["shm_zone_size"], 0)
        self.assertGreaterEqual(rl["buckets_count"], 1)
        self.assertEqual((rl["entries"], rl["exceeded"]), (1, 2))
        text = self.ngx.curl("/status?format=prometheus").body.decode()
        self.assertIn("jorvane_rate_limit_exceeded 2", text)

    def test_delays_in_a_burst(self):
        self.start("location /d { jorvane_rate_limit $uri rate=10r/s burst=5; alias html/ok.txt; }")
        answers = burst_at_once(self.ngx.port, "/d", 7)
        self.assertEqual([s for s, _ in answers], [200] * 6 + [503])
        log = self.ngx.error_log()
        excess = sorted(float(v) for v in re.findall(
            r'delaying request, excess: (\d+\.\d{3}), by zone "jorvane_req_limit_shm_0"', log))
        self.assertEqual(len(excess), 5, log)
        # 10r/s leaks a hundredth every millisecond between two arrivals:
        # a loaded machine sees k less a little
        for k, v in zip(range(1, 6), excess):
            self.assertTrue(k - 0.1 < v <= k, (k, v, log))
        # delays of 100 to 500 ms: the fifth delayed answer comes well after the first
        self.assertGreater(answers[5][1] - answers[0][1], 0.3)

    def test_rates_per_minute_and_per_second_are_one_thing(self):
        # without a request context the variables show the location's values
        self.start("""
        location /m { jorvane_rate_limit $uri rate=60r/m burst=2; jorvane_rate_limit_enabled off; alias html/ok.txt; }
        location /s { jorvane_rate_limit $uri rate=1r/s nodelay; jorvane_rate_limit_enabled off; alias html/ok.txt; }
""")
        self.statuses("/m", 1)
        self.statuses("/s", 1)
        by_uri = {l.split()[0]: l for l in self.log_lines()}
        self.assertIn("key=[-] rate=1000 burst=2000 delay=0 code=503", by_uri["uri=/m"])
        self.assertIn("key=[-] rate=1000 burst=0 delay=9223372036854775000 code=503", by_uri["uri=/s"])

    def test_variables_keys_and_limits(self):
        self.start("""
        location /vars { set $jorvane_rate_limit_key $uri; set $jorvane_rate_limit_rate 1000;
                         set $jorvane_rate_limit_burst 0; set $jorvane_rate_limit_status_code 429; alias html/ok.txt; }
        location /empty { jorvane_rate_limit $http_x_none rate=1r/m nodelay; alias html/ok.txt; }
        location /long { jorvane_rate_limit $http_x_key rate=1r/m nodelay; alias html/ok.txt; }
        location /dir { jorvane_rate_limit $uri rate=2r/s burst=3 delay=2; alias html/ok.txt; }
""")
        self.assertEqual(self.statuses("/vars", 2), [200, 429])
        self.assertEqual(self.statuses("/empty", 3), [200] * 3)
        long_key = "X-Key: " + "k" * 8193 + "\r\n"
        self.assertEqual(self.statuses("/long", 3, long_key), [200] * 3)
        self.assertIn("jorvane_rate_limit: the length of the key is more than 8192 bytes", self.ngx.error_log())
        self.statuses("/dir", 1)
        by_uri = {l.split()[0]: l for l in self.log_lines()}
        # a limit by the directive leaves the context's fields empty
        self.assertIn("key=[] rate=0 burst=0 delay=0 code=0 st=-", by_uri["uri=/dir"])
        # values given with set stay what they were set to
        self.assertIn("key=[/vars] rate=1000 burst=0 delay=0 code=429", by_uri["uri=/vars"])

    def test_directive_errors(self):
        cases = [
            ("jorvane_rate_limit $uri rate=0r/s;", 'invalid rate "rate=0r/s"'),
            ("jorvane_rate_limit $uri rate=x;", 'invalid rate "rate=x"'),
            ("jorvane_rate_limit $uri rate=1r/s burst=-1;", 'invalid burst value "burst=-1"'),
            ("jorvane_rate_limit $uri rate=1r/s delay=z;", 'invalid delay value "delay=z"'),
            ("jorvane_rate_limit $uri rate=1r/s fast;", 'invalid parameter "fast"'),
            ("jorvane_rate_limit_status_code 302;", "value must be between 400 and 599"),
            ("jorvane_rate_limit_log_level debug;", 'invalid value "debug"'),
        ]
        for directive, message in cases:
            self.ngx.write_conf(f"server {{ listen 127.0.0.1:{{port}}; location / {{ {directive} }} }}")
            rc, err = self.ngx.test_config()
            self.assertNotEqual(rc, 0, directive)
            self.assertIn(message, err, directive)


# A custom ruleset limiting by a query value (suffix "-s", 1 request a
# minute with a burst of 2, answered 429), by the whole request body (a
# status outside the error range, which becomes 503) and by a second query
# value at a higher rate, which the lower one beats.  Rates, bursts and
# delays are in thousandths, as the ruleset gives them.
LIMIT_RULESET = """format 69

LOM {
    GETS {
        LOMENTRY_HASH_PARAMETERS {
            "user" { RATE_LIMIT_SID_POINT { RATE_LIMIT_RATE 16 RATE_LIMIT_BURST 2000
                     RATE_LIMIT_DELAY 1000000 RATE_LIMIT_RSP_STATUS 429 RATE_LIMIT_SUFFIX "-s" } }
            "team" { RATE_LIMIT_SID_POINT { RATE_LIMIT_RATE 100000 RATE_LIMIT_BURST 0 } }
        }
    }
    HEADERS {}
    POST { RATE_LIMIT_SID_POINT { RATE_LIMIT_RATE 16 RATE_LIMIT_BURST 1000 RATE_LIMIT_DELAY 1000000
                                  RATE_LIMIT_RSP_STATUS 302 } }
    PATHS {}
    ACTION_NAME {}
    ACTION_EXT {}
    URI {}
}
"""


def post(port, path, body):
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(f"POST {path} HTTP/1.0\r\nHost: t\r\nContent-Type: text/plain\r\n"
                  f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return int(data.split(b" ", 2)[1])


class RulesetLimits(unittest.TestCase):
    """Limits the custom ruleset attaches to request points: applied after
    the headers' analysis in the access phase and after the body's in the
    request-body filter."""

    def setUp(self):
        self.backend = Backend()
        self.ngx = Nginx()
        rules = self.ngx.make_dir("rules")
        self.ngx.write_file("html/ok.txt", "ok\n")
        db = rule_files.copy_db(os.path.join(rules, "quiven.db"))
        lom = rule_files.write_ruleset(os.path.join(rules, "rules.lom"), LIMIT_RULESET)
        self.ngx.write_conf(f"""
    {LOG_FORMAT}
    large_client_header_buffers 4 32k;
    jorvane_cache_path {self.ngx.prefix}/cache;
    server {{
        listen 127.0.0.1:{{port}};
        access_log logs/rl.log rl;
        jorvane_quivendb_path {db};
        jorvane_custom_ruleset_path {lom};
        jorvane_mode monitoring;
        location = /q {{ alias html/ok.txt; }}
        location /body {{ client_body_buffer_size 64k; proxy_pass http://127.0.0.1:{self.backend.port}; }}
        location = /off {{ jorvane_rate_limit_enabled off; alias html/ok.txt; }}
    }}
""", error_level="debug")
        self.ngx.start()

    def tearDown(self):
        self.ngx.close()
        self.backend.stop()

    def get(self, path, n):
        return [request(self.ngx.port, path)[0] for _ in range(n)]

    def log_lines(self):
        """The access log without the harness's start-up probe."""
        with open(f"{self.ngx.prefix}/logs/rl.log") as f:
            return [l for l in f.read().splitlines() if not l.startswith("uri=/ ")]

    def test_query_value_limits_with_suffix_status_and_lowest_rate(self):
        self.assertEqual(self.get("/q?user=bob", 4), [200, 200, 200, 429])
        self.assertEqual(self.get("/q?user=eve", 1), [200], "another key has its own bucket")
        # team alone allows 100 a second; with user the lower rate wins
        self.assertEqual(self.get("/q?team=red&user=ann", 4), [200, 200, 200, 429])
        self.assertEqual(self.get("/off?user=bob", 2), [200, 200], "the location switched the handler off")
        lines = self.log_lines()
        self.assertIn("key=[bob-s] rate=16 burst=2000 delay=1000000 code=429", lines[0])
        self.assertIn("key=[ann-s] rate=16", lines[5])
        self.assertIn("applied jorvane_rate_limit config from Custom Ruleset", self.ngx.error_log())

    def test_a_key_longer_than_the_buffer_is_overlapped_by_the_suffix(self):
        long_value = "a" * 8191
        self.assertEqual(self.get(f"/q?user={long_value}", 1), [200])
        self.assertIn("jorvane: jorvane_rate_limit key(len=8191) overlapped by suffix(len=2)", self.ngx.error_log())
        key = re.search(r"key=\[([^]]*)\]", self.log_lines()[0]).group(1)
        self.assertEqual(key, "a" * 8190 + "-s")

    def test_body_limits_apply_in_the_body_filter(self):
        codes = [post(self.ngx.port, "/body", b"same body") for _ in range(3)]
        self.assertEqual(codes, [200, 200, 503], "status 302 of the ruleset becomes 503")
        self.assertEqual(post(self.ngx.port, "/body", b"another body"), 200)
        self.assertEqual(len(self.backend.requests()), 3, "the limited request never reached the backend")
        self.assertIn("jorvane_request_body_filter: jorvane_rate_limit_handler rc=503", self.ngx.error_log())


if __name__ == "__main__":
    unittest.main()
