#!/bin/sh
# Publishes a built agent program as a release of one update channel, or puts
# an earlier release of the channel back: writes the channel's files into a
# directory exactly as the update download endpoint serves them, and says
# what to copy where.
#
#   scripts/release.sh --key PRIVATE_KEY --channel CHANNEL --release NUMBER
#                      [--rollout PERCENT] [--allow-jump] [--test-build] PROGRAM TARGET_DIR
#   scripts/release.sh --put-back NUMBER --channel CHANNEL TARGET_DIR
#   scripts/release.sh --keyset ...   makes and signs a key set (scripts/keyset.py)
#
# Every release is kept in a directory of its own, TARGET_DIR/releases/CHANNEL/NUMBER/:
#   tovakagent-updater.bin          the program, as given
#   tovakagent-updater.bin.gz       the same, gzip-compressed (-9, no name or time: the same bytes every time)
#   tovakagent-updater.bin.release  the release statement, one line:
#                                   {"Channel":...,"Release":...,"SHA256":...,"GzipSize":...,"GzipSHA256":...[,"Rollout":...]}
#   tovakagent-updater.bin.sig      the Ed25519 signature of the statement's bytes, base64 on one line
#   tovakagent-updater.bin.md5      the checksum file: {"FileName":"tovakagent-updater.bin","MD5":...}
# and the one published is copied to TARGET_DIR/linux/tovakagent/CHANNEL/, the
# checksum file last. NUMBER must be higher than every release of the channel
# kept there (and than the one published), and at most 1000 above the highest
# unless --allow-jump is given; the highest again with the same program and a
# larger --rollout widens its rollout. --put-back publishes a kept release
# again (a withdrawal). Promoting a release to the next channel is the same
# command with the same program and number and the other channel.
#
# The program must be a self-contained agent: an x86-64 ELF executable with no
# program interpreter and no shared library (checked with readelf), which
# prints its version line for -version on this machine. --test-build accepts
# one that needs shared libraries (a test or sanitizer build, for test
# machines only). Needs openssl (3.0 or later, or 1.1.1), gzip and readelf.
set -eu
# Key sets (which release keys machines trust) are made by the key set tool.
[ "${1-}" = --keyset ] && shift && exec /usr/bin/python3 "$(dirname "$0")/keyset.py" "$@"

NAME=tovakagent-updater.bin
# Released from the publishing directory in this order, the checksum file last:
# it is what makes machines download.
FILES="$NAME $NAME.gz $NAME.release $NAME.sig $NAME.md5"
MAX_JUMP=1000

usage() {
  cat <<EOF
usage: $0 --key PRIVATE_KEY --channel quality|beta|production --release NUMBER
          [--rollout PERCENT] [--allow-jump] [--test-build] PROGRAM TARGET_DIR
       $0 --put-back NUMBER --channel quality|beta|production TARGET_DIR
  --key KEY         the Ed25519 private key that signs the release statement
  --channel NAME    the update channel
  --release NUMBER  the release number: higher than every release of the channel in TARGET_DIR
  --rollout PERCENT the share of the channel's machines that take it, 1 to 100 (default: all)
  --allow-jump      accept a number more than $MAX_JUMP above the channel's highest release
  --test-build      accept a program that needs shared libraries (test machines only)
  --put-back NUMBER publish the channel's kept release NUMBER again (withdraws the newer one)
  -h, --help        show this help
EOF
}
bad_usage() {
  usage >&2
  exit 2
}
fail() {
  echo "release.sh: $*" >&2
  exit 1
}

KEY="" CHANNEL="" RELEASE="" ROLLOUT="" PUT_BACK="" ALLOW_JUMP=false TEST_BUILD=false
while [ $# -gt 0 ]; do
  case "$1" in
    --key) [ $# -ge 2 ] || bad_usage; KEY=$2; shift 2 ;;
    --channel) [ $# -ge 2 ] || bad_usage; CHANNEL=$2; shift 2 ;;
    --release) [ $# -ge 2 ] || bad_usage; RELEASE=$2; shift 2 ;;
    --rollout) [ $# -ge 2 ] || bad_usage; ROLLOUT=$2; shift 2 ;;
    --put-back) [ $# -ge 2 ] || bad_usage; PUT_BACK=$2; shift 2 ;;
    --allow-jump) ALLOW_JUMP=true; shift ;;
    --test-build) TEST_BUILD=true; shift ;;
    -h|--help) usage; exit 0 ;;
    --*) echo "release.sh: unknown option $1" >&2; bad_usage ;;
    *) break ;;
  esac
done

case "$CHANNEL" in
  quality|beta|production) ;;
  "") fail "no channel given (--channel quality, beta or production)" ;;
  *) fail "unknown channel \"$CHANNEL\": one of quality, beta, production" ;;
esac
# A whole number from 1, without leading zeros, that a machine's record holds.
check_number() { # <what> <text>
  case "$2" in
    ""|*[!0-9]*|0*) fail "the $1 must be a whole number from 1, without leading zeros: \"$2\"" ;;
  esac
  [ ${#2} -le 18 ] || fail "$1 $2 is too large"
}

# Copies the files of release directory $1 into the channel's directory $2,
# each in one step, the checksum file last; a release without a compressed
# copy leaves none of another release behind.
publish_files() {
  for f in $FILES; do
    if [ -f "$1/$f" ]; then
      cp "$1/$f" "$2/.$f.tmp"
      mv -f "$2/.$f.tmp" "$2/$f"
    else
      rm -f "$2/$f"
    fi
  done
}
copy_instructions() { # <channel directory>
  echo "Copy these files to <update download endpoint>/linux/tovakagent/$CHANNEL/ in this order,"
  echo "the checksum file last (it is what makes machines download):"
  for f in $FILES; do [ -f "$1/$f" ] && echo "  $f"; done
  echo "The web server must answer HEAD and GET for each with status 200 and the file's exact length."
}

if [ -n "$PUT_BACK" ]; then
  [ $# -eq 1 ] || bad_usage
  check_number "release number" "$PUT_BACK"
  DIR="$1/linux/tovakagent/$CHANNEL"
  KEPT="$1/releases/$CHANNEL/$PUT_BACK"
  [ -f "$KEPT/$NAME.md5" ] && [ -f "$KEPT/$NAME.release" ] || fail "no release $PUT_BACK of channel $CHANNEL kept in $1/releases/$CHANNEL"
  mkdir -p "$DIR"
  publish_files "$KEPT" "$DIR"
  echo "Release $PUT_BACK of channel $CHANNEL put back: $DIR/ holds its files again."
  echo "Machines that installed a newer release keep it (its statement is newer than this one's);"
  echo "to move them off it, publish this program as a new, higher release."
  copy_instructions "$DIR"
  exit 0
fi

[ $# -eq 2 ] || bad_usage
PROGRAM=$1 TARGET=$2

# An unsigned release would be refused by every machine with a signing key.
[ -n "$KEY" ] || fail "no signing key given (--key): a release is always signed"
[ -f "$KEY" ] && [ -r "$KEY" ] || fail "cannot read the signing key $KEY"
openssl pkey -in "$KEY" -noout -text 2>/dev/null | head -n 1 | grep -q '^ED25519 Private-Key' ||
  fail "$KEY is not an Ed25519 private key (make one with: openssl genpkey -algorithm ed25519)"
# A key the published key set does not trust would sign releases every machine refuses.
/usr/bin/python3 "$(dirname "$0")/keyset.py" --trusts "$KEY" "$TARGET" || exit 1
check_number "release number" "$RELEASE"
if [ -n "$ROLLOUT" ]; then
  case "$ROLLOUT" in
    [1-9]|[1-9][0-9]|100) ;;
    *) fail "the rollout must be a whole percentage from 1 to 100: \"$ROLLOUT\"" ;;
  esac
fi

# The program: a regular x86-64 ELF executable (fixed or position-independent).
[ -f "$PROGRAM" ] && [ -r "$PROGRAM" ] || fail "cannot read the program $PROGRAM"
HEAD=$(od -An -tx1 -N20 "$PROGRAM" | tr -d ' \n')
# Magic, 64-bit, little-endian; e_type EXEC or DYN (position-independent); e_machine x86-64.
case "$HEAD" in
  7f454c460201????????????????????0[23]003e00) ;;
  *) fail "$PROGRAM is not an x86-64 ELF executable" ;;
esac
# Self-contained: machines have none of the libraries it was built with.
command -v readelf >/dev/null || fail "readelf (binutils) is needed to check the program"
ELF=$(readelf -W --program-headers --dynamic "$PROGRAM" 2>&1) || fail "readelf cannot read $PROGRAM: $ELF"
if [ "$TEST_BUILD" = false ]; then
  faults=""
  if echo "$ELF" | grep -q 'INTERP'; then
    faults="it has a program interpreter ($(echo "$ELF" | sed -n 's/.*Requesting program interpreter: \([^]]*\)].*/\1/p' | head -n 1))"
  fi
  needed=$(echo "$ELF" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ' | sed 's/ $//')
  if [ -n "$needed" ]; then faults="${faults:+$faults; }it needs shared libraries: $needed"; fi
  [ -z "$faults" ] || fail "$PROGRAM is not a self-contained agent: $faults (a test build? --test-build)"
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/release.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
# The agent opens its log under /opt/tovakagent/log even for -version: where
# the system allows it, the trial gets an empty /opt of its own, so this
# machine keeps no trace (a test build writes under TOVAK_TEST_ROOT instead).
trial() {
  mkdir -p "$WORK/trial"
  case "$PROGRAM" in /*) run=$PROGRAM ;; *) run=./$PROGRAM ;; esac
  set -- timeout --kill-after=5 60 env -i PATH=/usr/bin:/bin TOVAK_TEST_ROOT="$WORK/trial" TOVAK_TEST_ENVIRONMENT=LOCAL \
    "$run" -version
  if unshare --mount --map-root-user --propagation private true 2>/dev/null; then
    unshare --mount --map-root-user --propagation private sh -c 'mount -t tmpfs tmpfs /opt 2>/dev/null; exec "$@"' sh "$@"
  else
    "$@"
  fi
}
VERSION=$(trial 2>/dev/null | sed -n 's/^Current TovakAgent Updater Version: \(..*\)/\1/p' | head -n 1) || true
[ -n "$VERSION" ] ||
  fail "$PROGRAM printed no agent version line for -version on this machine (\"Current TovakAgent Updater Version: ...\"): not an agent program"

# Release numbers only grow: above every release kept for the channel, and
# above the one published (a target written before releases were kept).
DIR="$TARGET/linux/tovakagent/$CHANNEL"
KEPT="$TARGET/releases/$CHANNEL"
HIGHEST=0 HIGHEST_AT=""
if [ -d "$KEPT" ]; then
  for d in "$KEPT"/*; do
    n=${d##*/}
    case "$n" in ""|*[!0-9]*|0*) continue ;; esac
    [ -d "$d" ] && [ "$n" -gt "$HIGHEST" ] && HIGHEST=$n HIGHEST_AT=$d
  done
fi
if [ -f "$DIR/$NAME.release" ]; then
  current=$(sed -n 's/.*"Release":\([0-9][0-9]*\).*/\1/p' "$DIR/$NAME.release")
  if [ -n "$current" ] && [ "$current" -gt "$HIGHEST" ]; then HIGHEST=$current HIGHEST_AT="$DIR"; fi
fi
digest() { openssl dgst "-$1" -r "$2" | cut -d ' ' -f 1; }
MD5=$(digest md5 "$PROGRAM")
SHA256=$(digest sha256 "$PROGRAM")
# The highest release again, for the same program with a larger share: a
# wider rollout, not a new release.
WIDEN=false
if [ "$RELEASE" -eq "$HIGHEST" ] && [ -f "$KEPT/$RELEASE/$NAME.release" ]; then
  kept_sha=$(sed -n 's/.*"SHA256":"\([0-9a-f]*\)".*/\1/p' "$KEPT/$RELEASE/$NAME.release")
  kept_share=$(sed -n 's/.*"Rollout":\([0-9]*\).*/\1/p' "$KEPT/$RELEASE/$NAME.release")
  if [ "$kept_sha" = "$SHA256" ] && [ "${ROLLOUT:-100}" -gt "${kept_share:-100}" ]; then WIDEN=true; fi
fi
if [ "$RELEASE" -le "$HIGHEST" ] && [ "$WIDEN" = false ]; then
  fail "release $RELEASE is not higher than release $HIGHEST of channel $CHANNEL in $HIGHEST_AT (machines that installed that one would refuse it; use $((HIGHEST + 1)), or the same program with a larger --rollout to widen it)"
fi
if [ "$HIGHEST" -gt 0 ] && [ "$RELEASE" -gt $((HIGHEST + MAX_JUMP)) ] && [ "$ALLOW_JUMP" = false ]; then
  fail "release $RELEASE is more than $MAX_JUMP above the highest release $HIGHEST of channel $CHANNEL: every machine that installs it refuses each later release numbered up to $RELEASE, so a mistyped number cannot be taken back (give --allow-jump if it is meant)"
fi

OUT="$WORK/out"
mkdir "$OUT"
cp "$PROGRAM" "$OUT/$NAME"
gzip -9 -n -c "$PROGRAM" >"$OUT/$NAME.gz"
GZIP_SIZE=$(wc -c <"$OUT/$NAME.gz" | tr -d ' ')
GZIP_SHA256=$(digest sha256 "$OUT/$NAME.gz")
printf '{"Channel":"%s","Release":%s,"SHA256":"%s","GzipSize":%s,"GzipSHA256":"%s"%s}\n' "$CHANNEL" "$RELEASE" "$SHA256" \
  "$GZIP_SIZE" "$GZIP_SHA256" "${ROLLOUT:+,\"Rollout\":$ROLLOUT}" >"$OUT/$NAME.release"
[ "$(wc -c <"$OUT/$NAME.release")" -le 1024 ] || fail "the release statement is over 1024 bytes"
openssl pkeyutl -sign -rawin -inkey "$KEY" -in "$OUT/$NAME.release" -out "$WORK/sig.raw" ||
  fail "openssl could not sign the release statement"
# Checked as a machine checks it, with the public half of the key.
openssl pkey -in "$KEY" -pubout -out "$WORK/public.pem"
openssl pkeyutl -verify -rawin -pubin -inkey "$WORK/public.pem" -in "$OUT/$NAME.release" -sigfile "$WORK/sig.raw" \
  >/dev/null || fail "the signature just made does not verify"
openssl base64 -A -in "$WORK/sig.raw" >"$OUT/$NAME.sig"
echo >>"$OUT/$NAME.sig"
printf '{"FileName":"%s","MD5":"%s"}' "$NAME" "$MD5" >"$OUT/$NAME.md5"
chmod 0644 "$OUT"/*

# Kept first, whole (a directory renamed into place; a widened rollout's
# replaces the narrower one), then published.
mkdir -p "$KEPT" "$DIR"
STAGED=$(mktemp -d "$KEPT/.$RELEASE.XXXXXX")
cp "$OUT"/* "$STAGED/"
chmod 0755 "$STAGED"
if [ "$WIDEN" = true ]; then
  mv "$KEPT/$RELEASE" "$STAGED.narrower"
  mv "$STAGED" "$KEPT/$RELEASE"
  rm -rf "$STAGED.narrower"
else
  mv "$STAGED" "$KEPT/$RELEASE"
fi
publish_files "$KEPT/$RELEASE" "$DIR"

cat <<EOF
Release $RELEASE of channel $CHANNEL: $PROGRAM (version $VERSION)
  MD5 $MD5, SHA-256 $SHA256
  compressed copy: $GZIP_SIZE bytes, SHA-256 $GZIP_SHA256
  rollout: ${ROLLOUT:-100}% of the channel's machines
Kept in $KEPT/$RELEASE/ (put it back later with: $0 --put-back $RELEASE --channel $CHANNEL $TARGET)
Written to $DIR/.
EOF
copy_instructions "$DIR"
