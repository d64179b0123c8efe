#!/usr/bin/env bash
# check-package.sh DEB: unpacks the Debian package into a scratch root (dpkg -x), checks that the
# kelmsign it installs runs on its own (version, a key, a certificate, an XAdES signature of the
# installed sample invoice, and its verification), and runs lintian, which must report no error.
set -euo pipefail
deb=$(realpath "$1")
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

dpkg -x "$deb" "$root"
bin=$root/usr/bin/kelmsign
w=$root/work
mkdir "$w"
"$bin" --version
"$bin" keygen --algorithm p-256 --out "$w/me.key"
"$bin" self-signed --key "$w/me.key" --subject "C=ES,O=Example,CN=Package check" \
  --out "$w/me.pem"
"$bin" sign --standard xades --key "$w/me.key" --cert "$w/me.pem" \
  --in "$root/usr/share/kelmsigner/samples/invoice.xml" --out "$w/invoice-signed.xml"
"$bin" verify --in "$w/invoice-signed.xml" --ca "$w/me.pem"

# Errors fail the check; warnings and notes are printed for the record.
lintian --fail-on error --display-info "$deb"
