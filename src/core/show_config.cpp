#include "core/show_config.h"
#include "base/key_fingerprint.h"
#include "base/text.h"
#include "environments.h"
#include "net/linked_libraries.h"
#include "os/files.h"
#include "os/host.h"
#include "update/key_set.h"
#include "update/program_files.h"

namespace tovak::core {
namespace {

// What an unset setting means.
std::string Unset(const std::string& key) {
  if (key == "trust_file") return "(not set: the system trust store, SSL_CERT_FILE and SSL_CERT_DIR)";
  if (key == "proxy") return "(not set: https_proxy and no_proxy from the environment)";
  return "(not set)";
}

std::string SigningKeyLine() {
  std::string path = update::SigningKeyPath();
  if (!os::PathExists(path)) return "signing key: none (" + path + " absent: any program whose checksum matches)";
  auto [pem, err] = os::ReadFile(path, os::kSmallFileLimit);
  if (err) return "signing key: " + path + " cannot be read: " + err.text();
  auto [fingerprint, bad] = base::PublicKeyFingerprint(pem);
  if (bad) return "signing key: " + path + ": " + bad.text();
  return "signing key: " + path + " " + fingerprint;
}

// With a root key: the key set in force and the keys it names.
std::string ReleaseKeysLine() {
  auto [set, err] = update::CurrentKeySet();
  if (err) return "release keys: none trusted: " + err.text();
  return "release keys: key set " + std::to_string(set.Version) + " (" + update::KeyNames(set.ReleaseKeys) +
         "), root key " + update::KeyName(set.Root);
}

}  // namespace

std::string ConfigText() {
  std::string out = std::string("version: ") + AGENT_SHORT_SHA + "\n";
  out += "override file: " + os::OverridePath() + " (" + os::OverrideState() + ")\n";
  for (const std::string& complaint : os::OverrideComplaints()) out += "  " + complaint + "\n";
  for (const os::EffectiveSetting& s : os::EffectiveSettings()) {
    std::string value = s.value.empty() ? Unset(s.key) : base::MaskURLCredentials(s.value);
    out += s.key + " = " + value + "  [" + s.source + "]\n";
  }
  net::LinkedLibraries libs = net::LinkedLibraryVersions();
  out += "libraries: openssl " + libs.openssl + ", libcurl " + libs.libcurl + ", nghttp2 " + libs.nghttp2 +
         ", zlib " + libs.zlib + "\n";
  out += SigningKeyLine() + "\n";
  if (update::KeySetsInUse()) out += ReleaseKeysLine() + "\n";
  return out;
}

}  // namespace tovak::core
