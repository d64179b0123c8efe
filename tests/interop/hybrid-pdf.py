#!/usr/bin/env python3
"""Writes a hybrid-reference PDF (ISO 32000-1 7.5.8.4) for the PDF signer's tests.

hybrid-pdf.py IN OUT: IN (a PDF whose last section is a classic table) followed by an incremental
update that moves the catalog, with /Lang (en) added, into an object stream. The update's classic
table lists only the object stream and a cross-reference stream; its trailer names that stream in
/XRefStm, and only the stream lists the catalog (type 2 entry), so a reader that ignores /XRefStm
still finds the old catalog and one that follows it the new. IN's catalog is read with qpdf.
"""
import re
import subprocess
import sys
import zlib

src, out = sys.argv[1], sys.argv[2]
pdf = open(src, "rb").read()


def qpdf_show(what):
    return subprocess.run(["qpdf", "--show-object=" + what, src], check=True,
                          capture_output=True).stdout.strip()


trailer = qpdf_show("trailer")
root = int(re.search(rb"/Root (\d+) 0 R", trailer).group(1))
size = int(re.search(rb"/Size (\d+)", trailer).group(1))
prev = int(re.findall(rb"startxref\s+(\d+)", pdf)[-1])
info = re.search(rb"/Info \d+ \d+ R", trailer)
ident = re.search(rb"/ID \[[^\]]*\]", trailer)
catalog = qpdf_show(str(root))
assert catalog.endswith(b">>")
catalog = catalog[:-2] + b" /Lang (en) >>"

objstm, xrefstm = size, size + 1
update = bytearray(b"\n")
offsets = {}
header = b"%d 0 " % root
data = header + catalog + b"\n"
offsets[objstm] = len(pdf) + len(update)
update += (b"%d 0 obj\n<< /Type /ObjStm /N 1 /First %d /Length %d >>\nstream\n"
           % (objstm, len(header), len(data)) + data + b"\nendstream\nendobj\n")
rows = zlib.compress(bytes([2]) + objstm.to_bytes(4, "big") + (0).to_bytes(2, "big"))
offsets[xrefstm] = len(pdf) + len(update)
update += (b"%d 0 obj\n<< /Type /XRef /Size %d /Index [%d 1] /W [1 4 2] /Filter /FlateDecode "
           b"/Length %d >>\nstream\n" % (xrefstm, xrefstm + 1, root, len(rows)) + rows +
           b"\nendstream\nendobj\n")
table = len(pdf) + len(update)
update += b"xref\n%d 2\n" % objstm
for n in (objstm, xrefstm):
    update += b"%010d 00000 n\r\n" % offsets[n]
update += b"trailer\n<< /Size %d /Root %d 0 R /Prev %d /XRefStm %d" % (
    xrefstm + 1, root, prev, offsets[xrefstm])
for extra in (info, ident):
    if extra:
        update += b" " + extra.group(0)
update += b" >>\nstartxref\n%d\n%%%%EOF\n" % table
open(out, "wb").write(pdf + update)
