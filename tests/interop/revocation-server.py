#!/usr/bin/env python3
"""The local revocation services of the tests: OCSP responders, CRLs and CA certificates.

revocation-server.py PKI_DIR: listens on 127.0.0.1 on a free port P, makes the PKI of
`make-pki.sh revocation PKI_DIR http://127.0.0.1:P` (its certificates name this server), starts
answers OCSP requests with `openssl ocsp -index ...` and prints P on its first line of output.
It answers:
  POST /ocsp       the intermediate's responder, signed by the delegated responder ocsp.pem
  POST /ocsp-root  the root's responder, signed by the root itself
  GET /NAME.der, /NAME.crl  the files of PKI_DIR (caIssuers certificates and CRLs)
  GET /big.crl     an endless body, for the size limit
Stop it by its process id.
"""
import http.server
import os
import shutil
import signal
import subprocess
import sys
import tempfile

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
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        responder = RESPONDERS.get(self.path)
        if responder is None:
            return self.answer(404, "text/plain", b"not found")
        index, ca, signer = responder
        with tempfile.NamedTemporaryFile(dir=WORK) as req, \
                tempfile.NamedTemporaryFile(dir=WORK) as resp:
            req.write(body)
            req.flush()
            done = subprocess.run(
                ["openssl", "ocsp", "-index", os.path.join(PKI, index), "-CA",
                 os.path.join(PKI, ca), "-rsigner", os.path.join(PKI, signer + ".pem"), "-rkey",
                 os.path.join(PKI, signer + ".key"), "-reqin", req.name, "-respout", resp.name,
                 "-nmin", "60"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if done.returncode != 0:
                return self.answer(500, "text/plain", b"responder failed")
            self.answer(200, "application/ocsp-response", resp.read())

    def do_GET(self):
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
