// The private working directory of one configuration update.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/result.h"

namespace tovak::builtin::marvolin_agent {

// A directory "<host /tmp>/marvolin-agent-update<decimal number>" made for
// this update alone: created 0700 by an exclusive mkdir, so an existing
// directory (perhaps planted by someone else) is never used. Removed with
// everything in it when the value goes away, on every way out, aborts
// included; a failed removal is logged under id.
class UpdateDir {
 public:
  using NumberSource = std::function<base::Result<uint32_t>()>;

  // A name already taken draws a new number. draw defaults to the OS's random source.
  static base::Result<std::unique_ptr<UpdateDir>> Create(const std::string& id, NumberSource draw = {});

  ~UpdateDir();
  UpdateDir(const UpdateDir&) = delete;
  UpdateDir& operator=(const UpdateDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  UpdateDir(std::string path, std::string id) : path_(std::move(path)), id_(std::move(id)) {}

  std::string path_;
  std::string id_;
};

}  // namespace tovak::builtin::marvolin_agent
