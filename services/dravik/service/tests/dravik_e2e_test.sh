#!/usr/bin/env bash
# dravik end to end: sqlite3 writes jorvane_api.db, the binary serves on
# free 127.0.0.1 ports, curl, bash's /dev/tcp and openssl s_client talk to
# it, promtool reads its metrics.  Every process started is stopped by pid.
# Usage: dravik_e2e_test.sh <path of dravik>
DRAVIK=$1
source "$(dirname "$0")/dravik_fixture.sh"

SPEC_JSON='{"openapi":"3.0.3","info":{"title":"t","version":"1"},"paths":{
 "/items":{"get":{"parameters":[{"name":"id","in":"query","required":true,"schema":{"type":"integer"}},
   {"name":"limit","in":"query","schema":{"type":"integer","maximum":10}}],"responses":{"200":{"description":"ok"}}},
  "post":{"requestBody":{"required":true,"content":{"application/json":{"schema":{"type":"object","required":["name"],
   "properties":{"name":{"type":"string"}}}}}},"responses":{"200":{"description":"ok"}}}},
 "/h":{"head":{"responses":{"200":{"description":"ok"}}}},
 "/slow":{"post":{"requestBody":{"content":{"text/plain":{"schema":{"type":"string"}}}},"responses":{"200":{"description":"ok"}}}}}}'
SPEC_YAML="openapi: 3.0.3
info: {title: y, version: '1'}
paths:
  /y/{n}:
    get:
      parameters:
        - {name: n, in: path, required: true, schema: {type: integer}}
      responses:
        200:
          description: ok"

# row NAME WANT_HTTP WANT_BODY CURL_ARGS...: one validation request.
row() {
  local name=$1 want_code=$2 want_body=$3
  shift 3
  local code
  code=$(fetch "$WORK/body" "$@")
  local body
  body=$(cat "$WORK/body")
  if [ "$code" != "$want_code" ]; then bad "$name: status $code, want $want_code ($body)"; return; fi
  if [ "$body" != "$want_body" ]; then bad "$name: body $body"; echo "   want $want_body"; return; fi
  ok
}
metric() { curl -s "http://127.0.0.1:$METRICS/metrics" | grep -F -- "$1" | awk '{print $NF}'; }

create_v3 "$DB"
add_row "$DB" 5 json "$SPEC_JSON"
add_row "$DB" 6 yaml "$SPEC_YAML"

# Readiness before any database, then the database appears.
mv "$DB" "$WORK/held.db"
start main --specification-update-period 1s --read-timeout 2s
row "readiness before load" 500 '{"status":"not ready"}' "http://127.0.0.1:$HEALTH/v1/readiness"
row "validation before load" 500 '' -H 'X-JORVANE-SCHEMA-ID: 5' "http://127.0.0.1:$API/items?id=1"
mv "$WORK/held.db" "$DB"
wait_log "fetched OpenAPI specification from the database with id: 6" 5 || bad "database not picked up"
row "readiness after load" 200 '{"status":"ok"}' "http://127.0.0.1:$HEALTH/v1/readiness"
[ "$(status_of 5)$(status_of 6)" = "appliedapplied" ] && ok || bad "rows not applied: $(status_of 5) $(status_of 6)"
row "liveness" 200 "{\"status\":\"up\",\"build\":\"1.12.0\",\"host\":\"$(hostname)\"}" "http://127.0.0.1:$HEALTH/v1/liveness"
row "health other path" 404 'Unsupported path' "http://127.0.0.1:$HEALTH/v1/liveness/"

U="http://127.0.0.1:$API"
row "conforms" 200 '{"summary":[{"schema_id":5,"status_code":200}]}' -H 'X-JORVANE-SCHEMA-ID: 5' "$U/items?id=3"
row "twice and unknown" 200 '{"summary":[{"schema_id":5,"status_code":200},{"schema_id":7,"status_code":500}]}' \
  -H 'X-JORVANE-SCHEMA-ID: 5, 5 ,7' "$U/items?id=3"
row "letters" 500 '' -H 'X-JORVANE-SCHEMA-ID: 5,abc' "$U/items?id=3"
row "trailing comma" 500 '' -H 'X-JORVANE-SCHEMA-ID: 5,' "$U/items?id=3"
row "no header" 500 '' "$U/items?id=3"
row "only unknown" 200 '{"summary":[{"schema_id":8,"status_code":500},{"schema_id":9,"status_code":500}]}' \
  -H 'X-JORVANE-SCHEMA-ID: 8,9' "$U/items?id=3"
row "invalid value" 200 '{"summary":[{"schema_id":5,"status_code":403}],"errors":[{"message":"parameter '"'"'id'"'"' in query has an invalid value: expected integer, but got string","code":"required_query_parameter_invalid_value","schema_version":"3.0.3","schema_id":5,"related_fields":["id"],"related_fields_details":[{"name":"id","expected_type":"integer"}]}]}' \
  -H 'X-JORVANE-SCHEMA-ID: 5' "$U/items?id=x"
row "not found" 200 '{"summary":[{"schema_id":5,"status_code":403}],"errors":[{"message":"method and path are not found","code":"method_and_path_not_found","schema_id":5}]}' \
  -H 'X-JORVANE-SCHEMA-ID: 5' "$U/nothing"
row "HEAD gets the body" 200 '{"summary":[{"schema_id":5,"status_code":403}],"errors":[{"message":"method and path are not found","code":"method_and_path_not_found","schema_id":5}]}' -X HEAD -H 'X-JORVANE-SCHEMA-ID: 5' "$U/items?id=3"
# A GET marked "X-Jorvane-Method: HEAD" (the name in any case) is validated
# as a HEAD; another value, or the mark on another method, is not read.
NOT_FOUND_5='{"summary":[{"schema_id":5,"status_code":403}],"errors":[{"message":"method and path are not found","code":"method_and_path_not_found","schema_id":5}]}'
PASSED_5='{"summary":[{"schema_id":5,"status_code":200}]}'
for mark in "GET /h|X-Jorvane-Method: HEAD|$PASSED_5" "GET /h|x-jorvane-method: HEAD|$PASSED_5" \
    "GET /items?id=3|X-Jorvane-Method: HEAD|$NOT_FOUND_5" "HEAD /h|X-Jorvane-Method: HEAD|$PASSED_5" \
    "GET /h|X-Jorvane-Method: head|$NOT_FOUND_5" "GET /h|X-Jorvane-Method: POST|$NOT_FOUND_5" \
    "GET /h|X-Jorvane-Method: HEADER|$NOT_FOUND_5" "GET /items?id=3|X-Jorvane-Method: GET|$PASSED_5" \
    "POST /h|X-Jorvane-Method: HEAD|$NOT_FOUND_5"; do
  IFS='|' read -r request header want <<<"$mark"
  row "marked: $request, $header" 200 "$want" -X "${request%% *}" -H 'X-JORVANE-SCHEMA-ID: 5' -H "$header" \
    "$U${request#* }"
done
row "YAML with bare codes" 200 '{"summary":[{"schema_id":6,"status_code":200}]}' -H 'X-JORVANE-SCHEMA-ID: 6' "$U/y/12"
row "two schemas" 200 '{"summary":[{"schema_id":5,"status_code":403},{"schema_id":6,"status_code":200}],"errors":[{"message":"method and path are not found","code":"method_and_path_not_found","schema_id":5}]}' \
  -H 'X-JORVANE-SCHEMA-ID: 6,5' "$U/y/12"
printf '{"name":"n"}' | gzip >"$WORK/good.gz"
printf '{"nom":"n"}' | gzip >"$WORK/bad.gz"
row "gzip body typed by content" 200 '{"summary":[{"schema_id":5,"status_code":200}]}' -H 'X-JORVANE-SCHEMA-ID: 5' \
  -H 'Content-Encoding: gzip' -H 'Content-Type:' --data-binary "@$WORK/good.gz" "$U/items"
code=$(fetch "$WORK/body" -H 'X-JORVANE-SCHEMA-ID: 5' -H 'Content-Encoding: gzip' -H 'Content-Type:' \
  --data-binary "@$WORK/bad.gz" "$U/items")
grep -q '"code":"required_body_parameter_missed"' "$WORK/body" && [ "$code" = 200 ] && ok || bad "gzip bad body: $code $(cat "$WORK/body")"
row "corrupt gzip without type" 500 '' -H 'X-JORVANE-SCHEMA-ID: 5' -H 'Content-Encoding: gzip' -H 'Content-Type:' \
  --data-binary 'not gzip' "$U/items"

# Limits.
head -c 5000000 /dev/zero | tr '\0' 'a' >"$WORK/big"
row "body over 4 MiB" 500 '' -H 'X-JORVANE-SCHEMA-ID: 5' -H 'Content-Type: text/plain' --data-binary "@$WORK/big" "$U/slow"
row "head over 8 KiB" 500 '' -H 'X-JORVANE-SCHEMA-ID: 5' -H "X-Big: $(head -c 9000 /dev/zero | tr '\0' 'b')" "$U/items?id=1"
head -c 200000000 /dev/zero | gzip -9 >"$WORK/bomb.gz"
row "gzip bomb" 500 '' -H 'X-JORVANE-SCHEMA-ID: 5' -H 'Content-Encoding: gzip' -H 'Content-Type:' \
  --data-binary "@$WORK/bomb.gz" "$U/items"
before=$(metric 'service_errors_by_type{error_type="request processing error",schema_id="0"}')
exec 3<>"/dev/tcp/127.0.0.1/$API"
printf 'GET /items?id=1 HTTP/1.1\r\nHost: x\r\nX-JORVANE' >&3
sleep 2.5
printf -- '-SCHEMA-ID: 5\r\n\r\n' >&3 2>/dev/null
answer=$(timeout 2 cat <&3 2>/dev/null)
exec 3>&-
[ -z "$answer" ] && ok || bad "slow sender answered: $answer"
after=$(metric 'service_errors_by_type{error_type="request processing error",schema_id="0"}')
[ "${after:-0}" -gt "${before:-0}" ] && ok || bad "slow sender not counted: $before -> $after"

# Metrics: the text passes promtool; the only finding is the fixed name
# of the by-type counter.
curl -s "http://127.0.0.1:$METRICS/metrics" >"$WORK/metrics.txt"
findings=$(promtool check metrics <"$WORK/metrics.txt" 2>&1)
pstatus=$?
[ "$pstatus" = 3 ] && [ "$findings" = 'jorvane_specx_service_errors_by_type counter metrics should have "_total" suffix' ] && ok \
  || bad "promtool $pstatus: $findings"
grep -q '^jorvane_specx_http_requests_total{schema_id="5",status_code="200"} ' "$WORK/metrics.txt" && ok || bad "requests not counted"
grep -q '^jorvane_specx_http_request_duration_seconds_bucket{schema_id="6",le="0.001"} ' "$WORK/metrics.txt" && ok || bad "histogram missing"
row "metrics other path" 404 'Unsupported path' "http://127.0.0.1:$METRICS/metrics/"

# Updater: a row added, a broken row, the file removed, a lower layout.
add_row "$DB" 10 json "$SPEC_JSON"
wait_log "fetched OpenAPI specification from the database with id: 10" 4 || bad "row 10 not fetched"
row "added row served" 200 '{"summary":[{"schema_id":10,"status_code":200}]}' -H 'X-JORVANE-SCHEMA-ID: 10' "$U/items?id=3"
[ "$(status_of 10)" = applied ] && ok || bad "row 10 not applied"
add_row "$DB" 11 json '{"openapi": broken'
add_row "$DB" 12 yaml "$SPEC_YAML"
wait_log "fetched OpenAPI specification from the database with id: 12" 4 || bad "row 12 not fetched beside a broken row"
[ "$(status_of 11)$(status_of 12)" = newapplied ] && ok || bad "broken row statuses: $(status_of 11) $(status_of 12)"
row "beside a broken row" 200 '{"summary":[{"schema_id":12,"status_code":200},{"schema_id":11,"status_code":500}]}' \
  -H 'X-JORVANE-SCHEMA-ID: 11,12' "$U/y/1"
mv "$DB" "$WORK/away.db"
sleep 1.5
wait_log "loading specifications failed" 3 && ok || bad "removed file not reported"
row "served after removal" 200 '{"summary":[{"schema_id":5,"status_code":200}]}' -H 'X-JORVANE-SCHEMA-ID: 5' "$U/items?id=3"
sql "$DB" "CREATE TABLE openapi_schemas (schema_id INTEGER, schema_version TEXT, schema_format TEXT, schema_content TEXT);"
wait_log "version of the new DB structure is lower then current one (V2)" 4 && ok || bad "lower layout not refused"
row "kept after lower layout" 200 '{"summary":[{"schema_id":10,"status_code":200}]}' -H 'X-JORVANE-SCHEMA-ID: 10' "$U/items?id=3"
grep -q "new OpenAPI specifications not found" "$LOG" || true
stopped main "$PID"
mv "$WORK/away.db" "$DB"

# Sampling and OPTIONS on a second instance.
start opts --specification-update-period 0s --pass-options-requests --max-errors-in-response 1 --log-level trace
U="http://127.0.0.1:$API"
row "OPTIONS passed" 200 '{"summary":[{"schema_id":5,"status_code":200}],"errors":[{"message":"method and path are not found","code":"method_and_path_not_found","schema_id":5}]}' \
  -X OPTIONS -H 'X-JORVANE-SCHEMA-ID: 5' "$U/undeclared"
code=$(fetch "$WORK/body" -H 'X-JORVANE-SCHEMA-ID: 5' "$U/items?id=x&limit=99&extra=1")
n=$(grep -o '"code":' "$WORK/body" | wc -l)
[ "$code" = 200 ] && [ "$n" = 1 ] && ok || bad "sampling: $code $n $(cat "$WORK/body")"
curl -s -o /dev/null -H 'X-JORVANE-SCHEMA-ID: 5' -H 'Authorization: Bearer sekret' -H 'Cookie: sid=sekret' "$U/items?id=1"
grep -q 'new request' "$LOG" && ok || bad "no trace entry"
grep -q sekret "$LOG" && bad "credentials in the trace log" || ok
grep -q 'Authorization:<redacted>' "$LOG" && ok || bad "no redacted Authorization"
grep -q "starting specification regular update" "$LOG" && bad "updater started at period 0" || ok
stopped opts "$PID"

# MaxConnsPerIP: a held connection, then the next one is refused and counted.
start conns --specification-update-period 0s --max-conns-per-ip 1
exec 4<>"/dev/tcp/127.0.0.1/$API"
sleep 0.2
row "second connection refused" 500 '' -H 'X-JORVANE-SCHEMA-ID: 5' "http://127.0.0.1:$API/items?id=1"
exec 4>&-
sleep 0.2
row "after the first closed" 200 '{"summary":[{"schema_id":5,"status_code":200}]}' -H 'X-JORVANE-SCHEMA-ID: 5' "http://127.0.0.1:$API/items?id=1"
[ "$(metric 'service_errors_by_type{error_type="request processing error",schema_id="0"}')" = 1 ] && ok || bad "refusal not counted"

# SIGTERM with a request in flight: it is answered, then the process ends 0.
exec 5<>"/dev/tcp/127.0.0.1/$API"
printf 'POST /slow HTTP/1.1\r\nHost: x\r\nX-JORVANE-SCHEMA-ID: 5\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\nhello' >&5
sleep 0.3
kill -TERM "$PID"
sleep 0.5
kill -0 "$PID" 2>/dev/null && ok || bad "ended with a request in flight"
printf 'world' >&5
answer=$(timeout 3 cat <&5)
exec 5>&-
grep -qF '{"summary":[{"schema_id":5,"status_code":200}]}' <<<"$answer" && ok || bad "in-flight answer: $answer"
wait "$PID"
st=$?
[ "$st" = 0 ] && ok || bad "conns: exit status $st"
grep -q "terminated: Completed shutdown" "$LOG" && ok || bad "no Completed shutdown"

# TLS with an openssl-made certificate.
mkdir -p "$WORK/certs"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/certs/localhost.key" -out "$WORK/certs/localhost.crt" \
  -days 1 -subj /CN=localhost >/dev/null 2>&1
SCHEME=https start tls --specification-update-period 0s --tls-certs-path "$WORK/certs"
row "TLS" 200 '{"summary":[{"schema_id":5,"status_code":200}]}' --cacert "$WORK/certs/localhost.crt" \
  --resolve "localhost:$API:127.0.0.1" -H 'X-JORVANE-SCHEMA-ID: 5' "https://localhost:$API/items?id=1"
reply=$(printf 'GET /items?id=1 HTTP/1.1\r\nHost: localhost\r\nX-JORVANE-SCHEMA-ID: 5\r\nConnection: close\r\n\r\n' |
  timeout 5 openssl s_client -connect "127.0.0.1:$API" -quiet 2>/dev/null)
grep -qF '{"summary":[{"schema_id":5,"status_code":200}]}' <<<"$reply" && ok || bad "s_client: $reply"
stopped tls "$PID"

# A missing certificate ends the service with status 1.
"$DRAVIK" --api-host "https://127.0.0.1:$(free_port)" --health-api-host "127.0.0.1:$(free_port)" \
  --specification-update-period 0s --tls-certs-path "$WORK/nowhere" --path-to-spec-db "$DB" >/dev/null 2>"$WORK/badtls.log"
st=$?
[ "$st" = 1 ] && grep -q "main: error: server error: " "$WORK/badtls.log" && ok || bad "missing certificate: status $st"

# Command line.
"$DRAVIK" --help | grep -q -- '--max-conns-per-ip/$SPECX_MAX_CONNS_PER_IP' && ok || bad "help"
"$DRAVIK" --version | grep -q '^1.12.0 ' && ok || bad "version"
"$DRAVIK" --read-timeout soon >/dev/null 2>&1
[ $? = 1 ] && ok || bad "bad value status"

finish "dravik e2e"
