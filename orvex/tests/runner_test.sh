#!/usr/bin/env bash
# Drives the built orvex-runner through its command line: outputs and FAIL
# lines, the order in which options take effect, long lines, chunked
# matching, saved scanners, messages and exit statuses, and the symbols its
# dynamic table exports.
#
#   runner_test.sh <orvex-runner> <orvex.h>
set -uo pipefail

R=$1
HEADER=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# expect NAME STATUS STDOUT STDERR-PART STDIN ARGS...
# Runs the runner with ARGS over STDIN; the exit status and standard output
# must be exactly STATUS and STDOUT, and standard error must contain
# STDERR-PART (or be empty when STDERR-PART is empty).
expect() {
    local name=$1 status=$2 out=$3 err=$4 in=$5
    shift 5
    printf '%s' "$in" >"$tmp/in"
    printf '%s' "$out" >"$tmp/want"
    "$R" "$@" <"$tmp/in" >"$tmp/out" 2>"$tmp/err"
    local got=$?
    [ "$got" -eq "$status" ] || fail "$name: status $got, want $status; stderr: $(head -c 300 "$tmp/err")"
    cmp -s "$tmp/out" "$tmp/want" || fail "$name: stdout $(head -c 200 "$tmp/out" | od -c | head -3)"
    if [ -z "$err" ]; then
        [ ! -s "$tmp/err" ] || fail "$name: unexpected stderr: $(head -c 300 "$tmp/err")"
    else
        grep -qF -- "$err" "$tmp/err" || fail "$name: stderr lacks [$err]: $(head -c 300 "$tmp/err")"
    fi
}

# ---- matching and option order ----------------------------------------------
expect "one expression" 0 $'0\nFAIL\nFAIL\n' "" $'xabcx\nab\n\n' -r abc
expect "last line without newline" 0 $'0\n' "" 'zabc' -r abc
expect "case follows -i and -s in order" 0 $'FAIL\n1\n0 1\nFAIL\n' "" $'A\nB\nabC\nC\n' -r a -i -r b -s -r c
expect "three numbers on one line" 0 $'0 1 2\n1\n' "" $'cab\nb\n' -r a -r b -r c
expect "plain glue reports all" 0 $'0 1\n' "" $'abc\n' -r abc -r b
expect "lazy glue reports the first" 0 $'1\n' "" $'abc\n' -l -r abc -r b
expect "multi glue" 0 $'0\n1\nFAIL\n' "" $'ab\nba\nc\n' -m -r a -r b
expect "multi after a regexp" 1 "" $'Multi mode should be specified before the first regexp\n' "" -r a -m
expect "zero bytes in a line" 0 $'0\nFAIL\n' "" $'a\x01b\nab\n' -r 'a\x01b'
expect "non-option ends options" 0 $'FAIL\n' "" $'b\n' -r a extra -r b
expect "anchors" 0 $'0 1\n0\n1\nFAIL\n' "" $'abcd\nabd\nxcd\nx\n' -r '^ab' -r 'cd$'

# A line of NUL bytes must be matched like any other text.
printf 'a\0\0b\n' >"$tmp/nul"
[ "$("$R" -r 'a..b' <"$tmp/nul")" = 0 ] || fail "zero bytes reach the scanner"

# ---- long lines: pieces of 65,535 bytes -------------------------------------
x() { head -c "$1" /dev/zero | tr '\0' x; }
{ x 65535; printf 'abc'; x 4462; printf '\n'; } >"$tmp/long1"   # 70,000 bytes
{ x 65534; printf 'abc\n'; } >"$tmp/long2"                      # abc split by the cut
{ x 65532; printf 'abc\nabc\n'; } >"$tmp/long3"                 # exactly 65,535 + newline
[ "$("$R" -r abc <"$tmp/long1")" = $'FAIL\n0' ] || fail "70,000-byte line: two pieces"
[ "$("$R" -r abc <"$tmp/long2")" = $'FAIL\nFAIL' ] || fail "piece boundary splits the match"
[ "$("$R" -r abc <"$tmp/long3")" = $'0\n0' ] || fail "65,535 bytes and its newline are one line"

# ---- -b chunking and -F give what unchunked matching gives ------------------
lines=$'abcd\nab\n\nxabcdx\ncd\nb c\nabcabcd\nzzzzzzzzzzzzzzzzzzzzzzzzzzzz cd\n'
set -- -r '^ab' -r 'cd$' -r 'b.c' -r 'abcd'
printf '%s' "$lines" | "$R" "$@" >"$tmp/b0"
for b in 1 2 3 5 7 64; do
    printf '%s' "$lines" | "$R" -b "$b" "$@" >"$tmp/bn"
    cmp -s "$tmp/b0" "$tmp/bn" || fail "-b $b differs from unchunked"
done
printf '%s' "$lines" | "$R" -F "$@" >"$tmp/f0"
for b in 1 2 3 64 100000; do
    printf '%s' "$lines" | "$R" -F -b "$b" "$@" >"$tmp/fn"
    cmp -s "$tmp/f0" "$tmp/fn" || fail "-F -b $b differs from -F"
done
expect "-F sees one text" 0 $'2\n' "" $'ab\nc' -F -r 'b$' -r '^ab$' -r 'b.c'
[ "$(printf 'abcde' | "$R" -b 2 -r abcde -r '^abcde$')" = "0 1" ] || fail "-b 2 over a 5-byte line"

# ---- expression files ---------------------------------------------------------
printf 'aa\n\n\nbb\n' >"$tmp/re1"
printf 'aa\n\n(\n' >"$tmp/re2"
printf 'a\nb' >"$tmp/raw"
expect "-R skips empty lines" 0 $'1\n0\n' "" $'bb\naa\n' -R "$tmp/re1"
expect "-R counts only compiled lines" 1 "" "Cannot parse regexp[2]: Invalid argument" "" -R "$tmp/re2"
expect "-R from stdin" 0 "" "Please specify" "" -R -
expect "-R missing file" 1 "" "Cannot open [$tmp/none]: No such file or directory" "" -R "$tmp/none"
expect "-R read error" 1 "" "Cannot read [$tmp]: Input/output error" "" -R "$tmp"
expect "-f takes newlines in" 0 $'0\n' "" $'a\nb' -F -f "$tmp/raw"
expect "-f is one expression" 0 $'FAIL\n' "" $'a\n' -f "$tmp/raw"
expect "counter across options" 1 "" "Cannot parse regexp[4]: Invalid argument" "" -r a -R "$tmp/re1" -r ')'

# ---- messages and statuses -----------------------------------------------------
expect "-z syntax" 1 "" $'Invalid syntax for -z [1x]\n' "" -z 1x -r a
expect "-b syntax" 1 "" "-b [-3]" "" -b -3 -r a
expect "glue over the limit" 1 "" "Cannot glue on regexp 2: Value too large for defined data type" "" -z 1 -r abc -r xyz
expect "lazy glue over the limit" 1 "" "Cannot glue_lazy on regexp 2:" "" -l -z 1 -r abc -r xyz
expect "multi glue over the limit" 1 "" "Cannot glue_multi_lazy for 2 regexps: Value too large" "" -m -z 1 -r abc -r xyz
expect "-e" 0 "" "" "abc" -r abc -e
expect "unknown option" 1 "" "Usage:" "" -r a -q
expect "missing argument" 1 "" "Usage:" "" -r
"$R" -r a <"$tmp" >/dev/null 2>"$tmp/err"; [ $? -eq 1 ] && grep -q "Cannot read stdin: Input/output error" "$tmp/err" || fail "line mode read error"
"$R" -F -r a <"$tmp" >"$tmp/out" 2>"$tmp/err"; [ $? -eq 1 ] && [ ! -s "$tmp/out" ] || fail "-F read error"

"$R" -r a -r bc -I >"$tmp/info" || fail "-I status"
grep -qx 'Regexps count: 2' "$tmp/info" && grep -qx 'Empty: 0' "$tmp/info" &&
    [ "$(sed 's/: [0-9]*$//' "$tmp/info" | tr '\n' ,)" = "Memory size,States count,Letters count,Regexps count,Empty," ] ||
    fail "-I block: $(cat "$tmp/info")"

# Usage text, byte for byte; the program name is argv[0] after its last "/".
usage=$'Usage:\n\torvex-runner [-hiseIlLmF] [ -b <bunch_size> ] [ -p <pack_file> ] [-P <pack_file>] [-k <raw_file>] [-K <raw_file>] [ -r <regexp> ] [ -R <regexps_file> ] [ -f <regexp_file> ] [ -z <max_size> ]\n\n'
while IFS='|' read -r opt text; do
    usage+=$'\t'"$opt   $text"$'\n'
done <<'HELP'
-h|Show this help message
-L|Enable relocatable mode [default is off]
-i|Set case insensitive matching
-s|Set case sensitive matching (default)
-b|Process by <bunch_size> bytes at once, 0 is no limit (default is 0)
-e|Exit just after regexps loading
-p|Store serialized regexp into platform agnostic <pack_file>
-k|Store serialized regexp into platform dependent <raw_file>
-I|Show loaded regexp internal information and exit
-r|Regexp
-R|File with regexps
-f|File with a regexp (raw data, as is, no delimiters)
-F|Raw stdin input (raw data, as is, no delimiters)
-P|Get serialized regexp from <pack_file>
-K|Get serialized regexp from <raw_file>
-z|Glue max_size limit [0 is default]
-l|Glue with lazy mode [default is off]
-m|Glue with multi mode, lazy mode is implied [default is off]
HELP
printf '%s' "$usage" >"$tmp/usage"
"$R" -r a -h -r '(' </dev/null >"$tmp/out" 2>"$tmp/err"
[ $? -eq 0 ] && [ ! -s "$tmp/out" ] && cmp -s "$tmp/err" "$tmp/usage" || fail "-h: usage text differs"
"$R" </dev/null >"$tmp/out" 2>"$tmp/err"
[ $? -eq 0 ] && [ ! -s "$tmp/out" ] || fail "no regexp: status or stdout"
{ printf 'Please specify at least one regexp\n'; cat "$tmp/usage"; } | cmp -s - "$tmp/err" || fail "no regexp: message and usage"

# ---- saved scanners ---------------------------------------------------------------
set -- -r 'union\s+select' -r '<script' -r '\.\./'
input=$'1 UNION select\n<script>\n../x <script\nplain\n'
printf '%s' "$input" | "$R" -i "$@" >"$tmp/direct"

"$R" -i "$@" -p - >"$tmp/stdout.pack" || fail "-p - status"
[ "$(head -c 13 "$tmp/stdout.pack" | od -An -tx1 | tr -d ' \n')" = "9295ce4552495001cd01041001" ] ||
    fail "-p -: packed header"
"$R" -i "$@" -p "$tmp/s.pack" -k "$tmp/s.raw" || fail "-p x -k y status"
cmp -s "$tmp/s.pack" "$tmp/stdout.pack" || fail "-p file and -p - differ"
[ "$(head -c 24 "$tmp/s.raw" | od -An -tu4 | tr -s ' \n' ' ')" = " $((0x45524950)) 7 8 16 1 48 " ] || fail "raw image header"
"$R" -i "$@" -p - -k - >"$tmp/both" || fail "-p - -k - status"
cat "$tmp/s.pack" "$tmp/s.raw" | cmp -s - "$tmp/both" || fail "packed file is written before the raw image"

printf '%s' "$input" | "$R" -P "$tmp/s.pack" >"$tmp/via.pack"
cmp -s "$tmp/direct" "$tmp/via.pack" || fail "-P matches like the compiled expressions"
printf '%s' "$input" | "$R" -L -P "$tmp/s.pack" >"$tmp/via.pack.l"
cmp -s "$tmp/direct" "$tmp/via.pack.l" || fail "-L -P matches like the compiled expressions"
printf '%s' "$input" | "$R" -K "$tmp/s.raw" >"$tmp/via.raw"
cmp -s "$tmp/direct" "$tmp/via.raw" || fail "-K matches like the compiled expressions"
printf '%s' "$input" | "$R" -m -K "$tmp/s.raw" -L -P "$tmp/s.pack" >/dev/null || fail "-m over -K and -P"
expect "-K then a compiled expression without -L" 1 "" "Cannot glue on regexp 2: Operation not supported" "plain" -K "$tmp/s.raw" -r plain
expect "-K then a compiled expression with -L" 0 $'3\n' "" $'plain\n' -K "$tmp/s.raw" -L -r plain
expect "-P then -K with -L" 0 $'0 2 3 5\n' "" $'../union select\n' -L -P "$tmp/s.pack" -K "$tmp/s.raw"
expect "two images stay mapped" 0 $'0 3\n' "" $'1 union select\n' -K "$tmp/s.raw" -K "$tmp/s.raw"
expect "-I of a loaded image" 0 "$("$R" -L -i "$@" -I)"$'\n' "" "" -K "$tmp/s.raw" -I

: >"$tmp/empty"
head -c 100 /dev/urandom >"$tmp/junk"
expect "-P of an empty file" 1 "" "Empty file[$tmp/empty]" "" -P "$tmp/empty"
expect "-K of an empty file" 1 "" "Empty file[$tmp/empty]" "" -K "$tmp/empty"
expect "-P missing" 1 "" "Cannot open[$tmp/none]: No such file or directory" "" -P "$tmp/none"
expect "-P of junk" 1 "" "Cannot unpack[$tmp/junk]: Input/output error" "" -P "$tmp/junk"
expect "-K of junk" 1 "" "Cannot deserialize[$tmp/junk]: Input/output error" "" -K "$tmp/junk"
expect "-K of a packed file" 1 "" "Cannot deserialize[$tmp/s.pack]:" "" -K "$tmp/s.pack"

rm -f "$tmp/second"
expect "failed first file stops the second" 1 "" "Cannot open[$tmp/no/dir]: No such file or directory" "" \
    -r a -p "$tmp/no/dir" -k "$tmp/second"
[ ! -e "$tmp/second" ] || fail "the raw image was written after the packed file failed"
printf 'old contents that are longer than any image' >"$tmp/over"
"$R" -r a -p "$tmp/over" && cmp -s "$tmp/over" <("$R" -r a -p -) || fail "-p truncates an existing file"
[ "$(stat -c %a "$tmp/s.pack")" = 644 ] || fail "saved files are created with mode 0644"

# ---- exported symbols -------------------------------------------------------------
nm -D --defined-only "$R" | awk '{print $3}' | sort -u >"$tmp/exported"
grep -oE '\borvex_[a-z0-9_]+ *\(' "$HEADER" | tr -d ' (' | sort -u >"$tmp/api"
printf '%s\n' runner_getline runner_load_regexps runner_load_regexp_raw >>"$tmp/api"
[ "$(wc -l <"$tmp/api")" -gt 30 ] || fail "too few names read from $HEADER"
while read -r sym; do
    grep -qx "$sym" "$tmp/exported" || fail "$sym is not in the dynamic symbol table"
done <"$tmp/api"
# Nothing of the engine's C++ internals leaks out.
! grep -q '^_ZN5orvex' "$tmp/exported" || fail "engine internals exported: $(grep '^_ZN5orvex' "$tmp/exported" | head -3)"

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "all runner checks passed"
