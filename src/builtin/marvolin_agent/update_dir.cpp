#include "builtin/marvolin_agent/update_dir.h"

#include <sys/stat.h>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "builtin/marvolin_agent/forwarder_log.h"
#include "os/files.h"
#include "os/host.h"

namespace tovak::builtin::marvolin_agent {
namespace {

constexpr char kPrefix[] = "/marvolin-agent-update";
// Names collide only when someone fills /tmp with them; give up long before that loops forever.
constexpr int kAttempts = 10000;

base::Result<uint32_t> RandomNumber() {
  uint32_t n = 0;
  base::Error err = os::RandomBytes(&n, sizeof n);
  return {n, err};
}

}  // namespace

base::Result<std::unique_ptr<UpdateDir>> UpdateDir::Create(const std::string& id, NumberSource draw) {
  if (!draw) draw = RandomNumber;
  std::string parent = os::HostPath("/tmp");
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto [n, draw_err] = draw();
    if (draw_err) return {nullptr, draw_err};
    std::string path = parent + kPrefix + std::to_string(n);
    if (::mkdir(path.c_str(), 0700) == 0) return {std::unique_ptr<UpdateDir>(new UpdateDir(path, id)), base::Error()};
    if (errno != EEXIST) return {nullptr, base::ErrnoError("mkdir " + path, errno)};
  }
  return {nullptr, base::ErrnoError("mkdir " + parent + kPrefix + "*", EEXIST)};
}

UpdateDir::~UpdateDir() {
  try {
    std::error_code ec;
    // With ec, file system failures are reported instead of thrown, and a directory that is
    // already gone is no error.
    std::filesystem::remove_all(path_, ec);
    if (ec) Log(2, "cannot delete update temp path: " + base::ErrnoError("unlinkat " + path_, ec.value()).text(), id_, false);
  } catch (...) {
    // Runs while an abort unwinds: nothing may escape.
  }
}

}  // namespace tovak::builtin::marvolin_agent
