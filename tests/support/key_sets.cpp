/*
 * Drives release.sh --keyset to sign and publish key sets into the publisher's directory. Publish
 * builds the key options and hands them to Run, then reads back the file the script wrote.
 */
#include "support/key_sets.h"

#include <stdexcept>

namespace tovak::testing {

ProcessResult KeySetPublisher::Run(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"/bin/sh", TOVAK_SOURCE_DIR "/scripts/release.sh", "--keyset"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The target directory goes last, after the options.
  argv.push_back(target_);
  return RunProcess(argv, {{"PATH", "/usr/bin:/bin"}});
}

std::string KeySetPublisher::Publish(const SigningKey& root, const std::vector<const SigningKey*>& release,
                                     const std::vector<std::string>& extra) const {
  std::vector<std::string> args{"--root-key", root.private_key_path()};
  // The option is repeated, so two keys give two --release-key pairs in the caller's order.
  for (const SigningKey* key : release) {
    args.push_back("--release-key");
    args.push_back(key->public_key_path());
  }
  args.insert(args.end(), extra.begin(), extra.end());
  ProcessResult r = Run(args);
  if (r.status != 0) throw std::runtime_error("release.sh --keyset failed: " + r.err);
  return ReadAll(target_ + "/linux/tovakagent/beta/tovakagent-updater.bin.keys");
}

}  // namespace tovak::testing
