// Values into columns: what converts without loss and what is refused, by
// the row API's rule after the readings SQL adds.
#include <gtest/gtest.h>

#include <limits>

#include "query/executor/dml/column_values.h"

namespace zarn::query {
namespace {

using data::Value;

// Several cases sit on the edge of what converts. 9223372036854775808.0 is 2^63, one more than the
// largest int64, and 2^53 + 1 is the first whole number a double cannot hold exactly. 2024-05-01
// is day 19844 counted from 1970-01-01, and one second past its midnight is 1714521601 seconds,
// stored as microseconds.
TEST(ColumnValues, LosslessConversionsOnly) {
  struct Case {
    Value in;
    storage::StorageTypeCode code;
    std::optional<Value> out;  // none: refused
  } cases[] = {
      {Value::int32(5), 5, Value::int64(5)},
      {Value::uint64(std::numeric_limits<uint64_t>::max()), 5, std::nullopt},
      {Value::float64(3.0), 5, Value::int64(3)},
      {Value::float64(3.5), 5, std::nullopt},
      {Value::float64(9223372036854775808.0), 5, std::nullopt},
      {Value::string("7"), 5, std::nullopt},
      {Value::boolean(true), 5, std::nullopt},
      {Value::int64(2), 11, Value::float64(2.0)},
      {Value::int64((int64_t(1) << 53) + 1), 11, std::nullopt},
      {Value::string("1.5"), 11, std::nullopt},
      {Value::int64(1), 1, std::nullopt},
      {Value::boolean(false), 1, Value::boolean(false)},
      {Value::int64(42), 12, Value::string("42")},
      {Value::uint64(std::numeric_limits<uint64_t>::max()), 12, Value::string("18446744073709551615")},
      {Value::string("2024-05-01"), 16, Value::date(19844)},
      {Value::string("someday"), 16, std::nullopt},
      {Value::string("2024-05-01 00:00:01"), 15, Value::timestamp(1714521601000000)},
      {Value::int64(1), 15, Value::timestamp(1)},  // a count of microseconds, as the row API takes it
      {Value::date(3), 5, std::nullopt},
      {Value::date(3), 11, std::nullopt},
      {Value::string("[1, 2]"), 13, Value::binary({0, 0, 0x80, 0x3f, 0, 0, 0, 0x40})},
      {Value::string("nope"), 13, std::nullopt},
      {Value::int64(1), 19, std::nullopt},
      {Value::null(), 5, Value::null()},
  };
  for (const auto& c : cases) {
    // The name "c" and row 3 are passed in only for the error text; the refused cases look for
    // both in the message.
    auto r = value_for_column(c.in, c.code, "c", 3);
    if (!c.out) {
      ASSERT_FALSE(r.ok()) << c.in.debug() << " into code " << int(c.code);
      // Every refusal is reported as invalid input, whether the value has the wrong type, is out
      // of range or is a text that cannot be read.
      EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
      EXPECT_NE(r.error().message.find("in column 'c' ("), std::string::npos) << r.error().message;
      EXPECT_NE(r.error().message.find(") at row 3"), std::string::npos) << r.error().message;
    } else {
      ASSERT_TRUE(r.ok()) << c.in.debug() << ": " << r.error().message;
      // Expected and actual values are compared through their debug text, NULL included.
      EXPECT_EQ(r->debug(), c.out->debug()) << c.in.debug() << " into code " << int(c.code);
    }
  }
}

TEST(ColumnValues, DefaultsFollowTheColumnType) {
  using K = storage::ColumnDefault::Kind;
  // A fixed clock of two days and 61 seconds after the epoch, 1970-01-03 00:01:01, keeps the
  // time-based answers exact.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(86400 * 2 + 61));
  // int_value matters only to the Int kind here; the other cases leave it at 0.
  auto def = [](K k, int64_t i = 0) {
    storage::ColumnDefault d;
    d.kind = k;
    d.int_value = i;
    return d;
  };
  // The integer default 3 takes the column's type and comes back as a float64.
  EXPECT_EQ(evaluate_column_default(def(K::Int, 3), 11, now).debug(), Value::float64(3).debug());
  // Only whole days count for a date: the 61 seconds are dropped, leaving day 2.
  EXPECT_EQ(evaluate_column_default(def(K::CurrentDate), 16, now).debug(), Value::date(2).debug());
  // The column here takes text, so the timestamp default arrives written out as date and time.
  EXPECT_EQ(evaluate_column_default(def(K::CurrentTimestamp), 12, now).debug(),
            Value::string("1970-01-03 00:01:01").debug());
  // Whole seconds since the epoch: 2 * 86400 + 61 = 172861.
  EXPECT_EQ(evaluate_column_default(def(K::UnixTimestamp), 5, now).debug(), Value::int64(86400 * 2 + 61).debug());
  EXPECT_EQ(evaluate_column_default(def(K::Null), 5, now).debug(), Value::null().debug());
}

}  // namespace
}  // namespace zarn::query
