// Which answers carry JSON.
#pragma once

#include <string_view>

namespace tovak::backend {

// True for a Content-Type naming a JSON media type: application/json,
// text/json, a type ending in "+json" or application/json-<suffix>, without
// regard to case, followed by ";" or the end.
bool IsJSONMediaType(std::string_view content_type);

}  // namespace tovak::backend
