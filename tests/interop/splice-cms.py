#!/usr/bin/env python3
"""splice-cms.py SIGNED.PDF OUT.PDF OPENSSL-CMS-OPTIONS...: replaces the CMS of the last signature
of a signed PDF by one that `openssl cms -sign` makes over the same byte range (detached, DER),
so that the PDF carries a signature written by another implementation. The options name the
signer (-signer CERT -inkey KEY) and any variant (-md sha384, -cades, ...)."""
import re
import subprocess
import sys
import tempfile

src, dst, options = sys.argv[1], sys.argv[2], sys.argv[3:]
pdf = open(src, 'rb').read()
ranges = re.findall(rb'/ByteRange\s*\[\s*(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s*\]', pdf)
a, b, c, d = (int(x) for x in ranges[-1])
signed = pdf[a:a + b] + pdf[c:c + d]
with tempfile.NamedTemporaryFile() as tbs, tempfile.NamedTemporaryFile() as sig:
    tbs.write(signed)
    tbs.flush()
    subprocess.run(['openssl', 'cms', '-sign', '-binary', '-outform', 'DER', '-in', tbs.name,
                    '-out', sig.name] + options, check=True)
    cms = open(sig.name, 'rb').read().hex().upper().encode()
width = c - b - 2  # the hexadecimal digits between "<" and ">"
if pdf[b:b + 1] != b'<' or len(cms) > width:
    sys.exit('no room for the signature')
out = pdf[:b + 1] + cms + b'0' * (width - len(cms)) + pdf[c - 1:]
open(dst, 'wb').write(out)
