/*
 * Checks the parsers that turn text into days, microseconds, vector bytes, integers and floats.
 * The tests run tables of texts through a parser, with std::nullopt as the answer for rejected
 * text. For dates and timestamps they also pin the message of the variant that reports an error
 * instead of std::nullopt.
 */
#include <gtest/gtest.h>

#include "query/executor/expressions/cast.h"

namespace zarn::query {
namespace {

constexpr int64_t kDay = 86400LL * 1000000;

// Days count from 1970-01-01, so the day before it is -1, and a bare number is taken as the day
// count itself. A time of day is dropped, and days missing from the calendar, such as 2024-02-30,
// are refused rather than rolled over.
TEST(TextParsers, Dates) {
  struct Case { const char* text; std::optional<int64_t> want; };
  const Case cases[] = {
      {"1970-01-02", 1}, {"1969-12-31", -1}, {"2024-03-15 10:00:00", 19797}, {"19000", 19000},
      {"abc", std::nullopt}, {"", std::nullopt}, {"2024-02-30", std::nullopt}, {"2024-13-01", std::nullopt},
      {"2024-02-29", 19782}, {"-", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_date_to_days(c.text), c.want) << c.text;
  EXPECT_EQ(date_text_to_days("not a date").error().message, "Invalid date value 'not a date'");
}

// Digits past the microsecond are cut, not rounded: .1234567 gives 123456. A time without seconds
// is refused.
TEST(TextParsers, Timestamps) {
  struct Case { const char* text; std::optional<int64_t> want; };
  const Case cases[] = {
      {"1970-01-01 00:00:01.5", 1500000},
      {"1970-01-01 00:00:01", 1000000},
      {"2024-01-01T12:00:00", 19723 * kDay + 12LL * 3600 * 1000000},
      {"2024-01-01 12:00:00", 19723 * kDay + 12LL * 3600 * 1000000},
      {"2024-01-01", 19723 * kDay},
      {"1970-01-01 00:00:00.1234567", 123456},
      {"123", 123},
      {"", std::nullopt},
      {"garbage", std::nullopt},
      {"2024-01-01 25:00:00", std::nullopt},
      {"2024-01-01 12:00", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_timestamp_micros(c.text), c.want) << c.text;
  EXPECT_EQ(timestamp_text_to_micros("soon").error().message, "Invalid timestamp value 'soon'");
}

TEST(TextParsers, Vectors) {
  // Builds the expected bytes: four per float, in the machine's own byte order.
  auto floats = [](const std::vector<float>& v) {
    std::vector<uint8_t> out(v.size() * 4);
    std::memcpy(out.data(), v.data(), out.size());
    return out;
  };
  EXPECT_EQ(parse_vector_text("[1, 2.5, -3]"), floats({1, 2.5f, -3}));
  EXPECT_EQ(parse_vector_text(" [ ] "), floats({}));
  for (const char* bad : {"[1,,2]", "[1, 2,]", "1, 2", "[x]", "["}) EXPECT_EQ(parse_vector_text(bad), std::nullopt) << bad;
}

TEST(TextParsers, Numbers) {
  EXPECT_EQ(parse_integer_text("+42"), 42);
  // The lowest int64 has no positive counterpart: 9223372036854775808 without the minus must fail.
  EXPECT_EQ(parse_integer_text("-9223372036854775808"), INT64_MIN);
  for (const char* bad : {"", "+", "-", " 1", "1.0", "9223372036854775808", "+-1"})
    EXPECT_EQ(parse_integer_text(bad), std::nullopt) << bad;
  EXPECT_EQ(parse_float_text("1e3"), 1000.0);
  EXPECT_TRUE(std::isinf(*parse_float_text("-Infinity")));
  EXPECT_TRUE(std::isnan(*parse_float_text("NaN")));
  for (const char* bad : {"", "1,5", "nan(1)", " 1", "1e"}) EXPECT_EQ(parse_float_text(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace zarn::query
