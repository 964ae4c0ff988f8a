// The host facts of the inventory: boot time, operating system, hardware model.
#pragma once

#include <string>
#include <tuple>

#include "base/error.h"
#include "base/result.h"

namespace tovak::inventory {

// Runs a command line through /bin/bash -c: (success, error, standard output).
// Success only for status 0 with nothing on standard error; status 0 with
// standard error output is (false, none, "").
std::tuple<bool, base::Error, std::string> executeShellCMD(const std::string& command);

// True when the path's metadata can be read; false for a missing path and on any error.
bool PathExists(const std::string& path);

// The time of the last boot, whole seconds, local time in RFC 3339.
base::Result<std::string> GetLastRebootTimestamp();

// (name, version, error) from /etc/os-release.
std::tuple<std::string, std::string, base::Error> CollectOsInfo();

// (manufacturer, product name, version, error) from dmidecode's system information block.
std::tuple<std::string, std::string, std::string, base::Error> CollectModelInfo();

// The host condition that explains why the last CollectModelInfo of this
// process found no model: kNoSystemInformation when dmidecode ran and
// printed no system information block (hosts without firmware tables: many
// virtual machines, every container); "" otherwise.
inline constexpr char kNoSystemInformation[] = "dmidecode finds no system information";
std::string LastModelCondition();

// The parsing halves of the two collectors, on the text the tool printed.
std::tuple<std::string, std::string, base::Error> ParseOsRelease(const std::string& text);
std::tuple<std::string, std::string, std::string, base::Error> ParseSystemInformation(const std::string& text);

}  // namespace tovak::inventory
