"""A throw-away CA and server certificate made with the openssl CLI.

OpenSSL does not match a "*.localhost" wildcard, so the server certificate
lists every host name a test will use.
"""

import ipaddress
import os
import secrets
import ssl
import subprocess

EC_KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]


def _openssl(args, cwd):
    done = subprocess.run(["openssl", *args], cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"openssl {args[0]} failed: {done.stderr.strip()}")


def make_certificates(directory, names):
    """Writes ca.pem, server.pem and server.key into directory.

    names: host names and IP addresses for the subjectAltName.
    Returns (ca_file, cert_file, key_file).
    """
    entries = []
    for name in dict.fromkeys(names):
        try:
            entries.append(f"IP:{ipaddress.ip_address(name)}")
        except ValueError:
            entries.append(f"DNS:{name}")
    ca_key = os.path.join(directory, "ca.key")
    ca_file = os.path.join(directory, "ca.pem")
    key_file = os.path.join(directory, "server.key")
    csr_file = os.path.join(directory, "server.csr")
    cert_file = os.path.join(directory, "server.pem")
    ext_file = os.path.join(directory, "server.ext")
    _openssl(["req", "-x509", "-new", *EC_KEY, "-keyout", ca_key, "-out", ca_file, "-days", "7",
              "-subj", "/CN=Tolvo Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign,cRLSign"], directory)
    _openssl(["req", "-new", *EC_KEY, "-keyout", key_file, "-out", csr_file,
              "-subj", "/CN=localhost"], directory)
    with open(ext_file, "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectKeyIdentifier=hash\n"
                "authorityKeyIdentifier=keyid\n"
                f"subjectAltName={','.join(entries)}\n")
    _openssl(["x509", "-req", "-in", csr_file, "-CA", ca_file, "-CAkey", ca_key,
              "-set_serial", str(secrets.randbits(63)), "-days", "7", "-out", cert_file,
              "-extfile", ext_file], directory)
    os.remove(ca_key)
    return ca_file, cert_file, key_file


def server_context(cert_file, key_file):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert_file, key_file)
    return context
