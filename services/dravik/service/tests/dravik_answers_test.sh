#!/usr/bin/env bash
# dravik's answers read by the analysis library: sqlite3 writes the
# database, a real dravik on free 127.0.0.1 ports answers one request per
# case (curl), and the checker feeds each answer body as it came to the
# library's reader, checking the records and attack types below.
# Usage: dravik_answers_test.sh <path of dravik> <path of the checker>
DRAVIK=$1
CHECK=$2
source "$(dirname "$0")/dravik_fixture.sh"

SPEC='{"openapi":"3.0.3","info":{"title":"answers","version":"1"},
 "components":{"securitySchemes":{"key":{"type":"apiKey","in":"header","name":"X-Key"}}},
 "paths":{
 "/items":{"get":{"parameters":[{"name":"id","in":"query","required":true,"schema":{"type":"integer"}},
   {"name":"X-Trace","in":"header","required":true,"schema":{"type":"integer"}},
   {"name":"sid","in":"cookie","required":true,"schema":{"type":"integer"}}],"responses":{"200":{"description":"ok"}}},
  "post":{"requestBody":{"required":true,"content":{"application/json":{"schema":{"type":"object","required":["name"],
   "properties":{"name":{"type":"string"}}}}}},"responses":{"200":{"description":"ok"}}}},
 "/items/{n}":{"get":{"parameters":[{"name":"n","in":"path","required":true,"schema":{"type":"integer"}}],
   "responses":{"200":{"description":"ok"}}}},
 "/secure":{"get":{"security":[{"key":[]}],"responses":{"200":{"description":"ok"}}}}}}'
OTHER='{"openapi":"3.0.3","info":{"title":"other","version":"1"},
 "paths":{"/other":{"get":{"responses":{"200":{"description":"ok"}}}}}}'

create_v3 "$DB"
add_row "$DB" 5 json "$SPEC"
add_row "$DB" 6 json "$OTHER"
start answers --specification-update-period 0s
U="http://127.0.0.1:$API"
S5='X-JORVANE-SCHEMA-ID: 5'
JSON='Content-Type: application/json'
mkdir -p "$WORK/answers"
MANIFEST=$WORK/manifest
: >"$MANIFEST"
n=0

# answer NAME RECORDS CURL_ARGS...: dravik's answer to one request, listed
# for the checker with the records ("code:attack_type ...") it must give.
answer() {
  local name=$1 records=$2
  shift 2
  n=$((n + 1))
  local file=$WORK/answers/$n.json
  local code
  code=$(fetch "$file" "$@")
  [ "$code" = 200 ] && ok || bad "$name: status $code ($(cat "$file"))"
  printf '%s\t%s\t%s\n' "$name" "$file" "$records" >>"$MANIFEST"
}

GOOD=(-H 'X-Trace: 7' -b 'sid=3')
answer "conforming" "" -H "$S5" "${GOOD[@]}" "$U/items?id=1"
answer "one of two schemas accepts" "" -H 'X-JORVANE-SCHEMA-ID: 5, 6' "$U/other"
answer "undeclared path" "method_and_path_not_found:32" -H "$S5" "$U/nothing"
answer "undeclared method" "method_and_path_not_found:32" -X DELETE -H "$S5" "$U/items"
answer "unknown query argument" "unknown_parameter_found:33" -H "$S5" "${GOOD[@]}" "$U/items?id=1&extra=1"
answer "unknown body property" "unknown_parameter_found:33" -H "$S5" -H "$JSON" -d '{"name":"a","extra":1}' "$U/items"
answer "no API key" "required_security_requirements_failed:34" -H "$S5" "$U/secure"
answer "query argument missed" "required_query_parameter_missed:35" -H "$S5" "${GOOD[@]}" "$U/items"
answer "header missed" "required_header_missed:35" -H "$S5" -b 'sid=3' "$U/items?id=1"
answer "cookie missed" "required_cookie_parameter_missed:35" -H "$S5" -H 'X-Trace: 7' "$U/items?id=1"
answer "path parameter missed" "required_path_parameter_missed:35" -H "$S5" "$U/items/"
answer "body property missed" "required_body_parameter_missed:35" -H "$S5" -H "$JSON" -d '{}' "$U/items"
answer "query argument invalid" "required_query_parameter_invalid_value:36" -H "$S5" "${GOOD[@]}" "$U/items?id=x"
answer "header invalid" "required_header_invalid_value:36" -H "$S5" -H 'X-Trace: x' -b 'sid=3' "$U/items?id=1"
answer "cookie invalid" "required_cookie_parameter_invalid_value:36" -H "$S5" -H 'X-Trace: 7' -b 'sid=x' "$U/items?id=1"
answer "path parameter invalid" "required_path_parameter_invalid_value:36" -H "$S5" "$U/items/x"
answer "body property invalid" "required_body_parameter_invalid_value:36" -H "$S5" -H "$JSON" -d '{"name":1}' "$U/items"
answer "body missed" "required_body_missed:37" -X POST -H "$S5" -H "$JSON" "$U/items"
answer "body not JSON" "required_body_parse_error:37" -H "$S5" -H "$JSON" -d '{"name":' "$U/items"
answer "body of an undeclared type" "required_body_parse_error:37" -H "$S5" -H 'Content-Type: text/csv' -d 'a,b' "$U/items"
answer "several at once" "required_query_parameter_missed:35 required_header_missed:35 required_cookie_parameter_missed:35 unknown_parameter_found:33" \
  -H "$S5" "$U/items?extra=1"

DRAVIK_ANSWERS=$MANIFEST "$CHECK" && ok || bad "the reader's records"
stopped answers "$PID"
finish "dravik answers"
