/*
 * Pins down how index keys order, match and are built. index_key_cmp gets pairs in both
 * directions, and a map using IndexKeyLess has to show the same order. index_key_loose_eq is a
 * second relation, under which an integer and a float match when they hold exactly the same
 * number. build_index_key makes such keys from a row's values, or none when a listed column is
 * absent from the row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "storage/index/index_keys.h"

namespace zarn::storage {
namespace {

using data::Value;
using K = IndexKey;

// The leading 1 takes part in the order: the last table case puts a composite made with 0 and
// holding 9 before one made with 1 and holding 1.
K comp(std::vector<K> parts) { return K::composite(1, std::move(parts)); }

int sign(std::weak_ordering o) { return o < 0 ? -1 : (o > 0 ? 1 : 0); }

TEST(IndexKeyOrder, ComparisonTable) {
  const double nan = std::nan("");
  struct Case { K a, b; int want; };
  // Kinds rank first, in the order Null, Boolean, integers, Float, String, Bytes, Composite, and
  // values decide only within a rank. Int and UInt share one rank and compare by number, so -1
  // comes before UInt 0. NaN sorts above infinity and equals NaN of either sign. A string or
  // composite that is a prefix of another comes first.
  const Case cases[] = {
      {K::null(), K::null(), 0},
      {K::null(), K::boolean(false), -1},
      {K::boolean(true), K::null(), 1},
      {K::boolean(false), K::boolean(true), -1},
      {K::boolean(true), K::integer(-100), -1},
      {K::integer(-1), K::unsigned_integer(0), -1},
      {K::integer(7), K::unsigned_integer(7), 0},
      {K::unsigned_integer(std::numeric_limits<uint64_t>::max()), K::integer(std::numeric_limits<int64_t>::max()), 1},
      {K::integer(-3), K::integer(2), -1},
      {K::integer(100), K::floating(0.5), -1},  // variant order, not value
      {K::unsigned_integer(1), K::floating(-1e300), -1},
      {K::floating(-0.0), K::floating(0.0), 0},
      {K::floating(1.5), K::floating(2.5), -1},
      {K::floating(nan), K::floating(std::numeric_limits<double>::infinity()), 1},
      {K::floating(nan), K::floating(-nan), 0},
      {K::floating(1e300), K::string(""), -1},
      {K::string("ab"), K::string("abc"), -1},
      {K::string("b"), K::string("abc"), 1},
      {K::string("\xc3\xa9"), K::string("z"), 1},  // unsigned bytes
      {K::string("zzz"), K::bytes({0}), -1},
      {K::bytes({1, 2}), K::bytes({1, 2}), 0},
      {K::bytes({0xFF}), K::bytes({0x01, 0x00}), 1},
      {K::bytes({9}), comp({}), -1},
      {comp({K::integer(1), K::integer(2)}), comp({K::integer(1), K::integer(2), K::integer(0)}), -1},
      {comp({K::integer(1), K::integer(2)}), comp({K::integer(1), K::integer(3)}), -1},
      {comp({K::integer(1), K::null()}), comp({K::unsigned_integer(1), K::null()}), 0},
      {K::composite(0, {K::integer(9)}), K::composite(1, {K::integer(1)}), -1},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> a, b;
    c.a.encode_record(a);
    c.b.encode_record(b);
    SCOPED_TRACE(::testing::Message() << a.size() << " vs " << b.size() << " bytes, kinds "
                                      << int(c.a.kind()) << "/" << int(c.b.kind()));
    EXPECT_EQ(sign(index_key_cmp(c.a, c.b)), c.want);
    // Swapping the operands has to flip the sign, so an order that holds one way only fails here.
    EXPECT_EQ(sign(index_key_cmp(c.b, c.a)), -c.want);
  }
}

TEST(IndexKeyOrder, OrderedMapSortsEveryKindAndKeepsNaNApart) {
  const double nan = std::nan("");
  std::map<K, int, IndexKeyLess> m;
  const K keys[] = {comp({K::integer(1)}), K::bytes({1}), K::string("a"), K::floating(nan),
                    K::floating(2.0),      K::floating(-1.0), K::unsigned_integer(3), K::integer(-4),
                    K::boolean(true),      K::null()};
  // A plain < on doubles finds NaN neither below nor above 2.0, so the map would merge the two;
  // the size check catches that.
  for (const K& k : keys) m[k] = 1;
  ASSERT_EQ(m.size(), std::size(keys));
  std::vector<K> order;
  for (const auto& [k, v] : m) order.push_back(k);
  const std::vector<K> want = {K::null(),      K::boolean(true), K::integer(-4),   K::unsigned_integer(3),
                               K::floating(-1.0), K::floating(2.0), K::floating(nan), K::string("a"),
                               K::bytes({1}),  comp({K::integer(1)})};
  EXPECT_EQ(order, want);
  // Int and UInt holding one number are one key of an ordered index.
  m[K::integer(3)] = 2;
  EXPECT_EQ(m.size(), std::size(keys));
  EXPECT_EQ(m.at(K::unsigned_integer(3)), 2);
}

TEST(IndexKeyOrder, LooseEqualityMatchesNumbersAcrossKinds) {
  const double nan = std::nan("");
  const int64_t big = (int64_t{1} << 53) + 1;
  struct Case { K a, b; bool want; };
  // Casting the integer to double is not enough: 2^53 + 1 rounds to 2^53 and the largest uint64
  // rounds to 2^64, giving false matches. 2^63 and -2^63 are exact as doubles and do match. Two
  // floats are held to exact equality, so 0.0 and -0.0 differ here although index_key_cmp ranks
  // them equal.
  const Case cases[] = {
      {K::floating(100.0), K::integer(100), true},
      {K::integer(5), K::unsigned_integer(5), true},
      {K::integer(-1), K::unsigned_integer(std::numeric_limits<uint64_t>::max()), false},
      {K::floating(-0.0), K::integer(0), true},
      {K::floating(2.5), K::integer(2), false},
      {K::floating(nan), K::floating(nan), true},  // same bits: exact equality
      {K::floating(nan), K::integer(0), false},
      {K::integer(big), K::floating(static_cast<double>(big)), false},  // 2^53 + 1 is not 2^53
      {K::unsigned_integer(std::numeric_limits<uint64_t>::max()), K::floating(18446744073709551616.0), false},
      {K::unsigned_integer(uint64_t{1} << 63), K::floating(9223372036854775808.0), true},
      {K::integer(std::numeric_limits<int64_t>::min()), K::floating(-9223372036854775808.0), true},
      {K::floating(0.0), K::floating(-0.0), false},
      {K::string("1"), K::integer(1), false},
      {K::null(), K::null(), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(index_key_loose_eq(c.a, c.b), c.want) << int(c.a.kind()) << "/" << int(c.b.kind());
    EXPECT_EQ(index_key_loose_eq(c.b, c.a), c.want) << int(c.b.kind()) << "/" << int(c.a.kind());
  }
}

TEST(IndexKeyBuild, OneColumnAndComposite) {
  RowValues only_a{{"a", Value::int32(4)}};
  RowValues a_and_null_b{{"a", Value::int32(4)}, {"b", Value::null()}};
  EXPECT_EQ(build_index_key({"a"}, only_a), K::integer(4));
  // An absent column yields no key, while a column present as Null yields a Null key.
  EXPECT_EQ(build_index_key({"b"}, only_a), std::nullopt);
  EXPECT_EQ(build_index_key({"a", "b"}, only_a), std::nullopt);
  EXPECT_EQ(build_index_key({"a", "b"}, a_and_null_b), comp({K::integer(4), K::null()}));
  // Parts follow the column list, not the row.
  EXPECT_EQ(build_index_key({"b", "a"}, a_and_null_b), comp({K::null(), K::integer(4)}));
  EXPECT_EQ(build_index_key({"b"}, a_and_null_b), K::null());
  // JSON is keyed by its rendered text, in which the space of the input is gone.
  EXPECT_EQ(build_index_key({"j"}, RowValues{{"j", Value::json(data::JsonDoc::parse("[1, 2]"))}}),
            K::string("[1,2]"));
}

}  // namespace
}  // namespace zarn::storage
