#!/usr/bin/env python3
"""cms-revocation.py SIGNED DIR: writes the revocation data a CMS signature carries in its crls
field (RFC 5652 §10.2.1) to DIR: each CertificateList as crl-N.der and each RFC 5940
id-ri-ocsp-response as ocsp-N.der, and prints how many of each. SIGNED is re-encoded in DER by
`openssl cms -cmsout` first, so that only definite lengths are met here."""
import os
import subprocess
import sys

RI_OCSP = bytes.fromhex("06082B06010505071002")  # id-ri-ocsp-response, 1.3.6.1.5.5.7.16.2


def tlv(data, at):
    """(tag, start of contents, end) of the element at `at`."""
    tag, n = data[at], data[at + 1]
    at += 2
    if n & 0x80:
        count, n = n & 0x7F, 0
        for _ in range(count):
            n = n * 256 + data[at]
            at += 1
    return tag, at, at + n


def children(data, start, end):
    while start < end:
        tag, body, stop = tlv(data, start)
        yield tag, start, body, stop
        start = stop


signed, out = sys.argv[1], sys.argv[2]
der = subprocess.run(["openssl", "cms", "-cmsout", "-inform", "DER", "-in", signed, "-outform",
                      "DER"], check=True, capture_output=True).stdout
_, body, end = tlv(der, 0)  # ContentInfo
fields = list(children(der, body, end))
_, _, explicit, explicit_end = fields[1]  # [0] EXPLICIT
_, sd, sd_end = tlv(der, explicit)  # SignedData
crls = ocsps = 0
for tag, start, contents, stop in children(der, sd, sd_end):
    if tag != 0xA1:
        continue
    for t, s, c, e in children(der, contents, stop):
        if t == 0x30:
            open(os.path.join(out, "crl-%d.der" % crls), "wb").write(der[s:e])
            crls += 1
        elif t == 0xA1 and der[c:c + len(RI_OCSP)] == RI_OCSP:
            _, _, oid_end = tlv(der, c)
            _, _, r_end = tlv(der, oid_end)
            open(os.path.join(out, "ocsp-%d.der" % ocsps), "wb").write(der[oid_end:r_end])
            ocsps += 1
print("crls=%d ocsp=%d" % (crls, ocsps))
