#!/usr/bin/env python3
"""Writes a one-page PDF laid out as pdfTeX writes one with object streams (its default since
TeX Live 2009), for the PDF signer's tests on machines without TeX.

latex-style-pdf.py OUT: PDF 1.5 with a binary comment line, the page content as a plain compressed
stream, the page, font, page tree, catalog and document information inside one object stream,
and a cross-reference stream with /W [1 2 1], an explicit /Index, /ID and /Info, no predictor.
"""
import hashlib
import sys
import zlib

out = sys.argv[1]
content = b"BT /F1 12 Tf 72 720 Td (Kelm LaTeX-style page) Tj ET\n"
packed = [
    (2, b"<<\n/Type /Page\n/Contents 1 0 R\n/Resources 3 0 R\n/MediaBox [0 0 612 792]\n/Parent 4 0 R\n>>"),
    (3, b"<<\n/Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >>\n/ProcSet [ /PDF /Text ]\n>>"),
    (4, b"<<\n/Type /Pages\n/Count 1\n/Kids [2 0 R]\n>>"),
    (5, b"<<\n/Type /Catalog\n/Pages 4 0 R\n>>"),
    (6, b"<<\n/Producer (pdfTeX-1.40.24)\n/Creator (TeX)\n/CreationDate (D:20260101120000Z)\n"
        b"/Trapped /False\n/PTEX.Fullbanner (This is pdfTeX, Version 3.141592653-2.6-1.40.24)\n>>"),
]

pdf = bytearray(b"%PDF-1.5\n%\xd0\xd4\xc5\xd8\n")
offsets = {}


def plain(num, dictionary, data=None):
    offsets[num] = len(pdf)
    pdf.extend(b"%d 0 obj\n" % num + dictionary)
    if data is not None:
        pdf.extend(b"\nstream\n" + data + b"\nendstream")
    pdf.extend(b"\nendobj\n")


body = zlib.compress(content)
plain(1, b"<<\n/Length %d\n/Filter /FlateDecode\n>>" % len(body), body)

header, objects = b"", b""
for num, text in packed:
    header += b"%d %d " % (num, len(objects))
    objects += text + b"\n"
stm = zlib.compress(header + objects)
plain(7, b"<<\n/Type /ObjStm\n/N %d\n/First %d\n/Length %d\n/Filter /FlateDecode\n>>"
      % (len(packed), len(header), len(stm)), stm)

xref_at = len(pdf)
rows = bytearray(b"\x00\x00\x00\xff")
for num in range(1, 9):
    if num in offsets:
        rows += b"\x01" + offsets[num].to_bytes(2, "big") + b"\x00"
    elif num == 8:
        rows += b"\x01" + xref_at.to_bytes(2, "big") + b"\x00"
    else:
        index = [n for n, _ in packed].index(num)
        rows += b"\x02" + (7).to_bytes(2, "big") + bytes([index])
ident = hashlib.md5(bytes(pdf)).hexdigest().upper().encode()
data = zlib.compress(bytes(rows))
offsets[8] = xref_at
pdf.extend(b"8 0 obj\n<<\n/Type /XRef\n/Index [0 9]\n/Size 9\n/W [1 2 1]\n/Root 5 0 R\n/Info 6 0 R\n"
           b"/ID [<" + ident + b"> <" + ident + b">]\n/Length %d\n/Filter /FlateDecode\n>>\nstream\n"
           % len(data) + data + b"\nendstream\nendobj\n")
pdf.extend(b"startxref\n%d\n%%%%EOF\n" % xref_at)
with open(out, "wb") as f:
    f.write(pdf)
