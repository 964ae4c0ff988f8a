/*
 * Checks JSON in both directions: Parse and Encode for whole values, and RecordReader for filling
 * C++ fields from an object. Sample and DecodeSample are the record that most decoding tests
 * share; its reader binds names to field addresses and then runs over the text. Invalid UTF-8 is
 * replaced instead of rejected, whereas wrong types, trailing bytes and excessive nesting are
 * errors. The last tests guard stack use, building deep input with Nested and handling it on a
 * deliberately small stack.
 */
#include "base/json.h"

#include <functional>

#include <pthread.h>

#include <gtest/gtest.h>

namespace tovak::base::json {
namespace {

// The initial values matter, because a field whose key is absent or null keeps what it held before
// decoding.
struct Sample {
  std::string name;
  bool on = false;
  int64_t count = 0;
  Value any;
};

// The reader stores pointers into *s, so s must outlive the whole chain, which ends with
// DecodeText.
Error DecodeSample(std::string_view text, Sample* s) {
  return RecordReader("Sample").Text("Name", &s->name).Bool("On", &s->on).Int("Count", &s->count).Any("Any", &s->any).DecodeText(text);
}

TEST(JsonEncode, CompactOrderedAndHtmlEscaped) {
  // Keys are added as z, a, m and expected in that order, so output follows insertion and is not
  // sorted.
  Value v = Value::object();
  v["z"] = "<a & b>";
  v["a"] = true;
  v["m"] = Value::array({1, "x"});
  EXPECT_EQ(Encode(v), R"({"z":"\u003ca \u0026 b\u003e","a":true,"m":[1,"x"]})");
}

TEST(JsonEncode, InvalidUtf8BecomesReplacementCharacter) {
  // The length of 3 keeps "ab" and the lead byte C3 but drops its continuation byte A9.
  std::string cut = std::string("ab\xC3\xA9", 3);  // "é" split in half
  EXPECT_EQ(Encode(Value(cut)), "\"ab\xEF\xBF\xBD\"");
}

// Reading replaces what is not UTF-8 exactly as writing does.
TEST(JsonParse, InvalidUtf8IsReadAsReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string raw;
    std::string read;
  };
  // A sequence that starts correctly and is then cut short becomes one replacement, as E2 82 does
  // before "x". Bytes that cannot continue what precedes them count singly: A0 may not follow ED,
  // so ED A0 80 gives three.
  const std::vector<Case> cases{
      {"caf\xE9", "caf" + fffd},                                    // Latin-1
      {"ab\xC3", "ab" + fffd},                                      // cut at the end
      {"\xE2\x82x", fffd + "x"},                                   // cut, then ASCII
      {"\xC0\xAF", fffd + fffd},                                   // overlong
      {"\xED\xA0\x80", fffd + fffd + fffd},                       // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},           // beyond U+10FFFF
      {"\xF0\x9F\x98\x80 \xC3\xA9", "\xF0\x9F\x98\x80 \xC3\xA9"},  // valid stays
      {"\x80\xFF\xF0\x9F\x98", fffd + fffd + fffd},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(Value(c.raw)), "\"" + c.read + "\"") << c.read;
    Sample s;
    // The bad bytes may stand right before the closing quote, and Count follows it, so this also
    // shows that the quote is not swallowed and decoding goes on.
    Error err = DecodeSample("{\"Name\":\"" + c.raw + "\",\"Count\":3}", &s);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(s.name, c.read);
    EXPECT_EQ(s.count, 3);
  }
  // Outside a string such a byte is still no JSON.
  EXPECT_TRUE(Parse("[1]\xE9").error);
}

TEST(JsonDecode, FieldsMatchExactlyOrIgnoringCase) {
  Sample s;
  ASSERT_FALSE(DecodeSample(R"({"name":"a","ON":true,"count":7,"unknown":1,"any":{"k":[1]}})", &s));
  EXPECT_EQ(s.name, "a");
  EXPECT_TRUE(s.on);
  EXPECT_EQ(s.count, 7);
  EXPECT_EQ(Encode(s.any), R"({"k":[1]})");
}

TEST(JsonDecode, LaterKeyWinsAndNullLeavesField) {
  Sample s;
  s.name = "kept";
  // "count" and "COUNT" both match the field Count, so the second overwrites 1 with 2.
  ASSERT_FALSE(DecodeSample(R"({"Name":null,"count":1,"COUNT":2})", &s));
  EXPECT_EQ(s.name, "kept");
  EXPECT_EQ(s.count, 2);
}

TEST(JsonDecode, FailuresTable) {
  struct Case {
    const char* text;
    const char* why;
  };
  for (const Case& c : {
           Case{"", "empty input"},
           Case{"   ", "blank input"},
           Case{R"({"Name":1})", "number for text"},
           Case{R"({"On":"true"})", "text for boolean"},
           Case{R"({"Count":1.5})", "fraction for integer"},
           Case{R"({"Count":"3"})", "text for integer"},
           Case{R"({"Count":1e2})", "exponent for integer"},
           Case{R"({"Count":18446744073709551615})", "beyond int64"},
           Case{R"({"Name":"a"} x)", "trailing bytes"},
           Case{R"({"Name":"a"}{})", "second value"},
           Case{R"([1,2])", "array for record"},
           Case{R"({"Name":)", "truncated"},
       }) {
    // A new Sample for each case keeps values from an earlier failure out of the next.
    Sample s;
    EXPECT_TRUE(DecodeSample(c.text, &s)) << c.why;
  }
}

TEST(JsonDecode, EmptyObjectAndNullAreFine) {
  Sample s;
  EXPECT_FALSE(DecodeSample("{}", &s));
  // A top-level null counts as a record with no fields, and blanks around it are allowed.
  EXPECT_FALSE(DecodeSample(" null ", &s));
  EXPECT_EQ(s.name, "");
}

TEST(JsonDecode, ListsOfRecords) {
  auto [v, err] = Parse(R"([{"name":"a"},{"NAME":"b"}])");
  ASSERT_FALSE(err);
  std::vector<Sample> list;
  ASSERT_FALSE(DecodeList<Sample>(v, &list, [](const Value& e, Sample* s) { return RecordReader("Sample").Text("Name", &s->name).Decode(e); }));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].name, "b");
  // The callback accepts everything, so the error can only come from the value being text and not
  // an array.
  EXPECT_TRUE(DecodeList<Sample>(Value("x"), &list, [](const Value&, Sample*) { return Error(); }));
}

// Repeats open and close depth times around inner: Nested(2, "[", "1", "]") gives "[[1]]". An
// empty close leaves the text unclosed.
std::string Nested(size_t depth, const std::string& open, const std::string& inner, const std::string& close) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JsonParse, NestingBeyondTheLimitFails) {
  struct Case {
    std::string text;
    bool fails;
    const char* why;
  };
  // Objects and arrays count alike, so each "{"a":[" pair uses two levels and half the limit
  // suffices. Brackets in a string use none, even after an escaped quote, which must not end the
  // string.
  for (const Case& c : {
           Case{Nested(kMaxNesting, "[", "", "]"), false, "arrays at the limit"},
           Case{Nested(kMaxNesting + 1, "[", "", "]"), true, "arrays one beyond"},
           Case{Nested(kMaxNesting / 2, "{\"a\":[", "1", "]}"), false, "objects and arrays at the limit"},
           Case{"{\"a\":" + Nested(kMaxNesting, "[", "", "]") + "}", true, "one object around the limit"},
           Case{Nested(100000, "[", "", ""), true, "deep and never closed"},
           Case{"[\"" + std::string(kMaxNesting + 1, '[') + "\\\"\"]", false, "brackets inside a string"},
       }) {
    auto [value, err] = Parse(c.text);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << c.why << ": " << err.text();
    if (c.fails) {
      // The unclosed text must give this message too, which shows that parsing stops at the limit
      // and not at the end of the input.
      EXPECT_EQ(err.text(), "exceeded max depth") << c.why;
    }
  }
}

// Runs the work on a thread whose stack is far smaller than a module's, so that
// anything recursing once per nesting level overflows it.
void RunOnSmallStack(const std::function<void()>& work) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  // A lambda without captures converts to the function pointer pthread_create wants, so the work
  // travels through the void* argument.
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // The thread gets a pointer to the caller's work, which stays valid because the join below comes
  // before this function returns.
  ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&work)), 0);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

// What a module does with its configuration: parsed, moved, written, freed.
// (Copying recurses once per level, which the limit alone does not make
// small enough for every stack: the agent moves decoded values instead.)
TEST(JsonParse, ValueAtTheLimitIsWrittenAndFreedOnASmallStack) {
  for (const std::string& text : {Nested(kMaxNesting, "[", "\"x\"", "]"),
                                  Nested(kMaxNesting / 2, "{\"k\":[", "1", "]}")}) {
    std::string written;
    RunOnSmallStack([&] {
      auto [value, err] = Parse(text);
      // A failed assertion leaves only this lambda; written then stays empty and the comparison
      // below fails as well.
      ASSERT_FALSE(err);
      // Both values are destroyed when the lambda ends, still on the small stack, so freeing is
      // tested there too.
      Value moved = std::move(value);
      written = Encode(moved);
    });
    EXPECT_EQ(written, text);
  }
}

}  // namespace
}  // namespace tovak::base::json
