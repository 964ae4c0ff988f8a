/*
 * Keeps the machine's set of release-signing keys current by moving from one signed version to the
 * next. RefreshKeySet downloads a published key set and hands its text to OfferKeySet, which
 * decodes it, checks it against what CurrentKeySet returns, and writes it to the stored file.
 * State between calls lives in files: the root key and the package's key set are only read here,
 * while an accepted set replaces the stored one. CurrentKeySet rereads and verifies them on each
 * call, so a set accepted a moment ago is already the base for judging the next.
 */
#include "update/key_set.h"

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>

#include "base/base64.h"
#include "base/json.h"
#include "base/key_fingerprint.h"
#include "base/signature.h"
#include "log/agent_log.h"
#include "os/files.h"
#include "os/host.h"
#include "os/layout.h"
#include "update/download.h"
#include "update/program_files.h"
#include "update/release_floor.h"
#include "update/update_self.h"

namespace tovak::update {
namespace {

constexpr char kKeySetType[] = "tovakagent-keyset";

base::Error DecodePEMList(const base::json::Value& v, std::vector<std::string>* out) {
  return base::json::DecodeList<std::string>(v, out, [](const base::json::Value& e, std::string* pem) {
    if (!e.is_string()) return base::Error("a key is a PEM text, not " + base::json::KindOf(e));
    *pem = e.get<std::string>();
    return base::CheckEd25519Key(*pem);
  });
}

base::Error DecodeSignatures(const base::json::Value& v, std::vector<KeySetSignature>* out) {
  return base::json::DecodeList<KeySetSignature>(v, out, [](const base::json::Value& e, KeySetSignature* sig) {
    std::string encoded;
    base::json::RecordReader reader("KeySetSignature");
    reader.Text("KeyID", &sig->KeyID).Text("Signature", &encoded);
    if (base::Error err = reader.Decode(e)) return err;
    auto [bytes, err] = base::DecodeBase64(encoded);
    if (err) return err.Prefixed("signature " + sig->KeyID + ": ");
    sig->Signature = bytes;
    return base::Error();
  });
}

// Whether one of the signatures is a valid one by the key.
base::Error SignedBy(const KeySet& set, const std::string& pem, const std::string& role) {
  // The KeyID in a signature only picks which entries to try; the verification over SignedText
  // decides. VerifyEd25519 returns an error, so the negation means the signature verified. An
  // entry with the right id that fails does not end the loop, and a later one may still pass.
  auto [id, id_err] = KeyID(pem);
  if (id_err) return id_err.Prefixed(role + ": ");
  for (const KeySetSignature& sig : set.Signatures) {
    if (sig.KeyID == id && !base::VerifyEd25519(pem, set.SignedText, sig.Signature)) return base::Error();
  }
  return base::Error("key set " + std::to_string(set.Version) + " is not signed by the " + role + " " + id);
}

// The stored key set, kept only while it descends from the package's root:
// a package that ships another root starts the chain again from its own.
struct Stored {
  std::string Anchor;  // the package root's name when the key set was stored
  std::string KeySet;  // the key set file's text
};

base::Result<Stored> LoadStored() {
  // Twice the key set limit, 128 KiB, because the key set's text is held inside a JSON string,
  // where each quote and backslash takes two characters.
  auto [text, err] = os::ReadFile(StoredKeySetPath(), kKeySetFileLimit * 2, os::Links::kRefuse);
  if (err) return err;
  Stored s;
  base::json::RecordReader reader("StoredKeySet");
  reader.Text("Anchor", &s.Anchor).Text("KeySet", &s.KeySet);
  if (base::Error decode_err = reader.DecodeText(text)) return decode_err;
  return s;
}

// Callers may rely on the returned text having passed the Ed25519 check, so KeyName gives a real
// id for it when they compare names.
base::Result<std::string> ReadRoot() {
  auto [pem, err] = os::ReadFile(RootKeyPath(), os::kSmallFileLimit);
  if (err) return err.Prefixed("root key: ");
  if (base::Error key_err = base::CheckEd25519Key(pem)) return key_err.Prefixed("root key " + RootKeyPath() + ": ");
  return pem;
}

// The package's key set, checked against the package's root.
base::Result<KeySet> PackageKeySet(const std::string& root) {
  // Without a package file the result is version 0 but still carries the root. The first key set
  // offered needs that root, since CheckSuccessor verifies against current.Root.
  KeySet none;
  none.Root = root;
  if (!os::PathExists(PackageKeySetPath())) return none;
  auto [text, err] = os::ReadFile(PackageKeySetPath(), kKeySetFileLimit);
  if (err) return err.Prefixed("the package's key set: ");
  auto [set, decode_err] = DecodeKeySet(text);
  if (decode_err) return decode_err.Prefixed("the package's key set: ");
  if (base::Error sig_err = CheckKeySetSignedBy(set, root)) return sig_err.Prefixed("the package's key set: ");
  return set;
}

// The stored key set when it is whole and belongs to this package's root;
// else none (a version 0 key set): the package's key set takes over.
KeySet StoredKeySet(const std::string& root) {
  auto [stored, err] = LoadStored();
  // The anchor is compared with the root installed now, so a package that brings a different root
  // makes the stored set count as none, whatever its version.
  if (err || stored.Anchor != KeyName(root)) return KeySet();
  auto [set, decode_err] = DecodeKeySet(stored.KeySet);
  // Checked against the set's own root, not the package's: after a root rotation the package's
  // root need not have signed it. The link to the earlier root was checked in OfferKeySet before
  // the set was stored.
  if (decode_err || CheckKeySetSignedBy(set, set.Root)) return KeySet();
  return set;
}

}  // namespace

// Decodes in two layers. The envelope yields the signed text as a string, which is kept byte for
// byte because the signatures cover exactly those bytes, and that string is then parsed as the key
// set itself. Signatures are decoded but not verified; callers do that with CheckKeySetSignedBy.
base::Result<KeySet> DecodeKeySet(std::string_view text) {
  KeySet set;
  base::json::RecordReader envelope("KeySetFile");
  envelope.Text("Signed", &set.SignedText).Custom("Signatures", [&](const base::json::Value& v) {
    return DecodeSignatures(v, &set.Signatures);
  });
  if (base::Error err = envelope.DecodeText(text)) return err.Prefixed("key set: ");
  std::string type;
  base::json::RecordReader body("KeySet");
  body.Text("Type", &type)
      .Int("Version", &set.Version)
      .Text("Root", &set.Root)
      .Custom("ReleaseKeys", [&](const base::json::Value& v) { return DecodePEMList(v, &set.ReleaseKeys); })
      .Custom("Retired", [&](const base::json::Value& v) { return DecodePEMList(v, &set.Retired); })
      .Int("Floor", &set.Floor)
      .Int("FloorSince", &set.FloorSince);
  if (base::Error err = body.DecodeText(set.SignedText)) return err.Prefixed("key set: ");
  // Keeps another kind of document signed by the same root from being taken for a key set.
  if (type != kKeySetType) return base::Error("key set: not a key set (Type \"" + type + "\")");
  // Version 0 is reserved for "no key set", as PackageKeySet and StoredKeySet return it.
  if (set.Version < 1) return base::Error("key set: names no version (a whole number from 1)");
  if (base::Error err = base::CheckEd25519Key(set.Root)) return err.Prefixed("key set: root: ");
  if (set.ReleaseKeys.empty()) return base::Error("key set: trusts no release key");
  // For example, version 5 may carry FloorSince 3 or 5, but not 6.
  if (set.Floor < 0 || set.FloorSince < 0 || set.FloorSince > set.Version) {
    return base::Error("key set: Floor and FloorSince must be whole numbers, FloorSince at most the version");
  }
  return set;
}

base::Error CheckKeySetSignedBy(const KeySet& set, const std::string& root_pem) {
  // This comes before the name comparison because KeyName turns an invalid key into "unknown";
  // once it passes, root_pem is known to have a real id.
  if (base::Error err = SignedBy(set, root_pem, "root key")) return err;
  if (KeyName(set.Root) == KeyName(root_pem)) return base::Error();
  return SignedBy(set, set.Root, "new root key");
}

base::Error CheckSuccessor(const KeySet& current, const KeySet& next) {
  // Versions need not be consecutive: with 3 held, 7 passes if the root named by version 3 signed
  // it. Only a root change in between makes the intermediate versions necessary.
  if (next.Version <= current.Version) {
    return base::Error("key set " + std::to_string(next.Version) + " is not newer than the held key set " +
                       std::to_string(current.Version) + " (an old one replayed?)");
  }
  return CheckKeySetSignedBy(next, current.Root);
}

std::string RootKeyPath() { return os::layout::EtcFile("update-root.pem"); }
std::string PackageKeySetPath() { return os::layout::EtcFile("update-keyset.package"); }
std::string StoredKeySetPath() { return os::layout::EtcFile(".update_keyset"); }
std::string KeySetDownloadPath() { return ProgramPath() + ".keys"; }

// Anything at the root key's name, even a dangling link, asks for key sets:
// a root that cannot be read refuses every release rather than dropping the check.
bool KeySetsInUse() {
  struct stat st {};
  // Only ENOENT counts as no root key. An lstat that fails for another reason, such as EACCES,
  // still reports key sets in use.
  return !(::lstat(RootKeyPath().c_str(), &st) != 0 && errno == ENOENT);
}

base::Result<KeySet> CurrentKeySet() {
  auto [root, root_err] = ReadRoot();
  if (root_err) return root_err;
  auto [package, package_err] = PackageKeySet(root);
  KeySet stored = StoredKeySet(root);
  // Looked at before package_err, so the package's error is returned only when the stored set does
  // not win. On equal versions the package's set is used, which also covers 0 against 0, where
  // only the package's value carries a root.
  if (stored.Version > package.Version) return stored;
  if (package_err) return package_err;
  return package;
}

KeySetVerdict OfferKeySet(std::string_view text) {
  auto refused = [](const std::string& why) { return KeySetVerdict{KeySetOutcome::kRefused, "Key set refused: " + why}; };
  auto [next, decode_err] = DecodeKeySet(text);
  if (decode_err) return refused(decode_err.text());
  auto [held, held_err] = CurrentKeySet();
  if (held_err) return refused("the held trust cannot be read: " + held_err.text());
  // Must come before CheckSuccessor, which would refuse an equal version as not newer. Only the
  // signed text is compared, so the same set with other signatures still counts as held.
  if (next.Version == held.Version && next.SignedText == held.SignedText) {
    return KeySetVerdict{KeySetOutcome::kAlreadyHeld, ""};
  }
  if (next.Version == held.Version) {
    return refused("key set " + std::to_string(next.Version) + " differs from the held key set of that version");
  }
  if (base::Error err = CheckSuccessor(held, next)) return refused(err.text());

  auto [root, root_err] = ReadRoot();
  if (root_err) return refused(root_err.text());
  // The anchor is the package's root, not next.Root. If the package ships root A and this set
  // moves to root B, the anchor stays A, and StoredKeySet still recognises the file on the next
  // read.
  base::json::Value stored = {{"Anchor", KeyName(root)}, {"KeySet", std::string(text)}};
  // Stored before the floor is touched: if the write fails, the set is refused and the floor stays
  // as it was.
  if (base::Error err = os::WriteFileAtomic(StoredKeySetPath(), base::json::Encode(stored), 0644)) {
    return refused("cannot store it: " + err.text());
  }
  std::string line = "Key set " + std::to_string(next.Version) + " accepted (release keys " +
                     KeyNames(next.ReleaseKeys) + "; root key " + KeyName(next.Root) + ")";
  // A floor is applied once, when its FloorSince is first seen. With 0 held, a version 4 with
  // FloorSince 4 lowers it; a version 5 repeating FloorSince 4 does not.
  if (next.Floor > 0 && next.FloorSince > held.FloorSince) {
    base::Error floor_err = LowerFloor(next.Floor);
    line += floor_err ? "; its release floor " + std::to_string(next.Floor) + " not applied: " + floor_err.text()
                      : "; release floor lowered to at most " + std::to_string(next.Floor);
  }
  return KeySetVerdict{KeySetOutcome::kAccepted, line};
}

std::string KeySetURL(const std::string& channel) { return ProgramURL(channel) + ".keys"; }

namespace {

// Downloads one key set file and offers it.
KeySetVerdict FetchAndOffer(const std::string& url, KeySet* fetched) {
  if (base::Error err = DownloadFile(KeySetDownloadPath(), url, kKeySetFileLimit)) {
    return KeySetVerdict{KeySetOutcome::kNotFetched, "Key set not fetched, the held one stays: " + err.text()};
  }
  auto [text, read_err] = os::ReadFile(KeySetDownloadPath(), kKeySetFileLimit, os::Links::kRefuse);
  // Filled in before the offer is judged, so the caller learns the published version even when the
  // set is refused. Nothing has verified it yet, and RefreshKeySet uses it only to work out how
  // many versions to walk.
  if (read_err) return KeySetVerdict{KeySetOutcome::kRefused, "Key set refused: " + read_err.text()};
  *fetched = DecodeKeySet(text).value;
  return OfferKeySet(text);
}

}  // namespace

void RefreshKeySet(const std::string& channel) {
  if (!KeySetsInUse()) return;
  KeySet latest;
  KeySetVerdict verdict = FetchAndOffer(KeySetURL(channel), &latest);
  // A machine that missed versions (a root rotation among them) walks the
  // versions in between, each checked against the one before, as published
  // beside the current one (".keys.<version>").
  const int64_t held = CurrentKeySet().value.Version;
  // With 3 held and 7 published, the walk fetches 4, 5 and 6. With 4 published nothing lies
  // between, so the refusal stands, as it does when the gap exceeds kMaxKeySetSteps.
  if (verdict.outcome == KeySetOutcome::kRefused && latest.Version > held + 1 &&
      latest.Version - held <= kMaxKeySetSteps) {
    KeySet step;
    KeySetVerdict walked{KeySetOutcome::kAccepted, ""};
    // Each accepted step is stored and becomes the held set, so the next one is checked against
    // its root. The first step not accepted ends the walk; those before it stay stored.
    for (int64_t v = held + 1; v < latest.Version && walked.outcome == KeySetOutcome::kAccepted; v++) {
      walked = FetchAndOffer(KeySetURL(channel) + "." + std::to_string(v), &step);
      if (walked.outcome == KeySetOutcome::kAccepted) log::Log(log::Level::kInfo, walked.line, log::kCoreModule);
    }
    // The current set is fetched and offered again, now against the last version walked. If the
    // walk stopped early, the verdict remains the first refusal.
    if (walked.outcome == KeySetOutcome::kAccepted) verdict = FetchAndOffer(KeySetURL(channel), &latest);
  }
  if (verdict.outcome == KeySetOutcome::kAlreadyHeld) return;
  log::Log(verdict.outcome == KeySetOutcome::kRefused ? log::Level::kWarning : log::Level::kInfo, verdict.line,
           log::kCoreModule);
}

base::Result<std::string> KeyID(const std::string& pem) {
  if (base::Error err = base::CheckEd25519Key(pem)) return err;
  auto [fingerprint, err] = base::PublicKeyFingerprint(pem);
  if (err) return err.Prefixed("signing key: ");
  // Takes 16 digits after the colon. Without a colon, find gives npos, and npos + 1 wraps to 0, so
  // the digits come from the start.
  return fingerprint.substr(fingerprint.find(':') + 1, 16);
}

// All invalid keys share the name "unknown", so equal names mean equal ids only when one of the
// keys has already been checked.
std::string KeyName(const std::string& pem) {
  auto [id, err] = KeyID(pem);
  return err ? "unknown" : id;
}

std::string KeyNames(const std::vector<std::string>& pems) {
  std::string names;
  for (const std::string& pem : pems) names += (names.empty() ? "" : ", ") + KeyName(pem);
  return names.empty() ? "none" : names;
}

}  // namespace tovak::update
