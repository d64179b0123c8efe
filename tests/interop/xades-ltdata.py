#!/usr/bin/env python3
"""The validation data of an XAdES B-LT signature, by where they are.

xades-ltdata.py FILE DIR: FILE holds one XAdES signature with a SignatureTimeStamp. Writes the
signer's values (xades:CertificateValues, xades:RevocationValues children of
UnsignedSignatureProperties) as DIR/x-cert-N.der, x-ocsp-N.der, x-crl-N.der and the authority's
(inside xades141:TimeStampValidationData) as DIR/t-cert-N.der, ...; prints
"signer certs=A ocsps=B crls=C authority certs=D ocsps=E crls=F". Fails when a
TimeStampValidationData is not right after the SignatureTimeStamp, or is in another namespace.
"""
import base64
import os
import sys
import xml.etree.ElementTree as ET

XADES = "{http://uri.etsi.org/01903/v1.3.2#}"
XADES141 = "{http://uri.etsi.org/01903/v1.4.1#}"

root = ET.parse(sys.argv[1]).getroot()
out = sys.argv[2]
props = next(root.iter(XADES + "UnsignedSignatureProperties"))
children = list(props)
names = [c.tag for c in children]
for i, c in enumerate(children):
    if c.tag.endswith("}TimeStampValidationData"):
        if c.tag != XADES141 + "TimeStampValidationData":
            sys.exit("TimeStampValidationData in namespace " + c.tag)
        if i == 0 or children[i - 1].tag != XADES + "SignatureTimeStamp":
            sys.exit("TimeStampValidationData not right after the SignatureTimeStamp: %s" % names)


def save(parents, prefix):
    counts = []
    for kind, tag in (("cert", "EncapsulatedX509Certificate"), ("ocsp", "EncapsulatedOCSPValue"),
                      ("crl", "EncapsulatedCRLValue")):
        values = [v for p in parents for v in p.iter(XADES + tag)]
        for n, v in enumerate(values):
            with open(os.path.join(out, "%s-%s-%d.der" % (prefix, kind, n)), "wb") as f:
                f.write(base64.b64decode(v.text))
        counts.append(len(values))
    return "certs=%d ocsps=%d crls=%d" % tuple(counts)


signer = [c for c in children
          if c.tag in (XADES + "CertificateValues", XADES + "RevocationValues")]
authority = [c for c in children if c.tag == XADES141 + "TimeStampValidationData"]
print("signer", save(signer, "x"), "authority", save(authority, "t"))
