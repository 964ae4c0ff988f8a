#include "inventory/host_facts.h"

#include <sys/sysinfo.h>
#include <cerrno>
#include <chrono>
#include <string_view>

#include "os/clock.h"
#include "os/files.h"
#include "os/host.h"
#include "os/shell.h"

namespace tovak::inventory {
namespace {

// Passes on the heading and the three lines after it, which must hold all three labels
// ParseSystemInformation looks for. Other blocks of the dump can carry the same labels, so they
// are cut off here.
constexpr char kModelCommand[] = "dmidecode | grep -A3 '^System Information'";

std::string& ModelCondition() {
  static std::string condition;
  return condition;
}

// grep ends with status 1 when it selected no line: dmidecode printed no
// system information header. A dmidecode that is not there is another fault.
bool FoundNoSystemInformation(const os::ShellOutcome& run) {
  return run.started && run.exit_status == 1 && run.out.empty() &&
         run.err.find("command not found") == std::string::npos;
}

// The end of the text counts as a line end, so a last line without a line break is still read
// whole.
size_t LineEnd(std::string_view text, size_t from) {
  size_t end = text.find('\n', from);
  return end == std::string_view::npos ? text.size() : end;
}

// The first match of key"(.*)" where the dot stops at a line break: the
// value runs to the last double quote on the key's line. An occurrence
// without a closing quote on its line is no match; the search goes on.
bool QuotedValue(std::string_view text, const std::string& key, std::string* value) {
  std::string opening = key + "\"";
  // With the key VERSION_ID= the line VERSION_ID="22.04" gives 22.04, while VERSION_ID=22 has no
  // opening quote and does not match.
  for (size_t at = text.find(opening); at != std::string_view::npos; at = text.find(opening, at + 1)) {
    size_t start = at + opening.size();
    std::string_view rest = text.substr(start, LineEnd(text, start) - start);
    size_t close = rest.rfind('"');
    if (close != std::string_view::npos) {
      *value = std::string(rest.substr(0, close));
      return true;
    }
  }
  return false;
}

// The first match of "<label>(.*)" without its label: the rest of that line.
bool LabelledLine(std::string_view text, const std::string& label, std::string* value) {
  size_t at = text.find(label);
  if (at == std::string_view::npos) return false;
  size_t start = at + label.size();
  *value = std::string(text.substr(start, LineEnd(text, start) - start));
  // A label with nothing behind it still counts as found and gives an empty value; only a missing
  // label fails.
  return true;
}

}  // namespace

std::tuple<bool, base::Error, std::string> executeShellCMD(const std::string& command) {
  os::CheckedShellRun run = os::RunBashChecked(command);
  return {run.success, run.error, std::move(run.output)};
}

bool PathExists(const std::string& path) { return os::PathExists(path); }

base::Result<std::string> GetLastRebootTimestamp() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return {"", base::ErrnoError("sysinfo", errno)};
  auto now = std::chrono::floor<std::chrono::seconds>(os::Clock::now());
  return {os::FormatRFC3339Local(now - std::chrono::seconds(info.uptime)), base::Error()};
}

std::tuple<std::string, std::string, base::Error> ParseOsRelease(const std::string& text) {
  std::string name, version;
  if (!QuotedValue(text, "VERSION_ID=", &version)) {
    return {"", "", base::Error("error Linux OS discovery found no quoted VERSION_ID in os-release")};
  }
  if (!QuotedValue(text, "NAME=", &name)) {
    return {"", "", base::Error("error Linux OS discovery found no quoted NAME in os-release")};
  }
  return {name, version, base::Error()};
}

std::tuple<std::string, std::string, std::string, base::Error> ParseSystemInformation(const std::string& text) {
  std::string manufacturer, product, version;
  for (auto [label, value] : {std::pair{"Manufacturer: ", &manufacturer}, std::pair{"Product Name: ", &product},
                              std::pair{"Version: ", &version}}) {
    if (!LabelledLine(text, label, value)) {
      return {"", "", "", base::Error(std::string("error Linux model discovery found no \"") + label + "\" line")};
    }
  }
  return {manufacturer, product, version, base::Error()};
}

std::tuple<std::string, std::string, base::Error> CollectOsInfo() {
  auto [ok, err, out] = executeShellCMD("cat " + os::ShellWord(os::HostPath("/etc/os-release")));
  if (err) return {"", "", err.Prefixed("error execution linux OS discovery: ")};
  if (!ok) return {"", "", base::Error("error Linux OS discovery returned an empty stdout")};
  return ParseOsRelease(out);
}

std::string LastModelCondition() { return ModelCondition(); }

std::tuple<std::string, std::string, std::string, base::Error> CollectModelInfo() {
  os::ShellOutcome run = os::RunBashCommand(kModelCommand);
  ModelCondition() = FoundNoSystemInformation(run) ? kNoSystemInformation : "";
  auto [ok, err, out] = os::CheckShellRun(std::move(run));
  if (err) return {"", "", "", err.Prefixed("error execution linux OS discovery: ")};
  if (!ok) return {"", "", "", base::Error("error Linux OS discovery returned a not empty stdout")};
  return ParseSystemInformation(out);
}

}  // namespace tovak::inventory
