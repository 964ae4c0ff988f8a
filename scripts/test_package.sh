#!/bin/sh
# The Debian package that the release gate (scripts/release_gate.sh) and the
# container test (scripts/systemd_test.sh) try: a Release package whose
# endpoints are https://updates.gate.test:<port>, a name each test root maps
# to 127.0.0.1 in its own /etc/hosts, with error tracking off; the port is the
# one their fake backend took (testing/harness/package.py). Built in
# TOVAK_TEST_PACKAGE_DIR (default build/test-package) for both; prints the
# .deb's path as its last line. Run as root.
#   scripts/test_package.sh [port]   (default 47913)
set -eu
cd "$(dirname "$0")/.."
PORT="${1:-47913}"
DIR="${TOVAK_TEST_PACKAGE_DIR:-build/test-package}"
TOVAK_PACKAGE_BUILD_DIR="$DIR" TOVAK_BACKEND_URL="https://updates.gate.test:$PORT" \
  TOVAK_UPDATE_URL="https://updates.gate.test:$PORT" TOVAK_ENVIRONMENT=LOCAL exec scripts/package.sh
