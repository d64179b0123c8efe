#!/usr/bin/env python3
"""pdf-cms-sign.py IN.PDF OUT.PDF KEY CERT CHAIN: signs a PDF as another producer would, without
kelmsign: an incremental update (classic cross-reference section with /Prev) adds an invisible
signature field to the catalog's form, whose /V is a signature dictionary /SubFilter
/ETSI.CAdES.detached; its /Contents is `openssl cms -sign -cades -binary -outform DER` (KEY,
CERT, the certificates of CHAIN) over the byte range. No time-stamp, no validation data (B-B).
IN must be a PDF with a classic cross-reference table whose catalog has no /AcroForm.
"""
import re
import subprocess
import sys
import tempfile

src, dst, key, cert, chain = sys.argv[1:6]
pdf = open(src, "rb").read()
prev = int(re.findall(rb"startxref\s+(\d+)", pdf)[-1])
size = int(re.findall(rb"/Size\s+(\d+)", pdf)[-1])
root = re.findall(rb"/Root\s+(\d+)\s+(\d+)\s+R", pdf)[-1]
catalog = re.findall(rb"\n" + root[0] + rb" " + root[1] + rb" obj\s*(<<.*?>>)\s*endobj", pdf,
                     re.S)[-1]
assert b"/AcroForm" not in catalog
page = re.findall(rb"(\d+) 0 obj\s*<<\s*/Type\s*/Page\b", pdf)[0]

HEX = 16384
WIDTH = 10
if not pdf.endswith(b"\n"):
    pdf += b"\n"
field, sig = size, size + 1
objects = []
objects.append(root[0] + b" " + root[1] + b" obj\n" + catalog[:-2] +
               b" /AcroForm << /Fields [%d 0 R] /SigFlags 3 >> >>\nendobj\n" % field)
objects.append(b"%d 0 obj\n<< /FT /Sig /Type /Annot /Subtype /Widget /F 132 /T (Other) /V %d 0 R "
               b"/P %s 0 R /Rect [0 0 0 0] >>\nendobj\n" % (field, sig, page))
head = (b"%d 0 obj\n<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /ETSI.CAdES.detached "
        b"/M (D:20260101120000+00'00') /ByteRange [" % sig)
offsets = []
body = b""
for o in objects:
    offsets.append(len(pdf) + len(body))
    body += o
offsets.append(len(pdf) + len(body))
rangeAt = len(pdf) + len(body) + len(head)
head += b"0 " + b"0" * WIDTH + b" " + b"0" * WIDTH + b" " + b"0" * WIDTH + b"] /Contents "
contentsAt = len(pdf) + len(body) + len(head)
body += head + b"<" + b"0" * HEX + b"> >>\nendobj\n"
xrefAt = len(pdf) + len(body)
xref = b"xref\n" + root[0] + b" 1\n%010d %05d n \n" % (offsets[0], int(root[1]))
xref += b"%d 2\n%010d 00000 n \n%010d 00000 n \n" % (field, offsets[1], offsets[2])
tail = xref + (b"trailer\n<< /Size %d /Prev %d /Root %s %s R >>\nstartxref\n%d\n%%%%EOF\n" %
               (sig + 1, prev, root[0], root[1], xrefAt))
out = bytearray(pdf + body + tail)
b = contentsAt
c = contentsAt + HEX + 2
numbers = b"0 %0*d %0*d %0*d]" % (WIDTH, b, WIDTH, c, WIDTH, len(out) - c)
out[rangeAt:rangeAt + len(numbers)] = numbers
with tempfile.TemporaryDirectory() as work:
    open(work + "/data", "wb").write(bytes(out[:b]) + bytes(out[c:]))
    subprocess.run(["openssl", "cms", "-sign", "-cades", "-binary", "-outform", "DER", "-md",
                    "sha256", "-nosmimecap", "-in", work + "/data", "-signer", cert, "-inkey", key,
                    "-certfile", chain, "-out", work + "/sig.der"], check=True)
    der = open(work + "/sig.der", "rb").read()
hexed = der.hex().upper().encode()
assert len(hexed) <= HEX
out[b + 1:b + 1 + len(hexed)] = hexed
open(dst, "wb").write(bytes(out))
