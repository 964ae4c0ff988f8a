#!/bin/sh
# Installs the Debian packages the build, the tests and the demo need.
# Idempotent and quiet when everything is there already; run as root.
# "setup.sh package" adds what building and checking the Debian package needs.
set -eu

PACKAGES="build-essential cmake pkg-config libcurl4-openssl-dev libssl-dev zlib1g-dev nlohmann-json3-dev clang-16 libclang-rt-16-dev llvm-16
googletest libgtest-dev libgmock-dev libbenchmark-dev python3 python3-cryptography openssl nghttp2-server"
# dpkg-dev: dpkg-shlibdeps for the package's dependencies; systemd: systemd-analyze.
[ "${1:-}" = package ] && PACKAGES="$PACKAGES dpkg-dev lintian systemd"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

echo "Installing:$missing"
if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh: must run as root to install packages" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing >/dev/null
