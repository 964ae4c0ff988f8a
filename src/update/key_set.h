// Which keys may sign releases, kept up to date without touching machines.
//
// Two roles: an offline root key, whose public half ships in the package as
// etc/update-root.pem, signs key sets; release keys sign release statements.
// A key set is a small signed document published beside the statement of each
// channel (tovakagent-updater.bin.keys):
//   {"Signed":"<the key set's JSON text>","Signatures":[{"KeyID":"<KeyID>","Signature":"<base64>"}]}
// where the signed text is
//   {"Type":"tovakagent-keyset","Version":3,"Root":"<PEM>","ReleaseKeys":["<PEM>",...],
//    "Retired":["<PEM>",...],"Floor":0,"FloorSince":0}
// Version only grows. Root names the root key that signs this key set and
// the next one: a key set that names a new root must be signed by the old
// root and the new one. ReleaseKeys are trusted from this version on, all of
// them at once; a key no longer listed is revoked (Retired only lets the
// machine name it). Floor, when not 0, is the highest release number known to
// be genuine: set at version FloorSince, it lowers a floor raised by a wrong
// number. The package ships its own key set (etc/update-keyset.package); the
// machine keeps the newest one accepted since (etc/.update_keyset), and the
// higher version of the two is the current one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace tovak::update {

struct KeySetSignature {
  std::string KeyID;
  std::string Signature;  // the 64 bytes, decoded
};

struct KeySet {
  int64_t Version = 0;
  std::string Root;  // PEM
  std::vector<std::string> ReleaseKeys;
  std::vector<std::string> Retired;
  int64_t Floor = 0;
  int64_t FloorSince = 0;
  // What the signatures sign, exactly as published, and the signatures.
  std::string SignedText;
  std::vector<KeySetSignature> Signatures;
};

// A key set file is small; anything larger is not one.
constexpr size_t kKeySetFileLimit = 64 * 1024;

// Decodes a key set file and checks its shape (not its signatures).
base::Result<KeySet> DecodeKeySet(std::string_view text);

// None when the key set carries a valid signature by root_pem and, when it
// names another root, one by that root too; else why not.
base::Error CheckKeySetSignedBy(const KeySet& set, const std::string& root_pem);

// Why next may not replace current, or none: it must be newer and signed by
// current's root (and by its own when it names a new one).
base::Error CheckSuccessor(const KeySet& current, const KeySet& next);

// etc/update-root.pem, etc/update-keyset.package, etc/.update_keyset, and the
// downloaded copy bin/tovakagent-updater.bin.keys.
std::string RootKeyPath();
std::string PackageKeySetPath();
std::string StoredKeySetPath();
std::string KeySetDownloadPath();
// The channel's key set: the program's URL followed by ".keys".
std::string KeySetURL(const std::string& channel);

// Whether this machine uses key sets: a root key is installed.
bool KeySetsInUse();

// The current key set: the higher version of the stored and the package's.
// Version 0 (no release keys, the package's root) when neither is there. A
// failure when a root key is installed but the trust cannot be read: then
// no statement verifies.
base::Result<KeySet> CurrentKeySet();

// What became of a key set offered to the machine.
enum class KeySetOutcome { kAccepted, kAlreadyHeld, kRefused, kNotFetched };
struct KeySetVerdict {
  KeySetOutcome outcome = KeySetOutcome::kRefused;
  std::string line;  // for the log: what was accepted, or why it was refused
};

// Checks a key set file against the current key set and, when it is the
// successor, stores it atomically (and applies a new Floor).
KeySetVerdict OfferKeySet(std::string_view text);

// The most versions a machine walks to catch up (see RefreshKeySet).
constexpr int64_t kMaxKeySetSteps = 64;

// The pass's step before a statement is judged: fetches the channel's key set
// and offers it; one that does not follow from the held one while versions
// lie between is reached through those (".keys.<version>", each checked
// against the one before). A refused key set is a warning, a channel without
// one or a failed fetch an info line; either way the pass goes on with the
// held one.
void RefreshKeySet(const std::string& channel);

// A key's name in key sets and log lines: the first 16 hex digits of its
// fingerprint (base::PublicKeyFingerprint, as -show-config prints it and
// `openssl pkey -pubin -outform DER | sha256sum` computes it); a failure
// when the PEM holds no Ed25519 public key. KeyName says "unknown" then.
base::Result<std::string> KeyID(const std::string& pem);
std::string KeyName(const std::string& pem);
// The names joined by ", ", or "none".
std::string KeyNames(const std::vector<std::string>& pems);

}  // namespace tovak::update
