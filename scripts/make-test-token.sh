#!/usr/bin/env bash
# Creates a SoftHSM2 token for tests in DIR: a private configuration (DIR/softhsm2.conf, to be
# given in SOFTHSM2_CONF), a token labelled "kelm-test" with user PIN 1234, and on it an RSA-2048
# key with its certificate (sha256WithRSAEncryption, CKA_ID 01) and a P-256 key with its
# certificate (ecdsa-with-SHA256, CKA_ID 02), issued by two small CAs of the same key types
# (DIR/ca.pem for RSA, DIR/ca-ec.pem for EC).
# Usage: make-test-token.sh DIR [both|rsa|ec|empty]   (which objects the token holds)
set -euo pipefail
dir=$1
what=${2:-both}
module=${KELM_SOFTHSM_MODULE:-/usr/lib/softhsm/libsofthsm2.so}
mkdir -p "$dir/tokens"
dir=$(cd "$dir" && pwd)
cat > "$dir/softhsm2.conf" <<CONF
directories.tokendir = $dir/tokens
objectstore.backend = file
log.level = ERROR
CONF
export SOFTHSM2_CONF=$dir/softhsm2.conf
softhsm2-util --init-token --free --label kelm-test --so-pin 5678 --pin 1234 >/dev/null
[ "$what" = empty ] && exit 0

cd "$dir"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 \
  -subj "/C=ES/O=Kelm Test/CN=Kelm Test Token CA" -sha256 2>/dev/null
openssl ecparam -name prime256v1 -out p256.param
openssl req -x509 -newkey ec:p256.param -nodes -keyout ca-ec.key -out ca-ec.pem -days 3650 \
  -subj "/C=ES/O=Kelm Test/CN=Kelm Test Token EC CA" -sha256 2>/dev/null
issue() {  # name keyspec subject ca
  local name=$1 keyspec=$2 subject=$3 ca=$4
  openssl req -newkey "$keyspec" -nodes -keyout "$name.key" -out "$name.csr" -subj "$subject" \
    2>/dev/null
  printf 'keyUsage=critical,digitalSignature,nonRepudiation\nsubjectKeyIdentifier=hash\n' \
    > "$name.ext"
  openssl x509 -req -in "$name.csr" -CA "$ca.pem" -CAkey "$ca.key" -CAcreateserial -days 3650 \
    -sha256 -extfile "$name.ext" -out "$name.pem" 2>/dev/null
  openssl x509 -in "$name.pem" -outform DER -out "$name.cert.der"
  openssl pkcs8 -topk8 -nocrypt -in "$name.key" -outform DER -out "$name.key.der"
}
issue rsa rsa:2048 "/C=ES/O=Kelm Test/CN=Token RSA Signer" ca
issue ec ec:p256.param "/C=ES/O=Kelm Test/CN=Token EC Signer" ca-ec

load() {  # file type id label
  pkcs11-tool --module "$module" --login --pin 1234 --token-label kelm-test \
    --write-object "$1" --type "$2" --id "$3" --label "$4" >/dev/null
}
if [ "$what" != ec ]; then
  load rsa.key.der privkey 01 rsa-key
  load rsa.cert.der cert 01 rsa-cert
fi
if [ "$what" != rsa ]; then
  load ec.key.der privkey 02 ec-key
  load ec.cert.der cert 02 ec-cert
fi
