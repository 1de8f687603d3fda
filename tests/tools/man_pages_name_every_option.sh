#!/bin/sh
# Every option that a tool's usage names is described in its manual page, so that the pages
# the package installs do not fall behind the tools.
#   man_pages_name_every_option.sh MAN_DIR TOOL...
set -u
man_dir=$1
shift
failures=0
for tool in "$@"; do
    name=$(basename "$tool")
    page=$(ls "$man_dir/$name".[0-9] 2>/dev/null | head -n 1)
    if [ -z "$page" ]; then
        echo "$name: no manual page in $man_dir" >&2
        failures=$((failures + 1))
        continue
    fi
    for option in $("$tool" --help | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u); do
        # roff writes each hyphen of an option as \-.
        escaped=$(printf '%s' "$option" | sed 's/-/\\\\-/g')
        if ! grep -q -- "$escaped" "$page"; then
            echo "$name: $option is in the usage but not in $page" >&2
            failures=$((failures + 1))
        fi
    done
done
[ "$failures" -eq 0 ] && echo "$# tools: every option of the usage is in the manual page"
exit $((failures != 0))
