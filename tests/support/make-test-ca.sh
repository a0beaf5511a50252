#!/bin/bash
# Makes a throw-away certificate authority and server certificates for the local test peers.
# usage: make-test-ca.sh OUTDIR
#   OUTDIR/ca.crt, ca.key                   the test CA
#   OUTDIR/server.crt, server.key           DNS:localhost, IP:127.0.0.1
#   OUTDIR/wrong-host.crt, wrong-host.key   DNS:wrong.example only, for host name verification failures
# P-256 keys and one openssl call per certificate keep this to a few tens of milliseconds, so every
# test process can make its own set.
set -euo pipefail
out=${1:?usage: make-test-ca.sh OUTDIR}
mkdir -p "$out"
cd "$out"
umask 077

# -config /dev/null keeps the system's default extensions (CA:TRUE among them) off the server certificates.
new_cert() {
  local name=$1 subject=$2
  shift 2
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc -config /dev/null \
    -keyout "$name.key" -out "$name.crt" -subj "$subject" "$@" 2>"$name.err" \
    || { cat "$name.err" >&2; exit 1; }
  rm -f "$name.err"
}

new_cert ca "/CN=Pelso Test CA" -days 3650 \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -addext "subjectKeyIdentifier=hash"

server_cert() {
  new_cert "$1" "/CN=$2" -days 825 -CA ca.crt -CAkey ca.key \
    -addext "subjectAltName=$3" -addext "basicConstraints=critical,CA:FALSE" \
    -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=serverAuth" \
    -addext "authorityKeyIdentifier=keyid"
}

server_cert server localhost "DNS:localhost,IP:127.0.0.1"
server_cert wrong-host wrong.example "DNS:wrong.example"

openssl verify -CAfile ca.crt server.crt wrong-host.crt >/dev/null
# Certificates are public; the keys stay readable by the invoking user only (the servers run as it).
chmod 0644 ca.crt server.crt wrong-host.crt
