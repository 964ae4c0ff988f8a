"""A Debian root booted with systemd-nspawn, sharing the host's network so the
programs inside reach servers on 127.0.0.1; commands run there through nsenter."""
import subprocess
import time

from .checks import check, fail
from .processes import ChildContext, stop_process, tail

PATH = "PATH=/usr/sbin:/usr/bin:/sbin:/bin"


class BootedContainer(ChildContext):
    """with BootedContainer(root, console_log) as container: container.run(...).
    Leaving it asks the container's systemd to shut down (SIGTERM to systemd-nspawn),
    and kills systemd-nspawn when that takes more than a minute."""

    def __init__(self, root, console_log, machine="tovak-systemd-test", boot_tries=600):
        self.root = root
        self.console_log = console_log
        self.machine = machine
        self.boot_tries = boot_tries
        self.process = None
        self.init = None
        self.state = None

    def start(self):
        with open(self.console_log, "w") as console:
            self.process = subprocess.Popen(
                ["systemd-nspawn", "--quiet", f"--directory={self.root}", "--boot", "--register=no", "--keep-unit",
                 "--console=pipe", f"--machine={self.machine}"],
                stdin=subprocess.DEVNULL, stdout=console, stderr=subprocess.STDOUT)
        for _ in range(self.boot_tries):
            if self.process.poll() is not None:
                fail(f"systemd-nspawn ended:\n{tail(self.console_log, 200)}")
            # The container's PID 1 is nspawn's child (named systemd before it runs it).
            child = self._first_child()
            if child and _command_name(child) == "systemd":
                self.init = child
                # No answer or "offline" until systemd runs there with its bus; --wait
                # then waits for the boot to end.
                self.state = self.output("systemctl", "is-system-running", "--wait", limit=120, clean_env=False)
                if self.state not in ("", "offline"):
                    break
            time.sleep(0.2)
        check(self.init, "no systemd in the container")
        check(self.state in ("running", "degraded"), f"the container's systemd is '{self.state}'")
        print(f"container: {self.state}", flush=True)

    def _first_child(self):
        found = subprocess.run(["ps", "-o", "pid=", "--ppid", str(self.process.pid)], stdout=subprocess.PIPE,
                               text=True).stdout.split()
        return found[0] if found else None

    def command(self, *command, limit=None, clean_env=True):
        """The host's command line that runs command in the container."""
        line = ["timeout", str(limit)] if limit else []
        line += ["nsenter", "--target", str(self.init), "--all"]
        if clean_env:
            line += ["env", "-i", PATH, "LANG=C.UTF-8"]
        return line + list(command)

    def run(self, *command, limit=None, clean_env=True, quiet=False):
        """The command's exit status; its output is the run's unless quiet."""
        sink = subprocess.DEVNULL if quiet else None
        return subprocess.run(self.command(*command, limit=limit, clean_env=clean_env), stdout=sink,
                              stderr=sink).returncode

    def output(self, *command, limit=None, clean_env=True):
        """What the command printed on standard output, without its last line feed
        (as the shell's $(...)), whatever its status; its errors are dropped."""
        done = subprocess.run(self.command(*command, limit=limit, clean_env=clean_env), stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
        return done.stdout.rstrip("\n")

    def stop(self):
        # systemd-nspawn hands SIGTERM to the container's systemd as a shutdown request.
        if self.process is not None:
            stop_process(self.process)
            self.process = None


def _command_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except FileNotFoundError:
        return None
