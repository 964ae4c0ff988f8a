"""The test harness of the release gate, the container test and the demo: the fake
backend as a context, Debian roots made once, a booted container, loud checks.
Runs under Debian's /usr/bin/python3 only (pki.py needs python3-cryptography)."""
import os

TESTING = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE = os.path.dirname(TESTING)
PYTHON = "/usr/bin/python3"
