// Key sets made by the release tool (release.sh --keyset), each publisher in
// a directory of its own, the way an operator makes them.
#pragma once

#include <string>
#include <vector>

#include "support/process.h"
#include "support/signing_keys.h"
#include "support/temp_dir.h"

namespace tovak::testing {

class KeySetPublisher {
 public:
  // Publishes into dir, or into a directory of its own when none is given.
  explicit KeySetPublisher(std::string dir = "") : target_(dir.empty() ? own_.path() : std::move(dir)) {}

  // Runs the tool on this publisher's directory with the arguments.
  ProcessResult Run(const std::vector<std::string>& args) const;
  // The next key set, signed by root, trusting the release keys; extra
  // arguments as the tool takes them (--new-root-key, --floor). Its file's
  // text; throws when the tool refuses.
  std::string Publish(const SigningKey& root, const std::vector<const SigningKey*>& release,
                      const std::vector<std::string>& extra = {}) const;
  // Where the tool writes: the directory the release tool publishes into.
  const std::string& dir() const { return target_; }

 private:
  TempDir own_;
  std::string target_;
};

}  // namespace tovak::testing
