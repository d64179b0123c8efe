#!/usr/bin/env python3
"""The local revocation services of the tests: OCSP responders, CRLs and CA certificates.

revocation-server.py PKI_DIR [--presigned]: listens on 127.0.0.1 on a free port P, makes the PKI
of `make-pki.sh revocation PKI_DIR http://127.0.0.1:P` (its certificates name this server),
answers OCSP requests with `openssl ocsp -index ...` and prints P on its first line of output.
It answers:
  POST /ocsp       the intermediate's responder, signed by the delegated responder ocsp.pem
  POST /ocsp-root  the root's responder, signed by the root itself
  POST /tsa, /tsa-revoked  RFC 3161 time-stamps by tsa.pem and by tsarevoked.pem (revoked)
  GET /NAME.der, /NAME.crl  the files of PKI_DIR (caIssuers certificates and CRLs)
  GET /big.crl     an endless body, for the size limit
Each request is logged as "METHOD PATH" on a line of PKI_DIR/requests.log. With --presigned the
responders answer with responses `openssl ocsp` signed for every certificate of their index at
start (no nonce), as responders that pre-sign do; else `openssl ocsp` signs each answer.
Stop it by its process id.
"""
import http.server
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

import tsa_config

PKI = os.path.abspath(sys.argv[1])
HERE = os.path.dirname(os.path.abspath(__file__))


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), None)
PORT = server.server_address[1]
subprocess.run(["bash", os.path.join(HERE, "..", "..", "scripts", "make-pki.sh"), "revocation",
                PKI, f"http://127.0.0.1:{PORT}"], check=True, stdout=subprocess.DEVNULL)

# openssl ocsp answers from its index: a request file in, a response file out (its -port form
# listens on every interface, these tests on loopback only).
RESPONDERS = {"/ocsp": ("int-index.txt", "int.pem", "ocsp"),
              "/ocsp-root": ("root-index.txt", "root.pem", "root")}
WORK = tempfile.mkdtemp(prefix="kelm-ocsp-")
LOG = open(os.path.join(PKI, "requests.log"), "a", buffering=1)
PRESIGNED = "--presigned" in sys.argv[2:]


def ocsp_args(index, ca, signer):
    return ["openssl", "ocsp", "-index", os.path.join(PKI, index), "-CA", os.path.join(PKI, ca),
            "-rsigner", os.path.join(PKI, signer + ".pem"), "-rkey",
            os.path.join(PKI, signer + ".key"), "-nmin", "60"]


def der(data, at):
    """The (tag, contents start, end) of the DER element at offset at."""
    tag, n = data[at], data[at + 1]
    at += 2
    if n & 0x80:
        count = n & 0x7F
        n = int.from_bytes(data[at:at + count], "big")
        at += count
    return tag, at, at + n


def request_serial(body):
    """The serialNumber of the first CertID of an OCSPRequest (RFC 6960 §4.1.1)."""
    _, at, _ = der(body, 0)            # OCSPRequest
    _, at, _ = der(body, at)           # TBSRequest
    if body[at] == 0xA0:               # version
        at = der(body, at)[2]
    if body[at] == 0xA1:               # requestorName
        at = der(body, at)[2]
    _, at, _ = der(body, at)           # requestList
    _, at, _ = der(body, at)           # Request
    _, at, _ = der(body, at)           # CertID
    for _ in range(3):                 # hashAlgorithm, issuerNameHash, issuerKeyHash
        at = der(body, at)[2]
    _, start, end = der(body, at)
    return int.from_bytes(body[start:end], "big")


# Serial -> response, for each responder, signed once for each certificate of its index.
PREPARED = {}
if PRESIGNED:
    for path, (index, ca, signer) in RESPONDERS.items():
        PREPARED[path] = {}
        with open(os.path.join(PKI, index)) as f:
            serials = [line.split("\t")[3] for line in f if line.strip()]
        for serial in serials:
            out = os.path.join(WORK, f"{signer}-{serial}.der")
            subprocess.run(ocsp_args(index, ca, signer) +
                           ["-issuer", os.path.join(PKI, ca), "-serial", "0x" + serial,
                            "-respout", out], check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            with open(out, "rb") as f:
                PREPARED[path][int(serial, 16)] = f.read()

# openssl ts -reply signs the time-stamps, one configuration per authority.
TSA_CONFIGS = {}
for path, name in (("/tsa", "tsa"), ("/tsa-revoked", "tsarevoked")):
    config = os.path.join(WORK, name + ".cnf")
    tsa_config.write(config, WORK, f"{PKI}/{name}.pem", f"{PKI}/{name}.key", f"{PKI}/int.pem",
                     os.path.join(WORK, name + "-serial"))
    TSA_CONFIGS[path] = config
TSA_LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, ctype, body):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        LOG.write(f"POST {self.path}\n")
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path in TSA_CONFIGS:
            return self.time_stamp(body)
        responder = RESPONDERS.get(self.path)
        if responder is None:
            return self.answer(404, "text/plain", b"not found")
        if PRESIGNED:
            try:
                response = PREPARED[self.path][request_serial(body)]
            except (KeyError, IndexError):
                # RFC 6960 §2.3 unauthorized(6): no response prepared for that certificate.
                response = bytes.fromhex("30030a0106")
            return self.answer(200, "application/ocsp-response", response)
        with tempfile.NamedTemporaryFile(dir=WORK) as req, \
                tempfile.NamedTemporaryFile(dir=WORK) as resp:
            req.write(body)
            req.flush()
            done = subprocess.run(
                ocsp_args(*responder) + ["-reqin", req.name, "-respout", resp.name],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if done.returncode != 0:
                return self.answer(500, "text/plain", b"responder failed")
            self.answer(200, "application/ocsp-response", resp.read())

    def time_stamp(self, query):
        # One at a time: the authority's serial file is shared.
        with TSA_LOCK, tempfile.NamedTemporaryFile(dir=WORK) as q, \
                tempfile.NamedTemporaryFile(dir=WORK) as r:
            q.write(query)
            q.flush()
            done = subprocess.run(["openssl", "ts", "-reply", "-config", TSA_CONFIGS[self.path],
                                   "-queryfile", q.name, "-out", r.name],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if done.returncode != 0:
                return self.answer(500, "text/plain", b"authority failed")
            self.answer(200, "application/timestamp-reply", r.read())

    def do_GET(self):
        LOG.write(f"GET {self.path}\n")
        if self.path == "/big.crl":
            self.send_response(200)
            self.send_header("Content-Type", "application/pkix-crl")
            self.end_headers()
            chunk = b"\0" * 65536
            try:
                while True:
                    self.wfile.write(chunk)
            except OSError:
                return
        name = os.path.basename(self.path)
        file = os.path.join(PKI, name)
        if not (name.endswith(".der") or name.endswith(".crl")) or not os.path.isfile(file):
            return self.answer(404, "text/plain", b"not found")
        with open(file, "rb") as f:
            data = f.read()
        self.answer(200, "application/pkix-crl" if name.endswith(".crl")
                    else "application/pkix-cert", data)


server.RequestHandlerClass = Handler
print(PORT, flush=True)


def stop(*_):
    shutil.rmtree(WORK, ignore_errors=True)
    os._exit(0)


signal.signal(signal.SIGTERM, stop)
server.serve_forever()
