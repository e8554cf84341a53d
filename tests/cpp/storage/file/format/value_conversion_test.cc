/*
 * Feeds value and column code pairs through convert_for_column and checks that each value is
 * either stored without loss or refused. cases() holds the pairs with their expected cells, and
 * the first test walks them, taking one branch for refusals and another for stored values.
 * Expected cells are given in the form the column keeps, so integers, dates and timestamps come
 * back as int64 values and float32 input as float64. The second test pins the wording and the
 * length limit of the refusal messages.
 */
#include "storage/file/format/value_conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zarn::storage {
namespace {

using data::Value;
namespace tc = type_code;

struct Case {
  const char* what;
  Value given;
  StorageTypeCode code;
  // Storing null is not a refusal: that case holds Value::null() inside the optional, while a
  // refused one leaves the optional empty.
  std::optional<Value> stored;  // none: refused
};

const std::vector<Case>& cases() {
  // A double holds 2^63 exactly, so these cases sit right on the limits: -2^63 is the smallest
  // int64, while 2^63 is one past the largest and must be refused. The largest int64 itself rounds
  // up to 2^63 as a double, so a check against that rounded limit could let 2^63 through.
  const double two63 = 9223372036854775808.0;
  // Doubles hold every integer up to 2^53, but 2^53+1 = 9007199254740993 falls between two of
  // them. It must therefore stay exact in an int64 column and be refused by a float64 one.
  const int64_t two53 = int64_t{1} << 53;
  // Built once, on the first call. For uint64 columns the expected value is the same bits read as
  // signed: 2^64-1 has all 64 bits set, which is int64 -1.
  static const std::vector<Case> all = {
      {"null into any column", Value::null(), tc::kInt64, Value::null()},
      {"int into int64", Value::int64(-5), tc::kInt64, Value::int64(-5)},
      {"2^53+1 stays exact", Value::int64(two53 + 1), tc::kInt64, Value::int64(two53 + 1)},
      {"integral float into int64", Value::float64(3.0), tc::kInt64, Value::int64(3)},
      {"fraction into int64", Value::float64(1.5), tc::kInt64, std::nullopt},
      {"2^63 into int64", Value::float64(two63), tc::kInt64, std::nullopt},
      {"-2^63 into int64", Value::float64(-two63), tc::kInt64, Value::int64(std::numeric_limits<int64_t>::min())},
      {"uint64 2^63 into int64", Value::uint64(uint64_t{1} << 63), tc::kInt64, std::nullopt},
      {"NaN into int64", Value::float64(std::nan("")), tc::kInt64, std::nullopt},
      {"inf into int64", Value::float64(INFINITY), tc::kInt64, std::nullopt},
      {"bool into int64", Value::boolean(true), tc::kInt64, std::nullopt},
      {"text into int64", Value::string("5"), tc::kInt64, std::nullopt},
      {"300 into uint8", Value::int64(300), 6, std::nullopt},
      {"-1 into uint8", Value::int64(-1), 6, std::nullopt},
      {"255 into uint8", Value::int64(255), 6, Value::int64(255)},
      {"-129 into int8", Value::int64(-129), 2, std::nullopt},
      // A uint64 cell holds the value's 64 bits.
      {"2^64-1 into uint64", Value::uint64(UINT64_MAX), tc::kUInt64, Value::int64(-1)},
      {"float 2^63 into uint64", Value::float64(two63), tc::kUInt64, Value::int64(std::numeric_limits<int64_t>::min())},
      {"float 2^64 into uint64", Value::float64(2 * two63), tc::kUInt64, std::nullopt},
      {"-1 into uint64", Value::int64(-1), tc::kUInt64, std::nullopt},
      {"uint8 into uint64", Value::uint8(200), tc::kUInt64, Value::int64(200)},
      {"2^31 into int32", Value::int64(int64_t{1} << 31), 4, std::nullopt},
      {"exact int into float64", Value::int64(two53), tc::kFloat64, Value::float64(9007199254740992.0)},
      {"inexact int into float64", Value::int64(two53 + 1), tc::kFloat64, std::nullopt},
      {"float into float64", Value::float64(0.1), tc::kFloat64, Value::float64(0.1)},
      {"text into float64", Value::string("1"), tc::kFloat64, std::nullopt},
      {"largest float32 into float32", Value::float64(std::numeric_limits<float>::max()), tc::kFloat32,
       Value::float64(std::numeric_limits<float>::max())},
      {"1e39 into float32", Value::float64(1e39), tc::kFloat32, std::nullopt},
      {"-1e300 into float32", Value::float64(-1e300), tc::kFloat32, std::nullopt},
      {"2^128 into float32", Value::float64(std::ldexp(1.0, 128)), tc::kFloat32, std::nullopt},
      {"inf into float32", Value::float64(INFINITY), tc::kFloat32, Value::float64(INFINITY)},
      {"1e39 into float64", Value::float64(1e39), tc::kFloat64, Value::float64(1e39)},
      {"int into text", Value::int64(5), tc::kString, std::nullopt},
      {"vector into text", Value::fixed_list_of(std::vector<float>{1, 2}), tc::kString, std::nullopt},
      {"text into text", Value::string("a"), tc::kStringDict, Value::string("a")},
      {"int into bool", Value::int64(1), tc::kBool, std::nullopt},
      {"timestamp into timestamp", Value::timestamp(7), tc::kTimestamp, Value::int64(7)},
      {"date into date", Value::date(-1), tc::kDate, Value::int64(-1)},
      {"timestamp into date", Value::timestamp(7), tc::kDate, std::nullopt},
      {"bytes into blob", Value::binary({1, 2}), tc::kBlob, Value::binary({1, 2})},
      {"vector into bytes", Value::fixed_list_of(std::vector<float>{1}), tc::kBinary, std::nullopt},
      {"vector into blob", Value::fixed_list_of(std::vector<float>{1}), tc::kBlob, std::nullopt},
      {"text into bytes", Value::string("a"), tc::kBinary, std::nullopt},
      {"bytes into vector", Value::binary({1, 2, 3, 4}), tc::kFloat32Vector, std::nullopt},
      {"vector into int8 vector", Value::fixed_list_of(std::vector<float>{1}), 21,
       Value::fixed_list_of(std::vector<float>{1})},
  };
  return all;
}

TEST(ValueConversion, OnlyLosslessConversions) {
  for (const Case& c : cases()) {
    // The column name and row number are fixed because the message check below spells them out.
    Result<Value> got = convert_for_column(c.given, c.code, "col", 4);
    if (!c.stored) {
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_EQ(got.error().kind, ErrorKind::InvalidInput) << c.what;
      EXPECT_TRUE(got.error().message.starts_with("Cannot store ")) << got.error().message;
      EXPECT_NE(got.error().message.find("in column 'col' (" + std::string(column_kind_label(c.code)) + ") at row 4"),
                std::string::npos)
          << got.error().message;
      // A refused result holds no value, so the comparison below must not be reached.
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().message;
    // Compares the debug text, so a difference that debug() does not print would go unnoticed.
    EXPECT_EQ(got->debug(), c.stored->debug()) << c.what;
  }
}

// The value and the column name are a million characters each, so the message stays under 300 only
// if both are cut. The column's type and the row come after the name and must survive the cut.
TEST(ValueConversion, MessagesNameBothKindsAndCutLongValues) {
  Result<Value> got = convert_for_column(Value::string(std::string(1'000'000, 'x')), tc::kInt64,
                                         std::string(1'000'000, 'c'), 0);
  ASSERT_FALSE(got.ok());
  EXPECT_LT(got.error().message.size(), 300u);
  EXPECT_TRUE(got.error().message.starts_with("Cannot store str value 'xxx")) << got.error().message;
  EXPECT_NE(got.error().message.find("(int64) at row 0"), std::string::npos);
  // An int is a fitting kind for this column but 300 is above 255, so the reason given is the
  // range. The whole message is compared, and a change of wording has to be made here too.
  Result<Value> range = convert_for_column(Value::int64(300), 6, "u", 2);
  ASSERT_FALSE(range.ok());
  EXPECT_EQ(range.error().message, "Cannot store int value 300 in column 'u' (uint8) at row 2: out of the column's range");
}

}  // namespace
}  // namespace zarn::storage
