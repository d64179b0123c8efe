#!/usr/bin/env python3
"""doc-timestamp.py IN.PDF OUT.PDF TSA_URL [good|flip|foreign]: appends to a PDF an incremental
update holding a document time-stamp (ISO 32000-2 §12.8.5: /Type /DocTimeStamp, /SubFilter
/ETSI.RFC3161), whose /Contents is the token the authority at TSA_URL gives for the SHA-256 of
its byte range, asked with `openssl ts -query`. flip changes one octet of the authority's
signature in the token; foreign asks for a token over other data. The update is a classic
cross-reference section with /Prev; the new dictionary is not linked into the form.
"""
import hashlib
import re
import subprocess
import sys
import tempfile
import urllib.request

src, dst, url = sys.argv[1], sys.argv[2], sys.argv[3]
mode = sys.argv[4] if len(sys.argv) > 4 else "good"
pdf = open(src, "rb").read()
prev = int(re.findall(rb"startxref\s+(\d+)", pdf)[-1])
size = int(re.findall(rb"/Size\s+(\d+)", pdf)[-1])
root = re.findall(rb"/Root\s+(\d+\s+\d+\s+R)", pdf)[-1]

HEX = 16384  # room for the token, in hexadecimal digits
WIDTH = 10   # the byte range's numbers are written with this many digits
if not pdf.endswith(b"\n"):
    pdf += b"\n"
offset = len(pdf)
head = (b"%d 0 obj\n<< /Type /DocTimeStamp /Filter /Adobe.PPKLite /SubFilter /ETSI.RFC3161 "
        b"/ByteRange [" % size)
rangeAt = offset + len(head)
head += b"0 " + b"0" * WIDTH + b" " + b"0" * WIDTH + b" " + b"0" * WIDTH + b"] /Contents "
contentsAt = offset + len(head)
obj = head + b"<" + b"0" * HEX + b"> >>\nendobj\n"
xrefAt = offset + len(obj)
tail = (b"xref\n%d 1\n%010d 00000 n \ntrailer\n<< /Size %d /Prev %d /Root %s >>\n"
        b"startxref\n%d\n%%%%EOF\n" % (size, offset, size + 1, prev, root, xrefAt))
out = bytearray(pdf + obj + tail)

b = contentsAt
c = contentsAt + HEX + 2
d = len(out) - c
numbers = b"0 %0*d %0*d %0*d]" % (WIDTH, b, WIDTH, c, WIDTH, d)
out[rangeAt:rangeAt + len(numbers)] = numbers
signed = bytes(out[:b]) + bytes(out[c:])
digest = hashlib.sha256(signed if mode != "foreign" else signed + b"other").hexdigest()

with tempfile.TemporaryDirectory() as work:
    query = work + "/q.tsq"
    subprocess.run(["openssl", "ts", "-query", "-digest", digest, "-sha256", "-cert", "-out",
                    query], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    request = urllib.request.Request(url, data=open(query, "rb").read(),
                                     headers={"Content-Type": "application/timestamp-query"})
    open(work + "/r.tsr", "wb").write(urllib.request.urlopen(request).read())
    subprocess.run(["openssl", "ts", "-reply", "-in", work + "/r.tsr", "-token_out", "-out",
                    work + "/t.der"], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    token = bytearray(open(work + "/t.der", "rb").read())
if mode == "flip":
    token[-10] ^= 0x01  # the token's SignerInfo ends with the authority's signature value
hexed = token.hex().upper().encode()
assert len(hexed) <= HEX
out[b + 1:b + 1 + len(hexed)] = hexed
open(dst, "wb").write(bytes(out))
