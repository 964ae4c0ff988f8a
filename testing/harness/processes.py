"""Commands and child processes of a test run."""
import os
import subprocess
import sys
import time

from .checks import CheckFailed, fail, report


class ChildContext:
    """A child process of ours as a context: start() on the way in, stop() on the way
    out, a failed start included; a failed check passing through is reported first
    (the stop may take a while)."""

    def __enter__(self):
        try:
            self.start()
        except BaseException as error:
            self.__exit__(type(error), error, None)
            raise
        return self

    def __exit__(self, _kind, error, _trace):
        if isinstance(error, CheckFailed):
            report(error)
        self.stop()


def stop_process(process, resend_seconds=5.0, give_up_seconds=60.0, poll_seconds=0.5):
    """Ends a child of ours by its pid: SIGTERM, again every resend_seconds (a container
    still booting may miss it), SIGKILL after give_up_seconds. Returns its status."""
    deadline = time.monotonic() + give_up_seconds
    next_term = time.monotonic()
    while process.poll() is None and time.monotonic() < deadline:
        if time.monotonic() >= next_term:
            process.terminate()
            next_term = time.monotonic() + resend_seconds
        time.sleep(poll_seconds)
    if process.poll() is None:
        process.kill()
    return process.wait()


def tail(path, lines=30):
    """The last lines of a log file, or "" when there is none."""
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except FileNotFoundError:
        return ""


def require_root(program, why):
    if os.geteuid() != 0:
        print(f"{program}: must run as root ({why})", file=sys.stderr)
        sys.exit(1)


def run_logged(command, log, what, lines=30, **kwargs):
    """Runs a command with its output in a log file; on failure the log's end is shown
    and the run fails with `what`."""
    with open(log, "w") as out:
        status = subprocess.run(command, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                **kwargs).returncode
    if status != 0:
        print(tail(log, lines), end="", file=sys.stderr)
        fail(what)
