#!/bin/sh
# The agent's whole story on the bundled local backend, in an isolated root
# under /tmp (testing/demo.py says what it shows).
#   scripts/demo.sh [--removal] [--keep-root]
exec /usr/bin/python3 "$(dirname "$0")/../testing/demo.py" "$@"
