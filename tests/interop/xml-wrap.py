#!/usr/bin/env python3
"""Signature-wrapping documents made from a signed XML document, for the verifier's tests.

xml-wrap.py root-id IN OUT ID     gives IN's document element the attribute ID="ID" (to be signed)
xml-wrap.py move IN OUT           puts IN's document element, signature and all, under a new
                                  document element that adds content of its own before it
xml-wrap.py duplicate IN OUT      as move, with a changed copy of the document element (same Id,
                                  no signature) first: two elements carry the signed Id
xml-wrap.py xmlsec FILE CA...     xmlsec1 --verify FILE, every Id/ID/id attribute declared

The document element is taken as it is written, octet for octet, so that what the signature
covers keeps its canonical form: the new document element declares no namespace and no xml:
attribute that the moved element would inherit (W3C C14N 1.0 §2.4).
"""
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

ADDED = "<Note>Also payable: invoice B12345678-2026-002, 9000.00 EUR</Note>"


def split(text):
    """(prolog, document element, epilog): the element from its start tag to its end tag."""
    start = 0
    while True:
        start = text.index("<", start)
        if text.startswith("<?", start):
            start = text.index("?>", start) + 2
        elif text.startswith("<!--", start):
            start = text.index("-->", start) + 3
        elif text.startswith("<!", start):
            start = text.index(">", start) + 1
        else:
            break
    end = text.rindex(">") + 1
    return text[:start], text[start:end], text[end:]


def main():
    mode = sys.argv[1]
    if mode == "xmlsec":
        declared = set()
        for e in ET.parse(sys.argv[2]).iter():
            for a in ("Id", "ID", "id"):
                if a in e.attrib:
                    ns, _, local = e.tag[1:].partition("}") if e.tag[0] == "{" else ("", "", e.tag)
                    declared.add("--id-attr:%s %s" % (a, ns + ":" + local if ns else local))
        cmd = ["xmlsec1", "--verify"]
        for ca in sys.argv[3:]:
            cmd += ["--trusted-pem", ca]
        for d in sorted(declared):
            cmd += d.split(" ")
        sys.exit(subprocess.call(cmd + [sys.argv[2]]))
    with open(sys.argv[2], encoding="utf-8") as f:
        prolog, element, epilog = split(f.read())
    if mode == "root-id":
        element = re.sub(r"^(<[^\s>/]+)", r'\1 ID="%s"' % sys.argv[4], element, count=1)
    elif mode == "move":
        element = "<Bundle>" + ADDED + element + "</Bundle>"
    elif mode == "duplicate":
        forged = re.sub(r"<ds:Signature\b.*</ds:Signature>", "", element, flags=re.S)
        forged = forged.replace("121.00", "9121.00")
        element = "<Bundle>" + forged + "<Original>" + element + "</Original></Bundle>"
    else:
        sys.exit("unknown mode " + mode)
    with open(sys.argv[3], "w", encoding="utf-8") as f:
        f.write(prolog + element + epilog)


main()
