#include "base/json.h"

#include <array>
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

namespace {

// The library's own encoding of a value, with '<', '>' and '&' escaped. They
// can only occur inside strings in the dump, so a plain replacement escapes
// exactly the string contents.
void AppendDumped(std::string* out, const Value& value) {
  std::string raw = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out->reserve(out->size() + raw.size());
  for (char c : raw) {
    switch (c) {
      case '<': *out += "\\u003c"; break;
      case '>': *out += "\\u003e"; break;
      case '&': *out += "\\u0026"; break;
      default: *out += c;
    }
  }
}

// Printable ASCII that needs no escape: written as it is between quotes.
constexpr auto kPlainBytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c <= 0x7e; ++c) plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return plain;
}();

bool IsPlainText(std::string_view text) {
  for (unsigned char c : text) {
    if (!kPlainBytes[c]) return false;
  }
  return true;
}

}  // namespace

namespace {

// Log lines and records are mostly plain texts, numbers and small objects:
// those are written here directly; anything else (escapes, non-ASCII text,
// fractions) goes through the library, whose rules are the reference.
void AppendScalar(std::string* out, const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: *out += "null"; return;
    case Value::value_t::boolean: *out += value.get<bool>() ? "true" : "false"; return;
    case Value::value_t::number_integer: *out += std::to_string(value.get<int64_t>()); return;
    case Value::value_t::number_unsigned: *out += std::to_string(value.get<uint64_t>()); return;
    case Value::value_t::string: AppendText(out, value.get_ref<const std::string&>()); return;
    default: AppendDumped(out, value);
  }
}

}  // namespace

// Walks the document with a stack of its own instead of recursing: a decoded
// value may be nested kMaxNesting deep, more than one machine stack frame per
// level can take on a module's thread or in a sanitizer build.
void AppendEncoded(std::string* out, const Value& value) {
  struct Open {
    const Value* container;
    Value::const_iterator next;
  };
  std::vector<Open> open;
  const Value* pending = &value;
  for (;;) {
    if (pending != nullptr) {
      if (pending->is_object() || pending->is_array()) {
        *out += pending->is_object() ? '{' : '[';
        open.push_back({pending, pending->cbegin()});
      } else {
        AppendScalar(out, *pending);
      }
      pending = nullptr;
    }
    if (open.empty()) return;
    Open& top = open.back();
    if (top.next == top.container->cend()) {
      *out += top.container->is_object() ? '}' : ']';
      open.pop_back();
      continue;
    }
    if (top.next != top.container->cbegin()) *out += ',';
    if (top.container->is_object()) {
      AppendText(out, top.next.key());
      *out += ':';
    }
    pending = &*top.next;
    ++top.next;
  }
}

void AppendText(std::string* out, std::string_view text) {
  if (!IsPlainText(text)) return AppendDumped(out, Value(std::string(text)));
  *out += '"';
  *out += text;
  *out += '"';
}

std::string Encode(const Value& value) {
  std::string out;
  AppendEncoded(&out, value);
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
