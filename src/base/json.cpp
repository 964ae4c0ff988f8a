#include "base/json.h"

#include <cctype>

#include "base/text.h"

namespace tovak::base::json {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

Error TypeError(const Value& value, const std::string& type_name, const std::string& key, const char* want) {
  return Error("json: cannot unmarshal " + KindOf(value) + " into field " + type_name + "." + key + " of type " + want);
}

// Measured before parsing: the parser itself would build any depth, but
// copying or writing the value afterwards recurses once per level.
Error CheckNesting(std::string_view text) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return Error("exceeded max depth");
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return Error();
}

}  // namespace

std::string KindOf(const Value& value) {
  if (value.is_number()) return "number";
  if (value.is_boolean()) return "bool";
  return value.type_name();
}

std::string Encode(const Value& value) {
  std::string raw = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // '<', '>' and '&' can only occur inside strings in the dump, so a plain
  // replacement escapes exactly the string contents.
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

Result<Value> Parse(std::string_view text) {
  if (TrimSpace(text).empty()) return {Value(), Error("unexpected end of JSON input")};
  if (Error err = CheckNesting(text)) return {Value(), err};
  // Bytes that are not UTF-8 (a hand-edited file, a Latin-1 name) are read as
  // U+FFFD, the way they are written, instead of failing the whole document.
  std::string valid = ToValidUTF8(text);
  try {
    return {Value::parse(valid.begin(), valid.end()), Error()};
  } catch (const nlohmann::json::exception& e) {
    // The library's texts start with "[json.exception.parse_error.101] ".
    std::string what = e.what();
    auto close = what.find("] ");
    return {Value(), Error(close == std::string::npos ? what : what.substr(close + 2))};
  }
}

RecordReader& RecordReader::Add(std::string key, Setter set) {
  fields_.push_back(Field{std::move(key), std::move(set)});
  return *this;
}

RecordReader& RecordReader::Text(std::string key, std::string* out) {
  std::string name = type_name_;
  return Add(key, [out, name, key](const Value& v) {
    if (!v.is_string()) return TypeError(v, name, key, "string");
    *out = v.get<std::string>();
    return Error();
  });
}

RecordReader& RecordReader::Bool(std::string key, bool* out) {
  std::string name = type_name_;
  return Add(key, [out, name, key](const Value& v) {
    if (!v.is_boolean()) return TypeError(v, name, key, "bool");
    *out = v.get<bool>();
    return Error();
  });
}

RecordReader& RecordReader::Int(std::string key, int64_t* out) {
  std::string name = type_name_;
  return Add(key, [out, name, key](const Value& v) {
    if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
      *out = v.get<int64_t>();
      return Error();
    }
    return TypeError(v, name, key, "int64");
  });
}

RecordReader& RecordReader::Any(std::string key, Value* out) {
  return Add(std::move(key), [out](const Value& v) {
    *out = v;
    return Error();
  });
}

RecordReader& RecordReader::Custom(std::string key, Setter set) { return Add(std::move(key), std::move(set)); }

Error RecordReader::Decode(const Value& value) const {
  if (value.is_null()) return Error();
  if (!value.is_object()) return Error("json: cannot unmarshal " + KindOf(value) + " into value of type " + type_name_);
  for (const auto& [key, member] : value.items()) {
    // An exact match wins over a case-insensitive one; later keys overwrite earlier ones.
    const Field* field = nullptr;
    for (const auto& f : fields_) {
      if (f.key == key) { field = &f; break; }
    }
    if (field == nullptr) {
      for (const auto& f : fields_) {
        if (EqualFold(f.key, key)) { field = &f; break; }
      }
    }
    if (field == nullptr || member.is_null()) continue;
    if (Error err = field->set(member)) return err;
  }
  return Error();
}

Error RecordReader::DecodeText(std::string_view text) const {
  auto [value, err] = Parse(text);
  if (err) return err;
  return Decode(value);
}

}  // namespace tovak::base::json
