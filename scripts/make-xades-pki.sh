#!/usr/bin/env bash
# make-xades-pki.sh DIR: the xades profile of make-pki.sh, kept for the XML signer's tests until
# they call make-pki.sh themselves.
exec "$(dirname "$0")/make-pki.sh" xades "$@"
