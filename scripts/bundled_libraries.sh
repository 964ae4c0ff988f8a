#!/bin/sh
# The Debian packages whose static libraries the self-contained program
# bundles, and whether they are current.
#   bundled_libraries.sh packages
#       one line per bundled library: "<library> <package> <installed version>",
#       the package found from the library file the compiler links
#   bundled_libraries.sh check [--allow-behind] [PACKAGE...]
#       fails, naming each package whose installed version is older than the
#       newest apt's sources offer (the security archive included), or when
#       those sources name no security archive; --allow-behind only warns
#   bundled_libraries.sh upgrade
#       as root: apt-get update, then upgrades the bundled packages
# The check reads apt's package lists as they are (run "upgrade", or
# apt-get update, first); APT_CONFIG is honoured as apt does.
set -eu

# library, the file its package is found by ("curl" is built from the
# source of its -dev package, scripts/build_static_curl.sh).
LIBRARIES="openssl:libcrypto.a libcurl:curl nghttp2:libnghttp2.a zlib:libz.a glibc:libc.a libstdcxx:libstdc++.a"

package_of() {  # <library file or "curl">
  if [ "$1" = curl ]; then
    echo libcurl4-openssl-dev
    return
  fi
  file="$(${CXX:-c++} -print-file-name="$1")"
  case "$file" in
    /*) ;;
    *) echo "bundled_libraries.sh: the compiler finds no $1" >&2; return 1 ;;
  esac
  owner="$(dpkg-query -S "$(readlink -f "$file")" 2>/dev/null | head -n 1)" ||
    { echo "bundled_libraries.sh: no package holds $file" >&2; return 1; }
  echo "${owner%%:*}"
}

installed_version() {  # <package>
  apt-cache policy "$1" | awk '$1 == "Installed:" { print $2; exit }'
}

packages() {
  for entry in $LIBRARIES; do
    package="$(package_of "${entry#*:}")"
    version="$(installed_version "$package")"
    case "$version" in
      "" | "(none)") echo "bundled_libraries.sh: $package is not installed" >&2; return 1 ;;
    esac
    echo "${entry%%:*} $package $version"
  done
}

check() {
  allow=no
  if [ "${1:-}" = --allow-behind ]; then
    allow=yes
    shift
  fi
  [ "$#" -gt 0 ] || set -- $(packages | awk '{ print $2 }')
  problems=""
  # A source whose suite (n=) is a security archive: without one, pending
  # security fixes cannot be seen.
  if ! apt-cache policy | grep -Eq 'n=[^,]*-security(,|$)'; then
    problems="apt's sources name no security archive, so its fixes cannot be seen"
  fi
  for package in "$@"; do
    # Installed, candidate, and where the candidate comes from.
    line="$(apt-cache policy "$package" | awk '
      $1 == "Installed:" { installed = $2 }
      $1 == "Candidate:" { candidate = $2 }
      $1 == "Version" && $2 == "table:" { table = 1; next }
      table && ($1 == candidate || ($1 == "***" && $2 == candidate)) { want = 1; next }
      table && want && NF >= 3 { from = $2 " " $3; want = 0 }
      END { print installed "|" candidate "|" from }')"
    installed="${line%%|*}"
    rest="${line#*|}"
    candidate="${rest%%|*}"
    from="${rest#*|}"
    case "$installed" in
      "" | "(none)") problems="${problems:+$problems; }$package is not installed"; continue ;;
    esac
    if [ -n "$candidate" ] && [ "$candidate" != "(none)" ] && dpkg --compare-versions "$installed" lt "$candidate"; then
      problems="${problems:+$problems; }$package $installed is installed, $candidate is offered by $from"
    fi
  done
  [ -n "$problems" ] || return 0
  if [ "$allow" = yes ]; then
    echo "bundled_libraries.sh: warning: the release bundles libraries that are not current: $problems" >&2
    return 0
  fi
  echo "bundled_libraries.sh: the release would bundle libraries that are not current: $problems" >&2
  echo "bundled_libraries.sh: run 'scripts/bundled_libraries.sh upgrade' as root, or build with" \
    "-DTOVAK_ALLOW_OUTDATED_LIBRARIES=ON to release them anyway" >&2
  return 1
}

upgrade() {
  list="$(packages | awk '{ print $2 }')"
  apt-get -q update
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive apt-get -q install -y --only-upgrade $list
}

command="${1:-}"
[ "$#" -eq 0 ] || shift
case "$command" in
  packages) packages ;;
  check) check "$@" ;;
  upgrade) upgrade ;;
  *) echo "usage: bundled_libraries.sh packages | check [--allow-behind] [PACKAGE...] | upgrade" >&2; exit 2 ;;
esac
