#!/bin/sh
# The Debian package installed, used, updated, removed and purged on a booted
# Debian 12 or Debian 11 container (testing/systemd_test.py says how).
# Run as root.
#   scripts/systemd_test.sh [bookworm|bullseye]
#   SYSTEMD_TEST_DIR   build directory (default build/systemd-test)
#   SYSTEMD_TEST_PORT  the fake backend's port (default: a free one)
exec /usr/bin/python3 "$(dirname "$0")/../testing/systemd_test.py" "$@"
