"""The stand-in's own certificate authority, which signs the direct-connection certificates of
claimed servers. Its certificate is written to ca.pem in the state folder for clients to trust."""
import datetime
import os
import threading

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

from .web import HTTPError

CERT_DAYS = 90


class Authority:
    def __init__(self, folder: str):
        self.lock = threading.Lock()
        key_path = os.path.join(folder, "ca-key.pem")
        self.cert_path = os.path.join(folder, "ca.pem")
        if os.path.exists(key_path) and os.path.exists(self.cert_path):
            with open(key_path, "rb") as f:
                self.key = serialization.load_pem_private_key(f.read(), password=None)
            with open(self.cert_path, "rb") as f:
                self.cert = x509.load_pem_x509_certificate(f.read())
            return
        self.key = ec.generate_private_key(ec.SECP256R1())
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Standin Cloud Test CA")])
        now = datetime.datetime.now(datetime.timezone.utc)
        self.cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
                     .public_key(self.key.public_key()).serial_number(x509.random_serial_number())
                     .not_valid_before(now - datetime.timedelta(hours=1))
                     .not_valid_after(now + datetime.timedelta(days=3650))
                     .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
                     .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                                  content_commitment=False, key_encipherment=False,
                                                  data_encipherment=False, key_agreement=False,
                                                  encipher_only=False, decipher_only=False), critical=True)
                     .sign(self.key, hashes.SHA256()))
        _write(key_path, self.key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                                serialization.NoEncryption()), 0o600)
        _write(self.cert_path, self.cert.public_bytes(serialization.Encoding.PEM), 0o644)

    def sign(self, csr_pem: str, allowed_name: str):
        """(chain PEM, not-after, serial) for a request whose names are exactly allowed_name."""
        try:
            csr = x509.load_pem_x509_csr(csr_pem.encode("utf-8"))
        except ValueError as e:
            raise HTTPError(400, "validation_failed", f"csr does not parse: {e}")
        if not csr.is_signature_valid:
            raise HTTPError(400, "validation_failed", "csr signature does not verify")
        try:
            names = csr.extensions.get_extension_for_class(x509.SubjectAlternativeName).value.get_values_for_type(
                x509.DNSName)
        except x509.ExtensionNotFound:
            names = [a.value for a in csr.subject.get_attributes_for_oid(NameOID.COMMON_NAME)]
        if names != [allowed_name]:
            raise HTTPError(400, "validation_failed", f"csr must name exactly {allowed_name!r}, not {names!r}")
        now = datetime.datetime.now(datetime.timezone.utc)
        not_after = now + datetime.timedelta(days=CERT_DAYS)
        serial = x509.random_serial_number()
        with self.lock:
            cert = (x509.CertificateBuilder().subject_name(csr.subject).issuer_name(self.cert.subject)
                    .public_key(csr.public_key()).serial_number(serial)
                    .not_valid_before(now - datetime.timedelta(minutes=5)).not_valid_after(not_after)
                    .add_extension(x509.SubjectAlternativeName([x509.DNSName(allowed_name)]), critical=False)
                    .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
                    .sign(self.key, hashes.SHA256()))
        chain = cert.public_bytes(serialization.Encoding.PEM) + self.cert.public_bytes(serialization.Encoding.PEM)
        return chain.decode("ascii"), not_after, serial


    def server_pair(self, common_name: str, dns_names, ips):
        """(certificate chain PEM, key PEM) of a fresh server certificate for the names."""
        import ipaddress
        key = ec.generate_private_key(ec.SECP256R1())
        now = datetime.datetime.now(datetime.timezone.utc)
        names = [x509.DNSName(n) for n in dns_names] + [x509.IPAddress(ipaddress.ip_address(i)) for i in ips]
        with self.lock:
            cert = (x509.CertificateBuilder()
                    .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)]))
                    .issuer_name(self.cert.subject).public_key(key.public_key())
                    .serial_number(x509.random_serial_number())
                    .not_valid_before(now - datetime.timedelta(minutes=5))
                    .not_valid_after(now + datetime.timedelta(days=CERT_DAYS))
                    .add_extension(x509.SubjectAlternativeName(names), critical=False)
                    .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
                    .sign(self.key, hashes.SHA256()))
        chain = cert.public_bytes(serialization.Encoding.PEM) + self.cert.public_bytes(serialization.Encoding.PEM)
        return chain, key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                        serialization.NoEncryption())


def _write(path, data: bytes, mode: int):
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.replace(tmp, path)
