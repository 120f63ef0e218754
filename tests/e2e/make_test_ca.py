#!/usr/bin/env python3
"""Makes the test certificate authority and server certificates for the HTTPS portal tests.

usage: make_test_ca.py OUT_DIR

Writes into OUT_DIR (PEM, keys unencrypted):
  ca.pem / ca.key                  the test authority (built into test builds only)
  server.pem / server.key          issued by it for 127.0.0.1 and localhost
  intermediate.pem / .key          an intermediate authority issued by it
  chained.pem / chained.key        issued by the intermediate for 127.0.0.1 and localhost;
                                   chained.pem holds the leaf followed by the intermediate
  wronghost.pem / wronghost.key    issued by it for wrong.example only
  expired.pem / expired.key        issued by it for 127.0.0.1, valid only in 2020
  selfsigned.pem / selfsigned.key  self-signed for 127.0.0.1 (no authority vouches for it)
An existing ca.pem/ca.key pair is kept (builds have it compiled in); the rest is made anew.
Only the openssl command-line tool is used.
"""
import pathlib
import subprocess
import sys
import tempfile

INTERMEDIATE_EXT = """basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
"""

SERVER_EXT = """basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = {san}
"""

CA_CONFIG = """[ca]
default_ca = test_ca
[test_ca]
dir = {work}
database = {work}/index.txt
serial = {work}/serial
new_certs_dir = {work}
certificate = {out}/ca.pem
private_key = {out}/ca.key
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = none
[anything]
commonName = supplied
"""


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def key(path):
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", str(path))


def main(argv):
    if len(argv) != 2:
        raise SystemExit(__doc__)
    out = pathlib.Path(argv[1]).resolve()
    out.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)

        if not ((out / "ca.pem").exists() and (out / "ca.key").exists()):
            key(out / "ca.key")
            openssl("req", "-x509", "-new", "-key", str(out / "ca.key"), "-sha256", "-days", "3650",
                    "-subj", "/CN=Varo Test Root CA/O=varo-installer tests",
                    "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                    "-out", str(out / "ca.pem"))

        def issue(name, san=None, dates=None, issuer="ca"):
            key(out / f"{name}.key")
            request = work / f"{name}.csr"
            openssl("req", "-new", "-key", str(out / f"{name}.key"), "-subj", f"/CN={name}",
                    "-out", str(request))
            ext = work / f"{name}.ext"
            ext.write_text(SERVER_EXT.format(san=san) if san else INTERMEDIATE_EXT)
            if dates is None:
                openssl("x509", "-req", "-in", str(request), "-CA", str(out / f"{issuer}.pem"),
                        "-CAkey", str(out / f"{issuer}.key"), "-CAcreateserial", "-CAserial",
                        str(work / f"{issuer}.srl"), "-sha256", "-days", "825", "-extfile", str(ext),
                        "-out", str(out / f"{name}.pem"))
                return
            # `openssl x509` cannot date a certificate in the past; `openssl ca` can.
            (work / "index.txt").write_text("")
            (work / "serial").write_text("1000\n")
            config = work / "ca.cnf"
            config.write_text(CA_CONFIG.format(work=work, out=out))
            openssl("ca", "-batch", "-config", str(config), "-in", str(request),
                    "-startdate", dates[0], "-enddate", dates[1], "-extfile", str(ext),
                    "-notext", "-out", str(out / f"{name}.pem"))

        issue("server", "IP:127.0.0.1, DNS:localhost")
        issue("wronghost", "DNS:wrong.example")
        issue("expired", "IP:127.0.0.1, DNS:localhost", ("20200101000000Z", "20201231000000Z"))
        issue("intermediate")
        issue("chained", "IP:127.0.0.1, DNS:localhost", issuer="intermediate")
        # The server sends its chain: the leaf, then the intermediate (the root stays out).
        (out / "chained.pem").write_bytes((out / "chained.pem").read_bytes() +
                                          (out / "intermediate.pem").read_bytes())

        key(out / "selfsigned.key")
        openssl("req", "-x509", "-new", "-key", str(out / "selfsigned.key"), "-sha256",
                "-days", "825", "-subj", "/CN=127.0.0.1",
                "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                "-addext", "extendedKeyUsage=serverAuth",
                "-out", str(out / "selfsigned.pem"))


if __name__ == "__main__":
    try:
        main(sys.argv)
    except subprocess.CalledProcessError as e:
        raise SystemExit(f"make_test_ca.py: {' '.join(e.cmd)} failed: {e.stderr.decode(errors='replace')}")
