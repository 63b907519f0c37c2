"""Analysis contexts in a real nginx: locations share one shared copy of
the rule stores per pair of rule files, workers map it read-only, restarts
and reloads reuse it, backups of the rule files are kept and used when the
files are gone, and the cache tree is handed to the worker user without
following links planted in it."""
import hashlib
import os
import pwd
import re
import shutil
import signal
import unittest

from echo_backend import Backend
from ngx_harness import MODULE_SO, TEST_PROBE_SO, Nginx
import rule_files


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def fields(text):
    """The "key=value" words of a probe variable."""
    return dict(w.split("=", 1) for w in text.split())


class RuleNode:
    """One nginx prefix with its own copies of the rule files."""

    def __init__(self, ngx):
        self.ngx = ngx
        self.rules = ngx.make_dir("rules")
        self.db = rule_files.copy_db(os.path.join(self.rules, "quiven.db"))
        self.lom = rule_files.write_ruleset(os.path.join(self.rules, "rules.lom"),
                                            rule_files.ruleset_with_tags('jorvane_mode "block"'))
        self.cache = os.path.join(ngx.prefix, "cache")

    def handle(self, path):
        r = self.ngx.curl(path)
        return fields(r.body.decode())

    def master_lines(self):
        return self.ngx.stderr() + self.ngx.error_log()


def http(node, locations, extra="", fallback="on", cache=None):
    return f"""
    jorvane_cache_path {node.cache if cache is None else cache};
    jorvane_quiven_log_mask_master all;
    {extra}
    server {{
        listen 127.0.0.1:{{port}};
        jorvane_quivendb_path {node.db};
        jorvane_custom_ruleset_path {node.lom};
        jorvane_fallback {fallback};
        {locations}
        location / {{ return 200 "backend answer"; }}
    }}
"""


SQLI_Q = "1%27%20union%20select%201,2--%20-"
HANDLE = 'return 200 "$jorvane_test_handle";'


def new_nginx(workers=1):
    return Nginx(modules=[MODULE_SO, TEST_PROBE_SO], error_level="debug", workers=workers)


class Sharing(unittest.TestCase):
    def test_locations_share_copies_by_rule_files(self):
        with new_nginx() as ngx:
            node = RuleNode(ngx)
            other = rule_files.write_ruleset(os.path.join(node.rules, "other.lom"),
                                             rule_files.ruleset_with_tags('jorvane_mode "monitoring"'))
            ngx.write_conf(http(node, f"""
        location /a {{ jorvane_mode block; {HANDLE} }}
        location /b {{ jorvane_mode monitoring; jorvane_general_ruleset_memory_limit 0; {HANDLE} }}
        location /c {{ jorvane_mode block; jorvane_custom_ruleset_path {other}; {HANDLE} }}
        location /p {{
            jorvane_mode block; jorvane_parser_disable json;
            location /p/n {{ {HANDLE} }}
            {HANDLE}
        }}
        location /off {{ {HANDLE} }}
"""))
            ngx.start()
            a, b, c = node.handle("/a"), node.handle("/b"), node.handle("/c")
            p, n = node.handle("/p"), node.handle("/p/n")
            self.assertEqual(a["contexts"], "2")
            for h in (a, b, c, p, n):
                self.assertEqual((h["node"], h["handle"], h["failed"], h["backup"]),
                                 ("active", "1", "0", "0"))
            self.assertEqual(node.handle("/off")["node"], "none")
            # one copy per pair of rule files, named by the two digests
            self.assertEqual(a["shm"], b["shm"])
            name_a, name_c = os.path.basename(a["shm"]), os.path.basename(c["shm"])
            self.assertTrue(name_a.startswith(md5(node.db) + "_" + md5(node.lom) + "_"), name_a)
            self.assertEqual(name_c.split("_")[0], name_a.split("_")[0])
            self.assertEqual(name_c.split("_")[1], md5(other))
            self.assertEqual(sorted(os.listdir(os.path.join(node.cache, "shm"))),
                             sorted([name_a, name_c]))
            # a limit of 0 is a plain clone; the nested location clones its parent
            self.assertEqual((b["base"], b["limit"]), ("0", "0"))
            self.assertEqual(n["base"], "0")
            self.assertEqual(a["sum_db_id"], a["db_id"])
            self.assertEqual(a["total"], a["success"])

    def test_nested_location_keeps_its_parents_parser_switches(self):
        # a JSON body is searched only while the json parser is on
        attack = b'{"a":"1\' union select 1,2-- -"}'
        backend = Backend()
        try:
            with new_nginx() as ngx:
                node = RuleNode(ngx)
                proxy = f"proxy_pass http://127.0.0.1:{backend.port};"
                ngx.write_conf(http(node, f"""
        location /a/ {{ jorvane_mode block; {proxy} }}
        location /p/ {{
            jorvane_mode block; jorvane_parser_disable json; {proxy}
            location /p/n/ {{ {proxy} }}
        }}
"""))
                ngx.start()
                json_type = ("-H", "Content-Type: application/json")
                statuses = {path: ngx.curl(path, *json_type, data=attack).status
                            for path in ("/a/x", "/p/x", "/p/n/x")}
                self.assertEqual(statuses, {"/a/x": 403, "/p/x": 200, "/p/n/x": 200})
                # the nested location analyses all the same
                self.assertEqual(ngx.curl("/p/n/x?id=" + SQLI_Q).status, 403)
        finally:
            backend.stop()

    def test_unknown_parser_name_fails_even_with_fallback(self):
        with new_nginx() as ngx:
            node = RuleNode(ngx)
            ngx.write_conf(http(node, "location /a { jorvane_mode block; jorvane_parser_disable nosuch; }"))
            rc, err = ngx.test_config()
            self.assertNotEqual(rc, 0)
            self.assertIn("not found name nosuch for jorvane_parser_disable", err)


class SharedCopy(unittest.TestCase):
    def test_workers_map_one_copy_that_restarts_and_reloads_reuse(self):
        with new_nginx(workers=2) as ngx:
            node = RuleNode(ngx)
            ngx.write_conf(http(node, f"location /a {{ jorvane_mode block; {HANDLE} }}"),
                           error_level="debug", workers=2)
            ngx.start()
            shm = node.handle("/a")["shm"]
            self.assertIn("SHM load (RW)", node.master_lines())
            workers = ngx.workers()
            maps = {}
            for w in workers:
                with open(f"/proc/{w}/maps") as f:
                    maps[w] = [l for l in f if shm in l]
            self.assertEqual(sum(1 for lines in maps.values() if lines), 2, workers)
            for lines in maps.values():
                for line in lines:
                    self.assertEqual(line.split()[1][:2], "r-", line)
            inode = os.stat(shm).st_ino
            ngx.stop()

            # a restart validates the copy and keeps it
            ngx.start()
            self.assertIn("SHM load (RO)", ngx.stderr())
            self.assertNotIn("SHM load (RW)", ngx.stderr())
            self.assertEqual(os.stat(shm).st_ino, inode)
            ngx.stop()

            # a changed custom ruleset makes a new copy
            rule_files.write_ruleset(node.lom, rule_files.ruleset_with_tags('jorvane_mode "monitoring"'))
            ngx.start()
            self.assertIn("SHM load (RW)", ngx.stderr())
            inode = os.stat(shm).st_ino
            # a reload reuses it and the new workers keep serving
            with open(os.path.join(ngx.prefix, "logs", "error.log"), "w"):
                pass
            ngx.reload()
            self.assertIn("SHM load (RO)", ngx.error_log())
            self.assertNotIn("SHM load (RW)", ngx.error_log())
            self.assertEqual(os.stat(shm).st_ino, inode)
            self.assertEqual(node.handle("/a")["handle"], "1")


class Backups(unittest.TestCase):
    def backup_of(self, node, path):
        return os.path.join(node.cache, "backup", md5(path))

    def test_backups_cleaning_and_fallback_loads(self):
        with new_nginx() as ngx:
            node = RuleNode(ngx)
            shm_dir = os.path.join(node.cache, "shm")
            os.makedirs(shm_dir)
            stale = ["a_b_c_1234", "a_b_c", "plain"]
            for s in stale:
                open(os.path.join(shm_dir, s), "w").close()
            ngx.write_conf(http(node, f"location /a {{ jorvane_mode block; {HANDLE} }}"))
            ngx.start()
            names = os.listdir(shm_dir)
            self.assertNotIn("a_b_c_1234", names)
            self.assertIn("a_b_c", names)
            self.assertIn("plain", names)
            for path in (node.db, node.lom):
                with open(path, "rb") as f, open(self.backup_of(node, path), "rb") as g:
                    self.assertEqual(f.read(), g.read())
                with open(self.backup_of(node, path) + ".info") as f:
                    self.assertEqual(f.read(), path + "\n")
            ngx.stop()

            # an unchanged file keeps its backup; a changed one of the same
            # size is copied again; .info keeps its first text
            db_backup = os.stat(self.backup_of(node, node.db)).st_ino
            info = self.backup_of(node, node.lom) + ".info"
            with open(info, "w") as f:
                f.write("first text\n")
            size = os.path.getsize(node.lom)
            rule_files.write_ruleset(node.lom + ".new", rule_files.ruleset_with_tags('jorvane_mode "abcde"'))
            self.assertEqual(os.path.getsize(node.lom + ".new"), size)
            os.rename(node.lom + ".new", node.lom)
            ngx.start()
            ngx.stop()
            self.assertEqual(os.stat(self.backup_of(node, node.db)).st_ino, db_backup)
            with open(node.lom, "rb") as f, open(self.backup_of(node, node.lom), "rb") as g:
                self.assertEqual(f.read(), g.read())
            with open(info) as f:
                self.assertEqual(f.read(), "first text\n")

            # rule files gone: both backups load the context from backup
            os.rename(node.db, node.db + ".away")
            ngx.start()
            h = node.handle("/a")
            self.assertEqual((h["node"], h["handle"], h["backup"], h["fallback"], h["success"]),
                             ("active", "1", "1", "1", "0"))
            self.assertIn("jorvane: backup rulesets loaded", ngx.stderr())
            ngx.stop()

            # only one backup: none is tried, fallback passes traffic (the
            # shared copy left from before would serve the workers: gone too)
            os.unlink(self.backup_of(node, node.lom))
            shutil.rmtree(shm_dir)
            ngx.start()
            h = node.handle("/a")
            self.assertEqual((h["node"], h["handle"], h["failed"]), ("inactive", "0", "1"))
            self.assertNotIn("trying backups", ngx.stderr())
            self.assertEqual(ngx.stderr().count("jorvane: protection disabled"), 1)
            self.assertEqual(ngx.curl("/").body, b"backend answer")
            ngx.stop()

            # fallback off: the configuration fails
            ngx.write_conf(http(node, "location /a { jorvane_mode block; }", fallback="off"))
            rc, err = ngx.test_config()
            self.assertNotEqual(rc, 0)
            self.assertIn("cannot open the quiven.db file", err)

    def test_an_unchanged_file_is_compared_once_then_skipped_by_inode(self):
        with new_nginx() as ngx:
            node = RuleNode(ngx)
            backup = self.backup_of(node, node.db)
            ngx.write_conf(http(node, f"location /a {{ jorvane_mode block; {HANDLE} }}"))
            ngx.start()
            ngx.stop()
            with open(node.db, "rb") as f:
                good = f.read()

            def spoil():
                # same size and inode, other bytes
                with open(backup, "r+b") as f:
                    f.write(bytes(b ^ 0xFF for b in good[:16]))

            def backup_bytes():
                with open(backup, "rb") as f:
                    return f.read()

            # a new master compares the bytes and copies the file again
            spoil()
            ngx.start()
            self.assertEqual(backup_bytes(), good)
            # from then on the same inode is not read again, also on a reload
            spoil()
            ngx.reload()
            self.assertEqual(node.handle("/a")["handle"], "1")
            self.assertNotEqual(backup_bytes(), good)
            ngx.stop()
            ngx.start()
            self.assertEqual(backup_bytes(), good)

    def test_without_a_cache_path_nothing_loads_or_is_written(self):
        with new_nginx() as ngx:
            node = RuleNode(ngx)
            ngx.write_conf(http(node, f"location /a {{ jorvane_mode block; {HANDLE} }}", cache='""'),
                           error_level="debug")
            ngx.start()
            h = node.handle("/a")
            self.assertEqual((h["node"], h["handle"], h["failed"], h["shm"]), ("inactive", "0", "1", ""))
            self.assertEqual(ngx.curl("/").body, b"backend answer")
            lines = node.master_lines()
            self.assertEqual(lines.count("jorvane: protection disabled"), 1)
            self.assertIn("bad function arguments", lines)
            self.assertIn("jorvane: skip cache fix", lines)
            self.assertNotIn("jorvane: cache fix [", lines)
            # no cache manager, no directory, no backup, no lock file
            self.assertEqual(len(ngx.workers()), 1)
            self.assertFalse(os.path.exists(node.cache))
            self.assertEqual(sorted(os.listdir(ngx.prefix)), ["conf", "html", "logs", "rules", "tmp"])
            ngx.stop()

            ngx.write_conf(http(node, "location /a { jorvane_mode block; }", fallback="off", cache='""'))
            rc, err = ngx.test_config()
            self.assertNotEqual(rc, 0)
            self.assertIn("bad function arguments", err)

    @unittest.skipUnless(os.geteuid() == 0, "the cache fix runs as root only")
    def test_cache_tree_goes_to_the_worker_user_without_following_links(self):
        with new_nginx() as ngx:
            node = RuleNode(ngx)
            outside = ngx.write_file("outside.txt", "not ours\n")
            os.makedirs(os.path.join(node.cache, "shm"))
            os.symlink(outside, os.path.join(node.cache, "shm", "planted"))
            ngx.write_conf(http(node, f"location /a {{ jorvane_mode block; {HANDLE} }}"))
            ngx.start()
            nobody = pwd.getpwnam("nobody").pw_uid
            for top, dirs, files in os.walk(node.cache):
                for name in dirs + files:
                    st = os.lstat(os.path.join(top, name))
                    self.assertEqual(st.st_uid, nobody, os.path.join(top, name))
            self.assertEqual(os.stat(outside).st_uid, 0)
            self.assertEqual(node.handle("/a")["handle"], "1")


if __name__ == "__main__":
    unittest.main()
