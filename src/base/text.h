// Small text helpers shared by failure texts, report lines and log renderings.
#pragma once

#include <string>
#include <string_view>

namespace tovak::base {

// Removes leading and trailing white space, Unicode spaces included.
std::string TrimSpace(std::string_view text);

// The first n bytes of a text (the whole text when shorter). The cut may split
// a multi-byte character; the JSON writer turns such bytes into U+FFFD.
std::string CutBytes(std::string_view text, size_t n);

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD, one
// per longest invalid prefix of a character, as the JSON writer replaces them.
std::string ToValidUTF8(std::string_view text);

// A failure text quoting an answer body: trimmed, then cut to 200 bytes.
std::string QuotedBody(std::string_view body);

// The most of an answer body quoted whole in a failure text or an event.
constexpr size_t kQuotedBodyLimit = 4096;

// An answer body quoted whole in a failure text: trimmed and, past
// kQuotedBodyLimit bytes, cut with the cut marked ("... [5242880 bytes in all]").
std::string BoundedBody(std::string_view body);

// A text with the user and password of every URL in it ("scheme://user:pw@")
// written as "***", so that neither reaches a log or an event.
std::string MaskURLCredentials(std::string_view text);

// Quotes a text as a C-like string literal ("a\"b\n"), for source-like renderings.
std::string QuoteLiteral(std::string_view text);

}  // namespace tovak::base
