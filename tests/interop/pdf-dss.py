#!/usr/bin/env python3
"""pdf-dss.py SIGNED.pdf DIR ROOT.pem INT.pem: reads the document security store of SIGNED (ETSI EN 319 142-1
§5.4.2) through `qpdf --json`, checks that each signature dictionary has its /VRI entry under the
upper-case hexadecimal SHA-1 of its /Contents octets (padding included), that no other key is
there and that every stream a /VRI entry names is in the store's arrays, writes each /OCSPs
stream to DIR/ocsp-N.der, each /CRLs stream to DIR/crl-N.der and each /Certs stream to
DIR/cert-N.der, verifies each OCSP response with `openssl ocsp -respin` (ROOT trusted, INT as an
untrusted issuer) and each CRL with `openssl crl -verify` (ROOT and INT trusted), and prints
"vri=V certs=C ocsps=O crls=L". Exit status 1 with the reason when a check fails."""
import base64
import hashlib
import json
import os
import subprocess
import sys

pdf, out, root_pem, int_pem = sys.argv[1:5]
doc = json.loads(subprocess.run(["qpdf", "--json=2", "--json-stream-data=inline", pdf],
                                check=True, capture_output=True).stdout)["qpdf"][1]


def value(ref):
    o = doc["obj:" + ref] if isinstance(ref, str) and ref.endswith(" R") else {"value": ref}
    return o.get("value", o.get("stream"))


def fail(why):
    print(why)
    sys.exit(1)


root = value(doc["trailer"]["value"]["/Root"])
if "/DSS" not in root:
    fail("no /DSS in the catalog")
dss = value(root["/DSS"])
arrays = {k: [r for r in value(dss.get(k, []))] for k in ("/Certs", "/OCSPs", "/CRLs")}
for k, name in (("/Certs", "cert"), ("/OCSPs", "ocsp"), ("/CRLs", "crl")):
    for i, ref in enumerate(arrays[k]):
        with open(os.path.join(out, "%s-%d.der" % (name, i)), "wb") as f:
            f.write(base64.b64decode(value(ref)["data"]))

keys = set()
for name, o in doc.items():
    v = o.get("value") if isinstance(o, dict) else None
    if isinstance(v, dict) and v.get("/Type") == "/Sig":
        contents = v["/Contents"]
        if not contents.startswith("b:"):
            fail("%s: /Contents is not a binary string" % name)
        keys.add(hashlib.sha1(bytes.fromhex(contents[2:])).hexdigest().upper())
vri = value(dss.get("/VRI", {}))
if set(k[1:] for k in vri) != keys:
    fail("VRI keys %s, signatures %s" % (sorted(vri), sorted(keys)))
for k, entry in vri.items():
    entry = value(entry)
    for sub, store in (("/Cert", "/Certs"), ("/OCSP", "/OCSPs"), ("/CRL", "/CRLs")):
        if not set(value(entry.get(sub, []))) <= set(arrays[store]):
            fail("%s %s names a stream outside %s" % (k, sub, store))
cas = os.path.join(out, "cas.pem")
with open(cas, "w") as f:
    f.write(open(int_pem).read() + open(root_pem).read())
for i in range(len(arrays["/OCSPs"])):
    r = subprocess.run(["openssl", "ocsp", "-respin", os.path.join(out, "ocsp-%d.der" % i),
                        "-CAfile", root_pem, "-verify_other", int_pem, "-no_nonce"],
                       capture_output=True, text=True)
    if "Response verify OK" not in (r.stdout + r.stderr).splitlines():
        fail("ocsp-%d.der: %s" % (i, r.stdout + r.stderr))
for i in range(len(arrays["/CRLs"])):
    r = subprocess.run(["openssl", "crl", "-inform", "DER", "-in",
                        os.path.join(out, "crl-%d.der" % i), "-CAfile", cas, "-noout"],
                       capture_output=True, text=True)
    if "verify OK" not in (r.stdout + r.stderr).splitlines():
        fail("crl-%d.der: %s" % (i, r.stdout + r.stderr))
print("vri=%d certs=%d ocsps=%d crls=%d" % (len(vri), len(arrays["/Certs"]),
                                           len(arrays["/OCSPs"]), len(arrays["/CRLs"])))
