#!/usr/bin/env bash
# Creates a SoftHSM2 token for tests in DIR: a private configuration (DIR/softhsm2.conf, to be
# given in SOFTHSM2_CONF), a token labelled "kelm-test" with user PIN 1234, and on it an RSA-2048
# key with its certificate (sha256WithRSAEncryption, CKA_ID 01) and a P-256 key with its
# certificate (ecdsa-with-SHA256, CKA_ID 02), issued by two small CAs of the same key types
# (DIR/ca.pem for RSA, DIR/ca-ec.pem for EC).
# The "choice" kind holds what a national identity card carries instead: an authentication
# certificate (digitalSignature only, label "auth", CKA_ID 11), a signing certificate
# (nonRepudiation, label "sign", CKA_ID 12), both with their keys, and a certificate without a
# private key (label "nokey", CKA_ID 13). The "second" kind, run on a DIR made before, adds a
# second token "kelm-second" (PIN 1234) in another slot with one RSA key and certificate (label
# "second", CKA_ID 21); the module may list the two slots in either order.
# Usage: make-test-token.sh DIR [both|rsa|ec|empty|choice|second]
set -euo pipefail
dir=$1
what=${2:-both}
module=${KELM_SOFTHSM_MODULE:-/usr/lib/softhsm/libsofthsm2.so}
mkdir -p "$dir/tokens"
dir=$(cd "$dir" && pwd)
export SOFTHSM2_CONF=$dir/softhsm2.conf
if [ "$what" != second ]; then
cat > "$dir/softhsm2.conf" <<CONF
directories.tokendir = $dir/tokens
objectstore.backend = file
log.level = ERROR
CONF
softhsm2-util --init-token --free --label kelm-test --so-pin 5678 --pin 1234 >/dev/null
fi
[ "$what" = empty ] && exit 0

cd "$dir"
if [ "$what" != second ]; then  # the second token's certificate comes from the same CA
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 \
    -subj "/C=ES/O=Kelm Test/CN=Kelm Test Token CA" -sha256 2>/dev/null
  openssl ecparam -name prime256v1 -out p256.param
  openssl req -x509 -newkey ec:p256.param -nodes -keyout ca-ec.key -out ca-ec.pem -days 3650 \
    -subj "/C=ES/O=Kelm Test/CN=Kelm Test Token EC CA" -sha256 2>/dev/null
fi
issue() {  # name keyspec subject ca [key usage]
  local name=$1 keyspec=$2 subject=$3 ca=$4 usage=${5:-digitalSignature,nonRepudiation}
  openssl req -newkey "$keyspec" -nodes -keyout "$name.key" -out "$name.csr" -subj "$subject" \
    2>/dev/null
  printf 'keyUsage=critical,%s\nsubjectKeyIdentifier=hash\n' "$usage" > "$name.ext"
  openssl x509 -req -in "$name.csr" -CA "$ca.pem" -CAkey "$ca.key" -CAcreateserial -days 3650 \
    -sha256 -extfile "$name.ext" -out "$name.pem" 2>/dev/null
  openssl x509 -in "$name.pem" -outform DER -out "$name.cert.der"
  openssl pkcs8 -topk8 -nocrypt -in "$name.key" -outform DER -out "$name.key.der"
}
load() {  # file type id label [token]
  pkcs11-tool --module "$module" --login --pin 1234 --token-label "${5:-kelm-test}" \
    --write-object "$1" --type "$2" --id "$3" --label "$4" >/dev/null
}
if [ "$what" = choice ]; then
  issue auth rsa:2048 "/C=ES/O=Kelm Test/CN=Card Holder (Authentication)" ca digitalSignature
  issue sign ec:p256.param "/C=ES/O=Kelm Test/CN=Card Holder (Signature)" ca-ec nonRepudiation
  issue nokey rsa:2048 "/C=ES/O=Kelm Test/CN=Someone Else" ca
  load auth.key.der privkey 11 auth
  load auth.cert.der cert 11 auth
  load sign.key.der privkey 12 sign
  load sign.cert.der cert 12 sign
  load nokey.cert.der cert 13 nokey
  exit 0
fi
if [ "$what" = second ]; then
  issue second rsa:2048 "/C=ES/O=Kelm Test/CN=Second Token Signer" ca
  softhsm2-util --init-token --free --label kelm-second --so-pin 5678 --pin 1234 >/dev/null
  load second.key.der privkey 21 second kelm-second
  load second.cert.der cert 21 second kelm-second
  exit 0
fi
issue rsa rsa:2048 "/C=ES/O=Kelm Test/CN=Token RSA Signer" ca
issue ec ec:p256.param "/C=ES/O=Kelm Test/CN=Token EC Signer" ca-ec

if [ "$what" != ec ]; then
  load rsa.key.der privkey 01 rsa-key
  load rsa.cert.der cert 01 rsa-cert
fi
if [ "$what" != rsa ]; then
  load ec.key.der privkey 02 ec-key
  load ec.cert.der cert 02 ec-cert
fi
