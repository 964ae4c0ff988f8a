#!/usr/bin/python3
"""Test PKI: a CA, a server certificate for 127.0.0.1/localhost and machine
(client) certificates with any subject CN, validity dates and key type.

Library use: ensure_pki(), issue_machine_cert(), ...; command line:
  pki.py ca DIR
  pki.py server DIR
  pki.py machine DIR --cn 12345 --key-type ec --not-before -3600 --valid-days 190
                 [--key existing.key] [--with-chain] --out-cert X --out-key Y
"""
import argparse
import datetime
import ipaddress
import os
import re
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

KEY_TYPES = ("rsa", "ec", "ed25519")
LONG_VALIDITY = datetime.timedelta(days=3650)


def utc_now():
    return datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)


def parse_time(text, now=None):
    """An offset in seconds from now ("-86400") or an ISO date/time (UTC when no zone)."""
    now = now or utc_now()
    if re.fullmatch(r"\s*[+-]?\d+\s*", text):
        return now + datetime.timedelta(seconds=int(text))
    moment = datetime.datetime.fromisoformat(text.strip())
    if moment.tzinfo is None:
        moment = moment.replace(tzinfo=datetime.timezone.utc)
    return moment.replace(microsecond=0)


def make_key(key_type="ec"):
    if key_type == "rsa":
        return rsa.generate_private_key(public_exponent=65537, key_size=2048)
    if key_type == "ec":
        return ec.generate_private_key(ec.SECP256R1())
    if key_type == "ed25519":
        return ed25519.Ed25519PrivateKey.generate()
    raise ValueError(f"unknown key type {key_type!r} (expected one of {', '.join(KEY_TYPES)})")


def load_private_key(path):
    with open(path, "rb") as f:
        return serialization.load_pem_private_key(f.read(), password=None)


def load_public_key(path):
    """Public key of a PEM private key, public key or certificate file."""
    with open(path, "rb") as f:
        data = f.read()
    if b"CERTIFICATE-----" in data:
        return x509.load_pem_x509_certificate(data).public_key()
    if b"PUBLIC KEY-----" in data and b"PRIVATE KEY-----" not in data:
        return serialization.load_pem_public_key(data)
    return serialization.load_pem_private_key(data, password=None).public_key()


def key_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def cert_pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def common_name(cert):
    names = cert.subject.get_attributes_for_oid(NameOID.COMMON_NAME)
    return names[0].value if names else None


def write_file(path, data, mode=0o644):
    """Write whole, via a temporary file, so readers never see half a file."""
    tmp = f"{path}.tmp{os.getpid()}"
    with open(tmp, "wb") as f:
        f.write(data)
    os.chmod(tmp, mode)
    os.replace(tmp, path)


def _sign(builder, issuer_key):
    # Ed25519 signers take no digest.
    digest = None if isinstance(issuer_key, ed25519.Ed25519PrivateKey) else hashes.SHA256()
    return builder.sign(issuer_key, digest)


def _builder(subject, issuer, public_key, not_before, not_after):
    return (x509.CertificateBuilder()
            .subject_name(subject).issuer_name(issuer).public_key(public_key)
            .serial_number(x509.random_serial_number())
            .not_valid_before(not_before).not_valid_after(not_after)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(public_key), critical=False))


def create_ca(common="TovakAgent Test CA"):
    key = make_key("ec")
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common)])
    now = utc_now()
    builder = (_builder(name, name, key.public_key(), now - datetime.timedelta(days=1), now + LONG_VALIDITY)
               .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
               .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False,
                                            key_encipherment=False, data_encipherment=False,
                                            key_agreement=False, key_cert_sign=True, crl_sign=True,
                                            encipher_only=False, decipher_only=False), critical=True))
    return _sign(builder, key), key


def _leaf(ca_cert, ca_key, subject, public_key, not_before, not_after, usage):
    rsa_key = isinstance(public_key, rsa.RSAPublicKey)
    builder = (_builder(subject, ca_cert.subject, public_key, not_before, not_after)
               .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()),
                              critical=False)
               .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
               .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False,
                                            key_encipherment=rsa_key, data_encipherment=False,
                                            key_agreement=False, key_cert_sign=False, crl_sign=False,
                                            encipher_only=False, decipher_only=False), critical=True)
               .add_extension(x509.ExtendedKeyUsage([usage]), critical=False))
    return builder


def _alt_name(name):
    try:
        return x509.IPAddress(ipaddress.ip_address(name))
    except ValueError:
        return x509.DNSName(name)


def create_server_cert(ca_cert, ca_key, names=("127.0.0.1", "localhost"), not_before=None, not_after=None):
    """A server certificate for names (IP addresses or DNS names); the last is also the CN."""
    key = make_key("ec")
    now = utc_now()
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, names[-1])])
    builder = _leaf(ca_cert, ca_key, subject, key.public_key(), not_before or now - datetime.timedelta(days=1),
                    not_after or now + LONG_VALIDITY, ExtendedKeyUsageOID.SERVER_AUTH)
    builder = builder.add_extension(x509.SubjectAlternativeName([_alt_name(n) for n in names]), critical=False)
    return _sign(builder, ca_key), key


def issue_machine_cert(ca_cert, ca_key, public_key, cn, not_before=None, not_after=None):
    """A client certificate for public_key; an empty or None cn leaves the CN out."""
    not_before = not_before or utc_now() - datetime.timedelta(hours=1)
    not_after = not_after or not_before + datetime.timedelta(days=190)
    attributes = [x509.NameAttribute(NameOID.ORGANIZATION_NAME, "TovakAgent test machines")]
    if cn:
        attributes.append(x509.NameAttribute(NameOID.COMMON_NAME, cn))
    builder = _leaf(ca_cert, ca_key, x509.Name(attributes), public_key, not_before, not_after,
                    ExtendedKeyUsageOID.CLIENT_AUTH)
    return _sign(builder, ca_key)


def load_cert(path):
    """The first certificate of a PEM file."""
    with open(path, "rb") as f:
        return x509.load_pem_x509_certificate(f.read())


def load_ca(directory):
    return load_cert(os.path.join(directory, "ca.pem")), load_private_key(os.path.join(directory, "ca.key"))


def write_ca(directory):
    os.makedirs(directory, exist_ok=True)
    cert, key = create_ca()
    write_file(os.path.join(directory, "ca.key"), key_pem(key), 0o600)
    write_file(os.path.join(directory, "ca.pem"), cert_pem(cert))
    return cert, key


def write_server(directory, names=None):
    cert, key = create_server_cert(*load_ca(directory), **({"names": tuple(names)} if names else {}))
    write_file(os.path.join(directory, "server.key"), key_pem(key), 0o600)
    write_file(os.path.join(directory, "server.pem"), cert_pem(cert))


def ensure_pki(directory):
    """Create the CA and the server certificate in directory unless they are there already."""
    names = ("ca.pem", "ca.key", "server.pem", "server.key")
    if not all(os.path.exists(os.path.join(directory, n)) for n in names):
        write_ca(directory)
        write_server(directory)
    return {n.replace(".", "_"): os.path.join(directory, n) for n in names}


def validity_from_args(args):
    not_before = parse_time(args.not_before)
    if args.not_after is not None:
        not_after = parse_time(args.not_after)
    elif args.valid_seconds is not None:
        not_after = not_before + datetime.timedelta(seconds=args.valid_seconds)
    else:
        not_after = not_before + datetime.timedelta(days=args.valid_days)
    return not_before, not_after


def main(argv=None):
    parser = argparse.ArgumentParser(description="Generate a test PKI (PEM files).")
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("ca", help="write DIR/ca.pem and DIR/ca.key").add_argument("dir")
    server = sub.add_parser("server", help="write DIR/server.pem and DIR/server.key, signed by DIR/ca.*")
    server.add_argument("dir")
    server.add_argument("--name", action="append",
                        help="a DNS name or IP address the certificate names (repeatable; default 127.0.0.1 and localhost)")
    machine = sub.add_parser("machine", help="issue a machine (client) certificate signed by DIR/ca.*")
    machine.add_argument("dir")
    machine.add_argument("--cn", default="12345", help="subject common name; empty leaves it out")
    machine.add_argument("--key-type", choices=KEY_TYPES, default="ec")
    machine.add_argument("--key", help="issue for the public key of this existing key file instead of a new key")
    machine.add_argument("--not-before", default="-3600", help="seconds from now or ISO date (default -3600)")
    machine.add_argument("--not-after", help="seconds from now or ISO date")
    machine.add_argument("--valid-seconds", type=int, help="validity counted from not-before")
    machine.add_argument("--valid-days", type=float, default=190, help="validity counted from not-before")
    machine.add_argument("--with-chain", action="store_true",
                         help="write the certificate, a line feed, then the CA certificate")
    machine.add_argument("--out-cert", help="default DIR/machine.pem")
    machine.add_argument("--out-key", help="default DIR/machine.key (not written with --key)")
    args = parser.parse_args(argv)

    if args.command == "ca":
        write_ca(args.dir)
    elif args.command == "server":
        write_server(args.dir, args.name)
    else:
        ca_cert, ca_key = load_ca(args.dir)
        if args.key:
            public_key = load_public_key(args.key)
        else:
            key = make_key(args.key_type)
            public_key = key.public_key()
            write_file(args.out_key or os.path.join(args.dir, "machine.key"), key_pem(key), 0o600)
        cert = issue_machine_cert(ca_cert, ca_key, public_key, args.cn, *validity_from_args(args))
        text = cert_pem(cert) + (b"\n" + cert_pem(ca_cert) if args.with_chain else b"")
        write_file(args.out_cert or os.path.join(args.dir, "machine.pem"), text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
