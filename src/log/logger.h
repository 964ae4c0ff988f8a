// A structured JSON-lines logger: severities from panic to trace, fields,
// hooks per severity, and output to a rotating file teed to standard output.
// One entry is formatted and written whole under the logger's lock.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "log/rotating_file.h"
#include "os/clock.h"
#include "os/console.h"

namespace tovak::log {

enum class Severity { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
const char* SeverityName(Severity s);
// The syslog priority under which the journal files an entry of severity s.
os::Priority JournalPriority(Severity s);

struct Entry {
  Severity severity = Severity::kInfo;
  std::string message;
  os::TimePoint time;
  // Extra keys of the line; the formatter sorts all keys alphabetically.
  base::json::Value fields = base::json::Value::object();
};

// Renders an entry's time for the "time" key.
using TimeFormat = std::function<std::string(os::TimePoint)>;

// An entry's fields as its line writes them: each member encoded as
// "key":value, in key order, grouped by where they fall among the line's own
// keys ("level", "msg", "time", which replace fields of the same names).
// Entries that share their fields can have them encoded once.
struct EncodedFields {
  // Comma-joined members before "level", before "msg", before "time", after "time".
  std::array<std::string, 4> runs;
};
EncodedFields EncodeFields(const base::json::Value& fields);

// One JSON object per line: fields plus "level", "msg" and "time", keys in
// alphabetical order, compact, ended by a line feed.
std::string FormatJSONLine(const Entry& entry, const TimeFormat& time_format);
std::string FormatJSONLine(Severity s, std::string_view message, std::string_view time, const EncodedFields& fields);

// Called for entries of the severities it names, before the entry is written.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual bool Handles(Severity s) const = 0;
  virtual base::Error Fire(const Entry& entry) = 0;
};

class Logger {
 public:
  // Entries less severe than level are dropped. file may be null (standard output only).
  Logger(Severity level, TimeFormat time_format, std::unique_ptr<RotatingFile> file, bool tee_stdout = true);

  void SetLevel(Severity level);
  bool Enabled(Severity s) const;
  void AddHook(std::shared_ptr<Hook> hook);

  // Writes one entry: hooks first ("Failed to fire hook: %v" on failure), then
  // the file, then standard output; a failed file write goes to neither output
  // and is reported as "Failed to write to log, %v".
  void Write(Severity s, const std::string& message, base::json::Value fields = base::json::Value::object());
  // The same for fields that many entries share: encoded is EncodeFields(fields),
  // and fields are copied into an entry only for a hook that takes it.
  void WriteEncoded(Severity s, const std::string& message, const base::json::Value& fields,
                    const EncodedFields& encoded);

  // Finishes the file writer's background work (before the process exits).
  void Flush();

 private:
  using Hooks = std::vector<std::shared_ptr<Hook>>;

  // The hooks in force, or null when entries of severity s are dropped.
  std::shared_ptr<const Hooks> HooksFor(Severity s) const;
  // Writes the line to the file, then to standard output.
  void Append(Severity s, const std::string& message, os::TimePoint time, const EncodedFields& fields);

  mutable std::mutex mu_;
  Severity level_;
  TimeFormat time_format_;
  std::unique_ptr<RotatingFile> file_;
  bool tee_stdout_;
  // Replaced, never changed in place, so a writer takes them with one copy of a pointer.
  std::shared_ptr<const Hooks> hooks_ = std::make_shared<const Hooks>();
};

}  // namespace tovak::log
