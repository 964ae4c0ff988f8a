"""The fake backend (testing/fake_backend.py) as a context: started on a free port,
ready within a bounded wait or a loud failure, stopped by its pid on the way out."""
import json
import os
import subprocess
import time

from . import PYTHON, TESTING
from .checks import CheckFailed
from .processes import ChildContext, stop_process

FAKE_BACKEND = os.path.join(TESTING, "fake_backend.py")
# The backend's own words when its port is taken (fake_backend.py main()).
BUSY = "fake_backend: cannot listen on "


class BackendFailed(CheckFailed):
    pass


class FakeBackend(ChildContext):
    """with FakeBackend(workdir, "--demo", ...) as backend: backend.port, .url, .ca.

    port=0 lets the backend bind a free port and report it in ready.json. prefer_port
    is tried first when given (a port something was built for before) and left for a
    free one when it is taken. The backend's output goes to output (default
    workdir + ".out") and is shown when it ends before it is ready."""

    def __init__(self, workdir, *options, port=0, prefer_port=None, ready_seconds=30.0, output=None,
                 program=(PYTHON, FAKE_BACKEND)):
        self.dir = os.path.abspath(workdir)
        self.options = list(options)
        self.ports = [port] if prefer_port is None or port else [prefer_port, 0]
        self.ready_seconds = ready_seconds
        self.output = output or self.dir + ".out"
        self.program = list(program)
        self.process = None
        self.port = self.url = self.ca = None

    def start(self):
        os.makedirs(self.dir, exist_ok=True)
        for port in self.ports:
            try:
                return self._start(port)
            except BackendFailed:
                if port == self.ports[-1] or BUSY not in self.output_text():
                    raise

    def _start(self, port):
        ready_path = os.path.join(self.dir, "ready.json")
        if os.path.exists(ready_path):
            os.remove(ready_path)
        with open(self.output, "w") as out:
            self.process = subprocess.Popen(self.program + ["--dir", self.dir, "--port", str(port)] + self.options,
                                            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + self.ready_seconds
        while not os.path.exists(ready_path):
            status = self.process.poll()
            if status is not None:
                self.process = None
                raise BackendFailed(f"the fake backend ended with status {status} before it was ready:\n"
                                    f"{self.output_text().rstrip()}")
            if time.monotonic() > deadline:
                self.stop()
                raise BackendFailed(f"the fake backend was not ready within {self.ready_seconds:g} s "
                                    f"(its output: {self.output})")
            time.sleep(0.05)
        with open(ready_path) as f:
            ready = json.load(f)
        self.port, self.url, self.ca = ready["port"], ready["url"], ready["ca"]
        return self

    def stop(self):
        if self.process is not None:
            stop_process(self.process, give_up_seconds=30)
            self.process = None

    def output_text(self):
        with open(self.output, errors="replace") as f:
            return f.read()

    def path(self, name):
        return os.path.join(self.dir, name)

    def write_routes(self, rules):
        """routes.json replaced whole (by rename): a request never reads half of it."""
        text = rules if isinstance(rules, str) else json.dumps(rules)
        with open(self.path("routes.json.tmp"), "w") as f:
            f.write(text)
        os.replace(self.path("routes.json.tmp"), self.path("routes.json"))

    def requests(self, since=0):
        """The requests recorded so far (requests.jsonl), from the since-th on."""
        try:
            with open(self.path("requests.jsonl")) as f:
                return [json.loads(line) for line in f][since:]
        except FileNotFoundError:
            return []
