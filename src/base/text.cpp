/*
 * Trims, cuts, repairs, masks and quotes text held as raw bytes that may not be valid UTF-8.
 * Trimming and quoting share one decoder, DecodeAt, whose length 0 marks an undecodable byte,
 * while ToValidUTF8 walks the bytes with stricter ranges of its own. The body helpers trim first
 * and cut second, so white space at the edges does not count towards their limits. The functions
 * keep no state and return new strings.
 */
#include "base/text.h"

#include <cstdint>
#include <cstdio>

namespace tovak::base {
namespace {

bool IsUnicodeSpace(uint32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the UTF-8 character starting at text[i]; returns its length, or 0 if invalid.
size_t DecodeAt(std::string_view text, size_t i, uint32_t* out) {
  auto b = static_cast<unsigned char>(text[i]);
  // The top bits of the lead byte give the length: 0 is one byte, 110 two, 1110 three, 11110 four.
  // A stray continuation byte matches none and gives 0.
  size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > text.size()) return 0;
  // Keeps the payload bits of the lead byte. For C2 A0 the mask is 0x7F >> 2 = 0x1F, leaving 2;
  // the loop then makes (2 << 6) | 0x20 = 0xA0, the no-break space.
  uint32_t c = len == 1 ? b : (b & (0x7F >> len));
  for (size_t k = 1; k < len; ++k) {
    auto cont = static_cast<unsigned char>(text[i + k]);
    if ((cont & 0xC0) != 0x80) return 0;
    c = (c << 6) | (cont & 0x3F);
  }
  *out = c;
  return len;
}

// Length of the white-space character ending at text[end-1], or 0.
size_t SpaceEndingAt(std::string_view text, size_t end) {
  for (size_t len = 1; len <= 4 && len <= end; ++len) {
    uint32_t c = 0;
    // The decoded length must equal len, so that the character ends exactly at end. For E3 80 80
    // (U+3000) lengths 1 and 2 start on a continuation byte and fail, and length 3 matches.
    if (DecodeAt(text, end - len, &c) == len) return IsUnicodeSpace(c) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string TrimSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    uint32_t c = 0;
    size_t len = DecodeAt(text, begin, &c);
    // An undecodable byte counts as text, so trimming stops there and keeps it.
    if (len == 0 || !IsUnicodeSpace(c)) break;
    begin += len;
  }
  size_t end = text.size();
  // Text that is all white space has begin at its end already, so this loop does not run and the
  // result is empty.
  while (end > begin) {
    size_t len = SpaceEndingAt(text, end);
    if (len == 0) break;
    end -= len;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string CutBytes(std::string_view text, size_t n) { return std::string(text.substr(0, n)); }

std::string ToValidUTF8(std::string_view text) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    // Continuation bytes to follow, and the range of the first one (which
    // rules out overlong forms, surrogates and code points past U+10FFFF).
    size_t need = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    // A byte that cannot lead a character leaves need at 0, so the loop is skipped and that single
    // byte is replaced. For E2 82 41 the loop stops at 41 with len 2: one U+FFFD stands for E2 82,
    // and 41 is read next as "A".
    size_t len = 1;
    while (len <= need && i + len < text.size()) {
      auto next = static_cast<unsigned char>(text[i + len]);
      if (next < low || next > high) break;
      // The narrowed range holds only for the first continuation byte; later ones may be anything
      // from 80 to BF.
      low = 0x80;
      high = 0xBF;
      ++len;
    }
    if (need > 0 && len == need + 1) {
      out.append(text.substr(i, len));
    } else {
      out += kReplacement;  // the byte that broke the sequence starts the next one
    }
    i += len;
  }
  return out;
}

std::string QuotedBody(std::string_view body) { return CutBytes(TrimSpace(body), 200); }

std::string BoundedBody(std::string_view body) {
  std::string trimmed = TrimSpace(body);
  if (trimmed.size() <= kQuotedBodyLimit) return trimmed;
  // The mark comes on top of the limit: a trimmed body of 5000 bytes gives its first 4096 followed
  // by "... [5000 bytes in all]".
  return CutBytes(trimmed, kQuotedBodyLimit) + "... [" + std::to_string(trimmed.size()) + " bytes in all]";
}

std::string MaskURLCredentials(std::string_view text) {
  std::string out;
  size_t from = 0;
  for (size_t at; (at = text.find("://", from)) != std::string_view::npos;) {
    size_t start = at + 3;
    size_t end = text.find_first_of("/?#\" \t\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    // The last "@" before the host ends counts, so a password that itself contains "@" is masked
    // whole.
    size_t userinfo_end = text.substr(start, end - start).rfind('@');
    out.append(text.substr(from, start - from));
    if (userinfo_end != std::string_view::npos) out += "***";
    from = userinfo_end != std::string_view::npos ? start + userinfo_end : start;
  }
  out.append(text.substr(from));
  return out;
}

std::string QuoteLiteral(std::string_view text) {
  std::string out = "\"";
  char buf[8];
  for (size_t i = 0; i < text.size();) {
    uint32_t c = 0;
    size_t len = DecodeAt(text, i, &c);
    if (len == 0) {  // a byte that is not UTF-8
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Control characters without a short escape become hex, so 0x1B is written \x1b. Other
        // characters, non-ASCII ones included, are copied byte for byte.
        if (c < 0x20 || c == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
          out += buf;
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  return out + "\"";
}

}  // namespace tovak::base
