/*
 * Checks the forms a value can take: its kind number, its copies, its display and debug text, its
 * JSON document and the compact text of that document, and separately the UTF-8 check. Most tests
 * walk a table of cases and name the failing one in the message, so one run reports every mismatch
 * in the table. The list with one value of each kind feeds both the numbering test and the copy
 * test, so its order matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "data/utf8.h"
#include "data/value.h"

namespace zarn::data {
namespace {

using Bytes = Value::Bytes;

// Copies the characters only; a literal's closing NUL is not part of the view, so "abc" gives
// three bytes.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One value of every kind, in kind order.
std::vector<Value> one_of_each_kind() {
  // The position of an entry must equal the number of its kind, since the first test compares the
  // two. A new kind needs its entry at the matching place, not simply at the end.
  return {
      Value::null(),
      Value::boolean(true),
      Value::int8(-8),
      Value::int16(-16),
      Value::int32(-32),
      Value::int64(-64),
      Value::uint8(8),
      Value::uint16(16),
      Value::uint32(32),
      Value::uint64(64),
      Value::float32(0.5f),
      Value::float64(-2.25),
      Value::string("héllo"),
      Value::binary(bytes_of("abc")),
      Value::blob(bytes_of("blob!")),
      Value::fixed_list_of(std::vector<float>{1.0f, 2.0f}),
      Value::json(JsonDoc::parse(R"({"b":[1,-2,0.5],"a":null})")),
      Value::timestamp(1700000000000000),
      Value::date(19000),
      Value::array({Value::string("x"), Value::array({Value::int32(1)})}),
  };
}

TEST(Value, KindsKeepTheirStoredIndex) {
  auto values = one_of_each_kind();
  // This has to stop the test, because the loop below indexes by the kind count and would run past
  // a shorter list.
  ASSERT_EQ(values.size(), kValueKindCount);
  for (uint32_t i = 0; i < kValueKindCount; ++i) {
    EXPECT_EQ(static_cast<uint32_t>(values[i].kind()), i) << values[i].debug();
  }
  EXPECT_EQ(value_kind_name(ValueKind::FixedList), "FixedList");
  EXPECT_EQ(Value().kind(), ValueKind::Null);
}

TEST(Value, CopiesAreDeep) {
  for (const Value& v : one_of_each_kind()) {
    Value c = v.clone();
    EXPECT_EQ(c, v) << v.debug();
  }
  Value nested = Value::array({Value::string("a"), Value::json(JsonDoc::parse("[1]"))});
  Value copy = nested.clone();
  // Overwriting the original lets the next check show that the array, its string and its JSON
  // document all live on in the copy.
  nested = Value::null();  // the copy owns its payload
  EXPECT_EQ(copy.fmt(), "[a, [1]]");
  // Same payload type, different kind: not equal.
  EXPECT_NE(Value::binary(bytes_of("a")), Value::blob(bytes_of("a")));
  EXPECT_NE(Value::int64(5), Value::timestamp(5));
}

TEST(Value, TextForm) {
  const float nan32 = std::numeric_limits<float>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case { Value v; std::string want; };
  // Floats print in plain decimal without an exponent, and whole ones without a fraction: 1e20
  // gives 21 digits and 1.0 gives "1". Binary prints as text when it is valid UTF-8 and otherwise
  // as a byte count, while a blob gives the count even for readable bytes. The fixed list of 10
  // bytes has 2 dimensions, as 10 / 4 leaves two bytes that make no whole float. An empty string
  // in an array prints nothing, hence the text ending in ", ]".
  const Case cases[] = {
      {Value::null(), "null"},
      {Value::boolean(false), "false"},
      {Value::int8(-128), "-128"},
      {Value::int16(-2), "-2"},
      {Value::int32(2147483647), "2147483647"},
      {Value::int64(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Value::uint8(255), "255"},
      {Value::uint16(65535), "65535"},
      {Value::uint32(4294967295u), "4294967295"},
      {Value::uint64(18446744073709551615ull), "18446744073709551615"},
      {Value::timestamp(-5), "-5"},
      {Value::date(-1), "-1"},
      {Value::float64(1.0), "1"},
      {Value::float64(0.1), "0.1"},
      {Value::float64(1e20), "100000000000000000000"},
      {Value::float64(-1.5e-7), "-0.00000015"},
      {Value::float64(inf), "inf"},
      {Value::float64(-inf), "-inf"},
      {Value::float64(std::nan("")), "NaN"},
      {Value::float32(nan32), "NaN"},
      // Formatted at 32-bit width: 0.1f widened would print 0.10000000149011612.
      {Value::float32(0.1f), "0.1"},
      {Value::float32(16777216.0f), "16777216"},
      {Value::string("a \"quoted\" text"), "a \"quoted\" text"},
      {Value::binary(bytes_of("abc")), "abc"},
      {Value::binary({0xFF}), "<binary_data_1bytes>"},
      {Value::binary({0xC0, 0x80}), "<binary_data_2bytes>"},  // overlong NUL
      {Value::blob(bytes_of("abc")), "<blob_3bytes>"},
      {Value::fixed_list(Bytes(10, 0)), "<vector_2dims>"},
      {Value::json(JsonDoc::parse(R"({"b":1,"a":[true,null,"x\n"]})")),
       R"({"a":[true,null,"x\n"],"b":1})"},
      {Value::array({Value::string("a"), Value::null(), Value::int64(5)}), "[a, null, 5]"},
      {Value::array({}), "[]"},
      {Value::array({Value::array({Value::float32(2.5f)}), Value::string("")}), "[[2.5], ]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.fmt(), c.want) << c.v.debug();
}

TEST(Value, DebugForm) {
  EXPECT_EQ(Value::null().debug(), "Null");
  EXPECT_EQ(Value::int64(5).debug(), "Int64(5)");
  // Debug text quotes and escapes strings, where the display text above gives them raw.
  EXPECT_EQ(Value::string("a\"b").debug(), "String(\"a\\\"b\")");
  EXPECT_EQ(Value::blob({1, 2}).debug(), "Blob([1,2])");
  // Elements use their debug form as well, so a null inside an array reads `Null` here and `null`
  // in the display text.
  EXPECT_EQ(Value::array({Value::null(), Value::boolean(true)}).debug(),
            "Array([Null, Bool(true)])");
}

TEST(Value, JsonConversion) {
  using T = JsonDoc::value_t;
  struct Case { Value v; T type; std::string text; };
  // The number type follows the value's sign, not the width or signedness of its kind: int8 7
  // becomes unsigned, int64 -1 a signed integer. NaN and infinity turn into null, since JSON has
  // no number for them. Binary, blob and fixed list become arrays of their raw bytes, so four
  // bytes give four numbers and not one float.
  const Case cases[] = {
      {Value::null(), T::null, "null"},
      {Value::boolean(true), T::boolean, "true"},
      {Value::int64(-1), T::number_integer, "-1"},
      {Value::int8(7), T::number_unsigned, "7"},
      {Value::date(-3), T::number_integer, "-3"},
      {Value::timestamp(3), T::number_unsigned, "3"},
      {Value::uint64(18446744073709551615ull), T::number_unsigned, "18446744073709551615"},
      {Value::float64(std::nan("")), T::null, "null"},
      {Value::float32(-std::numeric_limits<float>::infinity()), T::null, "null"},
      {Value::float64(1.0), T::number_float, "1"},
      {Value::float64(1e20), T::number_float, "100000000000000000000"},
      {Value::string("tab\there"), T::string, "\"tab\\there\""},
      {Value::binary({0, 255}), T::array, "[0,255]"},
      {Value::blob({7}), T::array, "[7]"},
      {Value::fixed_list({1, 2, 3, 4}), T::array, "[1,2,3,4]"},
      {Value::array({Value::int16(-2), Value::string("s")}), T::array, "[-2,\"s\"]"},
  };
  for (const auto& c : cases) {
    JsonDoc j = c.v.to_json();
    // The text alone cannot settle the type: a float 1.0 and an integer 1 both print as "1".
    EXPECT_EQ(j.type(), c.type) << c.v.debug();
    EXPECT_EQ(json_text(j), c.text) << c.v.debug();
  }
  // Float32 widens exactly to 64 bits.
  EXPECT_EQ(Value::float32(0.1f).to_json().get<double>(), static_cast<double>(0.1f));
  // The JSON number is 64 bits wide, so the widened value shows all its digits, while `fmt` prints
  // the same float as 0.1.
  EXPECT_EQ(json_text(Value::float32(0.1f).to_json()), "0.10000000149011612");
  // Json converts to a copy of its document.
  JsonDoc doc = JsonDoc::parse(R"({"k":[1,{"z":2}]})");
  EXPECT_EQ(Value::json(doc).to_json(), doc);
}

TEST(Value, CompactJsonText) {
  JsonDoc obj = JsonDoc::object();
  obj["b"] = 2;
  obj["a"] = JsonDoc::array({1.5, nullptr, false});
  obj["c"] = std::numeric_limits<double>::infinity();
  obj["\x01"] = "\"\\/";
  // Keys come out in byte order, not in the order they were set, so "\x01" precedes "a". The
  // control character, the quote and the backslash are escaped, the slash is not, and infinity is
  // written as null.
  EXPECT_EQ(json_text(obj), R"({"\u0001":"\"\\/","a":[1.5,null,false],"b":2,"c":null})");
  // The smallest 64-bit integer is spelled as a subtraction because 9223372036854775808 does not
  // fit a `long long` before the minus applies.
  EXPECT_EQ(json_text(JsonDoc(-9223372036854775807LL - 1)), "-9223372036854775808");
  EXPECT_EQ(json_text(JsonDoc::object()), "{}");
  EXPECT_EQ(json_text(JsonDoc::array()), "[]");
  // Shortest round-trip text reads back to the same float.
  for (double d : {0.1, 1.0 / 3.0, 5e-324, 1.7976931348623157e308, -123456.789}) {
    // The list includes the smallest and the largest positive finite double, and the comparison is
    // exact on purpose: a single lost digit would show.
    std::string text = json_text(JsonDoc(d));
    EXPECT_EQ(JsonDoc::parse(text).get<double>(), d) << text;
  }
}

TEST(Value, Utf8Validation) {
  struct Case { std::string s; bool ok; };
  // The rejected strings cover a stray continuation byte, sequences cut short, overlong forms, a
  // surrogate and a wrong byte inside a sequence. The upper limit is tested from both sides: F4 8F
  // BF BF is U+10FFFF and passes, F4 90 80 80 would be the next code point and fails.
  const Case cases[] = {
      {"", true}, {"plain", true}, {"h\xC3\xA9", true}, {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true}, {"\xF4\x8F\xBF\xBF", true},
      {"\x80", false}, {"\xC3", false}, {"\xC1\xBF", false}, {"\xE0\x9F\xBF", false},
      {"\xED\xA0\x80", false}, {"\xF4\x90\x80\x80", false}, {"\xF0\x9F\x98", false},
      {"\xE2\x28\xA1", false},
  };
  // The string goes through gtest's printer because raw invalid bytes would not be readable in the
  // failure message.
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.s), c.ok) << testing::PrintToString(c.s);
}

}  // namespace
}  // namespace zarn::data
