"""The status page of a real nginx: the JSON document's keys, order and
spacing; the counters and the split per client, application and group as
requests go by; names with quotes, backslashes and control bytes; the
format switch, methods; the Prometheus form under promtool; a full split
area; export errors and lost requests from a store that refuses."""
import json
import os
import shutil
import subprocess
import time
import unittest

from echo_backend import Backend
from fake_store import FakeStore
from ngx_harness import Nginx
import rule_files

UUID = "0123abcd-4567-89ef-0123-456789abcdef"
SQLI_Q = "1%27%20union%20select%201,2--%20-"
GROUP = 'g"1\\x\t'  # as the configuration below writes it

TOP_KEYS = [
    "requests", "streams", "messages", "attacks", "blocked", "blocked_by_acl", "blocked_by_kessrin",
    "acl_allow_list", "bytes_in", "bytes_out", "bytes_blocked_in", "bytes_blocked_out",
    "bytes_blocked_by_acl_in", "bytes_blocked_by_acl_out", "tnt_errors", "api_errors", "requests_lost",
    "overlimits_time", "segfaults", "memfaults", "softmemfaults", "quiven_errors", "time_detect", "db_id",
    "lom_id", "custom_ruleset_id", "custom_ruleset_ver", "db_apply_time", "lom_apply_time",
    "custom_ruleset_apply_time", "quiven_instances", "stalled_workers_count", "stalled_workers", "ts_files",
    "db_files", "startid", "compatibility", "config_revision", "rate_limit", "timestamp", "split",
]
BLOCK_KEYS = [
    "requests", "streams", "messages", "attacks", "blocked", "blocked_by_acl", "blocked_by_kessrin", "bytes_in",
    "bytes_out", "bytes_blocked_in", "bytes_blocked_out", "bytes_blocked_by_acl_in", "bytes_blocked_by_acl_out",
    "overlimits_time", "time_detect",
]

# What promtool reports of the Prometheus form: the metrics keep their
# names (scrapers read them), the counters without "_total" and the
# rate-limit bucket gauge with its "_count".
PROMTOOL_FINDINGS = {
    'jorvane_rate_limit_buckets_count non-histogram and non-summary metrics should not have "_count" suffix'
} | {
    f"jorvane_{n} counter metrics should have \"_total\" suffix" for n in [
        "requests", "streams", "messages", "attacks", "blocked", "blocked_by_acl", "blocked_by_kessrin",
        "acl_allow_list", "bytes_in", "bytes_out", "bytes_blocked_in", "bytes_blocked_out",
        "bytes_blocked_by_acl_in", "bytes_blocked_by_acl_out", "tnt_errors", "api_errors", "requests_lost",
        "overlimits_time", "segfaults", "memfaults", "softmemfaults", "quiven_errors", "time_detect_seconds"]
}


class StatusTest(unittest.TestCase):
    def setUp(self):
        self.ngx = Nginx()
        self.stores = []
        rules = self.ngx.make_dir("rules")
        self.db = rule_files.copy_db(os.path.join(rules, "quiven.db"))
        self.lom = rule_files.write_ruleset(os.path.join(rules, "rules.lom"), rule_files.RULESET)
        self.backend = Backend()

    def tearDown(self):
        log = self.ngx.error_log()
        self.ngx.close()
        for s in self.stores:
            s.stop()
        self.backend.__exit__()
        self.assertNotIn("[alert]", log)
        self.assertNotIn("AddressSanitizer", log)

    def conf(self, extra="", locations=""):
        back = f"proxy_pass http://127.0.0.1:{self.backend.port};"
        self.ngx.write_conf(f"""
    jorvane_cache_path {self.ngx.prefix}/cache;
    {extra}
    server {{
        listen 127.0.0.1:{{port}};
        jorvane_quivendb_path {self.db};
        jorvane_custom_ruleset_path {self.lom};
        location /status {{ jorvane_status on; jorvane_config_revision 42; }}
        location /prom {{ jorvane_status on format=prometheus; }}
        location /a/ {{ jorvane_mode monitoring; jorvane_application 5; jorvane_status_group "g\\"1\\\\x\t";
                       jorvane_partner_client_uuid {UUID} "lab\\"el"; {back} }}
        location /b/ {{ jorvane_mode monitoring; jorvane_application 7;
                       jorvane_partner_client_uuid $http_x_client; {back} }}
        location /c/ {{ jorvane_mode block; {back} }}
        {locations}
    }}
""")
        self.ngx.start()

    def status(self, path="/status"):
        r = self.ngx.curl(path)
        self.assertEqual(r.status, 200)
        return r

    def doc(self):
        return json.loads(self.status().body)

    @staticmethod
    def client(doc, cid):
        return [c for c in doc["split"]["clients"] if c["client_id"] == cid]

    def test_document_layout(self):
        self.conf()
        r = self.status()
        self.assertEqual(r.header("content-type"), "application/json")
        text = r.body.decode()
        self.assertEqual(int(r.header("content-length")), len(r.body))
        self.assertTrue(text.startswith('{ "requests":0,"streams":0,'), text[:40])
        self.assertTrue(text.endswith(']} }\n'), text[-20:])
        self.assertIn('"quiven_instances": { "total":3,"success":3,"fallback":0,"failed":0 },', text)
        self.assertIn('"rate_limit": {"shm_zone_size":', text)
        self.assertNotIn(", ", text.replace('"quiven_instances": { ', "").replace(' },', ""))
        doc = json.loads(text)
        self.assertEqual(list(doc), TOP_KEYS)
        self.assertEqual(doc["config_revision"], 42)
        self.assertRegex(text, r'"timestamp":\d+\.\d{6},')
        self.assertEqual(doc["custom_ruleset_id"], doc["lom_id"])
        self.assertEqual([f["fname"] for f in doc["ts_files"]], [self.lom])
        self.assertEqual([f["fname"] for f in doc["db_files"]], [self.db])
        self.assertEqual(doc["ts_files"][0]["size"], os.path.getsize(self.lom))
        self.assertEqual(doc["stalled_workers"], [])

    def test_counters_and_split(self):
        self.conf()
        for path, headers, code in [
                ("/a/1", [], 200), ("/a/2", [], 200),
                ("/b/1", ["-H", "X-Client: " + UUID.upper()], 200),
                ("/b/2", ["-H", "X-Client: " + UUID], 200),
                (f"/c/1?id={SQLI_Q}", [], 403), ("/c/2", [], 200)]:
            self.assertEqual(self.ngx.curl(path, *headers).status, code, path)
        doc = self.doc()
        self.assertEqual(doc["requests"], 6)
        self.assertEqual(doc["attacks"], 1)
        self.assertEqual(doc["blocked"], 1)
        self.assertGreater(doc["bytes_in"], 6 * 20)
        self.assertGreater(doc["bytes_blocked_out"], 0)
        self.assertGreater(doc["bytes_out"], doc["bytes_blocked_out"])

        # ids differing in case share one record, whose applications are 5 and 7
        (uuid,) = [c for c in doc["split"]["clients"] if c["client_id"] and c["client_id"].lower() == UUID]
        self.assertEqual(list(uuid)[:len(BLOCK_KEYS) + 1], ["client_id"] + BLOCK_KEYS)
        self.assertEqual(uuid["requests"], 4)
        self.assertEqual({a["app_id"]: a["requests"] for a in uuid["applications"]}, {5: 2, 7: 2})
        self.assertEqual([(g["group"], g["requests"]) for g in uuid["groups"]], [(GROUP, 2)])
        self.assertEqual(uuid["client_label"], 'lab"el')
        # without a partner client: null, one application -1, no groups
        (none,) = self.client(doc, None)
        self.assertEqual((none["requests"], none["blocked"]), (2, 1))
        self.assertEqual([a["app_id"] for a in none["applications"]], [-1])
        self.assertNotIn("groups", none)
        self.assertNotIn("client_label", none)
        self.assertEqual(sum(c["bytes_in"] for c in doc["split"]["clients"]), doc["bytes_in"])

    def test_format_and_methods(self):
        self.conf()
        cases = [("/status", "application/json"), ("/status?format=prometheus", "text/plain; version=0.0.4"),
                 ("/prom", "text/plain; version=0.0.4"), ("/prom?format=json", "application/json"),
                 ("/prom?format=JSON", "text/plain; version=0.0.4"), ("/status?format=xml", "application/json")]
        for path, ctype in cases:
            r = self.status(path)
            self.assertEqual(r.header("content-type"), ctype, path)
            if ctype == "application/json":
                json.loads(r.body)
            else:
                self.assertIn(b"\njorvane_requests 0\n", r.body)
        self.assertEqual(self.ngx.curl("/status", data=b"x").status, 405)
        head = self.ngx.curl("/status", "-I")
        self.assertEqual(head.status, 200)
        self.assertGreater(int(head.header("content-length")), 100)
        self.assertNotIn(b'"requests"', head.body)

    def test_prometheus_passes_promtool(self):
        self.conf()
        self.assertEqual(self.ngx.curl("/a/1").status, 200)
        body = self.status("/prom").body
        self.assertIn(b'jorvane_custom_ruleset_id{format="', body)
        self.assertIn(b'jorvane_quiven_instances{status="success"} 3\n', body)
        self.assertIn(b"\njorvane_requests 1\n", body)
        self.assertNotIn(b"jorvane_stalled_worker_time_seconds{", body)
        p = subprocess.run([shutil.which("promtool") or "promtool", "check", "metrics"], input=body,
                           capture_output=True, timeout=60)
        findings = {l.split(": ", 1)[-1].strip() for l in (p.stdout + p.stderr).decode().splitlines() if l.strip()}
        self.assertEqual(findings, PROMTOOL_FINDINGS)

    def test_full_split_area(self):
        # a few slots: room for a few clients only
        self.conf(extra="jorvane_status_split_shm_slots 20;")
        ids = [f"{i:08x}-4567-89ef-0123-456789abcdef" for i in range(40)]
        for cid in ids:
            self.assertEqual(self.ngx.curl("/b/1", "-H", "X-Client: " + cid).status, 200)
        self.assertEqual(self.ngx.curl("/b/1", "-H", "X-Client: " + ids[0]).status, 200)
        doc = self.doc()
        self.assertEqual(doc["requests"], 41)
        clients = doc["split"]["clients"]
        self.assertGreater(len(clients), 0)
        self.assertLess(len(clients), 40)
        self.assertEqual(clients[0]["client_id"], ids[0])
        self.assertEqual(clients[0]["requests"], 2)
        self.assertIn('Increase "jorvane_status_split_shm_slots" value (current is 20)', self.ngx.error_log())

    def test_export_errors_and_lost(self):
        store = FakeStore("ok")
        self.stores.append(store)
        self.conf(extra=f"upstream jv_store {{ server 127.0.0.1:{store.port}; }} jorvane_jstore_upstream jv_store;")
        # an error reply loses its request and counts as a store write error
        for q in ["x=JV-FAIL", "a=1"]:
            self.assertEqual(self.ngx.curl("/a/" + "?" + q).status, 200)
        store.wait_frames(2)
        deadline = time.monotonic() + 10
        while True:
            self.assertEqual(self.ngx.curl("/a/?more=1").status, 200)
            doc = self.doc()
            if doc["tnt_errors"] >= 1 or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual((doc["tnt_errors"], doc["requests_lost"], doc["api_errors"]), (1, 1, 0))


if __name__ == "__main__":
    unittest.main()
