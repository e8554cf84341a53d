/*
 * Checks the exact outward forms of Value and IndexKey: text, debug text, JSON, binary record,
 * equality and hash. The tests mostly walk tables that pair an input with its expected output, and
 * a failing value is usually reported by its debug form. For records, the encode overloads turn
 * values and keys into bytes, hex turns readable expectations into bytes, and RecordCursor feeds
 * bytes back to decode_record. The sample lists with one entry per kind drive the round trip and
 * damage tests, so their contents decide what those tests cover. Json values can be encoded but
 * not decoded, so decoding tests leave them out.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <unordered_map>

#include "data/index_key.h"
#include "data/utf8.h"
#include "data/value_record.h"
#include "data/value.h"

namespace zarn::data {
namespace {

using Bytes = Value::Bytes;

// Copies the characters without a terminator, so "abc" gives three bytes and the lengths expected
// below count just the text.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One value of every kind, in kind order.
std::vector<Value> one_of_each_kind() {
  // Order matters here: the position of an entry is compared with its kind's index. Json is entry
  // 16, which is the 0x10 that opens its record. A new kind must be added at the position of its
  // index.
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

// A record begins with this index, so renumbering a kind would make bytes already written decode
// as something else. Int16, for example, sits at 3 and is written as 03 00 00 00.
TEST(Value, KindsKeepTheirStoredIndex) {
  auto values = one_of_each_kind();
  // Fatal on purpose: the loop below indexes up to kValueKindCount, and a shorter list would be
  // read past its end.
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
  nested = Value::null();  // the copy owns its payload
  // Inside an array a string prints without quotes, while the JSON element prints its own
  // brackets, which gives [a, [1]].
  EXPECT_EQ(copy.fmt(), "[a, [1]]");
  // Same payload type, different kind: not equal.
  EXPECT_NE(Value::binary(bytes_of("a")), Value::blob(bytes_of("a")));
  EXPECT_NE(Value::int64(5), Value::timestamp(5));
}

// fmt gives the plain display form: no kind name, no quotes around strings, and no exponent in the
// large and small floats tried here. An empty string inside an array therefore shows as nothing at
// all, as in "[[2.5], ]".
TEST(Value, TextForm) {
  const float nan32 = std::numeric_limits<float>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case { Value v; std::string want; };
  // The integer rows use the ends of their ranges, where a wrong width or sign would show. Binary
  // prints as text when its bytes are valid UTF-8 and as a byte count otherwise, while Blob prints
  // a count even for "abc". A FixedList counts whole four-byte floats: 10 bytes give 10 / 4 = 2
  // dims, and the two left-over bytes are not counted.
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

// debug names the kind and keeps what fmt drops: quotes, escapes, and the ".0" that marks a whole
// float. Floats change to an exponent at the edges tried here: 1e16 and 1.5e-5 have one, while
// 0.0001 does not. Negative zero keeps its sign, and a byte that is not valid UTF-8 comes out as
// U+FFFD instead of failing.
TEST(Value, DebugForm) {
  struct Case { Value v; std::string want; };
  const Case cases[] = {
      {Value::null(), "Null"},
      {Value::boolean(true), "Bool(true)"},
      {Value::int64(5), "Int64(5)"},
      {Value::uint8(200), "UInt8(200)"},
      {Value::date(-2), "Date(-2)"},
      {Value::float64(2.5), "Float64(2.5)"},
      {Value::float64(3.0), "Float64(3.0)"},
      {Value::float64(1e20), "Float64(1e20)"},
      {Value::float64(1e16), "Float64(1e16)"},
      {Value::float64(1.5e-5), "Float64(1.5e-5)"},
      {Value::float64(0.0001), "Float64(0.0001)"},
      {Value::float64(-0.0), "Float64(-0.0)"},
      {Value::float64(std::nan("")), "Float64(NaN)"},
      {Value::float32(0.1f), "Float32(0.1)"},
      {Value::float32(0.0001f), "Float32(0.0001)"},  // binary value just below 1e-4
      {Value::float32(1e-5f), "Float32(1e-5)"},
      {Value::float64(-123456789012345680.0), "Float64(-1.2345678901234568e17)"},
      {Value::float32(-std::numeric_limits<float>::infinity()), "Float32(-inf)"},
      {Value::string("it's \"q\"\\\t\n\r"), R"(String("it's \"q\"\\\t\n\r"))"},
      {Value::string(std::string("a\0b", 3)), R"(String("a\0b"))"},
      {Value::string("x\xFFy"), "String(\"x\uFFFDy\")"},
      // Controls, non-ASCII spaces and combining marks are escaped; letters are not.
      {Value::string("\x01\u00e9\u00a0e\u0301"), R"(String("\u{1}é\u{a0}e\u{301}"))"},
      {Value::blob({1, 2}), "Blob([1, 2])"},
      {Value::binary({}), "Binary([])"},
      {Value::array({Value::null(), Value::boolean(true)}), "Array([Null, Bool(true)])"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.debug(), c.want);
}

// A signed kind turns into an unsigned JSON number when its value is not negative, so Int8(7) and
// Timestamp(3) are number_unsigned but Date(-3) is number_integer. NaN and infinity have no JSON
// number and become null. Byte payloads become arrays of byte values, so the one float in a
// FixedList shows as four numbers.
TEST(Value, JsonConversion) {
  using T = JsonDoc::value_t;
  // Type and text are both needed. Float64(1.0) prints as "1", just as an integer would, and only
  // the type shows that it is still a float.
  struct Case { Value v; T type; std::string text; };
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
    EXPECT_EQ(j.type(), c.type) << c.v.debug();
    EXPECT_EQ(json_text(j), c.text) << c.v.debug();
  }
  // Float32 widens exactly to 64 bits.
  EXPECT_EQ(Value::float32(0.1f).to_json().get<double>(), static_cast<double>(0.1f));
  // The JSON number is the widened 64-bit value, so its shortest text is longer than the "0.1"
  // that fmt gives for the same Float32.
  EXPECT_EQ(json_text(Value::float32(0.1f).to_json()), "0.10000000149011612");
  // Json converts to a copy of its document.
  JsonDoc doc = JsonDoc::parse(R"({"k":[1,{"z":2}]})");
  EXPECT_EQ(Value::json(doc).to_json(), doc);
}

// Keys come out sorted, not in the order of insertion: \x01 was added last but is printed first.
// Control characters, quotes and backslashes are escaped, the slash is not, and infinity is
// written as null.
TEST(Value, CompactJsonText) {
  JsonDoc obj = JsonDoc::object();
  obj["b"] = 2;
  obj["a"] = JsonDoc::array({1.5, nullptr, false});
  obj["c"] = std::numeric_limits<double>::infinity();
  obj["\x01"] = "\"\\/";
  EXPECT_EQ(json_text(obj), R"({"\u0001":"\"\\/","a":[1.5,null,false],"b":2,"c":null})");
  // The smallest 64-bit integer is built by subtraction because 9223372036854775808 on its own
  // does not fit in a signed long long.
  EXPECT_EQ(json_text(JsonDoc(-9223372036854775807LL - 1)), "-9223372036854775808");
  EXPECT_EQ(json_text(JsonDoc::object()), "{}");
  EXPECT_EQ(json_text(JsonDoc::array()), "[]");
  // Shortest round-trip text reads back to the same float.
  for (double d : {0.1, 1.0 / 3.0, 5e-324, 1.7976931348623157e308, -123456.789}) {
    // The inputs include the smallest subnormal and the largest finite double. The comparison has
    // no tolerance, so text that is one digit short fails.
    std::string text = json_text(JsonDoc(d));
    EXPECT_EQ(JsonDoc::parse(text).get<double>(), d) << text;
  }
}

TEST(Value, Utf8Validation) {
  struct Case { std::string s; bool ok; };
  // The valid rows cover sequences of one to four bytes, up to F4 8F BF BF, which is U+10FFFF, the
  // last code point. The invalid rows are a lone continuation byte, sequences cut short (C3, F0 9F
  // 98), overlong forms (C1 BF, E0 9F BF), a surrogate (ED A0 80), a code point above the last one
  // (F4 90 80 80), and a second byte that is no continuation (E2 28).
  const Case cases[] = {
      {"", true}, {"plain", true}, {"h\xC3\xA9", true}, {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true}, {"\xF4\x8F\xBF\xBF", true},
      {"\x80", false}, {"\xC3", false}, {"\xC1\xBF", false}, {"\xE0\x9F\xBF", false},
      {"\xED\xA0\x80", false}, {"\xF4\x90\x80\x80", false}, {"\xF0\x9F\x98", false},
      {"\xE2\x28\xA1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.s), c.ok) << testing::PrintToString(c.s);
  // Each case behind and before runs of ASCII of every length around the
  // sixteen-byte steps, so that it falls on, across and after their edges.
  for (const auto& c : cases)
    for (size_t before : {0, 1, 14, 15, 16, 17, 31, 32})
      for (size_t after : {0, 1, 15, 16, 17}) {
        // With 15 bytes before it, the two bytes of é lie at offsets 15 and 16, one on each side
        // of a step. Padding must not change the verdict: a sequence cut short stays invalid
        // because 'b' is not a continuation byte.
        const std::string s = std::string(before, 'a') + c.s + std::string(after, 'b');
        EXPECT_EQ(is_valid_utf8(s), c.ok) << before << " " << testing::PrintToString(c.s) << " " << after;
      }
}


// ---- record form ----

Bytes encode(const Value& v) {
  Bytes out;
  v.encode_record(out);
  return out;
}

// "0300 fe" -> {0x03, 0x00, 0xfe}; spaces only group the bytes.
Bytes hex(std::string_view text) {
  // Spaces are dropped before pairing, so groups may have any length. The loop needs two digits
  // for a byte: a single digit left at the end adds nothing, and empty text gives an empty buffer.
  std::string digits;
  for (char c : text) if (c != ' ') digits.push_back(c);
  Bytes out;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// A record is the kind index in four bytes, low byte first, then the payload. Numbers take their
// own width, so Int16(-2), or 0xFFFE, follows as fe ff. Strings and blobs put an eight-byte length
// first, counted in bytes: "hé" has length 3. An array holds an eight-byte count and then a
// complete record for each element.
TEST(ValueRecord, ExactEncodings) {
  struct Case { Value v; std::string bytes; };
  // In the JSON object the bytes read: two entries, key length 1, 61 for "a", two items, -1, 2,
  // key length 1, 62 for "b", and nothing for null. No tag says what type follows a key, so these
  // bytes alone cannot be turned back into a document.
  const Case cases[] = {
      {Value::null(), "00000000"},
      {Value::boolean(true), "01000000 01"},
      {Value::int16(-2), "03000000 feff"},
      {Value::uint32(0x01020304), "08000000 04030201"},
      {Value::float32(1.0f), "0a000000 0000803f"},
      {Value::float64(-2.0), "0b000000 00000000000000c0"},
      {Value::string("hé"), "0c000000 0300000000000000 68c3a9"},
      {Value::blob({0xFF}), "0e000000 0100000000000000 ff"},
      {Value::timestamp(-1), "11000000 ffffffffffffffff"},
      {Value::date(1), "12000000 01000000"},
      {Value::array({Value::null(), Value::boolean(true)}),
       "13000000 0200000000000000 00000000 01000000 01"},
      {Value::json(JsonDoc(true)), "10000000 01"},
      // Untagged JSON: keys sorted, numbers as their 8 raw bytes, null empty.
      {Value::json(JsonDoc::parse(R"({"b":null,"a":[-1,2]})")),
       "10000000 0200000000000000 0100000000000000 61 0200000000000000 ffffffffffffffff "
       "0200000000000000 0100000000000000 62"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.v), hex(c.bytes)) << c.v.debug();
    // record_size has to predict the encoded length exactly, so a change to either method needs
    // the matching change in the other.
    EXPECT_EQ(c.v.record_size(), hex(c.bytes).size()) << c.v.debug();
  }
  EXPECT_EQ(encode(Value::int16(-2)).size(), 6u);
  // The sum is 4 for the array index, 8 for the count, 4 for Null and 5 for the boolean, which
  // makes 21.
  EXPECT_EQ(encode(Value::array({Value::null(), Value::boolean(true)})).size(), 21u);
}

TEST(ValueRecord, EveryKindRoundTripsWithItsSize) {
  std::vector<Value> values = one_of_each_kind();
  // These extras have payloads of length zero, a float that JSON could not carry, and a JSON
  // document that mixes types, with the largest unsigned number among them.
  values.push_back(Value::string(""));
  values.push_back(Value::array({}));
  values.push_back(Value::float64(std::numeric_limits<double>::infinity()));
  values.push_back(Value::json(JsonDoc::parse(R"([1.5,"x",{"k":[]},false,null,18446744073709551615])")));
  Bytes all;
  for (const Value& v : values) {
    Bytes one = encode(v);
    EXPECT_EQ(v.record_size(), one.size()) << v.debug();
    // Json still has its size checked, but its bytes stay out of the joined buffer because
    // decoding would fail on them and stop the walk.
    if (v.kind() != ValueKind::Json) all.insert(all.end(), one.begin(), one.end());
  }
  // Records follow each other in one buffer; each decode takes exactly one.
  RecordCursor in(all);
  for (const Value& v : values) {
    // Must skip the same kind as the loop above, or the cursor and the expected values would drift
    // apart.
    if (v.kind() == ValueKind::Json) continue;
    auto got = Value::decode_record(in);
    ASSERT_TRUE(got.ok()) << v.debug() << ": " << got.error().message;
    EXPECT_EQ(*got, v);
  }
  // Bytes left over here would mean that some decode took less than its record.
  EXPECT_TRUE(in.empty());
}

TEST(ValueRecord, MalformedRecordsFail) {
  struct Case { std::string name; Bytes bytes; ErrorKind kind; std::string message_part; };
  // Input that ends too soon is UnexpectedEof; bytes that are present but have no meaning are
  // InvalidData. Index 20 (0x14) is the first one past the last kind. The huge lengths must also
  // end as UnexpectedEof: a decoder that reserved the claimed amount before comparing it with the
  // input would run out of memory instead. The "json" row is a record that encode does produce,
  // refused on reading. In "bad element" the error of an inner record becomes the error of the
  // array.
  const Case cases[] = {
      {"empty", {}, ErrorKind::UnexpectedEof, "unexpected end"},
      {"short index", hex("000000"), ErrorKind::UnexpectedEof, "unexpected end"},
      {"index 20", hex("14000000"), ErrorKind::InvalidData,
       "invalid value: integer `20`, expected variant index 0 <= i < 20"},
      {"index max", hex("ffffffff"), ErrorKind::InvalidData, "variant index 0 <= i < 20"},
      {"bool 2", hex("01000000 02"), ErrorKind::InvalidData, "boolean"},
      {"short int64", hex("05000000 01020304"), ErrorKind::UnexpectedEof, "unexpected end"},
      {"bad utf8", hex("0c000000 0100000000000000 ff"), ErrorKind::InvalidData, "UTF-8"},
      {"string longer than input", hex("0c000000 0500000000000000 6162"), ErrorKind::UnexpectedEof, ""},
      {"huge byte length", hex("0d000000 ffffffffffffffff 00"), ErrorKind::UnexpectedEof, ""},
      {"huge array count", hex("13000000 ffffffffffffff7f 00000000"), ErrorKind::UnexpectedEof, ""},
      {"json", hex("10000000 01"), ErrorKind::InvalidData, "JSON"},
      {"bad element", hex("13000000 0200000000000000 00000000 01000000 07"), ErrorKind::InvalidData,
       "boolean"},
  };
  for (const auto& c : cases) {
    RecordCursor in(c.bytes);
    auto got = Value::decode_record(in);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().kind, c.kind) << c.name << ": " << got.error().message;
    // An empty message_part is found at position 0, so such rows check the error kind and accept
    // any message.
    EXPECT_NE(got.error().message.find(c.message_part), std::string::npos)
        << c.name << ": " << got.error().message;
  }
}

TEST(ValueRecord, NestingDepthIsBounded) {
  // Wraps an Int8 in the given number of arrays. With kMaxRecordDepth wrappers the record must
  // still decode, which fixes the limit as inclusive.
  auto nested = [](int depth) {
    Value v = Value::int8(1);
    for (int i = 0; i < depth; ++i) v = Value::array({std::move(v)});
    return encode(v);
  };
  Bytes ok = nested(kMaxRecordDepth);
  RecordCursor in(ok);
  EXPECT_TRUE(Value::decode_record(in).ok());
  // A crafted record nesting far deeper fails instead of exhausting the stack.
  Bytes deep;
  const Bytes level = hex("13000000 0100000000000000");  // Array of one element
  // Each level adds 12 bytes, so this makes 1,200,000 bytes. They are joined as raw bytes, and no
  // Value of that depth has to be built, encoded or destroyed.
  for (int i = 0; i < 100000; ++i) deep.insert(deep.end(), level.begin(), level.end());
  // Four zero bytes are index 0, a complete Null record. The input is therefore well formed to its
  // end, and depth is the one reason left for it to fail.
  deep.resize(deep.size() + 4, 0);  // innermost Null
  in = RecordCursor(deep);
  auto got = Value::decode_record(in);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message.find("deeper"), std::string::npos);
}

// Damaged records: every truncation fails; random bit flips either fail or
// decode to a value whose own record is exactly the bytes consumed. Run under
// the sanitizer build this also proves that nothing reads past the input.
template <class T>
void fuzz_records(const std::vector<Bytes>& records) {
  // The fixed seed makes a failing round repeat on the next run, and the standard defines this
  // generator's output, so it is the same on each platform.
  std::mt19937_64 rng(20261213);
  for (const Bytes& good : records) {
    // Stops one short of the full size: the uncut record is valid and would break the expectation.
    for (size_t cut = 0; cut < good.size(); ++cut) {
      Bytes part(good.begin(), good.begin() + cut);  // own allocation: ASan sees over-reads
      RecordCursor in(part);
      EXPECT_FALSE(T::decode_record(in).ok()) << "truncated at " << cut;
    }
    for (int round = 0; round < 300; ++round) {
      Bytes bad = good;
      int flips = 1 + static_cast<int>(rng() % 3);
      // A record has at least its four index bytes, so the modulo never divides by zero. Two flips
      // may hit the same bit and cancel out; the record is then the good one again and still meets
      // the check below.
      for (int f = 0; f < flips; ++f) bad[rng() % bad.size()] ^= uint8_t(1u << (rng() % 8));
      RecordCursor in(bad);
      auto got = T::decode_record(in);
      if (!got.ok()) continue;
      // A flip can give a valid but shorter record. If the index of a 12-byte Int64 turns from 5
      // into 4, an Int32 is read: 8 bytes are consumed, 4 remain, and record_size must say 8.
      EXPECT_EQ(got->record_size(), bad.size() - in.size());
    }
  }
}

TEST(ValueRecord, DamagedRecordsNeverCrash) {
  std::vector<Bytes> records;
  for (const Value& v : one_of_each_kind()) {
    // A Json record fails to decode even when undamaged, so it would pass the truncation check
    // without testing anything.
    if (v.kind() != ValueKind::Json) records.push_back(encode(v));
  }
  // Gives the flips inner counts, lengths and a boolean byte to hit, at two levels of nesting.
  records.push_back(encode(Value::array({Value::string("ab"), Value::array({Value::blob({1, 2, 3})}),
                                         Value::uint64(7), Value::boolean(false)})));
  fuzz_records<Value>(records);
}

// ---- index keys ----

Bytes encode(const IndexKey& k) {
  Bytes out;
  k.encode_record(out);
  return out;
}

// The last key holds a composite inside a composite, so encoding, size, equality and hashing have
// to recurse. The keys differ from one another, so each gets its own entry in the map test.
std::vector<IndexKey> one_key_of_each_kind() {
  return {
      IndexKey::null(),
      IndexKey::boolean(true),
      IndexKey::integer(-5),
      IndexKey::unsigned_integer(18446744073709551615ull),
      IndexKey::floating(-0.5),
      IndexKey::string("ké"),
      IndexKey::bytes({0, 0xFF}),
      IndexKey::composite(1, {IndexKey::integer(1), IndexKey::string("x"),
                              IndexKey::composite(2, {IndexKey::null()})}),
  };
}

// Keys use the same layout as values but their own numbering: a string is 5 here and 12 in a Value
// record, so the two cannot be read as each other. Integers take eight bytes whatever kind they
// came from. A composite has one extra byte between its index and its element count.
TEST(IndexKey, ExactEncodingsAndSizes) {
  struct Case { IndexKey k; std::string bytes; };
  const Case cases[] = {
      {IndexKey::null(), "00000000"},
      {IndexKey::boolean(false), "01000000 00"},
      {IndexKey::integer(-2), "02000000 feffffffffffffff"},
      {IndexKey::unsigned_integer(3), "03000000 0300000000000000"},
      {IndexKey::floating(1.0), "04000000 000000000000f03f"},
      {IndexKey::string("ab"), "05000000 0200000000000000 6162"},
      {IndexKey::bytes({9}), "06000000 0100000000000000 09"},
      {IndexKey::composite(2, {IndexKey::integer(5)}),
       "07000000 02 0100000000000000 02000000 0500000000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.k), hex(c.bytes)) << c.bytes;
    EXPECT_EQ(c.k.record_size(), hex(c.bytes).size()) << c.bytes;
  }
  // The sum is 4 for the index, 1 for the extra byte, 8 for the count and 12 for the integer
  // record, which makes 25.
  EXPECT_EQ(encode(IndexKey::composite(2, {IndexKey::integer(5)})).size(), 25u);
}

TEST(IndexKey, RecordsRoundTripAndDamageFails) {
  std::vector<Bytes> records;
  for (const IndexKey& k : one_key_of_each_kind()) {
    Bytes b = encode(k);
    EXPECT_EQ(k.record_size(), b.size());
    RecordCursor in(b);
    auto got = IndexKey::decode_record(in);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, k);
    EXPECT_TRUE(in.empty());
    // The buffer is moved only after the last use of the cursor that reads from it.
    records.push_back(std::move(b));
  }
  // Valid indexes run from 0 to 7, so 8 is the first that must be refused.
  Bytes bad = hex("08000000");
  RecordCursor in(bad);
  auto got = IndexKey::decode_record(in);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "invalid value: integer `8`, expected variant index 0 <= i < 8");
  fuzz_records<IndexKey>(records);
}

// Kinds collapse on the way to a key. Signed integers, timestamps and dates become integers,
// Float32 widens exactly, and Blob and Binary both become bytes, so equal bytes give equal keys.
// JSON becomes a string of its compact text with sorted keys, so spacing and key order in the
// source do not matter. FixedList and Array have no key of their own and give the null key, just
// as Null does.
TEST(IndexKey, FromValue) {
  struct Case { Value v; IndexKey want; };
  const Case cases[] = {
      {Value::null(), IndexKey::null()},
      {Value::boolean(true), IndexKey::boolean(true)},
      {Value::int8(-3), IndexKey::integer(-3)},
      {Value::timestamp(-9), IndexKey::integer(-9)},
      {Value::date(-1), IndexKey::integer(-1)},
      {Value::uint16(65535), IndexKey::unsigned_integer(65535)},
      {Value::float32(0.1f), IndexKey::floating(static_cast<double>(0.1f))},
      {Value::string("s"), IndexKey::string("s")},
      {Value::blob({1}), IndexKey::bytes({1})},
      {Value::binary({2}), IndexKey::bytes({2})},
      {Value::json(JsonDoc::parse(R"({"b": 1, "a": 2.5})")), IndexKey::string(R"({"a":2.5,"b":1})")},
      {Value::fixed_list({0, 0, 128, 63}), IndexKey::null()},
      {Value::array({Value::int64(1)}), IndexKey::null()},
  };
  for (const auto& c : cases) EXPECT_EQ(IndexKey::from_value(c.v), c.want) << c.v.debug();
}

TEST(IndexKey, EqualityAgreesWithHash) {
  const double nan = std::nan("");
  struct Case { IndexKey a, b; bool equal; };
  // Keys do not compare by numeric value: 0.0 and -0.0 differ, while NaN equals itself, without
  // which a NaN key could not be found again in a map. The kind counts too, so integer 5 is not
  // unsigned 5. The pairs "ab","c" and "a","bc" join to the same text, so the hash must also take
  // in where each part ends.
  const Case cases[] = {
      {IndexKey::integer(5), IndexKey::integer(5), true},
      {IndexKey::integer(5), IndexKey::unsigned_integer(5), false},
      {IndexKey::integer(5), IndexKey::floating(5.0), false},
      {IndexKey::floating(0.0), IndexKey::floating(-0.0), false},
      {IndexKey::floating(nan), IndexKey::floating(nan), true},
      {IndexKey::string("a"), IndexKey::bytes({'a'}), false},
      {IndexKey::composite(1, {IndexKey::string("ab"), IndexKey::string("c")}),
       IndexKey::composite(1, {IndexKey::string("a"), IndexKey::string("bc")}), false},
      {IndexKey::composite(1, {IndexKey::null()}), IndexKey::composite(2, {IndexKey::null()}), false},
      {IndexKey::composite(1, {IndexKey::integer(1), IndexKey::string("x")}),
       IndexKey::composite(1, {IndexKey::integer(1), IndexKey::string("x")}), true},
  };
  IndexKeyHash hash;
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << encode(c.a).size();
    // Equal keys must hash alike or map lookups would miss them. Different hashes for unequal keys
    // are no general guarantee; they are expected for just these fixed pairs.
    if (c.equal) EXPECT_EQ(hash(c.a), hash(c.b));
    else EXPECT_NE(hash(c.a), hash(c.b));  // distinct inputs to the hasher
  }
  // Keys work in an unordered map.
  std::unordered_map<IndexKey, int, IndexKeyHash> map;
  for (const IndexKey& k : one_key_of_each_kind()) map[k] = 1;
  // The keys are built anew here, so the lookup has to work by content and not by object identity.
  for (const IndexKey& k : one_key_of_each_kind()) EXPECT_EQ(map.count(k), 1u);
}

// ---- shared readers ----

TEST(RecordReaders, ListsOptionsAndFields) {
  Bytes buf;
  record_put<uint64_t>(buf, 2);
  record_put<uint64_t>(buf, 10);
  record_put<uint64_t>(buf, 20);
  RecordCursor in(buf);
  auto list = record_read_u64_list(in);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, (std::vector<uint64_t>{10, 20}));

  // The count is 0x1fffffffffffffff, and eight times that still fits in 64 bits, but a single
  // eight-byte item follows.
  Bytes huge = hex("ffffffffffffff1f 0100000000000000");  // count far beyond the input
  in = RecordCursor(huge);
  EXPECT_EQ(record_read_u64_list(in).error().kind, ErrorKind::UnexpectedEof);

  // A record of four fields: u64 7, absent option, present option 9, texts.
  Bytes rec = hex("0700000000000000 00 01 0900000000000000");
  // An option is one tag byte, 0 for absent or 1 with the value behind it. The text list is a
  // count followed by strings with their own lengths, the second of which is zero.
  record_put<uint64_t>(rec, 2);
  record_put_string(rec, "a");
  record_put_string(rec, "");
  in = RecordCursor(rec);
  // Fields have no names in the record, so they must be read in the order written; the 4 limits
  // how many may be taken.
  RecordFields fields(in, 4);
  EXPECT_EQ(*record_next_u64(fields), 7u);
  EXPECT_EQ(*record_next_option(fields), std::nullopt);
  EXPECT_EQ(*record_next_option(fields), std::optional<uint64_t>(9));
  EXPECT_EQ(*record_next_list(fields), (std::vector<std::string>{"a", ""}));
  EXPECT_TRUE(in.empty());
  // With the four fields used up, a plain number is an error that reports the missing field, not
  // an end of input.
  auto missing = record_next_u64(fields);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find("missing field"), std::string::npos);
  // In the same state the string list reader succeeds with nullopt, so a record that ends before
  // this field can still be read.
  EXPECT_EQ(*record_next_string_list(fields), std::nullopt);

  // An option tag must be 0 or 1; any other byte is refused and named in the message.
  Bytes bad_tag = hex("02");
  in = RecordCursor(bad_tag);
  RecordFields one(in, 1);
  auto tag = record_next_option(one);
  ASSERT_FALSE(tag.ok());
  EXPECT_NE(tag.error().message.find("tag 2"), std::string::npos);

  EXPECT_EQ(json_error_custom("invalid value: {}, expected {}", "integer `3`", "variant index 0 <= i < 2")
                .message,
            "invalid value: integer `3`, expected variant index 0 <= i < 2");
}

}  // namespace
}  // namespace zarn::data
