/*
 * Checks that join keys are compared and hashed by value, whatever Arrow type carries them. The
 * helpers make one-row arrays, so row 0 is the cell under test on both sides. Each pair is
 * compared in both directions, and pairs that count as equal must also hash alike, since a hash
 * join would otherwise miss the match. The remaining tests cover how NULL hashes and which columns
 * can be read as plain integer words.
 */
#include "query/executor/joins/hashing/key_hash.h"

#include <gtest/gtest.h>

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <cmath>
#include <limits>

#include "common/arrow_support.h"

namespace zarn::query::joins {
namespace {

using ArrayPtr = std::shared_ptr<arrow::Array>;

// One cell of the given type: a scalar made into a one-row array.
ArrayPtr cell(const std::shared_ptr<arrow::Scalar>& s) {
  auto a = arrow::MakeArrayFromScalar(*s, 1);
  EXPECT_TRUE(a.ok());
  return *a;
}

// The NULL keeps its column type, which lets the tests ask whether that type matters.
ArrayPtr null_of(std::shared_ptr<arrow::DataType> t) {
  auto a = arrow::MakeArrayOfNull(std::move(t), 1);
  EXPECT_TRUE(a.ok());
  return *a;
}

// Encoding is an Arrow compute function, so compute support is set up first. The result is a
// one-row dictionary array whose index points to the text.
ArrayPtr dictionary_text(const std::string& text) {
  EXPECT_TRUE(ensure_arrow_compute().ok());
  auto r = arrow::compute::DictionaryEncode(cell(arrow::MakeScalar(text)));
  EXPECT_TRUE(r.ok());
  return r->make_array();
}

// The value counts in the given unit: 5 in seconds and 5000 in milliseconds are the same instant.
ArrayPtr timestamp(int64_t v, arrow::TimeUnit::type unit) {
  return cell(std::make_shared<arrow::TimestampScalar>(v, arrow::timestamp(unit)));
}

// The expected outcome holds for both directions; the label only names the pair when a check
// fails.
struct Case {
  const char* what;
  ArrayPtr a, b;
  bool equal;
};

TEST(JoinKeyHash, ValuesCompareByValueAcrossKinds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Several pairs look alike in one form and differ in another. UInt64 max and Int64 -1 have the
  // same 64 bits, so comparing raw words would wrongly match them. The texts with a zero byte are
  // given an explicit length of 3, or the string would end after "a" and both would be equal.
  // Date64 counts milliseconds, so 86,400,000 is the one day that Date32 writes as 1. NaN and NULL
  // equal nothing, not even themselves.
  const Case cases[] = {
      {"Int32 and UInt64", cell(std::make_shared<arrow::Int32Scalar>(7)), cell(std::make_shared<arrow::UInt64Scalar>(7)), true},
      {"Int64 and Float64 whole", cell(std::make_shared<arrow::Int64Scalar>(7)), cell(std::make_shared<arrow::DoubleScalar>(7.0)), true},
      {"Float32 and Float64", cell(std::make_shared<arrow::FloatScalar>(0.5f)), cell(std::make_shared<arrow::DoubleScalar>(0.5)), true},
      {"-0.0 and 0", cell(std::make_shared<arrow::DoubleScalar>(-0.0)), cell(std::make_shared<arrow::Int8Scalar>(0)), true},
      {"NaN and NaN", cell(std::make_shared<arrow::DoubleScalar>(nan)), cell(std::make_shared<arrow::DoubleScalar>(nan)), false},
      {"UInt64 max and Int64 -1", cell(std::make_shared<arrow::UInt64Scalar>(UINT64_MAX)), cell(std::make_shared<arrow::Int64Scalar>(-1)), false},
      {"near floats", cell(std::make_shared<arrow::DoubleScalar>(0.30000000000000004)), cell(std::make_shared<arrow::DoubleScalar>(0.3)), false},
      {"Utf8 and LargeUtf8", cell(arrow::MakeScalar("ab")), cell(std::make_shared<arrow::LargeStringScalar>("ab")), true},
      {"Utf8 and dictionary", cell(arrow::MakeScalar("ab")), dictionary_text("ab"), true},
      {"texts with 0x00", cell(arrow::MakeScalar(std::string("a\0b", 3))), cell(arrow::MakeScalar(std::string("a\0c", 3))), false},
      {"binary", cell(std::make_shared<arrow::BinaryScalar>(arrow::Buffer::FromString("xy"))),
       cell(std::make_shared<arrow::BinaryScalar>(arrow::Buffer::FromString("xy"))), true},
      {"text and binary", cell(arrow::MakeScalar("xy")), cell(std::make_shared<arrow::BinaryScalar>(arrow::Buffer::FromString("xy"))), false},
      {"text and number", cell(arrow::MakeScalar("7")), cell(std::make_shared<arrow::Int64Scalar>(7)), false},
      {"Date32", cell(std::make_shared<arrow::Date32Scalar>(19000)), cell(std::make_shared<arrow::Date32Scalar>(19000)), true},
      {"Date32 and Date64", cell(std::make_shared<arrow::Date32Scalar>(1)), cell(std::make_shared<arrow::Date64Scalar>(86400000)), true},
      {"Timestamp seconds and millis", timestamp(5, arrow::TimeUnit::SECOND), timestamp(5000, arrow::TimeUnit::MILLI), true},
      {"Timestamp differing", timestamp(5, arrow::TimeUnit::SECOND), timestamp(5001, arrow::TimeUnit::MILLI), false},
      {"Boolean", cell(arrow::MakeScalar(true)), cell(arrow::MakeScalar(true)), true},
      {"Boolean and 1", cell(arrow::MakeScalar(true)), cell(std::make_shared<arrow::Int64Scalar>(1)), false},
      {"NULL and NULL", null_of(arrow::int64()), null_of(arrow::int64()), false},
      {"NULL and 0", null_of(arrow::int64()), cell(std::make_shared<arrow::Int64Scalar>(0)), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join_keys_equal(c.a, 0, c.b, 0), c.equal) << c.what;
    EXPECT_EQ(join_keys_equal(c.b, 0, c.a, 0), c.equal) << c.what;
    // Equal values hash alike, whatever their kind.
    if (c.equal) EXPECT_EQ(hash_array_value(c.a, 0), hash_array_value(c.b, 0)) << c.what;
  }
}

// A NULL hashes the same in an integer and in a text column, and apart from the values a NULL slot
// could be mistaken for: zero, false and the empty text.
TEST(JoinKeyHash, NullHashesApartFromZeroFalseAndEmpty) {
  const uint64_t null_hash = hash_array_value(null_of(arrow::int64()), 0);
  EXPECT_EQ(null_hash, hash_array_value(null_of(arrow::utf8()), 0));
  EXPECT_NE(null_hash, hash_array_value(cell(std::make_shared<arrow::Int64Scalar>(0)), 0));
  EXPECT_NE(null_hash, hash_array_value(cell(arrow::MakeScalar(false)), 0));
  EXPECT_NE(null_hash, hash_array_value(cell(std::make_shared<arrow::DoubleScalar>(0.0)), 0));
  EXPECT_NE(null_hash, hash_array_value(cell(arrow::MakeScalar("")), 0));
}

// Integer words need each value to fit a signed 64-bit integer: -3 from an Int32 does, UInt64 max
// is beyond the range, and 1.5 is not whole.
TEST(JoinKeyHash, IntegerWordsOnlyForIntegersThatFit) {
  auto ints = KeyCells::make(cell(std::make_shared<arrow::Int32Scalar>(-3)));
  ASSERT_TRUE(ints.ok());
  EXPECT_TRUE(ints->integer_words());
  auto wide = KeyCells::make(cell(std::make_shared<arrow::UInt64Scalar>(UINT64_MAX)));
  ASSERT_TRUE(wide.ok());
  EXPECT_FALSE(wide->integer_words());
  auto frac = KeyCells::make(cell(std::make_shared<arrow::DoubleScalar>(1.5)));
  ASSERT_TRUE(frac.ok());
  EXPECT_FALSE(frac->integer_words());
}

}  // namespace
}  // namespace zarn::query::joins
