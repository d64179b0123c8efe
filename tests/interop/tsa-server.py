#!/usr/bin/env python3
"""A local RFC 3161 time-stamping authority for the tests.

tsa-server.py PKI_DIR: listens on 127.0.0.1 on a free port, prints the port on its first line of
output and answers POSTs of application/timestamp-query with `openssl ts -reply`, signed by
PKI_DIR/tsa.key and tsa.pem (chain ca-rsa.pem). Special paths for the error cases:
/reject answers a granted-less TimeStampResp (status rejection, failInfo badAlg), /wrongtype
answers the real reply as text/html, /error answers HTTP 500. Stop it by its process id.
"""
import http.server
import os
import subprocess
import sys
import tempfile

import tsa_config

PKI = os.path.abspath(sys.argv[1])
WORK = tempfile.mkdtemp(prefix="kelm-tsa-")
CONFIG = os.path.join(WORK, "tsa.cnf")
tsa_config.write(CONFIG, WORK, f"{PKI}/tsa.pem", f"{PKI}/tsa.key", f"{PKI}/ca-rsa.pem",
                 os.path.join(WORK, "serial"))

# TimeStampResp { PKIStatusInfo { rejection(2), failInfo badAlg } }
REJECTION = bytes.fromhex("3009300702010203020780")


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
        query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path == "/error":
            return self.answer(500, "text/plain", b"error")
        if self.path == "/reject":
            return self.answer(200, "application/timestamp-reply", REJECTION)
        qf = os.path.join(WORK, "q.tsq")
        rf = os.path.join(WORK, "r.tsr")
        with open(qf, "wb") as f:
            f.write(query)
        subprocess.run(["openssl", "ts", "-reply", "-config", CONFIG, "-queryfile", qf,
                        "-out", rf], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        with open(rf, "rb") as f:
            reply = f.read()
        ctype = "text/html" if self.path == "/wrongtype" else "application/timestamp-reply"
        self.answer(200, ctype, reply)


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
