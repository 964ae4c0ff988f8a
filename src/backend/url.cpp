/*
 * Percent-escapes text for a URL path and fills the machine identifier into URL templates.
 */
#include "backend/url.h"

namespace tovak::backend {
namespace {

constexpr std::string_view kPlaceholder = "{machineID}";

// '%' is not in the set, so text that is already escaped gets escaped again: "%2F" becomes
// "%252F".
bool StaysInSegment(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '$': case '&': case '+': case ':': case '=': case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string EscapePathSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, a byte from 0x80 up would otherwise shift to a negative index into
    // kHex.
    auto c = static_cast<unsigned char>(ch);
    if (StaysInSegment(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string ExpandMachineID(std::string_view url, std::string_view machine_id) {
  std::string out;
  std::string escaped;
  size_t from = 0;
  for (size_t at = url.find(kPlaceholder); at != std::string_view::npos; at = url.find(kPlaceholder, from)) {
    if (escaped.empty()) escaped = EscapePathSegment(machine_id);
    out.append(url.substr(from, at - from));
    out += escaped;
    // The search resumes in the template, past the placeholder, so inserted text is not scanned.
    from = at + kPlaceholder.size();
  }
  out.append(url.substr(from));
  return out;
}

}  // namespace tovak::backend
