#!/bin/sh
# Builds the Debian package of the agent: a Release program with the build
# settings given in the environment or as NAME=value arguments, packed by
# CPack. Run as root on a fresh machine from a clean clone; installs what it
# needs. Prints the .deb's path as its last line.
#
# TOVAK_UPDATE_SIGNING_KEY names an Ed25519 public key (PEM) to ship as
# /opt/tovakagent/etc/update-signing.pem: machines then install only programs
# signed by its private key.
#
# TOVAK_UPDATE_ROOT_KEY (the root key's public half, PEM) and TOVAK_UPDATE_KEYSET
# (the fleet's current key set file, from release.sh --keyset) ship the root of
# trust of release keys; TOVAK_PACKAGE_RELEASE names the release number the
# packaged program is published as, so that a new machine takes no older release.
#
#   TOVAK_BACKEND_URL=https://api.example.com scripts/package.sh TOVAK_VERSION=1.16.0
#   scripts/package.sh TOVAK_UPDATE_SIGNING_KEY=/secure/update-signing.pub.pem
#   scripts/package.sh TOVAK_TEXTFILE_DIR=/var/lib/node_exporter/textfile
# The build refuses -dev packages of bundled libraries that apt's sources
# offer newer versions of (scripts/bundled_libraries.sh upgrade brings them
# up to date); TOVAK_ALLOW_OUTDATED_LIBRARIES=ON builds it anyway, warning.
# TOVAK_PACKAGE_BUILD_DIR (default build/package) names the build directory.
#
# The project's defaults for the endpoints are placeholders under .invalid
# that reach no one: a package built with one is refused unless
# TOVAK_ALLOW_PLACEHOLDERS=1 asks for it (the DSN's is fine with
# TOVAK_ENVIRONMENT=LOCAL, which turns error tracking off). What was built in
# is printed on standard error in -show-config's form.
set -eu
cd "$(dirname "$0")/.."
SETTINGS="TOVAK_BACKEND_URL TOVAK_UPDATE_URL TOVAK_SENTRY_DSN TOVAK_ENVIRONMENT TOVAK_VERSION TOVAK_UPDATE_SIGNING_KEY TOVAK_TEXTFILE_DIR TOVAK_ALLOW_OUTDATED_LIBRARIES TOVAK_UPDATE_ROOT_KEY TOVAK_UPDATE_KEYSET TOVAK_PACKAGE_RELEASE"

for arg in "$@"; do
  name="${arg%%=*}"
  case " $SETTINGS TOVAK_ALLOW_PLACEHOLDERS " in
    *" $name "*) [ "$name" != "$arg" ] && export "$arg" && continue ;;
  esac
  echo "package.sh: unknown argument '$arg' (expected NAME=value, NAME one of: $SETTINGS TOVAK_ALLOW_PLACEHOLDERS)" >&2
  exit 2
done

# An endpoint left out is the placeholder: a package that talks to nobody.
if [ "${TOVAK_ALLOW_PLACEHOLDERS:-0}" != 1 ]; then
  placeholders=""
  case "${TOVAK_BACKEND_URL:-.invalid}" in *.invalid*) placeholders="$placeholders TOVAK_BACKEND_URL" ;; esac
  case "${TOVAK_UPDATE_URL:-.invalid}" in *.invalid*) placeholders="$placeholders TOVAK_UPDATE_URL" ;; esac
  if [ "${TOVAK_ENVIRONMENT:-}" != LOCAL ]; then
    case "${TOVAK_SENTRY_DSN:-.invalid}" in *.invalid*) placeholders="$placeholders TOVAK_SENTRY_DSN" ;; esac
  fi
  if [ -n "$placeholders" ]; then
    echo "package.sh: no real endpoint for$placeholders (the default is a .invalid placeholder); give them, or TOVAK_ALLOW_PLACEHOLDERS=1 to build one anyway" >&2
    exit 2
  fi
fi

scripts/setup.sh package >&2

# Only a public Ed25519 key is shipped: a private key or another kind is refused.
if [ -n "${TOVAK_UPDATE_SIGNING_KEY-}" ]; then
  key="$TOVAK_UPDATE_SIGNING_KEY"
  if ! openssl pkey -pubin -in "$key" -noout -text 2>/dev/null | head -n 1 | grep -q '^ED25519 Public-Key'; then
    echo "package.sh: TOVAK_UPDATE_SIGNING_KEY=$key is not an Ed25519 public key in PEM" >&2
    exit 2
  fi
  export TOVAK_UPDATE_SIGNING_KEY="$(cd "$(dirname "$key")" && pwd)/$(basename "$key")"
fi

# The key set must be one the root key signed; the tool checks it as machines do.
if [ -n "${TOVAK_UPDATE_ROOT_KEY-}${TOVAK_UPDATE_KEYSET-}" ]; then
  /usr/bin/python3 scripts/keyset.py --verify "${TOVAK_UPDATE_KEYSET-}" --root "${TOVAK_UPDATE_ROOT_KEY-}" . >&2 || exit 2
  for name in TOVAK_UPDATE_ROOT_KEY TOVAK_UPDATE_KEYSET; do
    eval "file=\$$name"
    export "$name=$(cd "$(dirname "$file")" && pwd)/$(basename "$file")"
  done
fi
case "${TOVAK_PACKAGE_RELEASE:-0}" in
  *[!0-9]*) echo "package.sh: TOVAK_PACKAGE_RELEASE=$TOVAK_PACKAGE_RELEASE is not a release number" >&2; exit 2 ;;
esac

# The node exporter's textfile directory is compiled in as an absolute path.
case "${TOVAK_TEXTFILE_DIR:-/}" in
  /*) ;;
  *) echo "package.sh: TOVAK_TEXTFILE_DIR=$TOVAK_TEXTFILE_DIR is not an absolute path" >&2; exit 2 ;;
esac

# A setting not given falls back to the project's default, not to a previous run's.
DIR="${TOVAK_PACKAGE_BUILD_DIR:-build/package}"
set -- -S . -B "$DIR" -DCMAKE_BUILD_TYPE=Release -DTOVAK_TEST_HOOKS=OFF -DBUILD_TESTING=OFF -DTOVAK_UNITY=ON
for name in $SETTINGS; do
  eval "value=\${$name-}"
  if [ -n "$value" ]; then set -- "$@" "-D$name=$value"; else set -- "$@" "-U$name"; fi
done
command -v ccache >/dev/null && set -- "$@" -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
cmake "$@" >&2
cmake --build "$DIR" -j 2 >&2

# What was built in, as the program's -show-config prints it (the build
# host's own override file and signing key are not the package's).
cached() { sed -n "s/^$1:[A-Z]*=//p" "$DIR/CMakeCache.txt"; }
{
  echo "package.sh: built in:"
  echo "version: $(cached TOVAK_VERSION)"
  for pair in backend_url:TOVAK_BACKEND_URL update_url:TOVAK_UPDATE_URL sentry_dsn:TOVAK_SENTRY_DSN \
    environment:TOVAK_ENVIRONMENT textfile_dir:TOVAK_TEXTFILE_DIR; do
    echo "${pair%%:*} = $(cached "${pair#*:}" | sed 's|://[^/@]*@|://***@|')  [built in]"
  done
  "$DIR/tovakagent-updater.bin" -show-config | grep '^libraries: '
  key="$(cached TOVAK_UPDATE_SIGNING_KEY)"
  if [ -n "$key" ]; then
    echo "signing key: /opt/tovakagent/etc/update-signing.pem SHA256:$(openssl pkey -pubin -in "$key" -outform DER | sha256sum | cut -d' ' -f1)"
  else
    echo "signing key: none (any program whose checksum matches)"
  fi
} >&2

rm -f "$DIR"/*.deb
(cd "$DIR" && cpack -G DEB >&2)
deb=$(ls "$DIR"/*.deb)
case "$deb" in /*) echo "$deb" ;; *) echo "$(pwd)/$deb" ;; esac
