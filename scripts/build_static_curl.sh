#!/bin/sh
# Builds the static libcurl the self-contained Release program links: from
# Debian's own curl source package of the installed libcurl version (apt's
# source download), configured for HTTP and HTTPS only over the static
# OpenSSL, zlib and nghttp2 of their -dev packages, with Debian's hardening
# flags. Debian's own libcurl.a cannot be linked into a static program: it
# needs Kerberos, LDAP and p11-kit, which ship no static libraries.
#
# The source list is derived at run time from apt's own configuration (each
# "deb" source of this release becomes "deb-src") and used through a private
# apt directory, so the host's apt state is left as it was.
#
# Installs into <cache>/curl-<version>-<options> (default cache build/static-deps) and
# prints that directory as its last line; a second run with the same version
# only prints it. Needs the packages of `scripts/setup.sh static`; run as
# any user that can write the cache.
set -eu
cd "$(dirname "$0")/.."
CACHE="${1:-build/static-deps}"
case "$CACHE" in /*) ;; *) CACHE="$(pwd)/$CACHE" ;; esac

# What the library is built with: HTTP and HTTPS only, OpenSSL, zlib and
# nghttp2, the threaded resolver; no netrc, no CA bundle or path compiled in
# (the program finds the system's), nothing that needs another library.
OPTIONS="--disable-shared --enable-static --with-pic
  --disable-dependency-tracking --disable-manual
  --enable-http --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict
  --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp --disable-gopher
  --disable-mqtt --disable-netrc --enable-threaded-resolver --disable-ares
  --with-openssl --with-zlib --with-nghttp2 --without-ca-bundle --without-ca-path --without-ca-fallback
  --without-libpsl --without-libidn2 --without-zstd --without-brotli --without-libssh --without-libssh2
  --without-librtmp --without-gssapi --without-nghttp3 --without-ngtcp2 --without-hyper --without-quiche
  --without-msh3 --disable-kerberos-auth --disable-negotiate-auth --disable-sspi
  --disable-alt-svc --disable-hsts"
VERSION="$(dpkg-query -W -f='${Version}' libcurl4-openssl-dev 2>/dev/null || true)"
[ -n "$VERSION" ] || { echo "build_static_curl.sh: libcurl4-openssl-dev is not installed" >&2; exit 1; }
# Keyed by the version ("1:7.88.1-10+deb12u15" without the epoch's colon) and
# the options, so that a change of either builds again.
PREFIX="$CACHE/curl-$(echo "$VERSION" | tr ':' '_')-$(echo "$OPTIONS" | cksum | cut -d' ' -f1)"
if [ -f "$PREFIX/.complete" ]; then
  echo "$PREFIX"
  exit 0
fi

WORK="$CACHE/work"
rm -rf "$WORK" "$PREFIX"
mkdir -p "$WORK/apt/sources.list.d" "$WORK/apt/lists/partial" "$WORK/apt/cache/archives/partial" "$WORK/src"

# --- the source list, from apt's configuration ---
CODENAME="$(. /etc/os-release && echo "${VERSION_CODENAME-}")"
[ -n "$CODENAME" ] || { echo "build_static_curl.sh: no VERSION_CODENAME in /etc/os-release" >&2; exit 1; }
# deb822 files: each stanza of type deb whose suites are this release's
# (bookworm, bookworm-updates, bookworm-security) again as deb-src.
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  awk -v codename="$CODENAME" '
    function flush() {
      if (types ~ /(^| )deb( |$)/ && suites ~ "(^| )" codename "(-[a-z]+)?( |$)") {
        for (i = 1; i <= n; i++) {
          line = lines[i]
          if (line ~ /^Types:/) line = "Types: deb-src"
          print line
        }
        print ""
      }
      n = 0; types = suites = ""
    }
    /^[ \t]*#/ { next }
    /^[ \t]*$/ { flush(); next }
    { lines[++n] = $0 }
    /^Types:/ { t = $0; sub(/^Types:[ \t]*/, "", t); types = t }
    /^Suites:/ { s = $0; sub(/^Suites:[ \t]*/, "", s); suites = s }
    END { flush() }' "$f" >>"$WORK/apt/sources.list.d/derived.sources"
done
# One-line files: "deb [options] uri suite components" of this release.
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  awk -v codename="$CODENAME" '
    $1 == "deb" { i = 2; if ($2 ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
                  if ($(i + 1) ~ "^" codename "(-[a-z]+)?$") { $1 = "deb-src"; print } }' "$f"
done >"$WORK/apt/sources.list"
if [ ! -s "$WORK/apt/sources.list" ] && [ ! -s "$WORK/apt/sources.list.d/derived.sources" ]; then
  echo "build_static_curl.sh: no Debian $CODENAME source in apt's configuration" >&2
  exit 1
fi

apt_private() {
  apt-get -q -o Dir::Etc::sourcelist="$WORK/apt/sources.list" -o Dir::Etc::sourceparts="$WORK/apt/sources.list.d" \
    -o Dir::State::Lists="$WORK/apt/lists" -o Dir::Cache="$WORK/apt/cache" \
    -o Dir::Cache::pkgcache="" -o Dir::Cache::srcpkgcache="" -o APT::Sandbox::User=root "$@"
}
echo "build_static_curl.sh: curl $VERSION from Debian's source package" >&2
apt_private update >"$WORK/apt.log" 2>&1 || { cat "$WORK/apt.log" >&2; exit 1; }
(cd "$WORK/src" && apt_private source "curl=$VERSION") >>"$WORK/apt.log" 2>&1 || { cat "$WORK/apt.log" >&2; exit 1; }
SRC="$(find "$WORK/src" -mindepth 1 -maxdepth 1 -type d -name 'curl-*' | head -n 1)"
[ -n "$SRC" ] || { echo "build_static_curl.sh: no source tree after apt-get source" >&2; exit 1; }

# --- configure and build: a static library only ---
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CPPFLAGS="$(dpkg-buildflags --get CPPFLAGS)"
CFLAGS="$(dpkg-buildflags --get CFLAGS) -fPIE"
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
export CPPFLAGS CFLAGS LDFLAGS
cd "$SRC"
./configure --prefix="$PREFIX" $OPTIONS \
  >"$WORK/configure.log" 2>&1 || { tail -n 40 "$WORK/configure.log" >&2; exit 1; }
make -j "${JOBS:-2}" -C lib >"$WORK/make.log" 2>&1 || { tail -n 40 "$WORK/make.log" >&2; exit 1; }
make -C lib install >>"$WORK/make.log" 2>&1
make -C include install >>"$WORK/make.log" 2>&1
make install-pkgconfigDATA >>"$WORK/make.log" 2>&1
cd /
echo "$VERSION" >"$PREFIX/.complete"
rm -rf "$WORK"
echo "$PREFIX"
