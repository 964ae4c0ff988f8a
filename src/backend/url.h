// Building request URLs from the callers' templates.
#pragma once

#include <string>
#include <string_view>

namespace tovak::backend {

// Escapes a text as one URL path segment: unreserved characters and
// $ & + : = @ stay, every other byte becomes %XX in upper-case hex
// (so "/" is %2F and " " is %20).
std::string EscapePathSegment(std::string_view text);

// The URL with every "{machineID}" replaced by the escaped machine identifier.
std::string ExpandMachineID(std::string_view url, std::string_view machine_id);

}  // namespace tovak::backend
