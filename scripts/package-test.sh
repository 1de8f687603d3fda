#!/usr/bin/env bash
# The Debian package of the vendor's side, built and tried the way a vendor deploys it: lintian
# reports no error; it is installed with apt-get into a throwaway minimal Debian root (so that
# its dependencies must bring every library it needs, and nothing of this machine is touched);
# systemd-analyze verifies the installed unit; the installed tools print the package's version;
# the service runs from the unit's own ExecStart line, as the unit's dynamic user, with the
# console of the unit's commented line; and a purge leaves nothing but the state directory.
# Run as root on Debian 12:
#   scripts/package-test.sh [BUILD_DIR]     (default build, the default preset's, built)
#
# The minimal root (mmdebstrap, minbase, with systemd installed but not running, as on a server;
# from this machine's apt sources) is made once and kept as a tarball in /var/cache/kestravonix/,
# with the package lists and the .deb files that the installs fetched, so that a later run
# downloads only what changed on the mirror.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8

cache=/var/cache/kestravonix
. /etc/os-release
suite=$VERSION_CODENAME
tarball=$cache/debian-$suite-minbase-systemd.tar
apt_cache=$cache/debian-$suite-apt
unit=kv-registration-service.service
# A uid of systemd's range for dynamic users (61184-65519), as DynamicUser=yes would take.
dynamic_uid=61184

cmake --build "$build" --target package >/dev/null
deb=$(ls -t "$build"/package/*.deb | head -n 1)
package=$(dpkg-deb -f "$deb" Package)
version=$(dpkg-deb -f "$deb" Version)
echo "package: $(basename "$deb") (Depends: $(dpkg-deb -f "$deb" Depends))"

# lintian exits non-zero on an error; its warnings are shown.
lintian --tag-display-limit 0 "$deb"
echo "lintian: no error"

if [[ ! -s $tarball ]]; then
    # The same mirrors as this machine's apt.
    mirrors=()
    # (Not the source entries that scripts/mingw-deps.sh adds while it fetches.)
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [[ -s $f && $(basename "$f") != kestravonix-* ]] && mirrors+=("$f")
    done
    echo "making the minimal $suite root once (mmdebstrap, ${mirrors[*]})"
    mkdir -p "$cache"
    mmdebstrap --quiet --variant=minbase --mode=root --format=tar --include=systemd "$suite" "$tarball.partial" "${mirrors[@]}"
    mv "$tarball.partial" "$tarball"
fi

rootfs=$(mktemp -d /tmp/kv-package-root.XXXXXX)
service_pid=
cleanup() {
    [[ -z $service_pid ]] || kill "$service_pid" 2>/dev/null || true
    umount "$rootfs/dev/pts" "$rootfs/proc" 2>/dev/null || true
    rm -rf "$rootfs"
}
trap cleanup EXIT
tar -C "$rootfs" -xf "$tarball"
mount -t proc proc "$rootfs/proc"
mount -t devpts -o newinstance,ptmxmode=0666 devpts "$rootfs/dev/pts"
cp /etc/resolv.conf "$rootfs/etc/resolv.conf"
in_root() { chroot "$rootfs" "$@"; }
# What the root holds, but for the package manager's own records, caches and logs.
tree() {
    (cd "$rootfs" && find . -xdev \( -path ./proc -o -path ./tmp -o -path ./run -o -path ./var/lib/dpkg \
        -o -path ./var/lib/apt -o -path ./var/cache -o -path ./var/log -o -path ./etc/ld.so.cache \
        -o -path ./etc/resolv.conf \) -prune -o -print | sort)
}
tree >"$rootfs/tmp/before"

mkdir -p "$apt_cache/archives" "$apt_cache/lists"
cp -a "$apt_cache/lists/." "$rootfs/var/lib/apt/lists/"
cp -a "$apt_cache/archives/." "$rootfs/var/cache/apt/archives/"
cp "$deb" "$rootfs/tmp/"
in_root apt-get -q update >/dev/null
in_root apt-get -q -y --no-install-recommends install "/tmp/$(basename "$deb")" |
    grep -E '^(Get|Setting up|Unpacking)' || true
cp -a "$rootfs/var/lib/apt/lists/." "$apt_cache/lists/"
cp -a "$rootfs"/var/cache/apt/archives/*.deb "$apt_cache/archives/" 2>/dev/null || true
rm -f "$apt_cache/lists/lock" "$apt_cache/archives/lock"

# The unit as installed: systemd's own check (its binary is there and executable, its keys
# are known, its dependencies load), and the manual page its Documentation= names.
systemd-analyze verify --man=no --root="$rootfs" "/lib/systemd/system/$unit"
echo "systemd-analyze verify: $unit passes"
sed -n 's/^Documentation=man:\(.*\)(\([0-9]\))$/\2 \1/p' "$rootfs/lib/systemd/system/$unit" |
    while read -r section page; do
        man -M "$rootfs/usr/share/man" -w "$section" "$page" >/dev/null
    done

for tool in kv-registration-service ucid-open kv-identity; do
    got=$(in_root "/usr/bin/$tool" --version)
    [[ $got == "$tool $version" ]] || {
        echo "$tool --version: '$got', expected '$tool $version'" >&2
        exit 1
    }
done
echo "the installed tools print the package's version $version"

# The service from the unit's ExecStart line (continuation lines joined), as systemd starts it:
# the dynamic user, the state directory made for it, the credentials in CREDENTIALS_DIRECTORY
# and $KV_CONSOLE from the unit's commented console line. Only the listening addresses differ:
# loopback and free ports, appended (a later --listen or --port wins), since this machine
# listens on loopback only.
unit_file=$rootfs/lib/systemd/system/$unit
exec_start=$(sed -e ':a' -e '/\\$/N; s/\\\n//; ta' "$unit_file" | sed -n 's/^ExecStart=//p')
console_line=$(sed -n 's/^# Environment="KV_CONSOLE=\(.*\)"$/\1/p' "$unit_file")
[[ -n $exec_start && -n $console_line ]] || {
    echo "no ExecStart or commented KV_CONSOLE line in $unit" >&2
    exit 1
}
credentials=/run/credentials/$unit
mkdir -p "$rootfs$credentials" "$rootfs/var/lib/kestravonix"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
    -keyout "$rootfs$credentials/key.pem" -out "$rootfs$credentials/cert.pem" 2>/dev/null
chown -R "$dynamic_uid:$dynamic_uid" "$rootfs$credentials" "$rootfs/var/lib/kestravonix"
chmod 500 "$rootfs$credentials"
chmod 400 "$rootfs$credentials"/*
console=${console_line//:9443/:0}
command=${exec_start//'${CREDENTIALS_DIRECTORY}'/$credentials}
command=${command//'$KV_CONSOLE'/$console}
echo "ExecStart: $command --listen 127.0.0.1 --port 0"
read -ra argv <<<"$command"
chroot "$rootfs" setpriv --reuid="$dynamic_uid" --regid="$dynamic_uid" --clear-groups \
    env -i CREDENTIALS_DIRECTORY="$credentials" "${argv[@]}" --listen 127.0.0.1 --port 0 \
    >"$rootfs/tmp/service.out" 2>"$rootfs/tmp/service.err" &
service_pid=$!
for _ in $(seq 100); do
    grep -q '^console listening on' "$rootfs/tmp/service.out" 2>/dev/null && break
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
done
port=$(sed -n 's|^listening on https://127.0.0.1:\([0-9]*\)/dr.php$|\1|p' "$rootfs/tmp/service.out")
console_port=$(sed -n 's|^console listening on https://127.0.0.1:\([0-9]*\)/$|\1|p' "$rootfs/tmp/service.out")
[[ -n $port && -n $console_port ]] || {
    echo "the service did not start:" >&2
    cat "$rootfs/tmp/service.out" "$rootfs/tmp/service.err" >&2
    exit 1
}
health=$(curl -sk -o /dev/null -w '%{http_code}' "https://127.0.0.1:$port/healthz")
metrics=$(curl -sk "https://127.0.0.1:$console_port/metrics" | grep -c '^kv_' || true)
kill -TERM "$service_pid"
code=0
wait "$service_pid" || code=$?
service_pid=
store=$rootfs/var/lib/kestravonix/registrations.sqlite
[[ $health == 200 && $metrics -gt 0 && $code == 0 ]] || {
    echo "healthz $health, $metrics kv_ metrics lines, exit code $code:" >&2
    cat "$rootfs/tmp/service.err" >&2
    exit 1
}
[[ $(stat -c '%a %u' "$store") == "600 $dynamic_uid" ]] || {
    echo "the store is $(stat -c '%a %u' "$store"), not 600 $dynamic_uid" >&2
    exit 1
}
echo "the service ran as the unit starts it: healthz 200, /metrics on the console, SIGTERM exit 0, its store 0600"

rm -rf "${rootfs:?}$credentials"
in_root apt-get -q -y purge --autoremove "$package" >/dev/null
tree >"$rootfs/tmp/after"
left=$(comm -13 "$rootfs/tmp/before" "$rootfs/tmp/after")
gone=$(comm -23 "$rootfs/tmp/before" "$rootfs/tmp/after")
if [[ -n $gone ]] || grep -v '^\./var/lib/kestravonix\(/\|$\)' <<<"$left" | grep -q .; then
    echo "the purge left more than the state directory, or took files it did not bring:" >&2
    printf 'left: %s\n' $left >&2
    printf 'gone: %s\n' $gone >&2
    exit 1
fi
echo "purged: only the state directory is left ($(tr '\n' ' ' <<<"$left"))"
