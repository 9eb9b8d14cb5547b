"""A throwaway certificate authority for the TLS tests, made with the openssl command in a
temporary directory: server certificates for 127.0.0.1 and localhost, one for another
host name, one long expired, and a second authority that the agent does not trust."""

import os
import ssl
import subprocess
import tempfile

CA_CONFIG = """[ca]
default_ca = test
[test]
database = {dir}/index.txt
serial = {dir}/serial
new_certs_dir = {dir}
default_md = sha256
policy = any
copy_extensions = none
x509_extensions = leaf
unique_subject = no
[any]
commonName = supplied
[leaf]
basicConstraints = CA:FALSE
subjectAltName = $ENV::SAN
"""


def _openssl(*args, env=None):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE, env=env)


class Authority:
    def __init__(self, directory, name):
        self.dir = os.path.join(directory, name)
        os.makedirs(self.dir)
        self.cert = os.path.join(self.dir, "ca.pem")
        self.key = os.path.join(self.dir, "ca.key")
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", self.key, "-out", self.cert, "-subj", "/CN=" + name,
                 "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        with open(os.path.join(self.dir, "index.txt"), "w"):
            pass
        with open(os.path.join(self.dir, "serial"), "w") as f:
            f.write("01\n")
        self.config = os.path.join(self.dir, "ca.cnf")
        with open(self.config, "w") as f:
            f.write(CA_CONFIG.format(dir=self.dir))
        self.count = 0

    def issue(self, san, start=None, end=None):
        """A server certificate and key for `san` ("DNS:localhost,IP:127.0.0.1"); valid
        for two days unless `start`/`end` ("YYYYMMDDHHMMSSZ") say otherwise. Returns the
        paths (certificate chain, key)."""
        self.count += 1
        base = os.path.join(self.dir, "leaf%d" % self.count)
        _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", base + ".key", "-out", base + ".csr", "-subj", "/CN=server")
        dates = ["-startdate", start, "-enddate", end] if start else ["-days", "2"]
        _openssl("ca", "-batch", "-config", self.config, "-cert", self.cert, "-keyfile", self.key,
                 "-in", base + ".csr", "-out", base + ".pem", *dates,
                 env=dict(os.environ, SAN=san))
        return base + ".pem", base + ".key"

    def server_context(self, san="DNS:localhost,IP:127.0.0.1", **dates):
        cert, key = self.issue(san, **dates)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        return context


class Pki:
    """The trusted authority, an untrusted one, and their temporary directory."""

    def __init__(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="taviro-tls-")
        self.trusted = Authority(self._tmp.name, "trusted")
        self.untrusted = Authority(self._tmp.name, "untrusted")

    def close(self):
        self._tmp.cleanup()
