// Status texts of answers.
#pragma once

#include <string>
#include <string_view>

namespace tovak::backend {

// The standard reason phrase of a status code ("Not Found"), or "" when unknown.
std::string_view StandardReasonPhrase(int code);

// "404 Not Found": the code and the answer's own reason phrase, or the
// standard phrase when the answer gave none (HTTP/2 never does).
std::string StatusText(int code, std::string_view reason);

}  // namespace tovak::backend
