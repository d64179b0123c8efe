#!/usr/bin/env python3
"""Writes PDFs for the verifier's revision checks.

pdf-update.py base OUT
    a one-page PDF with a text field (object 7, a widget in the page's /Annots): 1 catalog,
    2 pages, 3 page, 4 content stream, 5 font, 6 info, 7 field.
pdf-update.py update IN OUT NUM=TEXT ...
    IN followed by an incremental update (ISO 32000-1 7.5.6) with a classic cross-reference
    section that redefines each object NUM as TEXT; TEXT "stream:DATA" is a stream of DATA, and
    "@catalog+ENTRIES" is IN's catalog (read with qpdf) with ENTRIES added.
"""
import re
import subprocess
import sys


def base(out):
    objs = {
        1: b"<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [7 0 R] >> >>",
        2: b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        3: b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R "
           b"/Resources << /Font << /F1 5 0 R >> >> /Annots [7 0 R] >>",
        4: b"stream:BT /F1 18 Tf 20 150 Td (Pay 100 EUR) Tj ET",
        5: b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        6: b"<< /Producer (pdf-update.py) >>",
        7: b"<< /FT /Tx /T (amount) /V (100) /Type /Annot /Subtype /Widget /Rect [20 100 120 120] "
           b"/P 3 0 R >>",
    }
    data = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = {}
    for n in sorted(objs):
        offsets[n] = len(data)
        data += b"%d 0 obj\n" % n + body(objs[n]) + b"\nendobj\n"
    xref = len(data)
    data += b"xref\n0 8\n0000000000 65535 f \n"
    for n in range(1, 8):
        data += b"%010d 00000 n \n" % offsets[n]
    data += b"trailer\n<< /Size 8 /Root 1 0 R /Info 6 0 R >>\nstartxref\n%d\n%%%%EOF\n" % xref
    open(out, "wb").write(data)


def body(text):
    if text.startswith(b"stream:"):
        s = text[7:]
        return b"<< /Length %d >>\nstream\n" % len(s) + s + b"\nendstream"
    return text


def update(src, out, changes):
    data = bytearray(open(src, "rb").read())
    tail = bytes(data[-2048:])
    prev = int(re.findall(rb"startxref\s+(\d+)", tail)[-1])
    trailer = bytes(data[data.rfind(b"trailer"):]) if b"trailer" in tail else tail
    size = max(int(x) for x in re.findall(rb"/Size\s+(\d+)", trailer))
    root = re.findall(rb"/Root\s+(\d+ \d+ R)", trailer)[-1]
    if not data.endswith(b"\n"):
        data += b"\n"
    offsets = {}
    for arg in changes:
        num, text = arg.split("=", 1)
        num, text = int(num), text.encode("latin-1")
        if text.startswith(b"@catalog+"):
            cat = subprocess.run(["qpdf", "--show-object=" + root.split()[0].decode(), src],
                                 capture_output=True, check=True).stdout.strip()
            text = cat[:cat.rfind(b">>")] + b" " + text[9:] + b" >>"
        offsets[num] = len(data)
        data += b"%d 0 obj\n" % num + body(text) + b"\nendobj\n"
        size = max(size, num + 1)
    xref = len(data)
    data += b"xref\n0 1\n0000000000 65535 f \n"
    for num in sorted(offsets):
        data += b"%d 1\n%010d 00000 n \n" % (num, offsets[num])
    data += b"trailer\n<< /Size %d /Root %s /Prev %d >>\nstartxref\n%d\n%%%%EOF\n" % (
        size, root, prev, xref)
    open(out, "wb").write(data)


if __name__ == "__main__":
    if sys.argv[1] == "base":
        base(sys.argv[2])
    else:
        update(sys.argv[2], sys.argv[3], sys.argv[4:])
