#!/usr/bin/env bash
# Makes the throwaway test certificates in OUT_DIR:
#   ca.pem, ca.der (for the prefix's ROOT store), localhost.pem (certificate and CA), localhost.key;
#   untrusted-ca.pem and untrusted.pem/.key: a localhost certificate from a second CA that is never trusted;
#   wrong-name.pem/.key: a certificate from the trusted CA for another host name.
# The CA keys are removed once the server certificates are signed, so nothing else can be issued under them.
set -euo pipefail
out=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# make_ca NAME SUBJECT: a self-signed CA in $work/NAME.pem with its key $work/NAME.key.
make_ca() {
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "/CN=$2" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$work/$1.key" -out "$work/$1.pem" 2>/dev/null
}

# make_server NAME CA HOST: a server certificate for HOST signed by CA, as $work/NAME.crt and $work/NAME.key.
make_server() {
  openssl req -newkey rsa:2048 -nodes -sha256 -subj "/CN=$3" -keyout "$work/$1.key" -out "$work/$1.csr" 2>/dev/null
  cat > "$work/$1.cnf" <<CNF
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:$3
CNF
  openssl x509 -req -sha256 -days 3650 -in "$work/$1.csr" -CA "$work/$2.pem" -CAkey "$work/$2.key" \
    -CAcreateserial -extfile "$work/$1.cnf" -out "$work/$1.crt" 2>/dev/null
}

make_ca ca "Wendrake Test CA"
make_ca untrusted-ca "Wendrake Untrusted Test CA"
make_server localhost ca localhost
make_server untrusted untrusted-ca localhost
make_server wrong-name ca wrong-name.wendrake.invalid
openssl x509 -in "$work/ca.pem" -outform DER -out "$work/ca.der"

mkdir -p "$out"
cat "$work/localhost.crt" "$work/ca.pem" > "$out/localhost.pem"
cat "$work/untrusted.crt" "$work/untrusted-ca.pem" > "$out/untrusted.pem"
cat "$work/wrong-name.crt" "$work/ca.pem" > "$out/wrong-name.pem"
for name in localhost untrusted wrong-name; do install -m 600 "$work/$name.key" "$out/$name.key"; done
cp "$work/ca.pem" "$work/ca.der" "$work/untrusted-ca.pem" "$out/"
