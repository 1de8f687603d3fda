#!/usr/bin/env bash
# Signs the Windows program in place with the vendor's code-signing certificate (Authenticode,
# SHA-256), with the vendor's web address as the signature's URL and, when a time-stamp server
# is named, an RFC 3161 time stamp from it:
#
#   scripts/sign-windows.sh EXE (--pkcs12 FILE --password-file FILE | --cert CHAIN.pem --key KEY.pem)
#                           [--timestamp-url URL] [--url URL] [--vendor-name NAME]
#
# --pkcs12: the certificate, its chain and its key in one PKCS#12 file, whose password is the
# first line of the --password-file (the password never appears on a command line).
# --cert/--key: the certificate chain (the signing certificate first, then the authorities
# that issued it) and the unencrypted private key, both PEM.
#
# --url: the signature's URL (http:// or https://), and --vendor-name: the vendor name for the
# publisher check below, so that a copy of the program can be signed on a signing machine that
# has no build tree. Either one left out comes from the CMakeCache.txt of the build that made
# EXE (found in EXE's folder or one above it): "https://" and KV_VENDOR_WEB_ADDRESS, and
# KV_VENDOR_NAME. The certificate is checked before signing: it must be for code signing
# (extended key usage Code Signing, and digital signatures where it restricts its key usage),
# be valid now, and belong to the key; a note says when its common name (the publisher that
# Windows shows) is not the vendor name, or that no vendor name was there to compare. EXE is replaced only by a complete
# signed file; on any failure it stays as it was and the exit code is 1 (2 for a wrong call).
set -euo pipefail

me=sign-windows.sh
fail() {
    echo "$me: $*" >&2
    exit 1
}
usage() {
    [[ $# -gt 0 ]] && echo "$me: $*" >&2
    echo "usage: $me EXE (--pkcs12 FILE --password-file FILE | --cert CHAIN.pem --key KEY.pem)" \
        "[--timestamp-url URL] [--url URL] [--vendor-name NAME]" >&2
    exit 2
}

exe="" pkcs12="" password_file="" cert="" key="" timestamp_url="" url="" vendor_name=""
[[ $# -gt 0 && $1 != --* ]] || usage "the first argument is the program to sign"
exe=$1
shift
while [[ $# -gt 0 ]]; do
    [[ $# -ge 2 && -n $2 ]] || usage "$1 needs a value"
    case $1 in
    --pkcs12) pkcs12=$2 ;;
    --password-file) password_file=$2 ;;
    --cert) cert=$2 ;;
    --key) key=$2 ;;
    --timestamp-url) timestamp_url=$2 ;;
    --url) url=$2 ;;
    --vendor-name) vendor_name=$2 ;;
    *) usage "unknown option $1" ;;
    esac
    shift 2
done
if [[ -n $pkcs12 ]]; then
    [[ -z $cert && -z $key ]] || usage "give either --pkcs12 or --cert and --key, not both"
    [[ -n $password_file ]] || usage "--pkcs12 needs --password-file"
else
    [[ -n $cert && -n $key ]] || usage "give --pkcs12 and --password-file, or --cert and --key"
    [[ -z $password_file ]] || usage "--password-file goes with --pkcs12"
fi
if [[ -n $timestamp_url && ! $timestamp_url =~ ^https?://[^/]+ ]]; then
    usage "--timestamp-url must be an http:// or https:// URL, got '$timestamp_url'"
fi
if [[ -n $url && ! $url =~ ^https?://[^/[:space:]]+[^[:space:]]*$ ]]; then
    usage "--url must be an http:// or https:// URL, got '$url'"
fi

command -v osslsigncode >/dev/null || fail "osslsigncode is not installed (apt-get install osslsigncode)"
[[ -f $exe && -w $exe ]] || fail "$exe is not a writable file"
[[ $(head -c 2 "$exe") == MZ ]] || fail "$exe is not a Windows program file"
for f in "$pkcs12" "$password_file" "$cert" "$key"; do
    [[ -z $f || -r $f ]] || fail "cannot read $f"
done

# What is not given comes from the build that made EXE: the vendor web address that it
# compiled in, and its vendor name.
if [[ -z $url || -z $vendor_name ]]; then
    dir=$(cd "$(dirname "$exe")" && pwd)
    while :; do
        if [[ -f $dir/CMakeCache.txt ]]; then
            if [[ -z $url ]]; then
                web_address=$(sed -n 's/^KV_VENDOR_WEB_ADDRESS:[A-Z]*=//p' "$dir/CMakeCache.txt")
                [[ -z $web_address ]] || url=https://$web_address
            fi
            [[ -n $vendor_name ]] ||
                vendor_name=$(sed -n 's/^KV_VENDOR_NAME:[A-Z]*=//p' "$dir/CMakeCache.txt")
            break
        fi
        [[ $dir != / ]] || break
        dir=$(dirname "$dir")
    done
fi
[[ -n $url ]] ||
    fail "cannot find the vendor web address: no CMakeCache.txt with KV_VENDOR_WEB_ADDRESS in" \
        "the folder of $exe or above it; give it with --url https://ADDRESS"

work=$(mktemp -d)
signed=""
cleanup() {
    rm -rf "$work"
    [[ -z $signed ]] || rm -f "$signed"
}
trap cleanup EXIT

# The password is the file's first line, without its line end (CR LF too, for a file written
# on Windows): openssl and osslsigncode would take the CR as part of the password.
if [[ -n $password_file ]]; then
    given_password_file=$password_file
    password_file=$work/password
    (umask 077 && head -n 1 "$given_password_file" | tr -d '\r\n' >"$password_file")
fi

# The signing certificate, for the checks below.
leaf=$work/leaf.pem
if [[ -n $pkcs12 ]]; then
    # OpenSSL 3 reads the older PKCS#12 encryptions (RC2, 3DES) only with its legacy provider.
    if ! openssl pkcs12 -in "$pkcs12" -passin "file:$password_file" -nokeys -clcerts \
        -out "$leaf" 2>"$work/err" &&
        ! openssl pkcs12 -legacy -in "$pkcs12" -passin "file:$password_file" -nokeys -clcerts \
            -out "$leaf" 2>>"$work/err"; then
        if grep -q -i "mac verify" "$work/err"; then
            fail "wrong password for $pkcs12 (the first line of $given_password_file)"
        fi
        fail "cannot read $pkcs12 as a PKCS#12 file: $(grep -m1 -i error "$work/err" || true)"
    fi
else
    openssl x509 -in "$cert" -out "$leaf" 2>"$work/err" ||
        fail "cannot read a PEM certificate from $cert"
    openssl pkey -in "$key" -passin pass: -noout 2>"$work/err" ||
        fail "cannot read $key as an unencrypted PEM private key"
    if [[ $(openssl x509 -in "$leaf" -noout -pubkey) != $(openssl pkey -in "$key" -pubout) ]]; then
        fail "the first certificate in $cert does not belong to the key in $key"
    fi
fi
[[ -s $leaf ]] || fail "no certificate for the key in $pkcs12"
subject=$(openssl x509 -in "$leaf" -noout -subject -nameopt oneline | sed 's/^subject= *//')

# osslsigncode signs with any certificate; Windows accepts an Authenticode signature only from
# one whose extended key usage names code signing.
extensions=$(openssl x509 -in "$leaf" -noout -ext extendedKeyUsage,keyUsage 2>/dev/null || true)
if ! awk '/Extended Key Usage/ { getline; print }' <<<"$extensions" | grep -q "Code Signing"; then
    fail "the certificate '$subject' is not for code signing: its extended key usage does not" \
        "name Code Signing"
fi
if grep -q "X509v3 Key Usage" <<<"$extensions" &&
    ! awk '/X509v3 Key Usage/ { getline; print }' <<<"$extensions" | grep -q "Digital Signature"; then
    fail "the certificate '$subject' is not for code signing: its key usage leaves out" \
        "Digital Signature"
fi
openssl x509 -in "$leaf" -noout -checkend 0 >/dev/null ||
    fail "the certificate '$subject' is not valid now (it expired on" \
        "$(openssl x509 -in "$leaf" -noout -enddate | sed 's/^notAfter=//'))"

# Windows names the signer's common name as the program's publisher; the version resource
# names the vendor constant. A customer sees both, so they had better agree.
common_name=$(openssl x509 -in "$leaf" -noout -subject -nameopt multiline,-esc_msb,utf8 |
    sed -n 's/^ *commonName *= //p')
if [[ -z $vendor_name ]]; then
    echo "$me: note: no vendor name to compare with the publisher '$common_name' (the" \
        "certificate's common name); give it with --vendor-name NAME" >&2
elif [[ $common_name != "$vendor_name" ]]; then
    echo "$me: note: Windows will name the publisher '$common_name' (the certificate's common" \
        "name), the version resource names the company '$vendor_name' (KV_VENDOR_NAME)" >&2
fi

# Signed into a file beside EXE, which then takes its place in one rename.
signed=$(mktemp "$exe.signing.XXXXXX")
rm -f "$signed"
args=(sign -h sha256 -n "KESTRA/VONIX Installer" -i "$url")
if [[ -n $pkcs12 ]]; then
    args+=(-pkcs12 "$pkcs12" -readpass "$password_file")
else
    args+=(-certs "$cert" -key "$key")
fi
[[ -z $timestamp_url ]] || args+=(-ts "$timestamp_url")
args+=(-in "$exe" -out "$signed")
# The time-stamp request gets two minutes; osslsigncode itself sets no limit.
status=0
timeout 120 osslsigncode "${args[@]}" >"$work/out" 2>&1 || status=$?
if ((status != 0)); then
    if ((status == 124)); then
        fail "the time-stamp server $timestamp_url did not answer within 120 s"
    fi
    if [[ -n $timestamp_url ]] && grep -q -i "timestamp" "$work/out"; then
        fail "no time stamp from $timestamp_url: $(grep -m1 -i "failure\|failed to" "$work/out" || true)"
    fi
    fail "osslsigncode failed: $(grep -v '^Failed$' "$work/out" | head -n 3 | tr '\n' ' ')"
fi
chmod --reference="$exe" "$signed"
mv -f "$signed" "$exe"
signed=""
echo "signed $exe as '$subject' (SHA-256, $url${timestamp_url:+, time stamp from $timestamp_url})"
