#!/usr/bin/env bash
# Makes the throwaway test CA and a localhost server certificate signed by it, in OUT_DIR:
#   ca.pem, ca.der (for the prefix's ROOT store), localhost.pem (certificate and CA), localhost.key.
# The CA key is removed once the server certificate is signed, so nothing else can be issued under it.
set -euo pipefail
out=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 \
  -subj "/CN=Wendrake Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -sha256 -subj "/CN=localhost" \
  -keyout "$work/localhost.key" -out "$work/localhost.csr" 2>/dev/null
cat > "$work/ext.cnf" <<'CNF'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost
CNF
openssl x509 -req -sha256 -days 3650 -in "$work/localhost.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -extfile "$work/ext.cnf" -out "$work/localhost.crt" 2>/dev/null
openssl x509 -in "$work/ca.pem" -outform DER -out "$work/ca.der"

mkdir -p "$out"
cat "$work/localhost.crt" "$work/ca.pem" > "$out/localhost.pem"
install -m 600 "$work/localhost.key" "$out/localhost.key"
cp "$work/ca.pem" "$work/ca.der" "$out/"
