// Equality probes of a large ordered index find keys by hash: after any mix
// of adds and removes they answer as the tree's own search does, copies of
// the index included.
#include <gtest/gtest.h>

#include <random>

#include "storage/index/index_data.h"

namespace zarn::storage {
namespace {

using K = IndexKey;

// The ids the tree's own search finds under the key.
const RowIds* by_tree(const IndexData& index, const IndexKey& key) {
  const auto& tree = std::get<BTreeEntries>(index.entries);
  auto it = tree.find(key);
  return it == tree.end() ? nullptr : &it->second;
}

void expect_same_answers(const IndexData& index, int64_t keys, const char* where) {
  // Every key of the tree has its one place, and no key the tree lost has one.
  if (index.places.built()) ASSERT_EQ(index.places.size(), std::get<BTreeEntries>(index.entries).size()) << where;
  for (int64_t k = -2; k < keys + 2; ++k) {
    const RowIds* probe = index_btree_lookup(index, K::integer(k));
    const RowIds* tree = by_tree(index, K::integer(k));
    ASSERT_EQ(probe == nullptr, tree == nullptr) << where << " key " << k;
    if (tree) ASSERT_EQ(*probe, *tree) << where << " key " << k;
  }
}

TEST(KeyPlaces, ProbesAnswerAsTheTreeThroughAddsAndRemoves) {
  constexpr int64_t kKeys = 20'000;
  IndexData index = IndexData::new_btree("k", false, "t_k.idx");
  for (int64_t k = 0; k < kKeys; k += 2) index.add(K::integer(k), static_cast<uint64_t>(k));
  expect_same_answers(index, kKeys, "first probes");  // the first builds the table
  ASSERT_TRUE(index.places.built());

  // Keys come and go (the table grows past its first size on the way);
  // some keys hold several ids, some lose their last one.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 60'000; ++round) {
    const int64_t k = static_cast<int64_t>(rng() % kKeys);
    const uint64_t id = rng() % 3;
    if (rng() % 2) {
      index.add(K::integer(k), id);
    } else {
      (void)index.remove(K::integer(k), id);
      (void)index.remove(K::integer(k), static_cast<uint64_t>(k));
    }
    if (round % 20'000 == 0) expect_same_answers(index, kKeys, "mid-way");
  }
  expect_same_answers(index, kKeys, "after the changes");

  // A third of the keys lose every id: no probe may still find them.
  auto& tree = std::get<BTreeEntries>(index.entries);
  for (int64_t k = 0; k < kKeys; k += 3) {
    auto it = tree.find(K::integer(k));
    if (it == tree.end()) continue;
    const RowIds ids = it->second;
    for (uint64_t id : ids) ASSERT_TRUE(index.remove(K::integer(k), id));
  }
  expect_same_answers(index, kKeys, "after emptying keys");

  const IndexData copy = index;
  EXPECT_FALSE(copy.places.built());
  expect_same_answers(copy, kKeys, "copy");
  IndexData moved = std::move(index);
  expect_same_answers(moved, kKeys, "moved");
}

// The tree's order holds Int 5 and UInt 5 equal; a hash miss falls to it.
TEST(KeyPlaces, KeysTheOrderHoldsEqualAreFound) {
  IndexData index = IndexData::new_btree("k", false, "t_k.idx");
  for (int64_t k = 0; k < 10'000; ++k) index.add(K::integer(k), static_cast<uint64_t>(k) + 1);
  index.add(K::floating(-0.0), 77);
  ASSERT_TRUE(index_btree_lookup(index, K::integer(5)));
  ASSERT_TRUE(index.places.built());
  const RowIds* unsigned_five = index_btree_lookup(index, K::unsigned_integer(5));
  ASSERT_TRUE(unsigned_five);
  EXPECT_EQ(*unsigned_five, RowIds{6});
  const RowIds* zero = index_btree_lookup(index, K::floating(0.0));
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, RowIds{77});
  EXPECT_FALSE(index_btree_lookup(index, K::integer(10'000)));
}

}  // namespace
}  // namespace zarn::storage
