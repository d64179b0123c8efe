#!/usr/bin/env python3
"""pdf-revisions.py PDF DIR CAFILE: checks every revision and every document time-stamp of PDF
independently of kelmsign. Each revision (the file up to each "%%EOF" and its end of line) must
pass `qpdf --check`; each dictionary with /SubFilter /ETSI.RFC3161 (ISO 32000-2 §12.8.5) has
its /ByteRange octets written to DIR/stamp-N.data and its /Contents token to DIR/stamp-N.der,
and `openssl ts -verify -data` must accept the token over those octets with CAFILE trusted.
Prints "revisions=R stamps=S" and exits 0, or prints what failed and exits 1.
"""
import re
import subprocess
import sys

pdf_path, out, cafile = sys.argv[1:4]
pdf = open(pdf_path, "rb").read()
ends = [m.end() for m in re.finditer(rb"%%EOF(\r\n|\r|\n)?", pdf)]
for i, end in enumerate(ends):
    part = "%s/revision-%d.pdf" % (out, i + 1)
    open(part, "wb").write(pdf[:end])
    r = subprocess.run(["qpdf", "--check", part], capture_output=True)
    if r.returncode != 0:
        print("qpdf --check fails on revision %d: %s" % (i + 1, r.stdout.decode()[-300:]))
        sys.exit(1)
stamps = 0
for m in re.finditer(rb"/SubFilter\s*/ETSI\.RFC3161", pdf):
    start = pdf.rfind(b"obj", 0, m.start())
    stop = pdf.find(b"endobj", m.end())
    d = pdf[start:stop]
    a, b, c, n = (int(x) for x in re.search(rb"/ByteRange\s*\[\s*(\d+)\s+(\d+)\s+(\d+)\s+(\d+)",
                                           d).groups())
    token = bytes.fromhex(pdf[a + b + 1:c - 1].decode())
    # The token is one DER SEQUENCE; the zeros after it pad the placeholder.
    if token[1] < 0x80:
        length = 2 + token[1]
    else:
        k = token[1] & 0x7F
        length = 2 + k + int.from_bytes(token[2:2 + k], "big")
    token = token[:length]
    data = "%s/stamp-%d.data" % (out, stamps)
    der = "%s/stamp-%d.der" % (out, stamps)
    open(data, "wb").write(pdf[a:a + b] + pdf[c:c + n])
    open(der, "wb").write(token)
    r = subprocess.run(["openssl", "ts", "-verify", "-data", data, "-in", der, "-token_in",
                        "-CAfile", cafile], capture_output=True)
    if r.returncode != 0 or b"Verification: OK" not in r.stdout:
        print("openssl ts -verify fails on document time-stamp %d: %s" %
              (stamps, (r.stdout + r.stderr).decode()[-300:]))
        sys.exit(1)
    stamps += 1
print("revisions=%d stamps=%d" % (len(ends), stamps))
