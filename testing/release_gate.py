#!/usr/bin/python3
"""The release gate: the packaged program, with the environment cleared (as
systemd starts it), in roots that have none of this machine's libraries:
  empty        only the program, its state, /etc/hosts and a CA bundle
  pki          the same, the CA bundle only under /etc/pki/tls/certs/
  bullseye     a Debian 11 minbase root
  bullseye-nss a Debian 11 root whose nsswitch.conf names systemd's NSS
               modules (libnss-systemd and libnss-myhostname installed)
  sandbox      the empty root with /dev/urandom, in a sandbox that refuses
               getrandom (ENOSYS) and clone3 (EPERM), through the tests'
               own seccomp wrapper
In each (through chroot): -version answers, and a pass resolves the update
endpoint's name updates.gate.test through the root's /etc/hosts, verifies
the server against the root's CA bundle, fetches the checksum file from the
fake backend on 127.0.0.1 and ends by itself.
The fake backend takes a free port first; the package is then built with its
endpoints at that name and port (scripts/test_package.sh). The Debian 11 roots
are made once with debootstrap (harness/debian_root.py).
Run as root (scripts/release_gate.sh).
  RELEASE_GATE_DIR   build directory (default build/gate)
  RELEASE_GATE_PORT  the fake backend's port (default: a free one)
"""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pki  # noqa: E402
from harness import SOURCE  # noqa: E402
from harness.backend import FakeBackend  # noqa: E402
from harness.checks import Failures, run, step  # noqa: E402
from harness.debian_root import cached_root  # noqa: E402
from harness.package import HOST, built_port, test_package  # noqa: E402
from harness.processes import require_root, run_logged, tail  # noqa: E402

PROGRAM_PATH = "/opt/tovakagent/bin/tovakagent-updater.bin"
CHECKSUM_PATH = "/linux/tovakagent/beta/tovakagent-updater.bin.md5"
BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def fetched_checksum(requests):
    """The request reached the server only if the name resolved and the server's
    certificate verified against the root's bundle."""
    return any(r["method"] == "GET" and r["path"] == CHECKSUM_PATH and r["headers"].get("Host", "").startswith(HOST)
               for r in requests)


class Gate:
    def __init__(self, directory):
        self.dir = directory
        self.work = os.path.join(directory, "work")
        self.failures = Failures()

    def make_root(self, name, copy_of, bundle):
        """One root: the program, its machine state, the host name, the CA bundle."""
        root = os.path.join(self.work, "roots", name)
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(os.path.dirname(root), exist_ok=True)
        if copy_of:
            subprocess.run(["cp", "-a", copy_of, root], check=True)
        else:
            os.makedirs(os.path.join(root, "etc"))
        opt = os.path.join(root, "opt/tovakagent")
        for sub, mode in (("bin", "0755"), ("log", "0755"), ("etc", "0700")):
            subprocess.run(["install", "-d", "-m", mode, os.path.join(opt, sub)], check=True)
        subprocess.run(["install", "-d", "-m", "1777", os.path.join(root, "tmp")], check=True)
        subprocess.run(["install", "-m", "0755", self.program, os.path.join(opt, "bin")], check=True)
        with open(os.path.join(opt, "etc/.machine_state"), "w") as f:
            f.write('{"MachineID":"gate-machine"}')
        with open(os.path.join(root, "etc/hosts"), "a") as f:
            f.write(f"127.0.0.1 {HOST}\n")
        subprocess.run(["install", "-D", "-m", "0644", self.ca, root + bundle], check=True)
        return root

    def try_root(self, name, root, wrap=()):
        step(name)
        chroot = [shutil.which("chroot"), root, PROGRAM_PATH]
        version = subprocess.run(["env", "-i", *wrap, *chroot, "-version"], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True)
        text = version.stdout.rstrip("\n")
        if version.returncode != 0:
            return self.failures.add(f"{name}: -version exited {version.returncode}: {text}")
        if "Version: " not in text:
            return self.failures.add(f"{name}: -version printed '{text}'")
        before = len(self.backend.requests())
        out_path = os.path.join(self.work, f"{name}.out")
        with open(out_path, "w") as out:
            status = subprocess.run(["env", "-i", shutil.which("timeout"), "300", *wrap, *chroot],
                                    stdout=out, stderr=subprocess.STDOUT).returncode
        # A pass ends by itself with its own status: 0, 1 or 2; a signal or the
        # time limit is the gate's failure.
        if not self.failures.check(status in (0, 1, 2), f"{name}: the pass ended with status {status}"):
            self.show_end(out_path)
        if not self.failures.check(fetched_checksum(self.backend.requests(before)),
                                   f"{name}: the checksum file was not fetched from https://{HOST}:{self.backend.port}"):
            self.show_end(out_path)
        # Nothing to download: the published checksum is this program's.
        self.failures.check(not os.path.lexists(root + PROGRAM_PATH + ".new"), f"{name}: a program was downloaded")
        self.failures.check(_contains(os.path.join(root, "opt/tovakagent/log/tovakagent-updater.bin.log"), "Cacao"),
                            f"{name}: the pass did not reach its end (no \"Cacao\" in its log)")
        version_line = next(line for line in text.splitlines() if "Version: " in line)
        print(f"{name}: {version_line}; pass status {status}", flush=True)

    @staticmethod
    def show_end(path):
        print(tail(path, 20), end="", file=sys.stderr, flush=True)

    def run(self):
        require_root("release_gate.sh", "chroot, debootstrap")
        subprocess.run([os.path.join(SOURCE, "scripts/setup.sh"), "package", "container"], stdout=sys.stderr,
                       check=True)
        shutil.rmtree(self.work, ignore_errors=True)
        backend_dir = os.path.join(self.work, "backend")
        # The fake backend's certificate names the gate's host.
        pki.write_ca(os.path.join(backend_dir, "pki"))
        pki.write_server(os.path.join(backend_dir, "pki"), [HOST, "127.0.0.1"])
        releases = os.path.join(self.work, "releases")
        port = int(os.environ.get("RELEASE_GATE_PORT", "0"))
        with FakeBackend(backend_dir, "--demo", "--update-dir", releases, port=port, prefer_port=built_port(),
                         output=os.path.join(self.work, "backend.out")) as self.backend:
            self.ca = self.backend.ca
            step(f"building the package (Release; endpoints https://{HOST}:{self.backend.port})")
            deb = test_package(self.backend.port, self.work)
            print(f"package: {deb}", flush=True)
            subprocess.run(["dpkg-deb", "-x", deb, os.path.join(self.work, "package")], check=True)
            self.program = os.path.join(self.work, "package") + PROGRAM_PATH
            minbase = cached_root("bullseye")
            nss = cached_root("bullseye", ["libnss-systemd", "libnss-myhostname"], name="nss")
            # The channel serves the packaged program, published as an operator does.
            key = os.path.join(backend_dir, "release.key")
            subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", key], stderr=subprocess.DEVNULL,
                           check=True)
            run_logged([os.path.join(SOURCE, "scripts/release.sh"), "--key", key, "--channel", "beta", "--release", "1",
                        self.program, releases], os.path.join(self.work, "release.out"), "scripts/release.sh", lines=1000)
            self.try_all(minbase, nss)
        if self.failures:
            print(f"release gate: {len(self.failures)} check(s) failed; backend: {backend_dir}, "
                  f"roots: {os.path.join(self.work, 'roots')}", file=sys.stderr)
            return 1
        shutil.rmtree(os.path.join(self.work, "roots"), ignore_errors=True)
        step("release gate passed")
        return 0

    def try_all(self, minbase, nss):
        self.try_root("empty", self.make_root("empty", None, BUNDLE))
        self.try_root("pki", self.make_root("pki", None, "/etc/pki/tls/certs/ca-bundle.crt"))
        self.try_root("bullseye", self.make_root("bullseye", minbase, BUNDLE))
        root = self.make_root("bullseye-nss", nss, BUNDLE)
        with open(os.path.join(root, "etc/nsswitch.conf")) as f:
            lines = f.read().splitlines()
        named = [line for line in lines if line.startswith(("passwd:", "hosts:"))]
        self.failures.check(any(line.startswith("hosts:") and "myhostname" in line for line in lines) and
                            any(line.startswith("passwd:") and "systemd" in line for line in lines),
                            f"bullseye-nss: nsswitch.conf does not name systemd's modules: {' '.join(named)} ")
        self.try_root("bullseye-nss", root)
        refuse = os.path.join(self.work, "refuse_syscalls")
        subprocess.run(["cc", "-O2", "-Wall", "-Werror", "-o", refuse,
                        os.path.join(SOURCE, "tests/support/refuse_syscalls.c")], check=True)
        root = self.make_root("sandbox", None, BUNDLE)
        # Without getrandom the kernel's random source is its device.
        os.makedirs(os.path.join(root, "dev"))
        subprocess.run(["mknod", "-m", "0666", os.path.join(root, "dev/urandom"), "c", "1", "9"], check=True)
        self.try_root("sandbox", root, [refuse])


def _contains(path, text):
    try:
        with open(path, errors="replace") as f:
            return text in f.read()
    except FileNotFoundError:
        return False


def main():
    directory = os.environ.get("RELEASE_GATE_DIR", "build/gate")
    return Gate(os.path.join(SOURCE, directory)).run()


if __name__ == "__main__":
    sys.exit(run(main))
