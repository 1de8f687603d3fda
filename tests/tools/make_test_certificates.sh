#!/usr/bin/env bash
# Makes a throw-away certificate authority and server certificates for localhost and
# 127.0.0.1, signed by it, in the directory given: ca.pem; server.pem, server-key.pem (ECDSA
# P-256, the kind the service is run with: its handshakes cost less processor time than
# RSA's); server-rsa.pem, server-rsa-key.pem (RSA-2048, for clients that offer no ECDSA
# suite); server-key-encrypted.pem (server-key.pem under a passphrase, which the service must
# refuse).
# Used by the tests and by scripts/demo.sh; never for a service that others reach.
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=KESTRAVONIX test CA" \
    -keyout ca-key.pem -out ca.pem 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    > server.ext
# server_certificate NAME KEY-OPTIONS...: NAME.pem and NAME-key.pem, signed by the authority.
server_certificate() {
    local name=$1
    shift
    openssl req "$@" -nodes -subj "/CN=localhost" -keyout "$name-key.pem" -out "$name.csr" \
        2>/dev/null
    openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2 \
        -extfile server.ext -out "$name.pem" 2>/dev/null
    rm -f "$name.csr"
}
server_certificate server -newkey ec -pkeyopt ec_paramgen_curve:P-256
server_certificate server-rsa -newkey rsa:2048
openssl pkey -in server-key.pem -aes-256-cbc -passout pass:test -out server-key-encrypted.pem
rm -f server.ext ca.srl
chmod 600 ca-key.pem server-key.pem server-rsa-key.pem server-key-encrypted.pem
