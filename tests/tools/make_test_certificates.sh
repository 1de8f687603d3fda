#!/usr/bin/env bash
# Makes a throw-away certificate authority and a server certificate for localhost and
# 127.0.0.1, signed by it, in the directory given: ca.pem, server.pem, server-key.pem (RSA);
# server-ec.pem, server-ec-key.pem (ECDSA P-256); server-key-encrypted.pem (the RSA key under
# a passphrase, which the service must refuse).
# Used by the tests and by scripts/demo.sh; never for a service that others reach.
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=KESTRAVONIX test CA" \
    -keyout ca-key.pem -out ca.pem 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout server-key.pem -out server.csr 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2 \
    -extfile server.ext -out server.pem 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
    -keyout server-ec-key.pem -out server-ec.csr 2>/dev/null
openssl x509 -req -in server-ec.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2 \
    -extfile server.ext -out server-ec.pem 2>/dev/null
openssl pkey -in server-key.pem -aes-256-cbc -passout pass:test -out server-key-encrypted.pem
rm -f server.csr server-ec.csr server.ext ca.srl
chmod 600 ca-key.pem server-key.pem server-ec-key.pem server-key-encrypted.pem
