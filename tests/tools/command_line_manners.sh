#!/bin/sh
# Every tool's command line: --help and -h print the usage on standard output and exit 0,
# --version prints "NAME VERSION" (the project's) and exits 0, and an unknown option is named
# on standard error with the tool's usage exit code (1, or the code after a colon).
#   command_line_manners.sh VERSION TOOL[:USAGE_CODE]...
set -u
version=$1
shift
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
failures=0
fail() {
    echo "$tool: $*" >&2
    failures=$((failures + 1))
}
for entry in "$@"; do
    tool=${entry%%:*}
    usage_code=1
    [ "$tool" = "$entry" ] || usage_code=${entry#*:}
    name=$(basename "$tool")
    for flag in --help -h; do
        "$tool" "$flag" >"$out" 2>"$err"
        code=$?
        [ "$code" -eq 0 ] || fail "$flag exits $code, not 0"
        grep -q "^usage: $name" "$out" || fail "$flag prints no usage on standard output"
        [ ! -s "$err" ] || fail "$flag writes to standard error: $(cat "$err")"
    done
    "$tool" --version >"$out" 2>"$err"
    code=$?
    [ "$code" -eq 0 ] || fail "--version exits $code, not 0"
    [ "$(cat "$out")" = "$name $version" ] || fail "--version prints '$(cat "$out")', not '$name $version'"
    "$tool" --no-such-option >"$out" 2>"$err"
    code=$?
    [ "$code" -eq "$usage_code" ] || fail "an unknown option exits $code, not $usage_code"
    grep -q -- "--no-such-option" "$err" || fail "an unknown option is not named: $(cat "$err")"
    [ ! -s "$out" ] || fail "an unknown option writes to standard output"
done
[ "$failures" -eq 0 ] && echo "$# tools: --help, -h, --version and an unknown option as expected"
exit $((failures != 0))
