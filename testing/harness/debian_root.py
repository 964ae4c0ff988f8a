"""Debian roots made once with debootstrap from the registry in apt's configuration and
kept for later runs, in one place for the release gate and the container test."""
import fcntl
import glob
import os
import re
import shutil

from . import SOURCE
from .checks import fail, step
from .processes import run_logged

CACHE = os.environ.get("TOVAK_DEBIAN_ROOTS_DIR", os.path.join(SOURCE, "build", "debian-roots"))


def _codename(os_release="/etc/os-release"):
    with open(os_release) as f:
        for line in f:
            name, _, value = line.strip().partition("=")
            if name == "VERSION_CODENAME":
                return value.strip('"')
    return ""


def _list_uri(text, suite):
    for line in text.splitlines():
        words = line.split()
        if not words or words[0] != "deb":
            continue
        i = 1
        if len(words) > 1 and words[1].startswith("["):
            while i < len(words) and not words[i].endswith("]"):
                i += 1
            i += 1
        if len(words) > i + 1 and words[i + 1] == suite:
            return words[i]
    return None


def _sources_uri(text, suite):
    for paragraph in re.split(r"\n[ \t]*\n", text):
        fields = {}
        for line in paragraph.splitlines():
            name, colon, value = line.partition(":")
            if colon and not line[:1].isspace():
                fields[name.strip()] = value.split()
        if "deb" in fields.get("Types", []) and suite in fields.get("Suites", []) and fields.get("URIs"):
            return fields["URIs"][0]
    return None


def debian_mirror(apt="/etc/apt", os_release="/etc/os-release"):
    """The registry this machine already uses: the URI of the first "deb" source of its
    own release (the same registry serves the other releases too), or None."""
    suite = _codename(os_release)
    files = [os.path.join(apt, "sources.list")] + sorted(glob.glob(os.path.join(apt, "sources.list.d", "*.list")))
    files += sorted(glob.glob(os.path.join(apt, "sources.list.d", "*.sources")))
    for path in files:
        if not os.path.isfile(path):
            continue
        with open(path) as f:
            text = f.read()
        uri = (_sources_uri if path.endswith(".sources") else _list_uri)(text, suite)
        if uri:
            return uri
    return None


def cached_root(suite, include=(), name="minbase", cache=None, mirror=None, debootstrap="debootstrap"):
    """The path of a minbase root of suite with the packages of include, made on first
    use (under a lock, so runs at the same time make it once) and kept while the same
    packages are asked for."""
    cache = cache or CACHE
    os.makedirs(cache, exist_ok=True)
    root = os.path.join(cache, f"{suite}-{name}")
    wanted = f"{suite} {','.join(include)}\n"
    marker = os.path.join(root, ".complete")
    with open(root + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if _read(marker) == wanted:
            return root
        mirror = mirror or debian_mirror()
        if not mirror:
            fail("no Debian source in apt's configuration")
        step(f"debootstrap --variant=minbase {suite} ({name}) from {mirror} (once; kept in {root})")
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(root + ".tmp", ignore_errors=True)
        command = [debootstrap, "--variant=minbase"] + ([f"--include={','.join(include)}"] if include else [])
        run_logged(command + [suite, root + ".tmp", mirror], os.path.join(cache, f"debootstrap-{suite}-{name}.log"),
                   "debootstrap")
        with open(os.path.join(root + ".tmp", ".complete"), "w") as f:
            f.write(wanted)
        os.rename(root + ".tmp", root)
    return root


def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


def fresh_copy(cache_root, path):
    """A copy of a cached root for one run (cp -a keeps owners, modes, devices, links)."""
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    run_logged(["cp", "-a", cache_root, path], path + ".cp.log", f"copying {cache_root}")
    os.remove(path + ".cp.log")
    complete = os.path.join(path, ".complete")
    if os.path.exists(complete):
        os.remove(complete)
    return path
