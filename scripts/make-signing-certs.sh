#!/usr/bin/env bash
# Makes, in DIR, self-signed certificates for one RSA key (DIR/key.pem, made when missing) that
# differ only in what a validator checks before accepting a signature:
#   valid.pem     valid now for 30 days, keyUsage digitalSignature
#   nonrep.pem    valid now for 30 days, keyUsage nonRepudiation only
#   expired.pem   valid from 2000-01-01 to 2001-01-01
#   future.pem    valid from 2099-01-01 to 2099-12-31
#   encipher.pem  valid now for 30 days, keyUsage keyEncipherment and dataEncipherment
# Usage: make-signing-certs.sh DIR
set -euo pipefail
dir=$1
mkdir -p "$dir/ca-db"
cd "$dir"
[ -f key.pem ] || openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem 2>/dev/null
: > ca-db/index
echo 01 > ca-db/serial
cat > ca-db/ca.cnf <<CONF
[ca]
default_ca = self
[self]
database = ca-db/index
new_certs_dir = ca-db
serial = ca-db/serial
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
[sign]
keyUsage = critical, digitalSignature
[nonrep]
keyUsage = critical, nonRepudiation
[encipher]
keyUsage = critical, keyEncipherment, dataEncipherment
CONF
# One certificate: NAME, the extension section, then the dates (openssl ca -startdate/-enddate or
# -days).
make() {
  local name=$1 ext=$2
  shift 2
  openssl req -new -key key.pem -subj "/CN=${name^}" -out ca-db/req.csr
  openssl ca -batch -config ca-db/ca.cnf -selfsign -keyfile key.pem -in ca-db/req.csr \
    -extensions "$ext" -notext -out "$name.pem" "$@" 2>/dev/null
}
make valid sign -days 30
make nonrep nonrep -days 30
make expired sign -startdate 20000101000000Z -enddate 20010101000000Z
make future sign -startdate 20990101000000Z -enddate 20991231000000Z
make encipher encipher -days 30
