# The shared part of the dravik script tests, sourced by them after they set
# DRAVIK (the binary): a work directory removed at exit, every process
# started killed by pid at exit, tallies, free loopback ports, the database
# written with sqlite3, dravik started and stopped.
set -u
trap '' PIPE
WORK=$(mktemp -d "${TMPDIR:-/tmp}/dravik_test.XXXXXX")
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT
for v in $(env | grep -o '^SPECX_[A-Z_]*'); do unset "$v"; done
DB=$WORK/jorvane_api.db
pass=0
fail=0
ok() { pass=$((pass + 1)); }
bad() { fail=$((fail + 1)); echo "FAIL $*"; }
# finish NAME: the tally; the status is 0 when nothing failed.
finish() {
  echo "$1: $pass passed, $fail failed"
  [ "$fail" = 0 ]
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

sql() { sqlite3 -cmd ".timeout 5000" "$1" "$2" || bad "sqlite3: $2"; }
create_v3() {
  sql "$1" "CREATE TABLE openapi_schemas (schema_id INTEGER PRIMARY KEY NOT NULL, status TEXT NOT NULL,
    schema_version TEXT NOT NULL, schema_format INTEGER NOT NULL, schema_content TEXT NOT NULL,
    stalled INTEGER DEFAULT FALSE NOT NULL);"
}
# add_row DB ID FORMAT CONTENT [STATUS]
add_row() {
  local content=${4//\'/\'\'}
  sql "$1" "INSERT INTO openapi_schemas (schema_id,status,schema_version,schema_format,schema_content)
    VALUES ($2,'${5:-new}','1700000000','$3',CAST('$content' AS BLOB));"
}
status_of() { sqlite3 -cmd ".timeout 5000" "$DB" "select status from openapi_schemas where schema_id=$1"; }

# start NAME ARGS...: starts dravik with its own ports; sets API, HEALTH, METRICS, PID, LOG.
start() {
  local name=$1
  shift
  API=$(free_port); HEALTH=$(free_port); METRICS=$(free_port)
  LOG=$WORK/$name.log
  "$DRAVIK" --api-host "${SCHEME:-http}://127.0.0.1:$API" --health-api-host "127.0.0.1:$HEALTH" \
    --metrics-enabled --metrics-host "127.0.0.1:$METRICS" --path-to-spec-db "$DB" "$@" >"$WORK/$name.out" 2>"$LOG" &
  PID=$!
  PIDS+=("$PID")
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$HEALTH/v1/liveness" && return 0
    sleep 0.1
  done
  bad "$name: did not start"; cat "$LOG"
}
# stopped NAME PID: SIGTERM, wait, the exit status must be 0.
stopped() {
  kill -TERM "$2"
  wait "$2"
  local st=$?
  [ "$st" = 0 ] && ok || bad "$1: exit status $st"
}
# fetch FILE CURL_ARGS...: one request, its body into FILE; prints the HTTP status.
fetch() {
  local out=$1
  shift
  curl -s -o "$out" -w '%{http_code}' "$@" 2>/dev/null
}
wait_log() {  # wait_log TEXT SECONDS
  for _ in $(seq 1 $(($2 * 10))); do
    grep -qF -- "$1" "$LOG" && return 0
    sleep 0.1
  done
  return 1
}
