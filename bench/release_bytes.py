"""The bytes a machine downloads per release, measured: one real pass of the
agent against nginx serving a release, the bytes nginx sent counted from its
access log. Three ways a channel publishes: without a signing key (checksum
and program), with one (statement and signature first), and with a
compressed copy named in the signed statement."""

import gzip
import hashlib
import json
import os
import shutil
import subprocess

from pairing import Failure

CHANNEL = "/linux/tovakagent/beta"
MACHINES = 100000


def publish(bench, program, compressed, key):
    """The channel's files under nginx's root; the statement names the
    compressed copy only when asked to."""
    channel = os.path.join(bench.work, "files", CHANNEL.lstrip("/"))
    shutil.rmtree(channel, ignore_errors=True)
    os.makedirs(channel)
    name = os.path.join(channel, "tovakagent-updater.bin")
    with open(name, "wb") as f:
        f.write(program)
    packed = gzip.compress(program, 6, mtime=0)
    with open(name + ".gz", "wb") as f:
        f.write(packed)
    with open(name + ".md5", "w") as f:
        json.dump({"FileName": "tovakagent-updater.bin", "MD5": hashlib.md5(program).hexdigest()}, f)
    statement = {"Channel": "beta", "Release": 2, "SHA256": hashlib.sha256(program).hexdigest()}
    if compressed:
        statement.update({"GzipSize": len(packed), "GzipSHA256": hashlib.sha256(packed).hexdigest()})
    with open(name + ".release", "w") as f:
        f.write(json.dumps(statement, separators=(",", ":")) + "\n")
    subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", name + ".release",
                    "-out", name + ".sig.bin"], check=True)
    signature = subprocess.run(["openssl", "base64", "-A", "-in", name + ".sig.bin"], check=True,
                               capture_output=True, text=True).stdout
    os.unlink(name + ".sig.bin")
    with open(name + ".sig", "w") as f:
        f.write(signature + "\n")
    subprocess.run(["chmod", "-R", "a+rX", os.path.join(bench.work, "files")], check=True)
    return len(program), len(packed)


def one_pass(bench, program, signed, key_pub):
    """One pass of an inactive machine; the bytes nginx sent it."""
    bench.fresh_root("inactive")
    if signed:
        shutil.copy(key_pub, bench.host(bench.root, "/opt/tovakagent/etc/update-signing.pem"))
    env = bench.agent_env("test")
    env["TOVAK_TEST_UPDATE_URL"] = bench.args.nginx_url
    log = os.path.join(bench.work, "nginx", "access.log")
    start = os.path.getsize(log)
    agent = bench.host(bench.root, "/opt/tovakagent/bin/tovakagent-updater.bin")
    done = subprocess.run([agent], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise Failure(f"the release pass exited with status {done.returncode}: {done.stderr[-2000:]}")
    fresh = bench.host(bench.root, "/opt/tovakagent/bin/tovakagent-updater.bin.new")
    if not os.path.exists(fresh) or open(fresh, "rb").read() != program:
        raise Failure("the release pass left no download of the published program")
    with open(log) as f:
        f.seek(start)
        lines = f.read().splitlines()
    return sum(int(line.split()[2]) for line in lines)


def release_bytes_figure(bench, number):
    key = os.path.join(bench.work, "release-key.pem")
    key_pub = key + ".pub"
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", key], check=True)
    subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-out", key_pub], check=True)
    installed = open(bench.host(bench.templates["inactive"], "/opt/tovakagent/bin/tovakagent-updater.bin"), "rb").read()
    program = installed + b"\nrelease 2\n"
    size, packed = publish(bench, program, False, key)
    plain = one_pass(bench, program, False, key_pub)
    signed = one_pass(bench, program, True, key_pub)
    publish(bench, program, True, key)
    compressed = one_pass(bench, program, True, key_pub)
    fleet = lambda n: f"{n * MACHINES / 1e12:.2f} TB"
    bench.row(number, f"bytes a machine downloads per release, program {size:,} B (no signing key; "
              f"baseline: the program's size, {fleet(plain)} per {MACHINES:,} machines)",
              f"{plain:,} B", f"{size:,} B", f"{plain / size:.2f}×", "(shown)", True)
    bench.row(number, "bytes per release with a signing key (statement and signature first)",
              f"{signed:,} B", f"{size:,} B", f"{signed / size:.2f}×", "(shown)", True)
    bench.row(number, f"bytes per release with the compressed copy (gzip -6, {packed:,} B; "
              f"{fleet(compressed)} per {MACHINES:,} machines)",
              f"{compressed:,} B", f"{size:,} B", f"{compressed / size:.2f}×", "≤ 0.5×", compressed <= 0.5 * size)
