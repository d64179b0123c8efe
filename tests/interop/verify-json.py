#!/usr/bin/env python3
"""Checks the JSON report of `kelmsign verify --format json` against the text report of the same
verification, and checks fields of it.

verify-json.py JSON TEXT EXIT [PATH=PATTERN ...]

JSON must be strict RFC 8259 (UTF-8, no raw control character, no key twice); its overall
"valid" must agree with the exit status EXIT; it must hold one object per block of the text
report, with the same verdict, signer, form, time-stamp results, revision, certificate status and
revocation statuses
(octets of the text report that are not UTF-8 read as U+FFFD, as the JSON writes them).
PATH is a dotted path ("signatures.0.timeStamps.0.valid", array indexes as numbers); the value
there, a string as it is and anything else as JSON, must match PATTERN, where "*" stands for any
text. Prints what differs and exits 1, or exits 0.
"""
import json
import re
import sys


def no_duplicates(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("a key twice: %r" % keys)
    return dict(pairs)


def one_line(text):
    # As the text report writes a message: line breaks as spaces, other controls as \xHH.
    out = ""
    for c in text:
        if c in "\r\n":
            out += " "
        elif ord(c) < 0x20 or ord(c) == 0x7F:
            out += "\\x%02X" % ord(c)
        else:
            out += c
    return out


def matches(value, pattern):
    regex = ".*".join(re.escape(p) for p in pattern.split("*"))
    return re.fullmatch(regex, value, re.S) is not None


def main():
    json_file, text_file, status = sys.argv[1], sys.argv[2], int(sys.argv[3])
    with open(json_file, "rb") as f:
        doc = json.loads(f.read().decode("utf-8"), object_pairs_hook=no_duplicates)
    with open(text_file, "rb") as f:
        text = f.read().decode("utf-8", "replace")
    faults = []

    def expect(what, got, want):
        if got != want:
            faults.append("%s: JSON %r, text %r" % (what, got, want))

    if not isinstance(doc.get("valid"), bool) or doc["valid"] != (status == 0):
        faults.append("valid is %r with exit status %d" % (doc.get("valid"), status))
    blocks = [b.split("\n") for b in text.rstrip("\n").split("\n\n")]
    # A PDF's signature fields follow the signatures, as a block of their own.
    fields_line = ""
    if blocks and blocks[-1][0].startswith("Signature fields: "):
        fields_line = blocks.pop()[0][len("Signature fields: "):]
    if "signatureFields" in doc or fields_line:
        expect("signature fields",
               ", ".join("%s (%s)" % (one_line(f["name"]), "signed" if f["signed"] else "empty")
                         for f in doc.get("signatureFields", [])),
               fields_line)
    sigs = doc.get("signatures", [])
    expect("signatures", len(sigs), len(blocks))
    if doc["valid"] != all(s["valid"] for s in sigs):
        faults.append("overall valid differs from the signatures'")
    for i, (sig, lines) in enumerate(zip(sigs, blocks)):
        def line(prefix):
            found = [l[len(prefix):] for l in lines if l.startswith(prefix)]
            return found[0] if found else None

        where = "signature %d " % i
        expect(where + "verdict", one_line(sig["verdict"]), lines[0])
        expect(where + "signer", sig["signer"] or "unknown", line("Signer: "))
        expect(where + "form", sig["form"], line("Form: "))
        until = line("Protected by archive time-stamps until ")
        expect(where + "protected until", sig["protectedUntil"],
               None if until is None else re.sub(r"^(\S+) (\S+) UTC$", r"\1T\2Z", until))
        stamps = [l for l in lines if l.startswith("Time-stamp: ")]
        if sig["timeStamps"] is None:
            expect(where + "time-stamps", [], stamps)
        elif not sig["timeStamps"]:
            expect(where + "time-stamps", ["Time-stamp: none"], stamps)
        else:
            expect(where + "time-stamps",
                   [t["valid"] for t in sig["timeStamps"]],
                   [s.startswith("Time-stamp: valid") for s in stamps])
        if sig["revisions"] is not None:
            expect(where + "revision", "%d of %d" % (sig["revision"], sig["revisions"]),
                   line("Revision: "))
        expect(where + "changes", sig["changesAfterSigning"], line("Changes after signing: "))
        for key, label in (("field", "Field: "), ("reason", "Reason: "), ("location", "Location: "),
                           ("contact", "Contact: "), ("certification", "Certification: ")):
            if key in sig:
                expect(where + key, one_line(sig[key] or "") or None, line(label))
        cert = line("Certificate: ")
        expect(where + "certificate", sig["certificate"]["status"],
               cert if cert == "not checked" else cert.split(" (")[0].split(":")[0])
        if sig["certificate"]["status"] == "not trusted":
            expect(where + "reason", "not trusted: " + sig["certificate"]["reason"], cert)
        # Each "Revocation: " line starts with the status text of its certificate (the two
        # reports come from two runs, whose responses may be a second apart).
        def untimed(text):
            return re.sub(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", "TIME", text)

        def revocation(label, checks):
            revs = [untimed(l[len(label):]) for l in lines if l.startswith(label)]
            texts = [untimed(one_line(c["text"])) for rev in checks if rev
                     for c in rev["certificates"]]
            expect(where + label, len(texts), len(revs))
            for t, r in zip(texts, revs):
                if not r.startswith(t):
                    faults.append("%s%s JSON %r, text %r" % (where, label, t, r))

        revocation("Revocation: ", [sig.get("revocation")])
        revocation("Time-stamp revocation: ",
                   [t.get("revocation") for t in sig["timeStamps"] or []])
    for check in sys.argv[4:]:
        path, _, pattern = check.partition("=")
        value = doc
        try:
            for step in path.split("."):
                value = value[int(step)] if isinstance(value, list) else value[step]
        except (KeyError, IndexError, ValueError, TypeError):
            faults.append("%s: no such field" % path)
            continue
        shown = value if isinstance(value, str) else json.dumps(value)
        if not matches(shown, pattern):
            faults.append("%s: %r, not %r" % (path, shown, pattern))
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
