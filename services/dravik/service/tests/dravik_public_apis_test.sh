#!/usr/bin/env bash
# Public specifications end to end: the YAML documents of
# tests/data/public_apis (300-500 KB, as their authors publish them) are
# stored by sqlite3, loaded by the dravik binary and requests are validated
# against them over the loopback; the one that is not valid OpenAPI 3.0 is
# refused with its schema error (and tried again at each update) while the
# others serve.
# Usage: dravik_public_apis_test.sh <path of dravik>
DRAVIK=$1
source "$(dirname "$0")/dravik_fixture.sh"
SPECS=$(cd "$(dirname "$0")/../../tests/data/public_apis" && pwd)

# add_file DB ID FILE: a YAML row read from FILE by sqlite3 itself (the
# documents are longer than one command-line argument may be).
add_file() {
  sql "$1" "INSERT INTO openapi_schemas (schema_id,status,schema_version,schema_format,schema_content)
    VALUES ($2,'new','1700000000','yaml',CAST(readfile('$3') AS BLOB));"
}
# row NAME WANT_SUMMARY_AND_CODE CURL_ARGS...: the answer must contain the text.
row() {
  local name=$1 want=$2
  shift 2
  local code
  code=$(fetch "$WORK/body" "$@")
  if [ "$code" = 200 ] && grep -qF -- "$want" "$WORK/body"; then ok; else bad "$name: $code $(head -c 600 "$WORK/body")"; fi
}

create_v3 "$DB"
add_file "$DB" 1 "$SPECS/petstore.yaml"
add_file "$DB" 2 "$SPECS/star-trek.yaml"
add_file "$DB" 3 "$SPECS/readme-legacy.yaml"
add_file "$DB" 4 "$SPECS/readme-3.1.yaml"
add_file "$DB" 5 "$SPECS/blockfrost.yaml"

start main --specification-update-period 1s
for _ in $(seq 1 200); do [ "$(status_of 4)" = applied ] && break; sleep 0.1; done
st="$(status_of 1) $(status_of 2) $(status_of 3) $(status_of 4) $(status_of 5)"
[ "$st" = "applied applied applied applied new" ] && ok || bad "row statuses: $st"
wait_log "schema ID 5: #/components/schemas/dreps/items/properties/metadata/properties/json_metadata/anyOf/6/type" 20 &&
  ok || bad "no schema error for blockfrost: $(tail -3 "$LOG")"

U="http://127.0.0.1:$API"
row "petstore conforms" '{"summary":[{"schema_id":1,"status_code":200}]}' \
  -H 'X-JORVANE-SCHEMA-ID: 1' -H 'Authorization: Bearer t' "$U/pet/findByStatus?status=available"
row "petstore missing query" '"code":"required_query_parameter_missed"' \
  -H 'X-JORVANE-SCHEMA-ID: 1' -H 'Authorization: Bearer t' "$U/pet/findByStatus"
row "star trek conforms" '{"summary":[{"schema_id":2,"status_code":200}]}' \
  -H 'X-JORVANE-SCHEMA-ID: 2' "$U/animal?uid=ANMA0000000001"
row "star trek missing uid" '"code":"required_query_parameter_missed"' \
  -H 'X-JORVANE-SCHEMA-ID: 2' "$U/animal"
row "readme legacy with Basic" '{"summary":[{"schema_id":3,"status_code":200}]}' -H 'X-JORVANE-SCHEMA-ID: 3' \
  -H 'Authorization: Basic dTpw' "$U/"
row "readme legacy without" '"code":"required_security_requirements_failed"' -H 'X-JORVANE-SCHEMA-ID: 3' "$U/"
row "readme 3.1 body conforms" '{"summary":[{"schema_id":4,"status_code":200}]}' -H 'X-JORVANE-SCHEMA-ID: 4' \
  -H 'Authorization: Bearer t' -H 'Content-Type: application/json' --data '{"label":"k"}' "$U/projects/me/apikeys"
row "readme 3.1 empty label" '{"summary":[{"schema_id":4,"status_code":403}]' -H 'X-JORVANE-SCHEMA-ID: 4' \
  -H 'Authorization: Bearer t' -H 'Content-Type: application/json' --data '{"label":""}' "$U/projects/me/apikeys"
row "readme 3.1 unknown path" '"code":"method_and_path_not_found"' -H 'X-JORVANE-SCHEMA-ID: 4' "$U/no/such/path"
row "blockfrost not served" '{"summary":[{"schema_id":5,"status_code":500}]}' -H 'X-JORVANE-SCHEMA-ID: 5' "$U/health"
stopped main "$PID"
finish "dravik public specifications"
