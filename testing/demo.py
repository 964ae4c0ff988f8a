#!/usr/bin/python3
"""Tells the agent's whole story on the bundled local backend, in an isolated
root under /tmp that stands in for / (the host is never touched: fake
systemctl, td-agent, dmidecode and killall on PATH record what the agent ran):
  1. enrolment of a new machine, which also finds a newer program published;
  2. the update installer puts that program in place right after that pass,
     checked against its MD5 and its release signature (Ed25519), and after
     the next pass records how the new program's first pass ended;
  3. an enabled pass with all six modules active: the log forwarder applies a
     real td-agent configuration (base64+zlib) through the stand-in tools;
  4. the execution report the backend received, and the host commands run.
With --removal, one more pass in which the backend disables the machine:
full removal of the modules, the units and /opt/tovakagent.
The isolated root (the machine's private key among its files) is removed on
every way out; --keep-root keeps it for a look afterwards.
  scripts/demo.sh [--removal] [--keep-root]
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import SOURCE, TESTING  # noqa: E402
from harness.backend import FakeBackend  # noqa: E402
from harness.checks import fail, run  # noqa: E402

USAGE = "usage: scripts/demo.sh [--removal] [--keep-root]"
METRICS = re.compile(r"^tovakagent_(last_pass_(exit_status|duration_seconds|report_accepted)|"
                     r"last_pass_module_exit_code\{module=\"(startup|marvolin-agent)\"|certificate_not_after|"
                     r"build_info|installer_installs)")


def indented(text, prefix="  "):
    for line in text.splitlines():
        print(prefix + line)


def newer_version(version):
    """The version with its last number raised."""
    last = re.search(r"\d+(?=\D*$)", version)
    return version[:last.start()] + str(int(last.group()) + 1) + version[last.end():]


def build(directory, *targets):
    """Builds targets; the output goes to <directory>.log, shown when the build fails."""
    started = time.monotonic()
    print(f"== building {' '.join(targets)} in {directory} (log: {directory}.log)", flush=True)
    with open(directory + ".log", "w") as log:
        built = subprocess.run(["cmake", "--build", directory, "-j", "2", "--target", *targets], stdout=log,
                               stderr=subprocess.STDOUT)
    if built.returncode != 0:
        with open(directory + ".log") as log:
            print(log.read(), end="", file=sys.stderr)
        fail(f"building {' '.join(targets)} in {directory}")
    print(f"   done in {int(time.monotonic() - started)} s", flush=True)


def configure(directory, *options):
    subprocess.run(["cmake", "-S", ".", "-B", directory, "-DCMAKE_BUILD_TYPE=Release", "-DTOVAK_TEST_HOOKS=ON",
                    *options], stdout=subprocess.DEVNULL, check=True)


def cached_setting(directory, name):
    with open(os.path.join(directory, "CMakeCache.txt")) as f:
        return re.search(rf"^{name}:\w*=(.*)$", f.read(), re.M).group(1)


def show_log(path):
    """The agent echoes its log lines on standard output (the journal, under systemd);
    read from there, they survive a full removal that deletes the log file."""
    with open(path, errors="replace") as f:
        for line in f:
            if line.startswith("{"):
                entry = json.loads(line)
                print("  %-7s %-15s %s" % (entry["level"], entry.get("agent_module", ""), entry["msg"][:140]))


def show_report(requests):
    reports = [r for r in requests if r["method"] == "POST" and r["path"].endswith("/log/")]
    report = json.loads(reports[-1]["body"])
    print("  execution %s, machine %s, agent %s" % (report["uuid"], report["machine"], report["agent_version"]))
    print("  %-16s %-4s %-4s %8s  %s" % ("submodule", "type", "code", "ms", "message"))
    for line in report["submodules"]:
        print("  %-16s %-4s %-4s %8s  %s" % (line["submodule"], line["type"], line["exit_code"], line["duration"],
                                              line["err_message"][:80]))


def show_requests(requests):
    for r in requests:
        print("  %-4s %s%s" % (r["method"], r["path"], "  (client certificate)" if r["client_cert_verified"] else ""))


def show_summary(path):
    with open(path) as f:
        s = json.load(f)
    lines = " ".join("%s/%s=%s" % (line["name"], line["type"], line["exit_code"]) for line in s["report"]["lines"])
    for key, value in [("pass", "%s .. %s, %d ms, exit status %d" % (s["start"], s["end"], s["duration_ms"],
                                                                     s["exit_status"])),
                       ("report", "accepted %s, core code %d, lines %s" % (s["report"]["accepted"],
                                                                          s["report"]["core_code"], lines)),
                       ("certificate_not_after", s["certificate_not_after"]), ("program", json.dumps(s["program"])),
                       ("update", json.dumps(s["update"])), ("installer", json.dumps(s["installer"]))]:
        print("  %-22s %s" % (key, value))


def listing(directory):
    try:
        return "".join(name + " " for name in sorted(os.listdir(directory)))
    except FileNotFoundError:
        return ""


class Demo:
    def __init__(self, root):
        self.root = root
        self.bin = os.path.join(root, "opt/tovakagent/bin")
        self.etc = os.path.join(root, "opt/tovakagent/etc")
        self.units = os.path.join(root, "usr/lib/systemd/system")
        self.calls = os.path.join(root, "host-commands.log")
        self.prom = os.path.join(root, "var/lib/prometheus/node-exporter")
        self.agent = os.path.join(self.bin, "tovakagent-updater.bin")
        self.installer = os.path.join(self.bin, "tovakagent-update-install")
        # What every command of the story runs with; the agent's own commands get the
        # backend's addresses too (environment()).
        self.env = dict(os.environ, TOVAK_TEST_ROOT=root, TOVAK_TEST_ENVIRONMENT="LOCAL",
                        PATH=os.path.join(TESTING, "fake_tools") + ":" + os.environ.get("PATH", ""),
                        FAKE_SYSTEMCTL_CALLS=self.calls, FAKE_TD_AGENT_CALLS=self.calls,
                        FAKE_KILLALL_CALLS=self.calls, FAKE_DMIDECODE_CALLS=self.calls)

    def install(self, build_dir):
        for path in (self.bin, self.etc, "etc/td-agent", "tmp", self.units, "backend/published", self.prom):
            os.makedirs(os.path.join(self.root, path), exist_ok=True)
        # Installed as the package installs them.
        for program in ("tovakagent-updater.bin", "src/installer/tovakagent-update-install"):
            shutil.copy2(os.path.join(build_dir, program), self.bin)
        for unit in ("tovak-agent-updater.service", "tovak-agent-updater.timer"):
            shutil.copy(os.path.join("packaging/systemd", unit), self.units)
        shutil.copy("/etc/os-release", os.path.join(self.root, "etc/os-release"))
        # td-agent as its package leaves it, with its default configuration; the node
        # exporter's textfile directory (above), as prometheus-node-exporter leaves it.
        with open(os.path.join(self.root, "etc/td-agent/td-agent.conf"), "w") as f:
            f.write("# td-agent default configuration\n<source>\n  @type forward\n</source>\n")
        # Provisioning: the machine's identity and key.
        with open(os.path.join(self.etc, ".machine_state"), "w") as f:
            f.write('{"MachineID":"demo-machine"}')
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                os.path.join(self.etc, "agent.key"))

    def publish(self, program):
        """Signed releases: the release key pair (the private key stays with whoever
        builds releases), the public key shipped to the machine, and the newer program
        published on the beta channel with the release tool."""
        key = os.path.join(self.root, "release-keys/update-signing.key")
        os.makedirs(os.path.dirname(key))
        openssl("genpkey", "-algorithm", "ed25519", "-out", key)
        openssl("pkey", "-in", key, "-pubout", "-out", os.path.join(self.etc, "update-signing.pem"))
        published = subprocess.run(["scripts/release.sh", "--test-build", "--key", key, "--channel", "beta",
                                    "--release", "2", program, os.path.join(self.root, "backend/published")],
                                   env=self.env, stdout=subprocess.PIPE, text=True)
        indented(published.stdout)
        if published.returncode != 0:
            fail("scripts/release.sh")

    def environment(self, backend):
        return dict(self.env, TOVAK_TEST_BACKEND_URL=backend.url, TOVAK_TEST_UPDATE_URL=backend.url,
                    SSL_CERT_FILE=backend.ca)

    def command(self, *command, **kwargs):
        return subprocess.run(command, env=self.env, stdout=subprocess.PIPE, text=True, **kwargs).stdout

    def version(self):
        return self.command(self.agent, "-version").splitlines()[-1]

    def service_start(self, title):
        """One start of the service: the installer (ExecStartPre), the agent, then the
        installer again with the pass's outcome as systemd hands it (ExecStopPost),
        which also installs a download the pass found published."""
        print(f"== {title}")
        print(f"  update installer: {self.command(self.installer, '--before-pass').rstrip()}", flush=True)
        out = os.path.join(self.root, "pass.out")
        with open(out, "w") as f:
            status = subprocess.run([self.agent], env=self.env, stdout=f, stderr=subprocess.STDOUT).returncode
        print(f"  agent exit status {status}; agent log:")
        show_log(out)
        if not os.path.exists(self.installer):
            print("  after the pass: no update installer any more (full removal deleted it)", flush=True)
            return
        after = dict(self.env, SERVICE_RESULT="success" if status == 0 else "exit-code", EXIT_CODE="exited",
                     EXIT_STATUS=str(status))
        indented(subprocess.run([self.installer, "--after-pass"], env=after, stdout=subprocess.PIPE,
                                text=True).stdout, "  after the pass: ")
        sys.stdout.flush()

    def story(self, removal):
        with FakeBackend(os.path.join(self.root, "backend"), "--demo", "--demo-story", "--machine-key",
                         os.path.join(self.etc, "agent.key"), "--update-dir",
                         os.path.join(self.root, "backend/published")) as backend:
            self.env = self.environment(backend)
            print(f"== isolated root: {self.root} (backend {backend.url})")
            print(f"== installed: {self.version()}")
            self.service_start("pass 1: enrolment of a new machine")
            beside = [n for n in sorted(os.listdir(self.bin)) if re.search(r"\.(md5|new|old|release|sig)$", n)]
            print(f"  beside the program now: {''.join(n + ' ' for n in beside)}")
            self.service_start("pass 2: enabled machine, all six modules")
            kept = [n for n in sorted(os.listdir(self.bin)) if n.endswith(".old")]
            print(f"== installed now: {self.version()}; kept: {' '.join(kept)}")
            print(f"== {self.agent} -show-info")
            indented("\n".join(line for line in self.command(self.agent, "-show-info").splitlines()
                               if not line.startswith('{"level"')))
            print("== td-agent configuration applied: /etc/td-agent/td-agent.conf")
            with open(os.path.join(self.root, "etc/td-agent/td-agent.conf")) as f:
                indented(f.read(), "  | ")
            print("== execution report the backend received (pass 2)")
            show_report(backend.requests())
            print("== host commands the agent ran (stand-in tools)")
            self.show_calls("  ")
            print("== requests the backend received")
            show_requests(backend.requests())
            print(f"== last-pass summary (pass 2): {self.etc}/last_pass.json")
            show_summary(os.path.join(self.etc, "last_pass.json"))
            print(f"== metrics for the node exporter: {self.prom}/tovakagent.prom (some of them)")
            with open(os.path.join(self.prom, "tovakagent.prom")) as f:
                indented("".join(line for line in f if METRICS.match(line)))
            if removal:
                self.removal(backend)
            sys.stdout.flush()

    def show_calls(self, prefix):
        with open(self.calls) as f:
            indented(f.read(), prefix)
        open(self.calls, "w").close()

    def removal(self, backend):
        # The backend now answers that this machine is disabled.
        backend.write_routes([{"method": "GET", "path": "/agent/agent/conf/", "require_client_cert": True,
                               "body_json": {"machine_id": "demo-machine", "enabled": False, "agent_channel": "beta",
                                             "active_modules": []}}])
        self.service_start("pass 3: the backend disables the machine (full removal)")
        print("  host commands:")
        self.show_calls("    ")
        print(f"  left of the installation: {listing(os.path.join(self.root, 'opt'))}(empty: /opt/tovakagent is gone)")
        print(f"  unit files left: {listing(self.units)}(none)")
        print(f"  metrics files left: {listing(self.prom)}(none)")


def openssl(*arguments):
    subprocess.run(["openssl", *arguments], stderr=subprocess.DEVNULL, check=True)


def main():
    removal = keep_root = False
    for argument in sys.argv[1:]:
        if argument == "--removal":
            removal = True
        elif argument == "--keep-root":
            keep_root = True
        else:
            print(USAGE, file=sys.stderr)
            return 2
    os.chdir(SOURCE)
    subprocess.run(["scripts/setup.sh"], check=True)
    # The program as installed, and the newer release the backend offers: the same
    # sources built with the last number of the version raised.
    print("== the first run builds the agent twice (Release with the test seams): usually")
    print("   10 to 20 minutes on a 2-core machine; later runs rebuild only what changed", flush=True)
    configure("build/demo")
    build("build/demo", "tovakagent-updater.bin", "tovakagent-update-install")
    configure("build/demo-next", f"-DTOVAK_VERSION={newer_version(cached_setting('build/demo', 'TOVAK_VERSION'))}")
    build("build/demo-next", "tovakagent-updater.bin")

    demo = Demo(tempfile.mkdtemp(prefix="tovak-demo-", dir="/tmp"))
    try:
        demo.install("build/demo")
        demo.publish("build/demo-next/tovakagent-updater.bin")
        demo.story(removal)
    finally:
        # The backend has ended by now: nothing writes under the root any more.
        if keep_root:
            print(f"== isolated root kept: {demo.root}")
        else:
            shutil.rmtree(demo.root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    # A signal ends the demo through its clean-up, so the root goes then too.
    sys.exit(run(main, prefix="demo.sh: ", signals=(signal.SIGINT, signal.SIGTERM, signal.SIGHUP)))
