#!/usr/bin/env python3
"""The RFC 3161 signature time-stamp token of a signed file, for the verifier's tests.

timestamp-token.py flip FILE          changes one octet of the token's signature (the authority's)
timestamp-token.py swap FILE OTHER    puts the token of OTHER (a file of the same kind) into FILE
timestamp-token.py extract FILE DIR   writes DIR/token.der and DIR/imprinted (the data the
                                      token's message imprint is over), for `openssl ts -verify`

FILE is a CMS signature in DER (CAdES-T), a PDF with one signature (PAdES B-T), or an XML
document with one SignatureTimeStamp (XAdES-T). A swapped token must have the length of the one
it replaces (two tokens of one authority have), so that no enclosing length changes.
"""
import base64
import re
import sys

TST_OID = bytes.fromhex("060B2A864886F70D010910020E")  # id-aa-timeStampToken
DSIG = "http://www.w3.org/2000/09/xmldsig#"


def tlv(data, at):
    """(tag, start of contents, end of contents, end) of the BER element at offset at; an
    indefinite length (as streaming CMS writers use) ends at its end-of-contents octets."""
    tag = data[at]
    n = data[at + 1]
    p = at + 2
    if n == 0x80:
        q = p
        while data[q] != 0 or data[q + 1] != 0:
            q = tlv(data, q)[3]
        return tag, p, q, q + 2
    if n & 0x80:
        k = n & 0x7F
        n = int.from_bytes(data[p:p + k], "big")
        p += k
    return tag, p, p + n, p + n


def children(data, start, end):
    out = []
    while start < end:
        t, c, ce, e = tlv(data, start)
        out.append((t, start, c, ce))
        start = e
    return out


def signer_parts(cms):
    """(signature value contents, token start, token end) of the first signer of a CMS."""
    _, c, e, _ = tlv(cms, 0)
    _, c, e, _ = tlv(cms, children(cms, c, e)[1][1])  # [0] EXPLICIT
    _, c, e, _ = tlv(cms, c)  # SignedData
    infos = [x for x in children(cms, c, e) if x[0] == 0x31][-1]
    first = children(cms, infos[2], infos[3])[0]
    parts = children(cms, first[2], first[3])
    sig = [x for x in parts if x[0] == 0x04][-1]
    unsigned = [x for x in parts if x[0] == 0xA1][0]
    at = cms.index(TST_OID, unsigned[2], unsigned[3])
    _, sc, _, _ = tlv(cms, at + len(TST_OID))  # SET OF
    te = tlv(cms, sc)[3]
    return cms[sig[2]:sig[3]], sc, te


class Signed:
    """The file, with where its token is and how to put a token of the same length back."""

    def __init__(self, path):
        self.path = path
        self.data = open(path, "rb").read()
        if self.data.lstrip(b"\xef\xbb\xbf \r\n\t").startswith(b"<"):
            self.kind = "xml"
            m = re.search(rb"EncapsulatedTimeStamp[^>]*>([^<]*)<", self.data)
            self.span = m.span(1)
            self.token = base64.b64decode(m.group(1))
            sv = re.search(rb"<([A-Za-z0-9]+):SignatureValue([^>]*)>([^<]*)</", self.data)
            # Exclusive C14N of SignatureValue: its own namespace declaration, then its
            # attributes (the layouts write only Id), then its text.
            prefix, attrs, text = sv.group(1), sv.group(2), sv.group(3)
            self.imprinted = (b"<" + prefix + b":SignatureValue xmlns:" + prefix + b'="' +
                              DSIG.encode() + b'"' + attrs + b">" + text.replace(b"\r", b"") +
                              b"</" + prefix + b":SignatureValue>")
            return
        if self.data.startswith(b"%PDF") or b"%PDF-" in self.data[:1024]:
            self.kind = "pdf"
            m = re.search(rb"/Contents\s*<([0-9A-Fa-f]+)>", self.data)
            self.hexspan = m.span(1)
            self.upper = m.group(1) != m.group(1).lower()
            self.cms = bytearray(bytes.fromhex(m.group(1).decode()))
        else:
            self.kind = "cms"
            self.cms = bytearray(self.data)
        self.imprinted, self.ts, self.te = signer_parts(self.cms)
        self.token = bytes(self.cms[self.ts:self.te])

    def put(self, token):
        if len(token) != len(self.token):
            sys.exit("the tokens differ in length: %d and %d" % (len(token), len(self.token)))
        if self.kind == "xml":
            a, b = self.span
            out = self.data[:a] + base64.b64encode(token) + self.data[b:]
        else:
            self.cms[self.ts:self.te] = token
            out = bytes(self.cms)
            if self.kind == "pdf":
                h = out.hex().upper() if self.upper else out.hex()
                a, b = self.hexspan
                out = self.data[:a] + h.encode() + self.data[b:]
        open(self.path, "wb").write(out)


def main():
    mode, path = sys.argv[1], sys.argv[2]
    s = Signed(path)
    if mode == "flip":
        # The token's SignerInfo ends with the authority's signature value.
        t = bytearray(s.token)
        t[-10] ^= 0x01
        s.put(bytes(t))
    elif mode == "swap":
        s.put(Signed(sys.argv[3]).token)
    elif mode == "extract":
        open(sys.argv[3] + "/token.der", "wb").write(s.token)
        open(sys.argv[3] + "/imprinted", "wb").write(s.imprinted)
    else:
        sys.exit("unknown mode " + mode)


main()
