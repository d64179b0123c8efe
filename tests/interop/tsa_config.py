"""The `openssl ts -reply` configuration of the tests' time-stamping authorities.

write(path, work, cert, key, chain, serial): writes to path the configuration of an authority
that signs with cert and key, adds the chain file's certificates to its tokens and counts in the
serial file (made, starting at 01); work is its scratch folder.
"""


def write(path, work, cert, key, chain, serial):
    with open(serial, "w") as f:
        f.write("01\n")
    with open(path, "w") as f:
        f.write(f"""[tsa]
default_tsa = tsa_config
[tsa_config]
dir = {work}
serial = {serial}
crypto_device = builtin
signer_cert = {cert}
signer_key = {key}
certs = {chain}
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
signer_digest = sha256
accuracy = secs:1
ordering = no
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
""")
