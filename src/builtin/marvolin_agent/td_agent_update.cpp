#include "builtin/marvolin_agent/td_agent_update.h"

#include "builtin/marvolin_agent/forwarder_log.h"
#include "builtin/marvolin_agent/service_control.h"
#include "builtin/marvolin_agent/update_dir.h"
#include "os/file_md5.h"
#include "os/files.h"

namespace tovak::builtin::marvolin_agent {

base::Error UpdateTdAgent(const std::string& text, const std::string& id) {
  auto [dir, dir_err] = UpdateDir::Create(id);
  if (dir_err) {
    Log(2, "cannot create update temp dir", id, false);
    return dir_err;
  }
  std::string new_conf = dir->path() + "/td-config-temp.conf";
  // A failed write is not fatal: the digest below sees what did land, or
  // nothing readable, which leaves the collector alone.
  if (base::Error err = os::WriteFileAtomic(new_conf, text, 0644)) {
    Log(2, "cannot write updated conf temp file: " + err.text(), id, false);
  }
  auto [changed, err] = requireUpdate(new_conf, id);
  if (err) return err;
  if (changed) TestAndReload(new_conf, id);
  Log(4, "Cacao", id, false);
  return base::Error();
}

base::Result<bool> requireUpdate(const std::string& path, const std::string& id) {
  auto [installed, installed_err] = os::HashFileMD5(InstalledConfPath());
  if (installed_err) {
    Log(2, "Cannot create checksum of old config file", id, false);
    return {false, installed_err};
  }
  auto [incoming, incoming_err] = os::HashFileMD5(path);
  if (incoming_err) {
    Log(2,
        "cannot create checksum of new td-agent config file, safely setting hash as old one to not reload working "
        "td-agent",
        id, false);
    Log(2, incoming_err.text(), id, false);
    incoming = installed;
  }
  return {incoming != installed, base::Error()};
}

}  // namespace tovak::builtin::marvolin_agent
