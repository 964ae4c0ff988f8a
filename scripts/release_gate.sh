#!/bin/sh
# The release gate: the packaged program, with the environment cleared, in an
# empty root, a root with its CA bundle under /etc/pki, two Debian 11 roots and
# a sandbox refusing getrandom and clone3 (testing/release_gate.py says how).
# Run as root.
#   RELEASE_GATE_DIR   build directory (default build/gate)
#   RELEASE_GATE_PORT  the fake backend's port (default: a free one)
exec /usr/bin/python3 "$(dirname "$0")/../testing/release_gate.py" "$@"
