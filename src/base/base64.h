// Standard base64 (RFC 4648 alphabet, "=" padding) as the module
// configurations carry it; line breaks inside the text are skipped.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"

namespace tovak::base {

// The decoded bytes, or empty bytes and a failure naming the first bad input byte.
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace tovak::base
