"""The Debian package the release gate and the container test try, built by
scripts/test_package.sh with its endpoints at https://updates.gate.test:<port>."""
import fcntl
import os
import re
import shutil
import subprocess

from . import SOURCE
from .checks import check

HOST = "updates.gate.test"
BUILD_DIR = os.environ.get("TOVAK_TEST_PACKAGE_DIR", os.path.join(SOURCE, "build", "test-package"))


def built_port(build_dir=None):
    """The port the last package of build_dir was built for, or None: starting the fake
    backend there when it is free spares a rebuild."""
    try:
        with open(os.path.join(build_dir or BUILD_DIR, "CMakeCache.txt")) as f:
            found = re.search(rf"^TOVAK_BACKEND_URL:\w*=https://{re.escape(HOST)}:(\d+)$", f.read(), re.M)
    except FileNotFoundError:
        return None
    return int(found.group(1)) if found else None


def test_package(port, into, build_dir=None):
    """Builds the package for port and copies it into the directory into (the build
    directory is one for every caller, used by one at a time); returns the copy's path."""
    build_dir = build_dir or BUILD_DIR
    os.makedirs(os.path.dirname(build_dir), exist_ok=True)
    with open(build_dir + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        built = subprocess.run([os.path.join(SOURCE, "scripts", "test_package.sh"), str(port)], cwd=SOURCE,
                               env=dict(os.environ, TOVAK_TEST_PACKAGE_DIR=build_dir),
                               stdout=subprocess.PIPE, text=True)
        lines = built.stdout.splitlines()
        deb = lines[-1] if built.returncode == 0 and lines else ""
        check(deb and os.path.isfile(deb), "scripts/test_package.sh built no package")
        os.makedirs(into, exist_ok=True)
        copy = os.path.join(into, os.path.basename(deb))
        shutil.copy(deb, copy)
    return copy
