#!/usr/bin/env python3
"""archive-timestamp.py cades|xades SIGNED CAFILE [ORIGINAL]: checks every archive-time-stamp-v3 of every
signer of the CMS signature SIGNED (DER, BER lengths allowed) with `openssl ts -verify -data`, over
imprint data computed here from ETSI EN 319 122-1 (eContentType, the content's hash, the signer's
fields from version to signature, the ATSHashIndexV3 the token carries), after checking that the
index lists the hash of every certificate, revocation value and unsigned attribute value that the
signature held before that time-stamp. ORIGINAL is the signed file of a detached signature.
With xades (run by a Python that has lxml, such as Debian's /usr/bin/python3), each
xades141:ArchiveTimeStamp of each signature is checked over its data as ETSI EN 319 132-1 orders
it, computed here with lxml's canonicalizer: each reference's data after its transforms,
SignedInfo, SignatureValue, KeyInfo, the unsigned signature properties before it, and the
ds:Objects other than the one with the QualifyingProperties. ORIGINAL is then the file a detached
reference names.
Prints one line per time-stamp and exits 1 on the first failure."""
import hashlib
import os
import subprocess
import sys
import tempfile

HASHES = {bytes.fromhex("608648016503040201"): "sha256",
          bytes.fromhex("608648016503040202"): "sha384",
          bytes.fromhex("608648016503040203"): "sha512"}


def oid_der(dotted):
    parts = [int(p) for p in dotted.split(".")]
    body = bytearray([parts[0] * 40 + parts[1]])
    for p in parts[2:]:
        chunk = [p & 0x7F]
        p >>= 7
        while p:
            chunk.append(0x80 | (p & 0x7F))
            p >>= 7
        body += bytes(reversed(chunk))
    return bytes(body)


ATS_V3 = oid_der("0.4.0.1733.2.4")
ATS_INDEX_V3 = oid_der("0.4.0.19122.1.5")


class Node:
    def __init__(self, data, start, tag, body, end, indefinite):
        self.data, self.start, self.tag, self.body, self.end = data, start, tag, body, end
        self.indefinite = indefinite

    @property
    def whole(self):
        return self.data[self.start:self.end]

    @property
    def contents(self):
        return self.data[self.body:self.end - (2 if self.indefinite else 0)]

    def children(self):
        at, stop = self.body, self.end - (2 if self.indefinite else 0)
        out = []
        while at < stop:
            n = parse(self.data, at)
            out.append(n)
            at = n.end
        return out


def parse(data, at):
    start, tag = at, data[at]
    n = data[at + 1]
    at += 2
    if n == 0x80:
        probe = at
        while data[probe:probe + 2] != b"\0\0":
            probe = parse(data, probe).end
        return Node(data, start, tag, at, probe + 2, True)
    if n & 0x80:
        count, n = n & 0x7F, 0
        for _ in range(count):
            n = n * 256 + data[at]
            at += 1
    return Node(data, start, tag, at, at + n, False)


def signed_data(der):
    ci = parse(der, 0)
    return ci.children()[1].children()[0]


def content_octets(encap):
    kids = encap.children()
    if len(kids) < 2:
        return None
    octets = kids[1].children()[0]
    if octets.tag == 0x04:
        return octets.contents
    return b"".join(c.contents for c in octets.children())  # constructed OCTET STRING


def attributes(node):
    out = []
    for a in node.children():
        kind, values = a.children()
        out.append((kind, [v for v in values.children()]))
    return out


def check(signed, cafile, original):
    der = open(signed, "rb").read()
    sd = signed_data(der)
    fields = sd.children()
    encap = fields[2]
    certs = next((f.children() for f in fields if f.tag == 0xA0), [])
    crls = next((f.children() for f in fields if f.tag == 0xA1), [])
    content = content_octets(encap)
    if content is None:
        content = open(original, "rb").read()
    content_type = encap.children()[0].whole
    seen = 0
    for signer in fields[-1].children():
        parts = signer.children()
        unsigned = parts[-1] if parts[-1].tag == 0xA1 else None
        sig = next(i for i, p in enumerate(parts) if p.tag == 0x04)
        signed_fields = der[parts[0].start:parts[sig].end]
        attrs = attributes(unsigned) if unsigned else []
        for pos, (kind, values) in enumerate(attrs):
            if kind.contents != ATS_V3:
                continue
            token = values[0]
            tsd = signed_data(token.whole)
            tsigner = tsd.children()[-1].children()[0]
            tattrs = attributes(tsigner.children()[-1])
            index = [v for k, vs in tattrs if k.contents == ATS_INDEX_V3 for v in vs]
            assert len(index) == 1, "one ATSHashIndexV3 in the token"
            index = index[0]
            idx = index.children()
            alg = "sha256"
            if idx[0].children() and idx[0].children()[0].tag == 0x06:
                alg = HASHES[idx[0].children()[0].contents]
                idx = idx[1:]
            h = lambda b: hashlib.new(alg, b).digest()
            listed = [[o.contents for o in lst.children()] for lst in idx]
            # Everything before this time-stamp must be listed (later additions need not be).
            want_attrs = [h(k.whole + v.whole) for k, vs in attrs[:pos] for v in vs]
            for name, items, have in (("certificate", [h(c.whole) for c in certs], listed[0]),
                                      ("revocation value", [h(c.whole) for c in crls], listed[1]),
                                      ("unsigned attribute value", want_attrs, listed[2])):
                for x in have:
                    if x not in items:
                        sys.exit(f"archive time-stamp {seen}: an index entry names no {name}")
            for x in want_attrs:
                if x not in listed[2]:
                    sys.exit(f"archive time-stamp {seen}: an earlier attribute value is not indexed")
            data = content_type + h(content) + signed_fields + index.whole
            with tempfile.TemporaryDirectory() as tmp:
                tok, dat = os.path.join(tmp, "t.der"), os.path.join(tmp, "d.bin")
                open(tok, "wb").write(token.whole)
                open(dat, "wb").write(data)
                r = subprocess.run(["openssl", "ts", "-verify", "-token_in", "-in", tok, "-data",
                                    dat, "-CAfile", cafile], capture_output=True, text=True)
            if r.returncode != 0 or "OK" not in r.stdout:
                sys.exit(f"archive time-stamp {seen}: openssl ts -verify failed: {r.stdout}{r.stderr}")
            print(f"archive time-stamp {seen}: OK")
            seen += 1
    if seen == 0:
        sys.exit("no archive time-stamp")


def ts_verify(seen, token, data, cafile):
    with tempfile.TemporaryDirectory() as tmp:
        tok, dat = os.path.join(tmp, "t.der"), os.path.join(tmp, "d.bin")
        open(tok, "wb").write(token)
        open(dat, "wb").write(data)
        r = subprocess.run(["openssl", "ts", "-verify", "-token_in", "-in", tok, "-data", dat,
                            "-CAfile", cafile], capture_output=True, text=True)
    if r.returncode != 0 or "OK" not in r.stdout:
        sys.exit(f"archive time-stamp {seen}: openssl ts -verify failed: {r.stdout}{r.stderr}")
    print(f"archive time-stamp {seen}: OK")


DS = "http://www.w3.org/2000/09/xmldsig#"
C14N = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315"
EXC = "http://www.w3.org/2001/10/xml-exc-c14n#"


def check_xades(signed, cafile, original):
    import base64
    import copy
    from lxml import etree

    tree = etree.parse(signed)
    root = tree.getroot()

    def c14n(node, exclusive):
        return etree.tostring(node, method="c14n", exclusive=exclusive, with_comments=False)

    def remove(node):
        parent, tail = node.getparent(), node.tail or ""
        prev = node.getprevious()
        if prev is not None:
            prev.tail = (prev.tail or "") + tail
        else:
            parent.text = (parent.text or "") + tail
        parent.remove(node)

    def by_id(value):
        for e in root.iter():
            if isinstance(e.tag, str) and (e.get("Id") == value or e.get("ID") == value
                                           or e.get("id") == value):
                return e
        sys.exit("no element with Id " + value)

    def reference_data(sig, ref, exclusive):
        uri = ref.get("URI")
        transforms = [t.get("Algorithm") for t in ref.findall(f"{{{DS}}}Transforms/{{{DS}}}Transform")]
        xpaths = [t for t in ref.findall(f"{{{DS}}}Transforms/{{{DS}}}Transform")]
        if uri is not None and uri != "" and not uri.startswith("#"):
            path = original or os.path.join(os.path.dirname(signed), uri)
            if any(t in (C14N, EXC) for t in transforms):
                return c14n(etree.parse(path).getroot(), EXC in transforms)
            return open(path, "rb").read()
        if uri and uri.startswith("#"):
            node = by_id(uri[1:])
            if f"{DS}base64" in [f"{DS}{t.split('#')[-1]}" for t in transforms] and \
                    transforms[0].endswith("#base64"):
                return base64.b64decode("".join(node.itertext()))
            last = transforms[-1] if transforms else None
            return c14n(node, last == EXC if last in (C14N, EXC) else exclusive)
        # The whole document, without the signatures its transforms take out.
        doc = copy.deepcopy(tree)
        sigs = doc.getroot().iter(f"{{{DS}}}Signature")
        index = list(root.iter(f"{{{DS}}}Signature")).index(sig)
        copies = list(sigs)
        for t in xpaths:
            alg = t.get("Algorithm")
            if alg.endswith("enveloped-signature"):
                remove(copies[index])
            elif alg.endswith("REC-xpath-19991116"):
                for c in copies:
                    if c.getparent() is not None and \
                            not any(a.tag == f"{{{DS}}}Signature" for a in c.iterancestors()):
                        remove(c)
        last = transforms[-1] if transforms else None
        return c14n(doc.getroot(), last == EXC if last in (C14N, EXC) else exclusive)

    seen = 0
    for sig in root.iter(f"{{{DS}}}Signature"):
        usp = [e for e in sig.iter() if isinstance(e.tag, str)
               and etree.QName(e).localname == "UnsignedSignatureProperties"]
        if not usp:
            continue
        props = [c for c in usp[0] if isinstance(c.tag, str)]
        for pos, ats in enumerate(props):
            if etree.QName(ats).localname != "ArchiveTimeStamp":
                continue
            method = ats.find(f"{{{DS}}}CanonicalizationMethod")
            exclusive = method is not None and method.get("Algorithm") == EXC
            data = b""
            for ref in sig.findall(f"{{{DS}}}SignedInfo/{{{DS}}}Reference"):
                data += reference_data(sig, ref, exclusive)
            for name in ("SignedInfo", "SignatureValue", "KeyInfo"):
                node = sig.find(f"{{{DS}}}{name}")
                if node is not None:
                    data += c14n(node, exclusive)
            for before in props[:pos]:
                data += c14n(before, exclusive)
            for obj in sig.findall(f"{{{DS}}}Object"):
                if not any(isinstance(e.tag, str) and
                           etree.QName(e).localname == "QualifyingProperties" for e in obj.iter()):
                    data += c14n(obj, exclusive)
            token = base64.b64decode("".join(
                e.text or "" for e in ats.iter() if isinstance(e.tag, str)
                and etree.QName(e).localname == "EncapsulatedTimeStamp"))
            ts_verify(seen, token, data, cafile)
            seen += 1
    if seen == 0:
        sys.exit("no archive time-stamp")


if __name__ == "__main__":
    if sys.argv[1] not in ("cades", "xades"):
        sys.exit("usage: archive-timestamp.py cades|xades SIGNED CAFILE [ORIGINAL]")
    run = check if sys.argv[1] == "cades" else check_xades
    run(sys.argv[2], sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else None)
