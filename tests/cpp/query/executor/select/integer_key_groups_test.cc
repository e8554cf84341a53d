#include "query/executor/select/integer_key_groups.h"

#include <gtest/gtest.h>

#include <arrow/api.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "query/executor/array_builder.h"

namespace zarn::query {
namespace {

using Ints = std::vector<std::optional<int64_t>>;

std::shared_ptr<arrow::Array> ints(const Ints& v) {
  return testing::build<arrow::Int64Builder>(arrow::int64(), v);
}

const arrow::Int64Array* as_int64(const std::shared_ptr<arrow::Array>& a) {
  return static_cast<const arrow::Int64Array*>(a.get());
}

// The numbers as the rule states them: inner keys in order of first
// appearance, outer rows the number of an equal inner key, NULL nowhere.
IntegerKeyNumbers expected(const std::vector<Ints>& inner, const std::vector<Ints>& outer) {
  IntegerKeyNumbers out;
  std::vector<std::vector<int64_t>> seen;
  auto key_of = [](const std::vector<Ints>& cols, size_t row) -> std::optional<std::vector<int64_t>> {
    std::vector<int64_t> key;
    for (const auto& c : cols) {
      if (!c[row]) return std::nullopt;
      key.push_back(*c[row]);
    }
    return key;
  };
  for (size_t i = 0; i < inner[0].size(); ++i) {
    auto key = key_of(inner, i);
    int32_t id = -1;
    if (key) {
      for (size_t s = 0; s < seen.size() && id < 0; ++s)
        if (seen[s] == *key) id = static_cast<int32_t>(s);
      if (id < 0) {
        id = static_cast<int32_t>(seen.size());
        seen.push_back(*key);
      }
    }
    out.inner.push_back(id);
  }
  for (size_t i = 0; i < outer[0].size(); ++i) {
    auto key = key_of(outer, i);
    int32_t id = -1;
    for (size_t s = 0; key && s < seen.size() && id < 0; ++s)
      if (seen[s] == *key) id = static_cast<int32_t>(s);
    out.outer.push_back(id);
  }
  out.count = static_cast<int32_t>(seen.size());
  return out;
}

TEST(IntegerKeyGroups, NumbersKeysByValueOverNarrowAndWideRangesAndSeveralColumns) {
  constexpr int64_t kFar = int64_t{1} << 62;  // a range no slot table covers
  struct Case {
    const char* name;
    std::vector<Ints> inner, outer;
  };
  std::vector<Case> cases = {
      {"narrow", {{5, std::nullopt, 7, 5, -3, 7}}, {{7, 5, std::nullopt, 6, -3, 100}}},
      // Keys on both sides of 64-value words, first met out of value order,
      // the range's ends; outer keys between them, just outside the range
      // and in words with no key.
      {"sparse words",
       {{1000, 937, 1063, 1000, std::nullopt, 1001, 1064, 936 + 64 * 40, 999, 1127, 1128, 937}},
       {{936, 937, 998, 999, 1000, 1062, 1063, 1064, 1065, 1127, 1128, 1129, 936 + 64 * 40, 936 + 64 * 40 + 1,
         2000, std::nullopt}}},
      {"wide", {{kFar, std::nullopt, -kFar, kFar, 0}}, {{0, -kFar, std::nullopt, 1, kFar}}},
      {"no inner key", {{std::nullopt, std::nullopt}}, {{1, std::nullopt}}},
      {"no rows", {Ints{}}, {{4}}},
      {"two columns",
       {{1, 1, 2, std::nullopt, 1}, {10, 20, 10, 10, 10}},
       {{1, 2, 1, 1, std::nullopt}, {10, 10, 30, std::nullopt, 10}}},
  };
  // Many keys spread over a range several times the rows, NULLs among them.
  {
    Case spread{"spread", {Ints{}}, {Ints{}}};
    uint64_t state = 12345;
    auto next = [&] { return (state = state * 6364136223846793005ULL + 1442695040888963407ULL) >> 33; };
    for (int i = 0; i < 3000; ++i) {
      spread.inner[0].push_back(next() % 29 == 0 ? std::nullopt : std::optional<int64_t>(-500 + next() % 20000));
      spread.outer[0].push_back(next() % 31 == 0 ? std::nullopt : std::optional<int64_t>(-600 + next() % 20200));
    }
    cases.push_back(std::move(spread));
  }
  for (const auto& c : cases) {
    std::vector<std::shared_ptr<arrow::Array>> held;
    std::vector<const arrow::Int64Array*> in, out;
    for (const auto& col : c.inner) in.push_back(as_int64(held.emplace_back(ints(col))));
    for (const auto& col : c.outer) out.push_back(as_int64(held.emplace_back(ints(col))));
    const IntegerKeyNumbers got = number_integer_keys(in, out);
    const IntegerKeyNumbers want = expected(c.inner, c.outer);
    EXPECT_EQ(got.inner, want.inner) << c.name;
    EXPECT_EQ(got.outer, want.outer) << c.name;
    EXPECT_EQ(got.count, want.count) << c.name;
  }
}

}  // namespace
}  // namespace zarn::query
