#!/bin/sh
# Publishes a built agent program as a release of one update channel: writes
# the channel's files into a directory exactly as the update download
# endpoint serves them, and says what to copy where.
#
#   scripts/release.sh --key PRIVATE_KEY --channel CHANNEL --release NUMBER PROGRAM TARGET_DIR
#   scripts/release.sh --keyset ...   makes and signs a key set (scripts/keyset.py)
#
# Writes TARGET_DIR/linux/tovakagent/CHANNEL/:
#   tovakagent-updater.bin          the program, as given
#   tovakagent-updater.bin.release  the release statement: {"Channel":...,"Release":...,"SHA256":...}
#   tovakagent-updater.bin.sig      the Ed25519 signature of the statement's bytes, base64 on one line
#   tovakagent-updater.bin.md5      the checksum file: {"FileName":"tovakagent-updater.bin","MD5":...}
# NUMBER must be higher than the release already in TARGET_DIR for the channel.
# Promoting a release to the next channel is the same command with the same
# program and number and the other channel. Needs the openssl command (3.0 or
# later, or 1.1.1).
set -eu
# Key sets (which release keys machines trust) are made by the key set tool.
[ "${1-}" = --keyset ] && shift && exec /usr/bin/python3 "$(dirname "$0")/keyset.py" "$@"

usage() {
  echo "usage: $0 --key PRIVATE_KEY --channel quality|beta|production --release NUMBER PROGRAM TARGET_DIR" >&2
  exit 2
}
fail() {
  echo "release.sh: $*" >&2
  exit 1
}

KEY="" CHANNEL="" RELEASE=""
while [ $# -gt 0 ]; do
  case "$1" in
    --key) [ $# -ge 2 ] || usage; KEY=$2; shift 2 ;;
    --channel) [ $# -ge 2 ] || usage; CHANNEL=$2; shift 2 ;;
    --release) [ $# -ge 2 ] || usage; RELEASE=$2; shift 2 ;;
    -h|--help) usage ;;
    --*) echo "release.sh: unknown option $1" >&2; usage ;;
    *) break ;;
  esac
done
[ $# -eq 2 ] || usage
PROGRAM=$1 TARGET=$2

# An unsigned release would be refused by every machine with a signing key.
[ -n "$KEY" ] || fail "no signing key given (--key): a release is always signed"
[ -f "$KEY" ] && [ -r "$KEY" ] || fail "cannot read the signing key $KEY"
openssl pkey -in "$KEY" -noout -text 2>/dev/null | head -n 1 | grep -q '^ED25519 Private-Key' ||
  fail "$KEY is not an Ed25519 private key (make one with: openssl genpkey -algorithm ed25519)"
# A key the published key set does not trust would sign releases every machine refuses.
/usr/bin/python3 "$(dirname "$0")/keyset.py" --trusts "$KEY" "$TARGET" || exit 1
case "$CHANNEL" in
  quality|beta|production) ;;
  "") fail "no channel given (--channel quality, beta or production)" ;;
  *) fail "unknown channel \"$CHANNEL\": one of quality, beta, production" ;;
esac
case "$RELEASE" in
  ""|*[!0-9]*|0*) fail "the release number must be a whole number from 1, without leading zeros: \"$RELEASE\"" ;;
esac
[ ${#RELEASE} -le 18 ] || fail "release number $RELEASE is too large"

# The program: a regular x86-64 ELF executable (fixed or position-independent).
[ -f "$PROGRAM" ] && [ -r "$PROGRAM" ] || fail "cannot read the program $PROGRAM"
HEAD=$(od -An -tx1 -N20 "$PROGRAM" | tr -d ' \n')
# Magic, 64-bit, little-endian; e_type EXEC or DYN (position-independent); e_machine x86-64.
case "$HEAD" in
  7f454c460201????????????????????0[23]003e00) ;;
  *) fail "$PROGRAM is not an x86-64 ELF executable" ;;
esac

digest() { openssl dgst "-$1" -r "$2" | cut -d ' ' -f 1; }
MD5=$(digest md5 "$PROGRAM")
SHA256=$(digest sha256 "$PROGRAM")

DIR="$TARGET/linux/tovakagent/$CHANNEL"
mkdir -p "$DIR"
NAME=tovakagent-updater.bin
# Release numbers only grow: the channel's current statement names the last one.
if [ -f "$DIR/$NAME.release" ]; then
  CURRENT=$(sed -n 's/.*"Release":\([0-9][0-9]*\).*/\1/p' "$DIR/$NAME.release")
  if [ -n "$CURRENT" ] && [ "$RELEASE" -le "$CURRENT" ]; then
    fail "release $RELEASE is not higher than release $CURRENT already in $DIR (machines would refuse it; use $((CURRENT + 1)))"
  fi
fi

WORK=$(mktemp -d "$DIR/.release.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cp "$PROGRAM" "$WORK/$NAME"
chmod 0644 "$WORK/$NAME"
printf '{"Channel":"%s","Release":%s,"SHA256":"%s"}\n' "$CHANNEL" "$RELEASE" "$SHA256" >"$WORK/$NAME.release"
openssl pkeyutl -sign -rawin -inkey "$KEY" -in "$WORK/$NAME.release" -out "$WORK/sig.raw" ||
  fail "openssl could not sign the release statement"
# Checked as a machine checks it, with the public half of the key.
openssl pkey -in "$KEY" -pubout -out "$WORK/public.pem"
openssl pkeyutl -verify -rawin -pubin -inkey "$WORK/public.pem" -in "$WORK/$NAME.release" -sigfile "$WORK/sig.raw" \
  >/dev/null || fail "the signature just made does not verify"
openssl base64 -A -in "$WORK/sig.raw" >"$WORK/$NAME.sig"
echo >>"$WORK/$NAME.sig"
printf '{"FileName":"%s","MD5":"%s"}' "$NAME" "$MD5" >"$WORK/$NAME.md5"
chmod 0644 "$WORK/$NAME.release" "$WORK/$NAME.sig" "$WORK/$NAME.md5"
# The checksum file last: it is what makes machines download.
for f in "$NAME" "$NAME.release" "$NAME.sig" "$NAME.md5"; do mv -f "$WORK/$f" "$DIR/$f"; done

cat <<EOF
Release $RELEASE of channel $CHANNEL: $PROGRAM
  MD5 $MD5, SHA-256 $SHA256
Written to $DIR/.
Copy these files to <update download endpoint>/linux/tovakagent/$CHANNEL/ in this order,
the checksum file last (it is what makes machines download):
  $NAME
  $NAME.release
  $NAME.sig
  $NAME.md5
The web server must answer HEAD and GET for each with status 200 and the file's exact length.
EOF
