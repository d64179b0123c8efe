#!/usr/bin/env bash
# make-cms-pki.sh DIR: a small test PKI for the CMS and PDF signers, made with the openssl command.
#
# ca.pem: an RSA 3072 root whose name holds attributes in an unusual order (e-mail, locality,
# state, serial number) so that a signer that rebuilt the issuer Name instead of copying it would
# name a CA that does not exist. End entities (NAME.pem / NAME.der certificate, NAME.key PKCS#8
# key, PKCS#1 NAME.rsa.key): rsa2048-sha256, rsa3072-sha384, rsa4096-sha512, rsapss-sha256 (an
# RSASSA-PSS certificate, salt 32), rsa1024-sha256, ec256-sha256, ec384-sha384 and ec521-sha512;
# the rsa2048-sha256 key again in certificates its CA signed otherwise: rsa2048-sha1,
# rsa2048-sha224, rsapss-maxsalt (RSASSA-PSS with OpenSSL's default, the longest salt). Serial
# numbers start with a high bit set (INTEGER with a leading 00). ecca.pem: a P-384 root that issued
# rsa2048-ecca (an RSA key in a certificate signed with ecdsa-with-SHA384). Idempotent: a DIR with
# .complete is left as it is.
set -euo pipefail
dir=${1:?usage: make-cms-pki.sh DIR}
mkdir -p "$dir"
cd "$dir"
[ -f .complete ] && exit 0
ossl() { openssl "$@" 2>/dev/null; }
cat >ext.cnf <<'CNF'
[ca]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ee]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF
ossl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out ca.key
ossl req -new -x509 -key ca.key -sha256 -days 3650 -out ca.pem -extensions ca -config ext.cnf \
  -subj "/emailAddress=ca@example.org/L=Zaragoza/C=ES/ST=Aragon/O=Kelm Test/OU=Signing (Test) CA/serialNumber=Q1234567/CN=Kelm Test Root"
n=0
make_ee() {  # name keyspec digest [extra sign options]
  local name=$1 alg=$2 digest=$3
  shift 3
  n=$((n + 1))
  case $alg in
    *-*) cp "$alg.key" "$name.key" ;;  # the key of an earlier certificate
    rsa*) ossl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:${alg#rsa} -out "$name.key" ;;
    pss*) ossl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:${alg#pss} -out "$name.key" ;;
    ec*) ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-${alg#ec} -out "$name.key" ;;
  esac
  ossl req -new -key "$name.key" -subj "/C=ES/O=Kelm Test/CN=Signer $name (\\\\test)" -out "$name.csr"
  ossl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -"$digest" -days 3650 \
    -set_serial "0x8A01$(printf '%02X' $n)C0FFEE" -extfile ext.cnf -extensions ee "$@" -out "$name.pem"
  ossl x509 -in "$name.pem" -outform DER -out "$name.der"
  case $alg in
    rsa*|pss*) ossl rsa -in "$name.key" -traditional -out "$name.rsa.key" || true ;;
  esac
}
make_ee rsa2048-sha256 rsa2048 sha256
make_ee rsa3072-sha384 rsa3072 sha384
make_ee rsa4096-sha512 rsa4096 sha512
make_ee rsa1024-sha256 rsa1024 sha256
make_ee ec256-sha256 ec256 sha256
make_ee ec384-sha384 ec384 sha384
make_ee ec521-sha512 ec521 sha512
make_ee rsa2048-sha1 rsa2048-sha256 sha1
make_ee rsa2048-sha224 rsa2048-sha256 sha224
make_ee rsapss-maxsalt rsa2048-sha256 sha256 -sigopt rsa_padding_mode:pss
# RSASSA-PSS: the CA signs the certificate with PSS (SHA-256, MGF1-SHA-256, salt 32).
make_ee rsapss-sha256 rsa2048 sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -sigopt rsa_mgf1_md:sha256
# An RSA key under an EC CA: the certificate's signatureAlgorithm (ecdsa-with-SHA384) is its
# issuer's, not the signer's.
ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out ecca.key
ossl req -new -x509 -key ecca.key -sha384 -days 3650 -out ecca.pem -extensions ca -config ext.cnf \
  -subj "/C=ES/O=Kelm Test/CN=Kelm Test EC Root"
ossl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa2048-ecca.key
ossl req -new -key rsa2048-ecca.key -subj "/C=ES/O=Kelm Test/CN=Signer under EC CA" -out rsa2048-ecca.csr
ossl x509 -req -in rsa2048-ecca.csr -CA ecca.pem -CAkey ecca.key -sha384 -days 3650 \
  -set_serial 0x0A01 -extfile ext.cnf -extensions ee -out rsa2048-ecca.pem
ossl x509 -in rsa2048-ecca.pem -outform DER -out rsa2048-ecca.der
touch .complete
