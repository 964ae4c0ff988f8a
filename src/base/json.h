// The JSON codec every record goes through.
//
// Writing: compact, keys in the order they were added, '<' '>' '&' escaped as
// \u003c \u003e \u0026, bytes that are not UTF-8 written as U+FFFD.
// Reading into records: a key matches its field exactly, else without regard
// to letter case; unknown keys are ignored; missing or null leaves the field
// as it is; a value of the wrong type fails the whole decode; trailing bytes
// and empty input fail; a document nested deeper than kMaxNesting fails, so
// that nothing copying or writing a decoded value recurses without bound.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/result.h"

namespace tovak::base::json {

using Value = nlohmann::ordered_json;

// Arrays and objects nested deeper than this fail to parse.
inline constexpr size_t kMaxNesting = 10000;

// Compact encoding by the writing rules above.
std::string Encode(const Value& value);
// The same, appended to out; AppendText encodes one string value.
void AppendEncoded(std::string* out, const Value& value);
void AppendText(std::string* out, std::string_view text);

// Parses one whole document.
Result<Value> Parse(std::string_view text);

// Binds the members of a JSON object to the fields of one record.
class RecordReader {
 public:
  using Setter = std::function<Error(const Value&)>;

  // type_name names the record in failure texts.
  explicit RecordReader(std::string type_name) : type_name_(std::move(type_name)) {}

  RecordReader& Text(std::string key, std::string* out);
  RecordReader& Bool(std::string key, bool* out);
  RecordReader& Int(std::string key, int64_t* out);
  // Any JSON value, kept as it is.
  RecordReader& Any(std::string key, Value* out);
  // A nested record or list: the setter decodes a non-null value.
  RecordReader& Custom(std::string key, Setter set);

  // Decodes a value: an object fills the fields, null changes nothing,
  // anything else fails.
  Error Decode(const Value& value) const;
  // Parses then decodes.
  Error DecodeText(std::string_view text) const;

 private:
  struct Field {
    std::string key;
    Setter set;
  };
  RecordReader& Add(std::string key, Setter set);

  std::string type_name_;
  std::vector<Field> fields_;
};

// Decodes a JSON array element by element with the given setter (null: empty list).
template <class T>
Error DecodeList(const Value& value, std::vector<T>* out, const std::function<Error(const Value&, T*)>& decode_one) {
  if (value.is_null()) return Error();
  if (!value.is_array()) return Error("json: cannot unmarshal " + std::string(value.type_name()) + " into array");
  std::vector<T> items;
  for (const auto& element : value) {
    T item{};
    if (Error err = decode_one(element, &item)) return err;
    items.push_back(std::move(item));
  }
  *out = std::move(items);
  return Error();
}

// The JSON type name of a value as failure texts use it ("string", "number", ...).
std::string KindOf(const Value& value);

}  // namespace tovak::base::json
