"""Directives of the main module and the merge of its configuration, in a
real nginx: `nginx -t` on configuration snippets for what is accepted and
the exact texts of what is refused, and the merged configuration of each
location as the test probe's $jorvane_test_loc_conf / $jorvane_test_main_conf
show it."""
import os
import unittest

from ngx_harness import MODULE_SO, TEST_PROBE_SO, Nginx

UUID = "0123abcd-4567-89ef-0123-456789abcdef"
UUID2 = "ffffffff-eeee-dddd-cccc-bbbbbbbbbbbb"

# Every directive in one configuration, in each of its contexts where that
# is allowed, including the deprecated aliases.
ALL_DIRECTIVES = """
    upstream store { server 127.0.0.1:3313; }
    jorvane_jstore_upstream store ssl=off;
    jorvane_jstore_ssl_cert_file /x/cert.pem;
    jorvane_jstore_ssl_key_file /x/key.pem;
    jorvane_shm_size 10m;
    jorvane_status_split_shm_slots 100;
    jorvane_instance 7;
    jorvane_application 8;
    jorvane_partner_client_uuid %(uuid)s label1;
    jorvane_mode monitoring;
    jorvane_attacks_version 2;
    jorvane_mode_allow_override strict;
    jorvane_upstream_backend tarantool;
    jorvane_upstream_connect_timeout 2s;
    jorvane_upstream_queue_limit 1k;
    jorvane_upstream_queue_memory_limit 10m;
    jorvane_cache_path /tmp/jv-cache;
    jorvane_fallback on;  # the /x rule files do not exist
    jorvane_block_page_add_dynamic_path %(pages)s %(pages)s/a.html;
    jorvane_block_page &/dev/null response_code=451 type=attack,acl_ip;
    jorvane_acl_block_page @acl;
    jorvane_force response_time 12;
    jorvane_global_trainingset_path /x/old.db;
    jorvane_quivendb_path /x/quiven.db;
    jorvane_local_trainingset_path /x/old_custom;
    jorvane_custom_ruleset_path /x/custom;
    jorvane_file_check_interval 5s;
    jorvane_double_decode on;
    jorvane_upstream_reconnect_interval 1s;
    jorvane_upstream_connect_attempts 3;
    jorvane_parse_response $arg_r;
    jorvane_unpack_response off;
    jorvane_parse_html_response off;
    jorvane_parse_websocket on;
    jorvane_parser_disable json;
    jorvane_parser_disable xml;
    jorvane_token_group_disable 0;
    jorvane_export_streams on;
    jorvane_ts_request_memory_limit 1m;
    jorvane_general_ruleset_memory_limit 2m;
    jorvane_request_memory_limit 3m;
    jorvane_process_time_limit 500;
    jorvane_timeslice 20ms;
    jorvane_request_chunk_size 8k;
    jorvane_process_time_limit_block on;
    jorvane_worker_rlimit_vmem 4m;
    jorvane_quiven_log_mask_master "warn+";
    jorvane_quiven_log_mask_worker "err+@main;crit+";
    jorvane_stalled_worker_timeout 10s;
    jorvane_enable_specx off;
    jorvane_enable_libvexa off;
    jorvane_handle_kessrin_headers on;
    jorvane_additional_flow_stats on;
    jorvane_memlimit_debug off;
    jorvane_http_v2_stream_max_len 1m;
    jorvane_srv_include %(inc)s;
    jorvane_max_request_headers_size 16k;
    jorvane_max_request_body_size 1m;
    jorvane_max_request_stream_size 2m;
    jorvane_max_request_stream_message_size 64k;
    jorvane_status_group g1;
    jorvane_config_revision 42;
    jorvane_fingerprint on;
    server {
        listen 127.0.0.1:{port};
        jorvane_status on format=prometheus;
        jorvane_set_tag server_tag "v $host";
        jorvane_fingerprint off;
        jorvane_mode block;
        jorvane_application $arg_app;
        jorvane_shm_size 1m;
        location / {
            jorvane_status off;
            jorvane_set_tag t1;
            jorvane_set_tag t2 $uri;
            jorvane_mode $arg_mode;
            jorvane_partner_client_uuid $arg_p;
            jorvane_force response_size $bytes_sent;
            jorvane_force server_addr 10.0.0.1;
            jorvane_token_group_disable 63;
            jorvane_block_page /blocked response_code=403;
            jorvane_acl_block_page &/dev/null response_code=402;
            if ($arg_x) {
                jorvane_jstore_ssl_ca_cert_file /x/ca2.pem;
                return 204;
            }
            return 200 "$jorvane_test_loc_conf";
        }
        location @acl { return 403; }
    }
"""


def http_block(body, port_server=True):
    return body if not port_server else body + "\n server { listen 127.0.0.1:{port}; }"


# (name, http block text, expected error text or None when accepted).  The
# texts are nginx's own report of the handler's message.
# a node configuration for the cloud backend (jorvane_api_conf node.yaml:
# read from the configuration's directory)
NODE_YAML = 'api:\n  uuid: "u-1"\n  secret: "s-1"\n  host: "127.0.0.1"\n  port: 1\n  use_ssl: false\n'

SNIPPETS = [
    # flags and flag-or-variable switches
    ("flag-var variable", "jorvane_parse_websocket $arg_ws;", None),
    ("flag-var bad", "jorvane_parse_response maybe;",
     'invalid value "maybe" in "jorvane_parse_response" directive, it must be "on" or "off" '
     'or variable'),
    ("flag-var twice", "jorvane_unpack_response on; jorvane_unpack_response off;",
     '"jorvane_unpack_response" directive is duplicate'),
    ("flag bad", "jorvane_fallback yes;", 'invalid value "yes" in "jorvane_fallback" directive'),
    # token groups
    ("token bit 40", "jorvane_token_group_disable 40;", None),
    ("token bit 64", "jorvane_token_group_disable 64;",
     '"jorvane_token_group_disable" directive invalid bit number'),
    ("token bit word", "jorvane_token_group_disable x;",
     '"jorvane_token_group_disable" directive invalid bit number'),
    ("token bit negative", "jorvane_token_group_disable -1;",
     '"jorvane_token_group_disable" directive invalid bit number'),
    # forced response facts
    ("force time max", "jorvane_force response_time 4294967295;", None),
    ("force time over", "jorvane_force response_time 4294967296;",
     '"jorvane_force" directive invalid value'),
    ("force size variable", "jorvane_force response_size $bytes_sent;", None),
    ("force size suffix", "jorvane_force response_size 10k;",
     '"jorvane_force" directive invalid value'),
    ("force size empty", 'jorvane_force response_size "";', '"jorvane_force" directive invalid value'),
    ("force status text", "jorvane_force response_status abc;", None),
    ("force type", "jorvane_force response_body 1;",
     '"jorvane_force" directive has invalid force type'),
    ("force twice", "jorvane_force server_port 1; jorvane_force server_port 2;",
     '"jorvane_force" directive has duplicate force type'),
    # tags
    ("tag twice", "server { listen 127.0.0.1:{port}; location / { jorvane_set_tag a 1; "
     "jorvane_set_tag a 2; } }", '"jorvane_set_tag" directive duplicated tag'),
    ("tag same name in parent", "server { listen 127.0.0.1:{port}; jorvane_set_tag a 1; "
     "location / { jorvane_set_tag a 2; } }", None),
    ("tag at http", "jorvane_set_tag a;", '"jorvane_set_tag" directive is not allowed here'),
    ("tag bad script", "server { listen 127.0.0.1:{port}; jorvane_set_tag a ${x; }",
     "internal error"),
    # log masks
    ("mask worker bad", "jorvane_quiven_log_mask_worker bogus+;",
     '"jorvane_quiven_log_mask_worker" directive invalid logger mask format'),
    ("mask master bad", 'jorvane_quiven_log_mask_master "warn+@re:(";',
     '"jorvane_quiven_log_mask_master" directive invalid logger mask format'),
    ("mask worker good", 'jorvane_quiven_log_mask_worker "info+@main,conf";', None),
    # application and partner client (checked in the merge)
    ("application 0", "jorvane_application 0;", 'invalid value of "jorvane_application"'),
    ("application too big", "jorvane_application 2147483648;",
     'invalid value of "jorvane_application"'),
    ("application max", "jorvane_application 2147483647;", None),
    ("application word", "jorvane_application abc;", 'invalid value of "jorvane_application"'),
    ("application lone dollar", "jorvane_application $;", 'invalid value of "jorvane_application"'),
    ("partner short", "jorvane_partner_client_uuid 0123abcd-4567;",
     'invalid value of "jorvane_partner_client_uuid"'),
    ("partner dash misplaced", "jorvane_partner_client_uuid 0123abcd4-567-89ef-0123-456789abcdef;",
     'invalid value of "jorvane_partner_client_uuid"'),
    ("partner long", "jorvane_partner_client_uuid %sXYZ;" % UUID, None),
    ("partner variable label", "jorvane_partner_client_uuid $arg_p lbl;",
     '"jorvane_partner_client_uuid" directive can\'t label variable client_uuid'),
    ("partner bad label", "jorvane_partner_client_uuid nonsense lbl;",
     '"jorvane_partner_client_uuid" directive client_uuid invalid'),
    ("partner label mismatch", "server { listen 127.0.0.1:{port}; "
     "jorvane_partner_client_uuid %s a; location / { jorvane_partner_client_uuid %s b; } }"
     % (UUID, UUID), '"jorvane_partner_client_uuid" directive label mismatch'),
    # mode and override (checked in the merge)
    ("mode capitals", "jorvane_mode BLOCK;", None),
    ("mode default", "jorvane_mode default;",
     "invalid value of \"jorvane_mode\"; must be 'off', 'monitoring', 'block', 'aggressive' or "
     "nginx variable only."),
    ("mode safe_blocking", "jorvane_mode safe_blocking;", None),
    ("override bad", "jorvane_mode_allow_override maybe;",
     "invalid value of \"jorvane_mode_override\"; must be 'off', 'strict' or 'on'"),
    ("time limit block bad", "jorvane_process_time_limit_block sometimes;",
     'invalid value "sometimes"'),
    ("empty rule database", 'jorvane_mode block; jorvane_quivendb_path "";',
     'jorvane enabled but neither "jorvane_quivendb_path" nor "jorvane_global_trainingset_path" '
     'exists'),
    ("empty ruleset", 'jorvane_mode monitoring; jorvane_custom_ruleset_path "";',
     'jorvane enabled but neither "jorvane_custom_ruleset_path" nor '
     '"jorvane_local_trainingset_path" exists'),
    ("empty paths with mode off", 'jorvane_quivendb_path ""; jorvane_custom_ruleset_path "";', None),
    # export upstream and backend
    ("ambiguous backend", "upstream s { server 127.0.0.1:1; } jorvane_jstore_upstream s; "
     "jorvane_api_conf node.yaml;", "ambiguous jorvane upstream backend"),
    ("ambiguous resolved", "upstream s { server 127.0.0.1:1; } jorvane_jstore_upstream s; "
     "jorvane_api_conf node.yaml; jorvane_upstream_backend tarantool;", None),
    ("backend unknown", "jorvane_upstream_backend Tarantool;",
     '"jorvane_upstream_backend" directive has unknown value'),
    ("api without upstream", "jorvane_upstream_backend api; jorvane_mode block;",
     "unconfigured api jorvane upstream"),
    ("store upstream missing", "jorvane_jstore_upstream nowhere;",
     '"jorvane_jstore_upstream" directive refers a non-existent upstream'),
    ("store upstream twice", "upstream s { server 127.0.0.1:1; } jorvane_jstore_upstream s; "
     "jorvane_tarantool_upstream s;", '"jorvane_tarantool_upstream" directive is duplicate'),
    ("store option bad", "upstream s { server 127.0.0.1:1; } jorvane_jstore_upstream s ssl=maybe;",
     'jorvane: wrong value "maybe" for "ssl" parameter of jorvane_jstore_upstream directive'),
    ("store option unknown", "upstream s { server 127.0.0.1:1; } jorvane_jstore_upstream s tls=on;",
     "jorvane: unexpected parameter 'tls=on' for jorvane_jstore_upstream directive"),
    ("store insecure without ssl", "upstream s { server 127.0.0.1:1; } "
     "jorvane_jstore_upstream s insecure=on;",
     'jorvane: "insecure" parameter of jorvane_jstore_upstream directive requires "ssl" '
     'parameter to be enabled'),
    ("store tls two servers", "upstream s { server 127.0.0.1:1; server 127.0.0.1:2; } "
     "jorvane_jstore_upstream s ssl=YES;",
     "TLS host check for upstream with multiple servers is not yet supported"),
    ("store tls two servers insecure", "upstream s { server 127.0.0.1:1; server 127.0.0.1:2; } "
     "jorvane_jstore_upstream s ssl=1 insecure=true;", None),
    ("store skip check without ssl", "upstream s { server 127.0.0.1:1; } "
     "jorvane_jstore_upstream s skip_host_check=on;",
     'jorvane: "skip_host_check" parameter of jorvane_jstore_upstream directive requires "ssl" '
     'parameter to be enabled'),
    ("store option insecure bad", "upstream s { server 127.0.0.1:1; } "
     "jorvane_jstore_upstream s ssl=on insecure=2;",
     'jorvane: wrong value "2" for "insecure" parameter of jorvane_jstore_upstream directive'),
    ("store tls two servers skip check", "upstream s { server 127.0.0.1:1; server 127.0.0.1:2; } "
     "jorvane_jstore_upstream s ssl=on skip_host_check=yes;", None),
    ("store two servers checks off without tls", "upstream s { server 127.0.0.1:1; server 127.0.0.1:2; } "
     "jorvane_jstore_upstream s insecure=off skip_host_check=off;", None),
    ("store upstream defined later", "jorvane_jstore_upstream s; upstream s { server 127.0.0.1:1; }",
     '"jorvane_jstore_upstream" directive refers a non-existent upstream'),
    ("ssl file twice", "jorvane_jstore_ssl_key_file a; jorvane_jstore_ssl_key_file b;",
     '"jorvane_jstore_ssl_key_file" directive is duplicate'),
    # status page and block pages
    ("status format bad", "server { listen 127.0.0.1:{port}; jorvane_status on format=xml; }",
     "'json' or 'prometheus' format values are allowed"),
    ("status option bad", "server { listen 127.0.0.1:{port}; jorvane_status on json; }",
     "only 'format' option is allowed"),
    ("block page type repeated", "jorvane_block_page /b type=attack,attack;",
     'jorvane: invalid parameter "type=attack,attack"'),
    ("block page type unknown", "jorvane_block_page /b type=bot;",
     'jorvane: invalid parameter "type=bot"'),
    ("block page code bad", "jorvane_block_page &/b response_code=x;",
     'jorvane: invalid parameter "response_code=x"'),
    ("acl block page with type", "jorvane_acl_block_page /b type=acl_ip;",
     'jorvane: invalid parameter "type=acl_ip"'),
    # contexts
    ("main-only in server", "server { listen 127.0.0.1:{port}; jorvane_cache_path /x; }",
     '"jorvane_cache_path" directive is not allowed here'),
    ("fingerprint in location", "server { listen 127.0.0.1:{port}; location / { "
     "jorvane_fingerprint on; } }", '"jorvane_fingerprint" directive is not allowed here'),
    ("store file in location if", "server { listen 127.0.0.1:{port}; location / { "
     "if ($arg_a) { jorvane_jstore_ssl_cert_file /c; } } }", None),
    ("status at http", "jorvane_status on;", '"jorvane_status" directive is not allowed here'),
    ("status slots in location", "server { listen 127.0.0.1:{port}; location / { "
     "jorvane_status_split_shm_slots 1; } }",
     '"jorvane_status_split_shm_slots" directive is not allowed here'),
]

DEPRECATIONS = [
    ("jorvane_instance", "jorvane_application"),
    ("jorvane_global_trainingset_path", "jorvane_quivendb_path"),
    ("jorvane_local_trainingset_path", "jorvane_custom_ruleset_path"),
    ("jorvane_ts_request_memory_limit", "jorvane_general_ruleset_memory_limit"),
    ("jorvane_worker_rlimit_vmem", "jorvane_general_ruleset_memory_limit"),
    ("jorvane_tarantool_upstream", "jorvane_jstore_upstream"),
]


def parse_dump(body):
    out = {}
    for word in body.decode().split(" "):
        k, _, v = word.partition("=")
        out[k] = v
    return out


def probe_nginx(http, **kw):
    return Nginx(http=http, modules=[MODULE_SO, TEST_PROBE_SO], **kw)


class DirectiveSnippets(unittest.TestCase):
    def test_every_directive_is_accepted(self):
        with probe_nginx("") as ngx:
            inc = ngx.write_file("conf/srv.inc", "location /inc { return 200 included; }\n")
            pages = ngx.make_dir("pages")
            ngx.write_file("pages/a.html", "page of $remote_addr\n")
            ngx.write_conf(ALL_DIRECTIVES % {"uuid": UUID, "inc": inc, "pages": pages})
            rc, err = ngx.test_config()
            self.assertEqual(rc, 0, err)
            for old, new in DEPRECATIONS[:-1]:
                self.assertIn('"%s" directive is deprecated, use "%s" instead' % (old, new), err)
            self.assertEqual(err.count('"jorvane_shm_size" is a deprecated'), 2, err)
            self.assertIn("will be overridden by redirection response code", err)
            # the store upstream's old name, in a location's if block
            ngx.write_conf("""upstream s { server 127.0.0.1:1; }
                server { listen 127.0.0.1:{port};
                         location / { if ($arg_a) { jorvane_tarantool_upstream s; } } }""")
            rc, err = ngx.test_config()
            self.assertEqual(rc, 0, err)
            self.assertIn('"%s" directive is deprecated, use "%s" instead' % DEPRECATIONS[-1], err)

    def test_alias_and_new_name_last_wins(self):
        conf = """
            jorvane_application 5;
            jorvane_instance 6;
            jorvane_general_ruleset_memory_limit 1m;
            jorvane_worker_rlimit_vmem 2m;
            server { listen 127.0.0.1:{port};
                     jorvane_local_trainingset_path /old;
                     jorvane_custom_ruleset_path /new;
                     location / { return 200 "$jorvane_test_loc_conf"; } }"""
        with probe_nginx(conf) as ngx:
            ngx.start()
            got = parse_dump(ngx.curl("/").body)
        self.assertEqual((got["app"], got["ruleset_mem"], got["custom_ruleset"]),
                         ("6", "2097152", "/new"))

    def test_snippets(self):
        with probe_nginx("") as ngx:
            ngx.write_file("conf/node.yaml", NODE_YAML)
            for name, text, error in SNIPPETS:
                with self.subTest(name):
                    if "server" not in text:
                        text += " server { listen 127.0.0.1:{port}; }"
                    ngx.write_conf(text)
                    rc, err = ngx.test_config()
                    if error is None:
                        self.assertEqual(rc, 0, err)
                    else:
                        self.assertNotEqual(rc, 0, err)
                        self.assertIn(error, err)


class Merge(unittest.TestCase):
    CONF = """
    jorvane_mode monitoring;
    jorvane_process_time_limit 700;
    jorvane_force response_time 5;
    jorvane_force server_port $server_port;
    jorvane_token_group_disable 1;
    jorvane_parser_disable json;
    jorvane_status_group first;
    jorvane_application 11;
    server {
        listen 127.0.0.1:{port};
        jorvane_mode_allow_override STRICT;
        jorvane_set_tag valued v1;
        jorvane_set_tag bare;
        jorvane_token_group_disable 2;
        jorvane_force response_time 6;
        jorvane_request_chunk_size 4k;
        location /inherit { return 200 "$jorvane_test_loc_conf"; }
        location /own {
            jorvane_mode BLOCK;
            jorvane_set_tag valued mine;
            jorvane_set_tag other 2;
            jorvane_parser_disable xml;
            jorvane_token_group_disable 63;
            jorvane_status_group second;
            jorvane_application $arg_app;
            jorvane_partner_client_uuid %(uuid)s;
            jorvane_force response_size 99;
            jorvane_parse_response $arg_pr;
            jorvane_status on format=prometheus;
            jorvane_block_page &/dev/null response_code=451 type=acl_source;
            return 200 "$jorvane_test_loc_conf";
        }
        location /third { jorvane_status_group first; return 200 "$jorvane_test_loc_conf"; }
        location /main { return 200 "$jorvane_test_main_conf"; }
    }
    server {
        listen 127.0.0.1:{port};
        server_name other;
        location / { return 200 "$jorvane_test_loc_conf"; }
    }
    """

    def test_inheritance_and_exceptions(self):
        with probe_nginx(self.CONF % {"uuid": UUID}) as ngx:
            ngx.start()
            inherit = parse_dump(ngx.curl("/inherit").body)
            own = parse_dump(ngx.curl("/own").body)
            third = parse_dump(ngx.curl("/third").body)
            other = parse_dump(ngx.curl("/", "-H", "Host: other").body)

        expect = {
            # location without directives: server's values over http's
            "inherit": (inherit, {
                "mode": "monitoring", "mode_n": "1", "override": "STRICT", "override_n": "1",
                "time_limit": "700", "chunk": "4096", "app": "11", "app_kind": "1",
                "app_n": "11", "tags": "valued:v1", "valued_tags": "1",
                "token_mask": str(1 << 1 | 1 << 2), "parsers": "json", "parsers_apply": "0",
                "force_mask": str(1 << 0 | 1 << 4), "force_time": "6,6",
                "force_port": "$server_port,0", "status_group": "1",
                "status_group_name": "first", "status": "0"}),
            # own values; a parent's tag of the same name is not inherited
            "own": (own, {
                "mode": "BLOCK", "mode_n": "3", "override_n": "1",
                "tags": "valued:mine,other:2", "valued_tags": "2", "parsers": "xml",
                "parsers_apply": "1", "token_mask": str(1 << 1 | 1 << 2 | 1 << 63),
                "status_group": "2", "status_group_name": "second", "app": "$arg_app",
                "app_kind": "2", "partner": UUID, "partner_kind": "1",
                "force_mask": str(1 << 0 | 1 << 1 | 1 << 4), "force_size": "99,99",
                "force_time": "6,6", "parse_response": "$arg_pr", "status": "1",
                "status_format": "1", "page_acl_source": "/dev/null,451,1",
                "page_attack": ",403,0"}),
            # a name seen before keeps its number
            "third": (third, {"status_group": "1", "status_group_name": "first"}),
            # a server without directives: http's values and the defaults
            "other": (other, {
                "mode": "monitoring", "override": "on", "override_n": "2", "tags": "",
                "parsers": "json", "parsers_apply": "0", "token_mask": "2",
                "force_time": "5,5", "chunk": "unset", "time_limit_block": "0",
                "quivendb": "/opt/jorvane/etc/jorvane/quiven.db",
                "custom_ruleset": "/opt/jorvane/etc/jorvane/custom_ruleset",
                "ruleset_mem": "1073741824", "request_mem": "0", "stalled": "5",
                "message_size": "1048576", "parse_response": "on", "unpack_response": "on",
                "parse_websocket": "off", "parse_html": "1", "fallback": "1", "specx": "1",
                "libvexa": "1", "kessrin": "0", "memlimit_debug": "1", "attacks_version": "1",
                "revision": "0", "timeslice": "0", "export_streams": "0",
                "double_decode": "0", "h2_len": "unset", "body_size": "unset"}),
        }
        for name, (got, want) in expect.items():
            with self.subTest(name):
                for k, v in want.items():
                    self.assertEqual(got.get(k), v, f"{name}: {k}")

    def test_parser_list_applies_below_http(self):
        # a server that inherits the http list applies it; its locations,
        # inheriting from the server, do not again
        conf = """
        jorvane_parser_disable json;
        server {
            listen 127.0.0.1:{port};
            location / { return 200 "$jorvane_test_loc_conf"; }
            location /l { location /l/n { return 200 "$jorvane_test_loc_conf"; } }
        }"""
        with probe_nginx(conf) as ngx:
            ngx.start()
            self.assertEqual(parse_dump(ngx.curl("/").body)["parsers_apply"], "0")
            self.assertEqual(parse_dump(ngx.curl("/l/n").body)["parsers_apply"], "0")

    def test_main_configuration(self):
        # (http text, expected main values)
        cases = [
            ("", {"queue_limit": "0", "queue_memory": "104857600", "backend": "1",
                  "upstream": "", "attempts": "10", "reconnect": "15000",
                  "connect_timeout": "10000", "file_check": "60000", "slots": "16384",
                  "cache_path": "/opt/jorvane/var/lib/nginx/jorvane/", "flags": "0",
                  "mode_seen": "0", "mask_master": "notice+"}),
            ("jorvane_upstream_queue_limit 1000;", {"queue_limit": "1000", "queue_memory": "0"}),
            ("jorvane_upstream_queue_limit 0; jorvane_upstream_queue_memory_limit 0;",
             {"queue_limit": "0", "queue_memory": "104857600"}),
            ("jorvane_upstream_queue_memory_limit 1m;",
             {"queue_limit": "0", "queue_memory": "1048576"}),
            ("upstream st { server 127.0.0.1:9; } jorvane_jstore_upstream st ssl=on;",
             {"backend": "1", "upstream": "st", "ssl": "1", "insecure": "0",
              "skip_host_check": "0"}),
            ("jorvane_api_conf node.yaml;", {"backend": "2", "upstream": "_jorvane_api_upstream"}),
            ('jorvane_quiven_log_mask_master "crit+"; jorvane_mode off;',
             {"flags": "1", "mask_master": "crit+", "mode_seen": "0", "upstream": ""}),
            # a mode other than off without a store upstream: the local store service
            ("jorvane_mode $arg_m;", {"mode_seen": "1", "backend": "1", "upstream": "jorvane_tnt_upstream_default"}),
            ("jorvane_partner_client_uuid %s a; jorvane_status_group x;" % UUID2,
             {"labels": UUID2 + ":a", "groups": "x:1"}),
        ]
        for text, want in cases:
            with self.subTest(text):
                with probe_nginx(text + """
                    server { listen 127.0.0.1:{port};
                             location / { return 200 "$jorvane_test_main_conf"; } }""",
                                 error_level="notice") as ngx:
                    ngx.write_file("conf/node.yaml", NODE_YAML)
                    ngx.start()
                    got = parse_dump(ngx.curl("/").body)
                    for k, v in want.items():
                        self.assertEqual(got.get(k), v, k)


class ServerIncludes(unittest.TestCase):
    def test_included_once_per_server_at_its_first_location(self):
        with probe_nginx("") as ngx:
            inc = ngx.write_file("conf/srv.inc",
                                 'location /inc { return 200 "inc $server_port"; }\n')
            inc2 = ngx.write_file("conf/srv2.inc", "jorvane_set_tag from_include 1;\n")
            ngx.write_conf(f"""
                jorvane_srv_include {inc};
                jorvane_srv_include {inc2};
                server {{
                    listen 127.0.0.1:{{port}};
                    location /a {{ return 200 "$jorvane_test_loc_conf"; }}
                    location /b {{ return 200 b; }}
                }}
                server {{
                    listen 127.0.0.1:{{port}};
                    server_name second;
                    location /c {{ return 200 c; }}
                }}""")
            ngx.start()
            self.assertEqual(ngx.curl("/inc").body, b"inc %d" % ngx.port)
            self.assertEqual(ngx.curl("/inc", "-H", "Host: second").body, b"inc %d" % ngx.port)
            self.assertEqual(ngx.curl("/b").body, b"b")
            # the include stood before the first location: its server-level
            # tag is inherited
            self.assertEqual(parse_dump(ngx.curl("/a").body)["tags"], "from_include:1")

    def test_missing_include_fails(self):
        with probe_nginx("") as ngx:
            ngx.write_conf("""jorvane_srv_include /nonexistent/x.conf;
                server { listen 127.0.0.1:{port}; location / { } }""")
            rc, err = ngx.test_config()
            self.assertNotEqual(rc, 0)
            self.assertIn("jorvane: could not include /nonexistent/x.conf", err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
