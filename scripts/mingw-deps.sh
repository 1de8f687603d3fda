#!/usr/bin/env bash
# Builds static OpenSSL and libcurl for x86_64-w64-mingw32 from Debian's own source packages
# and installs them into a cache outside the checkout, keyed by the two source versions:
#   /var/cache/kestravonix/mingw-<openssl version>-<curl version>/{include,lib}
# A finished cache is reused as it is. /var/cache/kestravonix/mingw-current points at the
# prefix of the versions Debian offers now; the last line printed is that prefix.
#
# The build is deterministic: two machines with the same Debian source versions make the same
# libraries byte for byte. The sources are unpacked and built in one fixed folder, the
# libraries are configured for one fixed notional prefix and installed with DESTDIR (so no
# temporary or cache path is compiled in), SOURCE_DATE_EPOCH is the date of each package's
# changelog entry, and the archives are written without time stamps, owners or modes.
# Run as root on Debian 12. Environment: KV_MINGW_CACHE (default /var/cache/kestravonix),
# KV_JOBS (default: every processor, nproc). While a library builds, a line every 15 seconds
# says how far it is.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
cache_root=${KV_MINGW_CACHE:-/var/cache/kestravonix}
jobs=${KV_JOBS:-$(nproc)}
host=x86_64-w64-mingw32

log() { printf 'mingw-deps: %s\n' "$*" >&2; }

# apt's lists lock may be held by another apt process for a while; wait for it.
apt_retry() {
    local i
    for i in $(seq 1 30); do
        if "$@"; then return 0; fi
        log "apt busy or failing, retry $i: $*"
        sleep 10
    done
    return 1
}

# Runs the build command "$@" in the current directory with its output in the file $4, and,
# every 15 seconds until it ends, logs how many objects matching $2 exist, of about $3 (0:
# not known), under the label $1.
with_progress() {
    local label=$1 pattern=$2 expected=$3 output=$4 start=$SECONDS ticker status=0
    shift 4
    (
        while sleep 15; do
            n=$(find . -name "$pattern" | wc -l)
            if ((expected > 0)); then
                log "$label: $n of about $expected objects, $((SECONDS - start)) s"
            else
                log "$label: $n objects, $((SECONDS - start)) s"
            fi
        done
    ) &
    ticker=$!
    "$@" >"$output" 2>&1 || status=$?
    kill "$ticker" 2>/dev/null || true
    wait "$ticker" 2>/dev/null || true
    log "$label: built in $((SECONDS - start)) s with $jobs jobs"
    return "$status"
}

need_packages=(g++-mingw-w64-x86-64 dpkg-dev make perl)
missing=()
for p in "${need_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
    apt_retry apt-get update -q
    apt_retry apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The source version of the binary package apt would install now ("Source: name (ver)" when a
# binary-only rebuild made them differ).
source_version() {
    local info srcline
    info=$(apt-cache show --no-all-versions "$1")
    srcline=$(sed -n 's/^Source: .*(\(.*\))$/\1/p' <<<"$info")
    if [[ -n $srcline ]]; then
        echo "$srcline"
    else
        sed -n 's/^Version: //p' <<<"$info" | head -n 1
    fi
}
ossl_ver=$(source_version openssl)
curl_ver=$(source_version curl)
if [[ -z $ossl_ver || -z $curl_ver ]]; then
    apt_retry apt-get update -q
    ossl_ver=$(source_version openssl)
    curl_ver=$(source_version curl)
fi
[[ -n $ossl_ver && -n $curl_ver ]] || { log "cannot tell the openssl and curl versions"; exit 1; }

# A CMake package file for the static libcurl, found by find_package(CURL) through the
# toolchain's CURL_DIR. Static libcurl wants CURL_STATICLIB and brings its own dependencies:
# OpenSSL, the Windows system libraries of both, and winpthread (curl's threaded resolver),
# which -static links in as well.
write_cmake_config() {
    mkdir -p "$1/lib/cmake/CURL"
    cat >"$1/lib/cmake/CURL/CURLConfig.cmake" <<'CMAKE'
# Written by scripts/mingw-deps.sh: static libcurl over static OpenSSL for mingw-w64.
get_filename_component(_kv_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(CURL_VERSION "@CURL_VERSION@")
if(NOT TARGET CURL::libcurl)
    add_library(CURL::libcurl STATIC IMPORTED)
    set_target_properties(CURL::libcurl PROPERTIES
        IMPORTED_LOCATION "${_kv_prefix}/lib/libcurl.a"
        IMPORTED_LINK_INTERFACE_LANGUAGES "C"
        INTERFACE_INCLUDE_DIRECTORIES "${_kv_prefix}/include"
        INTERFACE_COMPILE_DEFINITIONS "CURL_STATICLIB"
        INTERFACE_LINK_LIBRARIES
        "${_kv_prefix}/lib/libssl.a;${_kv_prefix}/lib/libcrypto.a;ws2_32;crypt32;bcrypt;advapi32;user32;gdi32;pthread")
endif()
set(CURL_FOUND TRUE)
unset(_kv_prefix)
CMAKE
    local v
    v=$(sed -n 's/^#define LIBCURL_VERSION "\(.*\)"/\1/p' "$1/include/curl/curlver.h")
    sed -i "s/@CURL_VERSION@/$v/" "$1/lib/cmake/CURL/CURLConfig.cmake"
}

# The recipe's revision is part of the key: a changed recipe builds anew instead of reusing
# libraries that an older one made.
recipe=r2
key_of() { echo "mingw-${recipe}-${1//[^A-Za-z0-9.+-]/_}-${2//[^A-Za-z0-9.+-]/_}"; }
wanted_key=$(key_of "$ossl_ver" "$curl_ver")
mkdir -p "$cache_root"
# One build at a time on a machine: a second run waits here, then finds the finished cache.
exec 9>"$cache_root/.mingw-deps.lock"
flock 9
if [[ -f $cache_root/$wanted_key/.complete ]]; then
    # The key may be an alias of the versions that were built for it (see the end).
    built=$(readlink -f "$cache_root/$wanted_key")
    log "reusing $built ($(tr '\n' ' ' <"$built/.complete"))"
    write_cmake_config "$built"
    ln -sfn "$(basename "$built")" "$cache_root/mingw-current"
    echo "$built"
    exit 0
fi

# One fixed folder for the sources and the build, so that the paths the compilers see (in
# assertion texts and OpenSSL's record of its build flags) are the same on every machine.
work=/tmp/kv-mingw-deps-build
rm -rf "$work"
mkdir -p "$work"
src_list=/etc/apt/sources.list.d/kestravonix-mingw-src.sources
cleanup() {
    if [[ -f $src_list ]]; then
        rm -f "$src_list"
        apt-get update -q >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Fetches the source of package $1, version $2 when the mirror has it, else the newest other
# version Debian lists (a security mirror may list a version before it serves its files).
# Prints the version fetched.
fetch_source() {
    local pkg=$1 want=$2 v tried
    local -a versions=("$want")
    while read -r v; do
        [[ $v != "$want" ]] && versions+=("$v")
    done < <(apt-cache showsrc "$pkg" | sed -n 's/^Version: //p' |
        sort -u | sort -r -V)
    for v in "${versions[@]}"; do
        tried+=" $v"
        if (cd "$work" && apt-get source -q "$pkg=$v" >"$work/fetch-$pkg.log" 2>&1); then
            echo "$v"
            return 0
        fi
        log "$pkg $v could not be fetched"
        rm -rf "${work:?}/$pkg"-* "${work:?}/$pkg"_*
    done
    log "no source of $pkg could be fetched (tried$tried)"
    return 1
}

# Debian 12 keeps its sources in deb822 form; add the matching deb-src entries for this step
# only, fetch the sources, and take the entries away again.
awk 'BEGIN { RS = ""; ORS = "\n\n" } /(^|\n)Types:[^\n]*deb/ && /debian/ {
        sub(/Types:[^\n]*/, "Types: deb-src"); print }' \
    /etc/apt/sources.list.d/debian.sources >"$src_list"
apt_retry apt-get update -q >/dev/null
log "fetching openssl $ossl_ver and curl $curl_ver sources"
got_ossl=$(fetch_source openssl "$ossl_ver")
got_curl=$(fetch_source curl "$curl_ver")
rm -f "$src_list"
apt_retry apt-get update -q >/dev/null || true

key=$(key_of "$got_ossl" "$got_curl")
prefix="$cache_root/$key"
ossl_src=$(find "$work" -maxdepth 1 -type d -name 'openssl-*' | head -n 1)
curl_src=$(find "$work" -maxdepth 1 -type d -name 'curl-*' | head -n 1)
[[ -d $ossl_src && -d $curl_src ]] || { log "source trees missing in $work"; exit 1; }

stage="$prefix.partial"
rm -rf "$stage"
mkdir -p "$stage"
# The prefix the libraries are configured for; nothing is installed there (DESTDIR puts the
# files into $stage) and, built without engines or loadable modules, nothing is read from it.
notional=/opt/kestravonix-mingw
# Deterministic archives: no time stamps, owners or modes (GNU ar's D modifier).
export ARFLAGS=rcD AR_FLAGS=rcD

# OpenSSL: libraries and headers only, no shared objects, engines, loadable modules, tests
# or documentation. OpenSSL compiles its configuration directory in; under the default, the
# prefix, the program would read "\var\cache\...\openssl.cnf" on the current drive, a
# folder that any user of the machine may create. So no configuration is loaded unasked
# (no-autoload-config), and Configure, which takes a "C:/..." directory as relative, puts it
# behind the prefix, where the drive letter in the middle makes it a name that no Windows
# file can have; with no DSO, engine or module support no file could load code in any case.
log "building OpenSSL in $ossl_src"
(
    cd "$ossl_src"
    SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -STimestamp)
    export SOURCE_DATE_EPOCH
    ./Configure mingw64 --cross-compile-prefix="$host-" --prefix="$notional" --libdir=lib \
        --openssldir=C:/Windows/System32/OpenSSL no-autoload-config no-shared no-module \
        no-engine no-dso no-tests no-ui-console no-legacy no-comp no-srp no-psk no-ssl3 \
        no-weak-ssl-ciphers >"$work/openssl-configure.log"
    # The libraries' objects, as the generated Makefile lists them (those of libcrypto and
    # libssl, static, and of the providers built into them).
    objects=$(grep -c -E '^(crypto|ssl|providers)/[^ :]*\.o:' Makefile || true)
    with_progress "OpenSSL" '*.o' "$objects" "$work/openssl-build.log" \
        make -j"$jobs" ARFLAGS="$ARFLAGS" build_libs ||
        { tail -n 40 "$work/openssl-build.log"; exit 1; }
    make DESTDIR="$work/openssl-root" install_dev >"$work/openssl-install.log" 2>&1 ||
        { tail -n 40 "$work/openssl-install.log"; exit 1; }
)

# libcurl: HTTP(S) only, TLS from the OpenSSL above, no CA file compiled in (the program
# trusts the Windows store or the bundle it is built with). Debian's patches touch the
# autotools inputs; the shipped configure is used as it is, so the generated files are made
# newer than their inputs to keep make from regenerating them.
log "building libcurl in $curl_src"
(
    cp -a "$work/openssl-root$notional/." "$stage/"
    cd "$curl_src"
    SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -STimestamp)
    export SOURCE_DATE_EPOCH
    find . -name 'aclocal.m4' -o -name configure -o -name 'Makefile.in' -o -name 'curl_config.h.in' |
        xargs touch
    CPPFLAGS="-I$stage/include" LDFLAGS="-L$stage/lib" LIBS="-lws2_32 -lcrypt32 -lgdi32 -lbcrypt" \
        ./configure --host="$host" --prefix="$notional" --disable-shared --enable-static \
        --with-openssl="$stage" --without-ca-bundle --without-ca-path --without-ca-fallback \
        --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp \
        --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap \
        --disable-smb --disable-smtp --disable-gopher --disable-mqtt --disable-manual \
        --disable-docs --disable-ntlm --disable-ntlm-wb --without-zlib --without-brotli \
        --without-zstd --without-nghttp2 --without-libidn2 --without-librtmp \
        --without-libssh2 --without-libpsl --without-libgsasl \
        >"$work/curl-configure.log" 2>&1 || { tail -n 40 "$work/curl-configure.log"; exit 1; }
    objects=$(find lib -name '*.c' | wc -l)
    with_progress "libcurl" '*.lo' "$objects" "$work/curl-build.log" \
        make -j"$jobs" -C lib AR_FLAGS="$AR_FLAGS" ||
        { tail -n 40 "$work/curl-build.log"; exit 1; }
    make -C lib DESTDIR="$work/curl-root" install >"$work/curl-install.log" 2>&1 &&
        make -C include DESTDIR="$work/curl-root" install >>"$work/curl-install.log" 2>&1 &&
        make DESTDIR="$work/curl-root" install-pkgconfigDATA >>"$work/curl-install.log" 2>&1 ||
        { tail -n 40 "$work/curl-install.log"; exit 1; }
    cp -a "$work/curl-root$notional/." "$stage/"
)
# libtool's ranlib and install may have stamped the archives again; make them deterministic.
for a in "$stage"/lib/*.a; do
    "$host-ranlib" -D "$a"
done

# The pkg-config and libtool files name the notional prefix and the staging directory; fix
# them to the final prefix.
find "$stage" \( -name '*.pc' -o -name '*.la' \) -exec sed -i -e "s|$notional|$prefix|g" \
    -e "s|$stage|$prefix|g" {} +
write_cmake_config "$stage"
printf 'openssl %s\ncurl %s\n' "$got_ossl" "$got_curl" >"$stage/.complete"
rm -rf "$prefix"
mv "$stage" "$prefix"
# The versions asked for name the versions built, so that the next run finds them offline.
[[ $wanted_key == "$key" ]] || ln -sfn "$key" "$cache_root/$wanted_key"
ln -sfn "$key" "$cache_root/mingw-current"
log "installed into $prefix"
echo "$prefix"
