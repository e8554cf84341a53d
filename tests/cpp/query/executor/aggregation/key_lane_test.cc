// Key codes of a fold's key lane: one code per distinct value, given in
// order of first appearance, whichever table holds the value (an integer
// met while the keys were sparse stays the same key once they became dense;
// a short text found among the packed ones or by its string).
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "query/executor/aggregation/batch_group_plan.h"

namespace zarn::query {
namespace {

// The lane's codes for `values` in turn, checked against codes numbered in
// order of first appearance, each value read back from its code.
// Returns the lane's bytes.
uint64_t expect_first_appearance_codes(const std::vector<int64_t>& values) {
  KeyLane lane(KeyLane::Kind::Int);
  std::map<int64_t, uint32_t> want;
  for (size_t i = 0; i < values.size(); ++i) {
    const int64_t v = values[i];
    const uint32_t expected = want.emplace(v, static_cast<uint32_t>(want.size() + 1)).first->second;
    EXPECT_EQ(lane.code_of_int(v), expected) << "value " << v << " at " << i;
    if (::testing::Test::HasFailure()) return 0;
  }
  for (const auto& [v, code] : want) {
    EXPECT_EQ(lane.value_of(code), KeyLane::Value(v)) << code;
    EXPECT_EQ(lane.code_of_value(KeyLane::Value(v)), code) << v;
  }
  return lane.bytes_used();
}

TEST(KeyLane, IntegerCodesFollowFirstAppearanceAcrossTheTables) {
  struct Case {
    const char* name;
    std::vector<int64_t> values;
    uint64_t max_bytes = UINT64_MAX;
  };
  std::vector<Case> cases;
  // Keys past 65,536 met while few values were known (held by hash), then
  // a dense run that makes the table reach past them, then all met again.
  {
    std::vector<int64_t> v{200'000, 70'000, 1 << 20, -5, 3};
    for (int64_t k = 1; k <= 150'000; k += 2) v.push_back(k);
    for (int64_t k : {200'000, 70'000, 1 << 20, -5, 3, 70'001, 149'999, 150'001, 199'999}) v.push_back(k);
    for (int64_t k = 150'000; k >= 0; k -= 7) v.push_back(k);
    cases.push_back({"sparse then dense", std::move(v)});
  }
  // Ascending ids, as numbered keys come: the table grows step by step.
  {
    std::vector<int64_t> v;
    for (int64_t k = 1; k <= 300'000; ++k) v.push_back(k);
    for (int64_t k = 300'000; k >= 1; k -= 1000) v.push_back(k);
    cases.push_back({"ascending", std::move(v)});
  }
  // Few values spread far apart never make the table reach them (its
  // places stay those of the values below 65,536).
  cases.push_back(
      {"spread", {1'000'000, 5'000'000, 1'000'000, 65'535, 65'536, 0, INT64_MAX, INT64_MIN, 65'536}, 300'000});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_LE(expect_first_appearance_codes(c.values), c.max_bytes);
  }
}

// Texts of every length around the 16 bytes read into words: texts that
// differ at any one place, only in their last byte, past the 16th, by a trailing NUL byte or
// by length alone, the empty text, UTF-8, thousands of values (the packed
// table grows several times), each met again and again, in a lane and in
// a copy of it taken halfway (a partial fold's lane starts as such a copy).
TEST(KeyLane, TextCodesFollowFirstAppearance) {
  std::vector<std::string> values{"", std::string(1, '\0'), "a", std::string("a\0", 2), "ab", "ba", "GERMANY", "GERMANZ",
                                  std::string(16, 'x'), std::string(15, 'x') + "y", std::string(17, 'x'),
                                  std::string(16, 'x') + "y", std::string(40, 'q'), "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa8"};
  // Of each length up to 17 bytes, texts that differ at one place each.
  for (size_t length = 0; length <= 17; ++length) {
    values.push_back(std::string(length, 'a'));
    for (size_t at = 0; at < length; ++at) {
      std::string t(length, 'a');
      t[at] = 'b';
      values.push_back(t);
    }
  }
  for (int k = 0; k < 3000; ++k) values.push_back("name#" + std::to_string(k * 7919 % 3001) + (k % 3 ? "" : "-long-suffix"));
  const size_t first = values.size();
  for (size_t i = 0; i < first; i += 3) values.push_back(values[(i * 31) % first]);
  for (size_t i = first; i-- > 0;) values.push_back(values[i]);
  KeyLane lane(KeyLane::Kind::String);
  std::map<std::string, uint32_t> want;
  std::optional<KeyLane> copy;
  std::map<std::string, uint32_t> want_at_copy;
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string& v = values[i];
    if (i == values.size() / 2) {
      copy.emplace(lane);
      want_at_copy = want;
    }
    const uint32_t expected = want.emplace(v, static_cast<uint32_t>(want.size() + 1)).first->second;
    ASSERT_EQ(lane.code_of_text(v), expected) << "text '" << v << "' at " << i;
  }
  for (const auto& [v, code] : want) {
    EXPECT_EQ(lane.value_of(code), KeyLane::Value(v)) << code;
    EXPECT_EQ(lane.code_of_value(KeyLane::Value(v)), code) << v;
  }
  // The copy goes on from where it was taken.
  for (const auto& v : values) {
    const uint32_t expected = want_at_copy.emplace(v, static_cast<uint32_t>(want_at_copy.size() + 1)).first->second;
    ASSERT_EQ(copy->code_of_text(v), expected) << "copy, text '" << v << "'";
  }
}

}  // namespace
}  // namespace zarn::query
