#!/usr/bin/python3
"""Makes and signs the key set that tells machines which release keys to trust.

  scripts/release.sh --keyset --root-key ROOT_PRIVATE [--new-root-key NEW_ROOT_PRIVATE]
                     --release-key PUBLIC [--release-key PUBLIC ...] [--floor N | --clear-floor] TARGET_DIR
  scripts/release.sh --keyset --show TARGET_DIR
  scripts/keyset.py --trusts PRIVATE_KEY TARGET_DIR      (release.sh's check before it signs)
  scripts/keyset.py --verify KEY_SET_FILE --root ROOT_PUBLIC .   (package.sh's check)

Writes TARGET_DIR/linux/tovakagent/<channel>/tovakagent-updater.bin.keys for
every channel (one key set for the whole fleet), version one above the highest
already there, and the same file as tovakagent-updater.bin.keys.<version>
(machines that missed versions walk through them). The key set trusts exactly the release keys given: a key of the
previous key set not given again is revoked. --new-root-key moves the fleet to
another root key (the key set is signed by the old root and the new one).
--floor N says release N is the highest genuine one, which lowers the floor
of machines that took a wrong, higher number; it is kept in later key sets
until --clear-floor. Everything written is checked as a machine checks it.
"""
import argparse
import base64
import hashlib
import json
import os
import sys
import tempfile

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

CHANNELS = ("quality", "beta", "production")
NAME = "tovakagent-updater.bin.keys"
TYPE = "tovakagent-keyset"


class Refused(Exception):
    pass


def key_id(public_key):
    """The first 16 hex digits of the key's fingerprint, as machines name it."""
    der = public_key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    return hashlib.sha256(der).hexdigest()[:16]


def public_pem(public_key):
    return public_key.public_bytes(serialization.Encoding.PEM,
                                   serialization.PublicFormat.SubjectPublicKeyInfo).decode()


def load_public(text, what):
    try:
        key = serialization.load_pem_public_key(text.encode() if isinstance(text, str) else text)
    except ValueError as e:
        raise Refused(f"{what} is not a PEM public key: {e}")
    if not isinstance(key, ed25519.Ed25519PublicKey):
        raise Refused(f"{what} is not an Ed25519 key")
    return key


def load_private(path, what):
    try:
        with open(path, "rb") as f:
            key = serialization.load_pem_private_key(f.read(), password=None)
    except (OSError, ValueError, TypeError) as e:
        raise Refused(f"cannot read the {what} {path}: {e}")
    if not isinstance(key, ed25519.Ed25519PrivateKey):
        raise Refused(f"the {what} {path} is not an Ed25519 private key "
                      "(make one with: openssl genpkey -algorithm ed25519)")
    return key


def read_public_file(path):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise Refused(f"cannot read the release key {path}: {e}")
    if b"PRIVATE KEY" in data:
        raise Refused(f"{path} is a private key: give the release key's public half "
                      "(openssl pkey -in KEY -pubout)")
    return load_public(data, f"the release key {path}")


def decode(text, where):
    """The key set's body and signatures, shaped as a machine requires."""
    try:
        envelope = json.loads(text)
        body = json.loads(envelope["Signed"])
        signatures = [(s["KeyID"], base64.b64decode(s["Signature"], validate=True))
                      for s in envelope["Signatures"]]
    except (ValueError, KeyError, TypeError) as e:
        raise Refused(f"{where} is not a key set: {e}")
    if body.get("Type") != TYPE or not isinstance(body.get("Version"), int) or body["Version"] < 1:
        raise Refused(f"{where} is not a key set")
    body["_signed"] = envelope["Signed"].encode()
    body["_signatures"] = signatures
    return body


def signed_by(body, pem):
    key = load_public(pem, "a root key")
    for kid, sig in body["_signatures"]:
        if kid == key_id(key):
            try:
                key.verify(sig, body["_signed"])
                return True
            except InvalidSignature:
                pass
    return False


def check_successor(previous, body, where):
    """As the machine checks it: newer, signed by the previous root and its own."""
    trusted = previous["Root"] if previous else body["Root"]
    if previous and body["Version"] <= previous["Version"]:
        raise Refused(f"{where}: version {body['Version']} is not above {previous['Version']}")
    if not signed_by(body, trusted):
        raise Refused(f"{where}: not signed by the root key {key_id(load_public(trusted, 'root'))}")
    if not signed_by(body, body["Root"]):
        raise Refused(f"{where}: not signed by its own root key")
    if not body.get("ReleaseKeys"):
        raise Refused(f"{where}: trusts no release key")
    for pem in body["ReleaseKeys"] + body.get("Retired", []):
        load_public(pem, f"{where}: a release key")


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def current(target):
    """The current key set published in TARGET_DIR, or None: every version
    kept there must follow from the one before, as machines check them, and
    each channel's current file must be the last of them."""
    versions, currents = {}, {}
    for channel in CHANNELS:
        directory = os.path.join(target, "linux", "tovakagent", channel)
        if not os.path.isdir(directory):
            continue
        for entry in sorted(os.listdir(directory)):
            path = os.path.join(directory, entry)
            if entry == NAME:
                currents[path] = read_text(path)
            elif entry.startswith(NAME + ".") and entry[len(NAME) + 1:].isdigit():
                version, text = int(entry[len(NAME) + 1:]), read_text(path)
                if versions.setdefault(version, (path, text))[1] != text:
                    raise Refused(f"{path} differs from {versions[version][0]}")
    if not versions:
        if currents:
            raise Refused(f"{next(iter(currents))} has no numbered copies beside it: not made by this tool")
        return None
    previous = None
    for version in range(1, max(versions) + 1):
        if version not in versions:
            raise Refused(f"key set {version} is missing from {target}: machines could not walk to the current one")
        path, text = versions[version]
        body = decode(text, path)
        if body["Version"] != version:
            raise Refused(f"{path} holds key set {body['Version']}")
        check_successor(previous, body, path)
        previous = body
    top_text = versions[max(versions)][1]
    for path, text in currents.items():
        if text != top_text:
            raise Refused(f"{path} is not key set {previous['Version']}, the last of the published chain")
    return previous


def make(args):
    previous = current(args.target)
    root = load_private(args.root_key, "root key")
    root_pem = public_pem(root.public_key())
    if previous and key_id(load_public(previous["Root"], "root")) != key_id(root.public_key()):
        raise Refused(f"--root-key is not the fleet's root key {key_id(load_public(previous['Root'], 'root'))} "
                      f"(key set {previous['Version']})")
    if not args.release_key:
        raise Refused("no release key given (--release-key PUBLIC): a key set trusts one or more")
    release = []
    for path in args.release_key:
        pem = public_pem(read_public_file(path))
        if pem not in release:
            release.append(pem)
    new_root = load_private(args.new_root_key, "new root key") if args.new_root_key else None
    version = (previous["Version"] if previous else 0) + 1
    retired = []
    if previous:
        for pem in previous.get("Retired", []) + previous["ReleaseKeys"]:
            if pem not in release and pem not in retired:
                retired.append(pem)
    floor, since = (previous.get("Floor", 0), previous.get("FloorSince", 0)) if previous else (0, 0)
    if args.floor is not None:
        if args.floor < 1:
            raise Refused("--floor takes a release number from 1 (or use --clear-floor)")
        floor, since = args.floor, version
    if args.clear_floor:
        floor, since = 0, 0
    body = {"Type": TYPE, "Version": version,
            "Root": public_pem(new_root.public_key()) if new_root else root_pem,
            "ReleaseKeys": release, "Retired": retired, "Floor": floor, "FloorSince": since}
    signed = json.dumps(body, separators=(",", ":"))
    signers = [root] + ([new_root] if new_root else [])
    envelope = {"Signed": signed, "Signatures": [
        {"KeyID": key_id(k.public_key()), "Signature": base64.b64encode(k.sign(signed.encode())).decode()}
        for k in signers]}
    text = json.dumps(envelope, separators=(",", ":")) + "\n"
    check_successor(previous, decode(text, "the new key set"), "the new key set")

    written = []
    for channel in CHANNELS:
        directory = os.path.join(args.target, "linux", "tovakagent", channel)
        os.makedirs(directory, exist_ok=True)
        # Each version stays published beside the current one, for machines
        # that missed some (a root rotation among them) to walk through.
        for name in (f"{NAME}.{version}", NAME):
            fd, tmp = tempfile.mkstemp(prefix=".keys.", dir=directory)
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                f.write(text)
            os.chmod(tmp, 0o644)
            os.replace(tmp, os.path.join(directory, name))
        written.append(os.path.join(directory, NAME))
    names = ", ".join(key_id(load_public(p, "key")) for p in release)
    print(f"Key set {version}: release keys {names}; root key {key_id(load_public(body['Root'], 'root'))}"
          + (f"; revoked {', '.join(key_id(load_public(p, 'key')) for p in retired)}" if retired else "")
          + (f"; floor {floor}" if floor else ""))
    print("Written to:")
    for path in written:
        print("  " + path)
    print(f"Copy each, and {NAME}.{version} beside it, to <update download endpoint>/linux/tovakagent/<channel>/;")
    print("keep the earlier versions published. Machines take it")
    print("with their channel's next release. Ship the same file in the next package (TOVAK_UPDATE_KEYSET).")


def trusts(args):
    key = load_private(args.trusts, "signing key")
    published = current(args.target)
    if published is None:
        return
    pem = public_pem(key.public_key())
    if pem not in published["ReleaseKeys"]:
        state = "revoked by" if pem in published.get("Retired", []) else "not trusted by"
        raise Refused(f"release key {key_id(key.public_key())} is {state} key set {published['Version']}: "
                      "machines would refuse what it signs")


def verify(args):
    """A key set for the package: signed by the package's root key (and its own)."""
    if not args.verify or not args.root:
        raise Refused("a package ships the root key and the key set together: give both")
    try:
        with open(args.root, "rb") as f:
            root = f.read().decode()
        with open(args.verify, encoding="utf-8") as f:
            body = decode(f.read(), args.verify)
    except (OSError, UnicodeDecodeError) as e:
        raise Refused(f"cannot read the key set or the root key: {e}")
    check_successor(None, body, args.verify)
    if not signed_by(body, root):
        raise Refused(f"{args.verify} is not signed by the root key {args.root}")
    print(f"Key set {body['Version']} is signed by root key {key_id(load_public(root, 'root'))}")


def show(args):
    published = current(args.target)
    if published is None:
        print("No key set in " + args.target)
        return
    ids = lambda pems: ", ".join(key_id(load_public(p, "key")) for p in pems) or "none"
    print(f"Key set {published['Version']}: release keys {ids(published['ReleaseKeys'])}; "
          f"revoked {ids(published.get('Retired', []))}; root key {ids([published['Root']])}; "
          f"floor {published.get('Floor', 0)}")


def main(argv=None):
    parser = argparse.ArgumentParser(prog="release.sh --keyset", description=__doc__.split("\n")[0])
    parser.add_argument("--root-key")
    parser.add_argument("--new-root-key")
    parser.add_argument("--release-key", action="append", default=[])
    parser.add_argument("--floor", type=int)
    parser.add_argument("--clear-floor", action="store_true")
    parser.add_argument("--show", action="store_true")
    parser.add_argument("--trusts", metavar="PRIVATE_KEY")
    parser.add_argument("--verify", metavar="KEY_SET_FILE")
    parser.add_argument("--root", metavar="ROOT_PUBLIC_KEY")
    parser.add_argument("target", metavar="TARGET_DIR")
    args = parser.parse_args(argv)
    try:
        if args.trusts:
            trusts(args)
        elif args.verify or args.root:
            verify(args)
        elif args.show:
            show(args)
        elif not args.root_key:
            raise Refused("no root key given (--root-key ROOT_PRIVATE)")
        else:
            make(args)
    except Refused as e:
        print(f"release.sh{'' if args.trusts else ' --keyset'}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
