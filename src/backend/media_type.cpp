#include "backend/media_type.h"

#include <cctype>
#include <string>

namespace tovak::backend {

bool IsJSONMediaType(std::string_view content_type) {
  std::string type(content_type.substr(0, content_type.find(';')));
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Header values arrive without leading blanks; a blank before ";" makes it another type.
  size_t start = type.find_first_not_of(" \t");
  std::string_view t = start == std::string::npos ? std::string_view() : std::string_view(type).substr(start);
  return t == "application/json" || t == "text/json" || (t.size() > 5 && t.ends_with("+json")) ||
         t.starts_with("application/json-");
}

}  // namespace tovak::backend
