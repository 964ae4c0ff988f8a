#!/bin/sh
# Installs the Debian packages the build, the tests and the demo need, plus
# any named as arguments (bench/run.sh names its own; "static", "package",
# "container" and "fuzz" stand for what the self-contained Release program,
# building and checking the Debian package, its test in a booted container or
# the fuzz targets need). Idempotent and quiet
# when everything is there already; run as root. Installing never starts a
# service (nginx would otherwise listen on port 80, the node exporter on 9100;
# the tests start their own node exporter, promtool is in prometheus).
set -eu

PACKAGES="build-essential cmake pkg-config libcurl4-openssl-dev libssl-dev zlib1g-dev nlohmann-json3-dev
googletest libgtest-dev libgmock-dev libbenchmark-dev python3 python3-cryptography openssl nghttp2-server
prometheus prometheus-node-exporter"
for extra in "$@"; do
  # dpkg-dev: dpkg-shlibdeps and dpkg-buildflags; systemd: systemd-analyze; man-db:
  # man --warnings; dmidecode and psmisc: the package check asks dpkg which
  # packages hold the tools the agent runs.
  # static: the static libraries of OpenSSL, zlib (libssl-dev, zlib1g-dev above)
  # and nghttp2; dpkg-dev's dpkg-source unpacks Debian's curl source package
  # for scripts/build_static_curl.sh.
  case "$extra" in
    static) PACKAGES="$PACKAGES libnghttp2-dev dpkg-dev" ;;
    package) PACKAGES="$PACKAGES libnghttp2-dev dpkg-dev lintian systemd man-db dmidecode psmisc" ;;
    container) PACKAGES="$PACKAGES debootstrap systemd-container" ;;
    # libFuzzer and the sanitizers' symbolizer for scripts/fuzz.sh.
    fuzz) PACKAGES="$PACKAGES clang-16 libclang-rt-16-dev llvm-16" ;;
    *) PACKAGES="$PACKAGES $extra" ;;
  esac
done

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
no_start="$(mktemp)"
trap 'rm -f "$no_start"' EXIT
printf '#!/bin/sh\nexit 101\n' >"$no_start"
chmod +x "$no_start"
export DEBIAN_FRONTEND=noninteractive POLICYRCD="$no_start" RUNLEVEL=1
# Waits for another apt run (a parallel set-up) instead of failing at once.
apt-get -o DPkg::Lock::Timeout=600 update -qq
# shellcheck disable=SC2086
apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends $missing >/dev/null
