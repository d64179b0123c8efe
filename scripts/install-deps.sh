#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running need, when they are missing.
# As root it installs them with apt-get; otherwise it lists what is missing and fails.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  # product dependencies
  zlib1g-dev libpng-dev qt6-base-dev libcurl4-gnutls-dev libxml2-dev
  # tests, benchmarks and their reference peers
  libgtest-dev libbenchmark-dev libssl-dev openssl xmlsec1 libxml2-utils python3-lxml poppler-utils qpdf
  ghostscript softhsm2 opensc xvfb xauth time valgrind hyperfine
  # more PDF producers for the PDF signer's tests: ReportLab, and poppler's signer (NSS tools)
  python3-reportlab libnss3-tools
  # a TrueType font for the visible signature's embedded-font tests
  fonts-dejavu-core
  # the Debian package: dpkg-shlibdeps, its checks, the desktop entry's validator
  dpkg-dev fakeroot lintian desktop-file-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages (install them as root): ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
