#!/usr/bin/env python3
"""Writes PDF forms with empty signature fields, as a form designer prepares them.

pdf-forms.py KIND OUT
    one     a page with the empty signature field ClientSig (field and widget merged) and the
            text field name
    nested  the field parties with the kids buyer and seller (parties.buyer, parties.seller),
            signature fields by the type they inherit, each merged with its widget
    page3   three pages; the empty signature field Approval on the third
    locked  the signature fields Author, Reviewer and Witness; Author's /Lock locks Reviewer
            once Author is signed
"""
import sys


def page(num, parent, annots, text):
    a = b" /Annots [%s]" % b" ".join(b"%d 0 R" % n for n in annots) if annots else b""
    return (b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 400 300] /Contents %d 0 R "
            b"/Resources << /Font << /F1 4 0 R >> >>%s >>" % (parent, num, a),
            b"stream:BT /F1 16 Tf 20 250 Td (%s) Tj ET" % text)


def form(kind):
    """Objects 1 catalog, 2 pages, 4 font; pages and their contents from 10, fields from 20."""
    objs = {4: b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"}
    pages = {"one": 1, "nested": 1, "page3": 3, "locked": 1}[kind]
    annots = {n: [] for n in range(pages)}
    fields = []
    if kind == "one":
        objs[20] = (b"<< /FT /Sig /T (ClientSig) /Type /Annot /Subtype /Widget /F 4 "
                    b"/Rect [50 50 250 110] /P 10 0 R >>")
        objs[21] = (b"<< /FT /Tx /T (name) /V (Ana) /Type /Annot /Subtype /Widget "
                    b"/Rect [50 150 250 170] /P 10 0 R >>")
        annots[0] = [20, 21]
        fields = [20, 21]
    elif kind == "nested":
        objs[20] = b"<< /FT /Sig /T (parties) /Kids [21 0 R 22 0 R] >>"
        objs[21] = (b"<< /T (buyer) /Parent 20 0 R /Type /Annot /Subtype /Widget /F 4 "
                    b"/Rect [20 20 180 80] /P 10 0 R >>")
        objs[22] = (b"<< /T (seller) /Parent 20 0 R /Type /Annot /Subtype /Widget /F 4 "
                    b"/Rect [220 20 380 80] /P 10 0 R >>")
        annots[0] = [21, 22]
        fields = [20]
    elif kind == "page3":
        objs[20] = (b"<< /FT /Sig /T (Approval) /Type /Annot /Subtype /Widget /F 4 "
                    b"/Rect [100 40 300 100] /P 14 0 R >>")
        annots[2] = [20]
        fields = [20]
    else:
        objs[20] = (b"<< /FT /Sig /T (Author) /Type /Annot /Subtype /Widget /F 4 "
                    b"/Rect [20 20 120 60] /P 10 0 R /Lock 23 0 R >>")
        objs[21] = (b"<< /FT /Sig /T (Reviewer) /Type /Annot /Subtype /Widget /F 4 "
                    b"/Rect [140 20 240 60] /P 10 0 R >>")
        objs[22] = (b"<< /FT /Sig /T (Witness) /Type /Annot /Subtype /Widget /F 4 "
                    b"/Rect [260 20 360 60] /P 10 0 R >>")
        objs[23] = b"<< /Type /SigFieldLock /Action /Include /Fields [(Reviewer)] >>"
        annots[0] = [20, 21, 22]
        fields = [20, 21, 22]
    kids = []
    for i in range(pages):
        objs[10 + 2 * i], objs[11 + 2 * i] = page(11 + 2 * i, 2, annots[i],
                                                  b"Form page %d" % (i + 1))
        kids.append(10 + 2 * i)
    objs[2] = b"<< /Type /Pages /Kids [%s] /Count %d >>" % (
        b" ".join(b"%d 0 R" % k for k in kids), pages)
    objs[1] = b"<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [%s] >> >>" % b" ".join(
        b"%d 0 R" % f for f in fields)
    return objs


def body(text):
    if text.startswith(b"stream:"):
        s = text[7:]
        return b"<< /Length %d >>\nstream\n" % len(s) + s + b"\nendstream"
    return text


def write(objs, out):
    size = max(objs) + 1
    data = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    offsets = {}
    for n in sorted(objs):
        offsets[n] = len(data)
        data += b"%d 0 obj\n" % n + body(objs[n]) + b"\nendobj\n"
    xref = len(data)
    data += b"xref\n0 %d\n0000000000 65535 f \n" % size
    for n in range(1, size):
        data += b"%010d 00000 n \n" % offsets[n] if n in offsets else b"0000000000 65535 f \n"
    data += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (size, xref)
    open(out, "wb").write(data)


if __name__ == "__main__":
    write(form(sys.argv[1]), sys.argv[2])
