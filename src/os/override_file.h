// The operator's override file (/etc/tovakagent/agent.conf): "key = value"
// lines that replace build settings without a new package. It is trusted only
// as a regular file owned by root that no one else can write; each line that
// cannot be used is a complaint naming the file, the line and the key, and
// the setting keeps its built-in value.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovak::os {

// What a key's value must be.
enum class ValueKind {
  kHttpsURL,      // https://host[:port][/path], no query, fragment or blank
  kDsn,           // https://KEY@host[:port][/path]/PROJECT
  kProxyURL,      // http:// or https:// proxy URL
  kName,          // letters, digits, '.', '_', '-'
  kAbsolutePath,  // "/..." without "." or ".." segments
};

struct OverrideKey {
  const char* key;
  ValueKind kind;
};

struct OverrideValue {
  std::string value;  // checked, trailing slashes of URLs and paths removed
  int line = 0;
};

struct OverrideFile {
  enum class State { kAbsent, kRead, kIgnored };
  std::string path;
  State state = State::kAbsent;
  std::map<std::string, OverrideValue> values;
  // One line each: "<path> line <n>: <key>: <why>; ..." or why the file was ignored.
  std::vector<std::string> complaints;
};

// The value checked against its kind: the empty text when it is fine (value
// may be normalised), else why not.
std::string CheckValue(ValueKind kind, std::string* value);

// The file's text read as override lines for the given keys.
OverrideFile ParseOverride(const std::string& path, std::string_view text, std::span<const OverrideKey> keys);

// Reads the file at path (absent: State::kAbsent, no complaint), refusing one
// that is not a regular file, not owned by root, or writable by group or others.
OverrideFile ReadOverride(const std::string& path, std::span<const OverrideKey> keys);

}  // namespace tovak::os
