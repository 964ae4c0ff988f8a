#include "modules/registry.h"

namespace tovak::modules {
namespace {

std::span<const ModuleEntry> g_table;
std::vector<std::string> g_names;

}  // namespace

void UseModuleTable(std::span<const ModuleEntry> table) {
  g_table = table;
  g_names.clear();
  for (const ModuleEntry& entry : table) g_names.emplace_back(entry.name);
}

base::Result<std::shared_ptr<Submodule>> SubmoduleChooser(const std::string& name) {
  for (const ModuleEntry& entry : g_table) {
    if (name == entry.name) return {entry.make(), base::Error()};
  }
  return {nullptr, base::Error("submodule not found")};
}

const std::vector<std::string>& KnownModules() { return g_names; }

}  // namespace tovak::modules
