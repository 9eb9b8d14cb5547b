"""A throwaway certificate authority made with the openssl command, for tests that
serve or reach HTTPS on loopback. Nothing here is trusted outside the test's folder."""

import os
import subprocess


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)


class Authority:
    """A CA in `folder` (ca.pem, ca.key) that issues server certificates.

    issue(name, hosts) writes name.pem (the certificate, then the CA's) and name.key for
    the given DNS names and IP addresses, and returns the two paths."""

    def __init__(self, folder, common_name="Taviro Test Authority"):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.cert = os.path.join(folder, "ca.pem")
        self.key = os.path.join(folder, "ca.key")
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", self.key, "-out", self.cert, "-days", "2",
                 "-subj", "/CN=%s" % common_name, cwd=folder)

    def issue(self, name, hosts=("localhost", "127.0.0.1", "::1"), days=2):
        key = os.path.join(self.folder, name + ".key")
        csr = os.path.join(self.folder, name + ".csr")
        cert = os.path.join(self.folder, name + ".pem")
        ext = os.path.join(self.folder, name + ".ext")
        alt = ",".join(("IP:%s" if _is_ip(h) else "DNS:%s") % h for h in hosts)
        with open(ext, "w") as f:
            f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n"
                    "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n" % alt)
        _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", key, "-out", csr, "-subj", "/CN=%s" % hosts[0], cwd=self.folder)
        _openssl("x509", "-req", "-in", csr, "-CA", self.cert, "-CAkey", self.key,
                 "-CAcreateserial", "-out", cert, "-days", str(days), "-extfile", ext,
                 cwd=self.folder)
        with open(cert, "a") as out, open(self.cert) as ca:
            out.write(ca.read())
        return cert, key


def _is_ip(host):
    return host.replace(".", "").isdigit() or ":" in host
