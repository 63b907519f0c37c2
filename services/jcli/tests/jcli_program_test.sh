#!/usr/bin/env bash
# Runs the jcli binary through its command-line rows, the single-instance
# lock (a second instance, a link planted at the lock path) and the signals
# that stop `run` (also while the masking job holds back the jobs after it).
# Usage: jcli_program_test.sh <path of jcli>
set -u
JCLI=$1
WORK=$(mktemp -d "${TMPDIR:-/tmp}/jcli_program_test.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
export TMPDIR=$WORK
unset JORVANE_LOG_LEVEL JORVANE_JCLI__PPROF__LISTEN_ADDRESS JORVANE_JCLI__PII__IMPORT_PERIOD JORVANE_JCLI__PII__ENABLED
# No cloud here: `init` runs with the rule-file job off and the
# registration job and the jobs that ask the cloud disabled ($NOREG after
# the command's flags).
export JORVANE_SYNCNODE=false
NOREG=(job:register -enabled=false job:envexp -enabled=false job:iplist -enabled=false job:ipfeed -enabled=false
  job:apispec -enabled=false)
CFG=$WORK/node.yaml          # empty: the defaults (the export jobs require the file)
: >"$CFG"
LOCK=$WORK/test.lock
pass=0
fail=0

# The export jobs write node.yaml back in `init` with group "jorvane" when
# run as root: without that group the rows marked AS_NODE_USER=1 run as an
# ordinary user instead.
NODE_USER=()
ULOCK=$LOCK
if [ "$(id -u)" = 0 ] && ! getent group jorvane >/dev/null; then
  NODE_USER=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  chmod 0777 "$WORK"
  chmod 0666 "$CFG"
  ULOCK=$WORK/user.lock
fi

ok() { pass=$((pass + 1)); }
bad() { fail=$((fail + 1)); echo "FAIL $*"; }

# row NAME WANT_STATUS WANT_TEXT [ENV=V ...] -- ARGS...: runs jcli, checks the
# status and that the output (stdout and stderr) holds the text.
row() {
  local name=$1 want=$2 text=$3
  shift 3
  local envs=() pre=()
  while [ "$1" != "--" ]; do
    [ "$1" = AS_NODE_USER=1 ] && pre=("${NODE_USER[@]}")
    envs+=("$1")
    shift
  done
  shift
  local out status
  out=$("${pre[@]}" env "${envs[@]}" "$JCLI" "$@" 2>&1)
  status=$?
  if [ "$status" != "$want" ]; then bad "$name: status $status, want $want"; echo "$out" | head -5; return; fi
  if ! grep -qF -- "$text" <<<"$out"; then bad "$name: no '$text' in output"; echo "$out" | head -8; return; fi
  ok
}

row "no argument" 1 '"error":"jcli: command required"' --
row "help" 1 '  init    Init Jorvane node' -- -h
row "help lists run after init" 1 '  run     Run Jorvane node daemon' -- -h
row "job help" 1 'Usage: reqexp [OPTIONS]' -- -cfg "$CFG" run job:reqexp -h
row "job help via positional" 1 'Usage: reqexp [OPTIONS]' -- -cfg "$CFG" run reqexp --help
row "unknown job" 1 "jcli: run: unknown job: 'nosuchjob'" -- -cfg "$CFG" run nosuchjob --help
row "unknown command" 1 "jcli: unknown command: 'walk'" -- walk
row "command help" 1 "Run 'run JOB --help' for more information on a job." -- -cfg "$CFG" run -h
row "bad JORVANE_LOG_LEVEL" 1 'jcli: JorvaneLogLevel: ' JORVANE_LOG_LEVEL=loud -- -log-level info run
row "bad mode" 1 'invalid value "x" for flag -mode: invalid node mode value: x' -- -mode x run
row "default lock in an empty TMPDIR" 1 'Sets lock file path, used for limiting program to one instance (default "/tmp/.jorvane.jcli.lock")' TMPDIR= -- -h
# Hand-downs: -mode before the command reaches it; the command's own wins;
# a registration group's -mode is taken when the command has none.
row "mode handed down" 0 '"job":"reqexp","mode":"filtering"' -- -mode filtering -cfg "$CFG" -lock "$LOCK" init -log-level debug "${NOREG[@]}"
row "own mode wins" 0 '"job":"datasync","mode":"post_analytic"' AS_NODE_USER=1 -- -mode filtering -cfg "$CFG" -lock "$ULOCK" init -mode post_analytic -log-level debug "${NOREG[@]}"
row "mode from register" 0 '"job":"datasync","mode":"post_analytic"' AS_NODE_USER=1 -- -cfg "$CFG" -lock "$ULOCK" init -log-level debug job:register -mode post_analytic "${NOREG[@]}"
row "log level handed down" 0 '"level":"debug","component":"init","job":"pii"' -- -log-level debug -mode filtering -cfg "$CFG" -lock "$LOCK" init "${NOREG[@]}"
row "init" 0 '"message":"jcli done"' AS_NODE_USER=1 -- -cfg "$CFG" -lock "$ULOCK" init "${NOREG[@]}"
echo "sub_type: nosuchmode" > "$WORK/odd.yaml"
row "unknown sub_type runs nothing" 0 '"message":"run done"' -- -cfg "$WORK/odd.yaml" -lock "$LOCK" run
echo "sub_type: [" > "$WORK/broken.yaml"
row "broken node.yaml" 1 '"error":"jcli: ' -- -cfg "$WORK/broken.yaml" -lock "$LOCK" init

# A link planted at the lock path is not followed.
ln -s "$WORK/planted" "$WORK/link.lock"
row "link at the lock path" 1 'jcli done with error' -- -cfg "$CFG" -lock "$WORK/link.lock" init
[ ! -e "$WORK/planted" ] && ok || bad "the planted link's target was created"

# The daemon's cloud and store on closed loopback ports: jobs that call them
# make no traffic off the machine.
RUN_CFG=$WORK/run.yaml
printf 'api:\n  host: 127.0.0.1\n  port: 1\n  use_ssl: false\n  retry_max: 0\njstore:\n  host: 127.0.0.1\n  port: 1\n' >"$RUN_CFG"

# start_run LOGFILE [ENV...]: starts `run` (node.yaml $RUN_CFG, else $CFG)
# in the background; waits for "run start".
start_run() {
  local log=$1
  shift
  env "$@" "$JCLI" -cfg "${RUN_CFG:-$CFG}" -lock "$LOCK" run >"$log" 2>&1 &
  RUN_PID=$!
  for _ in $(seq 100); do grep -q '"message":"run start"' "$log" && return 0; sleep 0.05; done
  return 1
}

start_run "$WORK/daemon.log" || bad "run did not start"
row "second instance" 1 "another instance of jcli already running: can't lock $LOCK" -- -cfg "$CFG" -lock "$LOCK" init
kill -TERM "$RUN_PID"
wait "$RUN_PID"
[ $? = 0 ] && ok || bad "first instance did not end with 0"

# The masking job holds the jobs after it while it is enabled and the cloud
# fails: here the cloud's port is closed.
HELD_CFG=$WORK/held.yaml
printf 'api:\n  host: 127.0.0.1\n  port: 9\n  use_ssl: false\n' >"$HELD_CFG"
for sig in TERM INT USR1; do
  for hold in false true; do
    if [ "$hold" = true ]; then
      RUN_CFG=$HELD_CFG start_run "$WORK/sig.log" JORVANE_JCLI__PII__IMPORT_PERIOD=60 || bad "run did not start ($sig, held)"
    else
      start_run "$WORK/sig.log" || bad "run did not start ($sig)"
    fi
    sleep 0.3
    kill -"$sig" "$RUN_PID"
    wait "$RUN_PID"
    status=$?
    if [ "$status" = 0 ] && grep -q '"message":"jcli done"' "$WORK/sig.log"; then ok; else
      bad "SIG$sig (pii held: $hold): status $status"
      tail -3 "$WORK/sig.log"
    fi
  done
done

echo "$pass passed, $fail failed"
[ "$fail" = 0 ]
