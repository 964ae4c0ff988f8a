#!/usr/bin/python3
"""The Debian package on a booted Debian 12 or Debian 11 (the release is the
argument: bookworm, the default, or bullseye): starts the fake backend on a
free port of this host's loopback, builds the .deb for it (Release), makes a
minimal root of that release once with debootstrap (harness/debian_root.py),
boots a copy of it with systemd-nspawn sharing the host's network, and tries
the package there as an administrator would:
  install (the timer is active); a start before provisioning is skipped;
  enrolment, then an enabled pass; a published update installed by the
  unit's ExecStopPost right after the pass that downloaded it (its
  ExecStartPre installs nothing); a crashing update rolled back by its ExecStopPost
  (when the installer has that); a failed pass's error in journalctl -p err;
  the operator's commands on PATH, and an override file that moves the
  machine to another backend; full removal ordered by the backend, after
  which dpkg's purge left behind takes the package off dpkg's list; remove
  and purge of a fresh install whose last pass failed leave nothing behind,
  systemd's failed units included.
Run as root (scripts/systemd_test.sh). Every server and the container stop by
their pid at the end.
  scripts/systemd_test.sh [bookworm|bullseye]
  SYSTEMD_TEST_DIR   build directory (default build/systemd-test)
  SYSTEMD_TEST_PORT  the fake backend's port (default: a free one)
"""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pki  # noqa: E402
from harness import SOURCE  # noqa: E402
from harness.backend import FakeBackend  # noqa: E402
from harness.checks import check, fail, run, step  # noqa: E402
from harness.container import BootedContainer  # noqa: E402
from harness.debian_root import cached_root, fresh_copy  # noqa: E402
from harness.package import HOST, built_port, test_package  # noqa: E402
from harness.processes import require_root  # noqa: E402

SUITES = ("bookworm", "bullseye")
# Packages of the minimal root: the base system with systemd as PID 1, and the
# package's dependencies (dpkg -i installs nothing else; the programs are
# self-contained, so no library is among them).
INCLUDE = ("systemd", "systemd-sysv", "dbus", "ca-certificates", "init-system-helpers", "dmidecode", "psmisc")
SERVICE = "tovak-agent-updater.service"
TIMER = "tovak-agent-updater.timer"
PROGRAM = "/opt/tovakagent/bin/tovakagent-updater.bin"
TEST_CA_CONF = "[Service]\nEnvironment=SSL_CERT_FILE=/usr/local/share/tovak-test/ca.pem\n"
FAILING_REPORT = [{"method": "POST", "path_regex": "/agent/agent/[^/]+/log/", "status": 500,
                   "body": "report store down"}]
# systemd 252 (Debian 12) names the condition; systemd 247 (Debian 11) only says it was skipped.
SKIPPED = re.compile(r"was skipped because of an unmet condition check "
                     r"\(ConditionPathExists=/opt/tovakagent/etc/\.machine_state\)|^Condition check resulted in .* "
                     r"being skipped\.$")
# Files of the system a package could leave behind.
SNAPSHOT = ("opt", "Applications", "usr/lib/systemd/system", "etc/systemd", "usr/share/doc/tovakagent-updater",
            "usr/share/man/man8", "usr/share/lintian/overrides")


def md5_of(path):
    try:
        with open(path, "rb") as f:
            return hashlib.md5(f.read()).hexdigest()
    except FileNotFoundError:
        return None


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


def write(path, text, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    if mode is not None:
        os.chmod(path, mode)


def matching(text, needle):
    """The lines of text that hold needle, printed as grep prints them."""
    lines = [line for line in text.splitlines() if needle in line]
    if lines:
        print("\n".join(lines), flush=True)
    return lines


def check_report(requests, dmi):
    """The enabled pass's execution report, and its inventory where the firmware has tables."""
    reports = [json.loads(r["body"]) for r in requests if r["method"] == "POST" and r["path"].endswith("/log/")]
    check(reports, "the enabled pass's report or inventory: no execution report")
    lines = reports[-1]["submodules"]
    print("report: " + ", ".join("%s %s" % (line["submodule"], line["exit_code"]) for line in lines), flush=True)
    check([line["submodule"] for line in lines][:3] == ["tovakagent-core", "startup", "hello-world"],
          f"the enabled pass's report or inventory: {lines}")
    check(lines[2]["exit_code"] == 0, f"the enabled pass's report or inventory: {lines[2]}")
    if dmi:
        check(any(r["method"] == "PUT" and r["path"].endswith("/startupinfo/linux/") for r in requests),
              "the enabled pass's report or inventory: no inventory")
    else:
        print("no firmware tables on this host: the inventory cannot be complete (%s)" % lines[1]["err_message"])


def check_moved(new_requests):
    """Every backend call of the pass went to the override's backend."""
    moved = [r for r in new_requests if r["path"].startswith("/moved/agent/")]
    stayed = [r["path"] for r in new_requests if r["path"].startswith("/agent/")]
    check(moved and not stayed, f"the override did not move the backend calls: {len(moved)} moved, stayed: {stayed}")
    print("the pass called the moved backend %d times, the built-in one never" % len(moved), flush=True)


class ContainerTest:
    def __init__(self, suite, directory):
        self.suite = suite
        self.run_root = os.path.join(directory, f"run-{suite}")
        self.work = os.path.join(directory, f"work-{suite}")
        self.bin = self.at("/opt/tovakagent/bin")
        self.agent_log = self.at("/opt/tovakagent/log/tovakagent-updater.bin.log")

    def at(self, path):
        """A path of the container, seen from the host."""
        return self.run_root + path

    def w(self, name):
        return os.path.join(self.work, name)

    # --- commands in the container ---
    def inside(self, *command, log=None, what=None):
        """Runs command in the container and fails the test when it fails (with what);
        with log, its output goes there and is shown then."""
        if log is None:
            status = self.container.run(*command)
        else:
            with open(self.w(log), "w") as out:
                status = subprocess.run(self.container.command(*command), stdout=out,
                                        stderr=subprocess.STDOUT).returncode
            if status != 0:
                print(read(self.w(log)), end="", file=sys.stderr)
        check(status == 0, what or f"{' '.join(command)} (in the container) exited with status {status}")

    def output(self, *command):
        return self.container.output(*command)

    def start_pass(self):
        """One start of the service, as the timer makes it; its systemctl status."""
        # Passes follow each other faster here than systemd's start rate limit allows.
        self.container.run("systemctl", "reset-failed", SERVICE, quiet=True)
        return self.container.run("systemctl", "start", SERVICE, limit=600, clean_env=False, quiet=True)

    def property(self, name):
        return self.output("systemctl", "show", "-P", name, SERVICE)

    def journal(self, *options):
        return self.output("journalctl", "--no-pager", "-o", "cat", *options, "-u", SERVICE)

    def logged(self, text):
        return os.path.isfile(self.agent_log) and text in read(self.agent_log)

    def snapshot(self):
        found = subprocess.run(["find", *SNAPSHOT], cwd=self.run_root, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL).stdout
        # Sorted as bytes, as LC_ALL=C sort does.
        return [line.decode(errors="surrogateescape") for line in sorted(found.splitlines())]

    def provision(self):
        write(self.w("machine_state"), '{"MachineID":"demo-machine"}')
        subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                        self.w("agent.key")], stderr=subprocess.DEVNULL, check=True)
        for name, target in (("machine_state", ".machine_state"), ("agent.key", "agent.key")):
            subprocess.run(["install", "-m", "0600", self.w(name), self.at("/opt/tovakagent/etc/" + target)],
                           check=True)

    def trust_test_ca(self):
        write(self.at(f"/etc/systemd/system/{SERVICE}.d/test-ca.conf"), TEST_CA_CONF)
        self.inside("systemctl", "daemon-reload")

    def update_routes(self, program, md5):
        """The channel publishes program (a file of the backend's directory) with its checksum."""
        self.backend.write_routes([
            {"method": ["GET", "HEAD"], "path_regex": r"/linux/tovakagent/[^/]+/tovakagent-updater\.bin\.md5",
             "body_json": {"FileName": "tovakagent-updater.bin", "MD5": md5}},
            {"method": ["GET", "HEAD"], "path_regex": r"/linux/tovakagent/[^/]+/tovakagent-updater\.bin",
             "body_file": program}])

    # --- the run ---
    def run(self):
        require_root("systemd_test.sh", "debootstrap, systemd-nspawn")
        subprocess.run([os.path.join(SOURCE, "scripts/setup.sh"), "package", "container"], stdout=sys.stderr,
                       check=True)
        shutil.rmtree(self.run_root, ignore_errors=True)
        shutil.rmtree(self.work, ignore_errors=True)
        backend_dir = self.w("backend")
        # The fake backend's certificate names the package's endpoint and its own address.
        pki.write_ca(os.path.join(backend_dir, "pki"))
        pki.write_server(os.path.join(backend_dir, "pki"), [HOST, "127.0.0.1", "localhost"])
        port = int(os.environ.get("SYSTEMD_TEST_PORT", "0"))
        try:
            with FakeBackend(backend_dir, "--demo", "--machine-key", self.at("/opt/tovakagent/etc/agent.key"),
                             port=port, prefer_port=built_port(), output=self.w("backend.out")) as self.backend:
                step(f"building the package (Release; backend https://{HOST}:{self.backend.port})")
                self.deb = test_package(self.backend.port, self.work)
                print(f"package: {self.deb}", flush=True)
                cache = cached_root(self.suite, INCLUDE, name="systemd")
                # A fresh copy of it for this run.
                fresh_copy(cache, self.run_root)
                write(self.at("/etc/hostname"), "systemd-test\n")
                with open(self.at("/etc/hosts"), "a") as f:
                    f.write(f"127.0.0.1 {HOST}\n")
                step("booting the container")
                with BootedContainer(self.run_root, self.w("console.log")) as self.container:
                    self.story()
        except BaseException:
            print(f"container root kept for a look: {self.run_root}; backend: {backend_dir}", file=sys.stderr)
            raise
        shutil.rmtree(self.run_root, ignore_errors=True)
        step(f"systemd container test passed on {self.suite}")
        return 0

    def story(self):
        self.install()
        self.enrol()
        self.update()
        self.rollback()
        self.release_tool()
        self.failed_pass()
        self.operator_commands()
        self.full_removal()
        self.remove_and_purge()

    def install(self):
        self.before = self.snapshot()
        shutil.copy(self.deb, self.at("/root/tovakagent-updater.deb"))
        step("dpkg -i")
        self.inside("dpkg", "-i", "/root/tovakagent-updater.deb", log="dpkg-install.log", what="dpkg -i")
        check(self.output("systemctl", "is-active", TIMER) == "active", "the timer is not active after dpkg -i")
        check(self.output("systemctl", "is-enabled", TIMER) == "enabled", "the timer is not enabled after dpkg -i")
        print("timer: active and enabled", flush=True)
        # From here on the passes are started one at a time by this test.
        self.inside("systemctl", "stop", TIMER)

        step("a start before provisioning is skipped")
        check(self.start_pass() == 0, "the unprovisioned start failed")
        # The unit's properties may be gone by now (an inactive unit is unloaded): the journal says it.
        skipped = [line for line in self.journal().splitlines() if SKIPPED.search(line)]
        check(skipped, "the journal does not show the start skipped by its condition")
        check(not os.path.exists(self.agent_log), "the agent ran before provisioning")
        print(skipped[-1], flush=True)

    def enrol(self):
        step(f"provisioning; the fake backend on 127.0.0.1:{self.backend.port}")
        self.provision()
        # The test CA, trusted by the service only (SSL_CERT_FILE).
        os.makedirs(self.at("/usr/local/share/tovak-test"), exist_ok=True)
        shutil.copy(self.backend.path("pki/ca.pem"), self.at("/usr/local/share/tovak-test/ca.pem"))
        self.trust_test_ca()

        step("pass 1: enrolment")
        check(self.start_pass() == 0, f"the enrolment pass failed: status {self.property('ExecMainStatus')}")
        check(self.logged("Machine activated!!!"), "no activation in the agent log")
        state = read(self.at("/opt/tovakagent/etc/.machine_state"))
        check('"Enabled":true' in state, "the machine is not enabled on disk")
        cert = self.at("/opt/tovakagent/etc/agent.pem")
        check(os.path.isfile(cert) and os.path.getsize(cert) > 0, "no client certificate")
        print(f"enrolled: {state}", flush=True)

        step("pass 2: enabled")
        check(self.start_pass() == 0, f"the enabled pass failed: status {self.property('ExecMainStatus')}")
        check(self.logged("Agent configuration: "), "the enabled pass fetched no configuration")
        # dmidecode (a dependency) is in place; its tables exist only where the
        # firmware has them (not on every virtual machine): only then is the inventory
        # complete, and it is sent with the enrolment pass.
        check(self.output("sh", "-c", "command -v dmidecode"), "dmidecode is not installed")
        check_report(self.backend.requests(), os.access("/sys/firmware/dmi/tables/DMI", os.R_OK))

    def update(self):
        step("an update published on the channel, installed by ExecStopPost after the pass that downloaded it")
        program = self.at(PROGRAM)
        self.original_md5 = md5_of(program)
        # The same program with other bytes at its end: another checksum, the same behaviour.
        published = self.backend.path("published.bin")
        shutil.copy(program, published)
        with open(published, "a") as f:
            f.write("\npublished for the container test\n")
        self.published_md5 = md5_of(published)
        self.update_routes("published.bin", self.published_md5)
        check(self.start_pass() == 0, "the pass that downloads the update failed")
        check(md5_of(program) == self.published_md5, "ExecStopPost did not install the update")
        check(not os.path.exists(program + ".new"), "the installed download is still there")
        check(md5_of(program + ".old") == self.original_md5, "the previous program was not kept")
        check(self.start_pass() == 0, "the new program's first pass failed")
        check(matching(self.journal(), "Kept version "), "the journal does not show the new program kept")
        print(f"installed: {self.published_md5} (previous kept as .old)", flush=True)

    def rollback(self):
        step("a published program that crashes on its first pass is rolled back by ExecStopPost")
        program = self.at(PROGRAM)
        version_line = self.output(PROGRAM, "-version")
        # Answers -version like the agent, crashes on a pass.
        crashing = self.backend.path("crashing.bin")
        write(crashing, '#!/bin/sh\nif [ "${1:-}" = -version ]; then printf "%%s" "%s"; exit 0; fi\nkill -SEGV $$\n'
              % version_line)
        self.update_routes("crashing.bin", md5_of(crashing))
        self.start_pass()  # downloads and installs it
        check(self.start_pass() != 0, "the crashing program's pass did not fail")  # crashes, rolled back
        check(md5_of(program) == self.published_md5, "ExecStopPost did not roll back")
        check(matching(self.journal(), "Rolled back to "), "the journal does not show the rollback")
        # The refused program is still published: it is never installed again.
        self.start_pass()
        check(md5_of(program) == self.published_md5, "the rolled-back program was installed again")
        print(f"rolled back to {self.published_md5}, and the crashing program stays refused", flush=True)
        self.update_routes("published.bin", self.published_md5)

    def release_tool(self):
        """A release published with the release tool and served as plain files, the
        channel's directory exactly as an update endpoint holds it; the machine has a
        signing key for this step only."""
        step("a release published with scripts/release.sh, installed after the pass that fetched it")
        key, signing = self.w("release.key"), self.at("/opt/tovakagent/etc/update-signing.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", key], stderr=subprocess.DEVNULL,
                       check=True)
        subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-out", signing], check=True)
        release = self.w("release.bin")
        shutil.copy(self.at(PROGRAM), release)
        with open(release, "a") as f:
            f.write("\nrelease 2 for the container test\n")
        with open(self.w("release.out"), "w") as out:
            published = subprocess.run([os.path.join(SOURCE, "scripts/release.sh"), "--key", key, "--channel", "beta",
                                        "--release", "2", release, self.backend.path("releases")], stdout=out)
        check(published.returncode == 0, f"release.sh: {read(self.w('release.out')).rstrip()}")
        self.backend.write_routes([{"method": ["GET", "HEAD"], "path_prefix": "/linux/tovakagent/", "dir": "releases"}])
        self.start_pass()  # downloads it with its statement and signature, then installs it
        check(os.path.isfile(self.at(PROGRAM + ".release")), "the release statement was not downloaded")
        check(md5_of(self.at(PROGRAM)) == md5_of(release), "ExecStopPost did not install the published release")
        check(self.start_pass() == 0, "the release's first pass failed")
        verified = [line for line in self.journal().splitlines() if "(release 2, signature verified" in line]
        check(verified, "the journal does not show the signed release installed")
        print(verified[-1], flush=True)
        os.remove(signing)

    def failed_pass(self):
        step("a failed pass's error in journalctl -p err")
        # The backend refuses the execution report: the pass logs an error and fails.
        self.backend.write_routes(FAILING_REPORT)
        check(self.start_pass() != 0, "the pass did not fail")
        errors = self.journal("-p", "err")
        error_lines = [line for line in errors.splitlines()
                       if '"level":"error","msg":"Error submitting execution logs' in line]
        if not any(line.startswith('{"agent_module"') for line in error_lines):
            print(errors, file=sys.stderr)
            fail("journalctl -p err does not show the pass's error line")
        # journald took the priority prefix off: the lines are exactly the log's.
        prefixed = [line for line in self.journal().splitlines() if re.match(r"<[0-9]>", line)]
        check(not prefixed, f"a priority prefix reached the journal text: {prefixed[:3]}")
        infos = sum('"level":"info"' in line for line in self.journal("-p", "info").splitlines())
        err_infos = sum('"level":"info"' in line for line in errors.splitlines())
        check(infos > 0 and err_infos == 0, f"info lines: {infos} at info, {err_infos} at err")
        print(next(line for line in errors.splitlines() if "Error submitting execution logs" in line)[:300],
              flush=True)

    def operator_commands(self):
        step("the operator's commands, and an override file that moves the machine")
        with open(self.w("status.out"), "w") as out:
            status = subprocess.run(self.container.command("tovakagent-updater.bin", "-status"), stdout=out,
                                    stderr=subprocess.STDOUT).returncode
        shown = read(self.w("status.out"))
        if status != 1 or not re.search(r"^enrolled: *yes", shown, re.M):
            print(shown, end="", file=sys.stderr)
        check(status == 1, f"-status after a failed pass: status {status}")
        check(re.search(r"^enrolled: *yes", shown, re.M), "-status does not say enrolled")
        check(re.search("^tovakagent-update-install ", self.output("tovakagent-update-install", "--version"), re.M),
              "the installer's --version")
        stray = self.container.run("tovakagent-updater.bin", "status", quiet=True)
        check(stray == 2, f"a stray word gave status {stray}, not 2")
        # The same fake backend under another name and path: every backend call of the pass must go there.
        moved = f"https://127.0.0.1:{self.backend.port}/moved"
        write(self.at("/etc/tovakagent/agent.conf"), f"backend_url = {moved}\n", 0o644)
        check(matching(self.output("tovakagent-updater.bin", "-show-config"),
                       f"backend_url = {moved}  [/etc/tovakagent/agent.conf line 1]"),
              "-show-config does not show the override")
        seen = len(self.backend.requests())
        self.start_pass()
        check_moved(self.backend.requests(seen))
        shutil.rmtree(self.at("/etc/tovakagent"))

    def full_removal(self):
        step("the backend disables the machine: full removal")
        self.backend.write_routes([{"method": "GET", "path": "/agent/agent/conf/", "require_client_cert": True,
                                    "body_json": {"machine_id": "demo-machine", "enabled": False,
                                                  "agent_channel": "beta", "active_modules": []}}])
        check(self.start_pass() == 0, f"the removal pass failed: status {self.property('ExecMainStatus')}")
        for gone in ("/opt/tovakagent", f"/usr/lib/systemd/system/{SERVICE}", f"/usr/lib/systemd/system/{TIMER}"):
            check(not os.path.exists(self.at(gone)), f"{gone} is still there after full removal")
        check(self.output("systemctl", "is-enabled", TIMER) != "enabled", "the timer is still enabled")
        print("units and /opt/tovakagent deleted", flush=True)
        # The purge the removal left behind runs 30 s after the pass; wait until
        # dpkg has finished it (its status passes through half-installed on the way).
        for _ in range(120):
            listed = self.output("dpkg-query", "-W", "-f=${db:Status-Status}", "tovakagent-updater")
            if listed in ("", "not-installed"):
                break
            time.sleep(1)
        if listed not in ("", "not-installed"):
            self.container.run("journalctl", "--no-pager", "-u", "tovakagent-updater-purge")
            fail(f"dpkg still lists the package: {listed}")
        print("dpkg no longer lists the package", flush=True)
        self.inside("dpkg", "-P", "tovakagent-updater", log="dpkg-purge-removed.log", what="dpkg -P after full removal")
        said = [line for line in read(self.w("dpkg-purge-removed.log")).splitlines()
                if "fail" in line.lower() or "error" in line.lower()]
        check(not said, f"a later dpkg -P printed an error: {said}")
        failed = self.failed_units()
        check(not failed, f"failed units after full removal: {failed}")
        shutil.rmtree(self.at(f"/etc/systemd/system/{SERVICE}.d"))
        self.inside("systemctl", "daemon-reload")

    def failed_units(self):
        listed = self.output("systemctl", "list-units", "--failed", "--all", "--plain", "--no-legend")
        return [line for line in listed.splitlines() if "tovak" in line]

    def remove_and_purge(self):
        step("remove and purge of a fresh install")
        self.backend.write_routes([])
        self.inside("dpkg", "-i", "/root/tovakagent-updater.deb", log="dpkg-install2.log", what="dpkg -i again")
        self.inside("systemctl", "stop", TIMER)
        self.provision()
        self.trust_test_ca()
        # Purge removes the metrics file: the container gets the node exporter's
        # textfile directory (owned by another user, as Debian's is) before a pass
        # writes the file there; purge must take the file and keep the directory.
        textfile = self.at("/var/lib/prometheus/node-exporter")
        metrics = os.path.join(textfile, "tovakagent.prom")
        os.makedirs(textfile, exist_ok=True)
        subprocess.run(["chown", "-R", "65534:65534", self.at("/var/lib/prometheus")], check=True)
        check(self.start_pass() == 0, "the pass of the fresh install failed")
        check(os.path.isfile(metrics), "the pass wrote no metrics file")
        check(os.path.isdir(self.at("/Applications/tovakagent/log")), "the agent made no /Applications/tovakagent/log")
        # The last pass fails: the service is left failed until the package goes.
        self.backend.write_routes(FAILING_REPORT)
        check(self.start_pass() != 0, "the last pass before removal did not fail")
        state = self.output("systemctl", "is-failed", SERVICE)
        check(state == "failed", f"the failed pass left the service {state}")
        shutil.rmtree(self.at(f"/etc/systemd/system/{SERVICE}.d"))
        self.inside("dpkg", "-r", "tovakagent-updater", log="dpkg-remove.log", what="dpkg -r")
        check(os.path.isfile(self.at("/opt/tovakagent/etc/.machine_state")), "dpkg -r deleted the machine's identity")
        check(not os.path.exists(self.at(PROGRAM)), "dpkg -r left the program")
        check(not os.path.exists(metrics), "dpkg -r left tovakagent.prom: a removed agent still reports")
        self.inside("dpkg", "-P", "tovakagent-updater", log="dpkg-purge.log", what="dpkg -P")
        check(os.path.isdir(textfile), "purge deleted the textfile directory")
        check(not os.path.lexists(metrics), "dpkg -P left tovakagent.prom in the textfile directory")
        left = os.listdir(textfile)
        check(not left, f"dpkg -P left files in the textfile directory: {' '.join(left)}")
        print("purge removed the metrics file", flush=True)
        self.inside("systemctl", "daemon-reload")
        failed = self.failed_units()
        check(not failed, f"systemd still lists failed units after purge: {' '.join(failed)}")
        print("systemd lists no failed unit of the agent", flush=True)
        after = self.snapshot()
        if after != self.before:
            write(self.w("before"), "\n".join(self.before) + "\n")
            write(self.w("after"), "\n".join(after) + "\n")
            subprocess.run(["diff", "-u", self.w("before"), self.w("after")], stdout=sys.stderr)
            fail("dpkg -P left something behind")
        check(os.path.isdir(self.at("/opt")), "dpkg -P deleted /opt")
        print("nothing left behind; /opt stays", flush=True)


def main():
    suite = (sys.argv[1:] or [""])[0] or "bookworm"
    if suite not in SUITES:
        print(f"systemd_test.sh: unknown release '{suite}' (bookworm or bullseye)", file=sys.stderr)
        return 2
    directory = os.path.join(SOURCE, os.environ.get("SYSTEMD_TEST_DIR", "build/systemd-test"))
    return ContainerTest(suite, directory).run()


if __name__ == "__main__":
    sys.exit(run(main))
