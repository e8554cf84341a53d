/*
 * Checks a sorted, duplicate-free set of row ids, built empty and grown by insert, or built whole
 * by from_ids. Lookups through contains have to agree with the id vector at each stage: after the
 * first insert, after loading unsorted input, after clear and after copying. The index is absent
 * on a new set and stays in place once it exists, even when clear empties the set.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "storage/cell_updates/row_id_set.h"

namespace zarn::storage {
namespace {

using Ids = std::vector<uint64_t>;

TEST(RowIdSet, NewSetIsSmallAndEmpty) {
  RowIdSet set;
  EXPECT_FALSE(set.has_index());
  for (uint64_t id : {0ull, 1ull, ~0ull}) EXPECT_FALSE(set.contains(id));
}

TEST(RowIdSet, InsertKeepsVectorSortedAndUniqueAndPromotes) {
  RowIdSet set;
  set.insert(5);
  EXPECT_TRUE(set.has_index());
  set.insert(3);
  set.insert(5);
  EXPECT_EQ(set.ids(), (Ids{3, 5}));
  EXPECT_TRUE(set.contains(3));
  EXPECT_TRUE(set.contains(5));
  EXPECT_FALSE(set.contains(4));
}

TEST(RowIdSet, LoadedSetIsSortedUniqueAndIndexed) {
  RowIdSet set = RowIdSet::from_ids({9, 4, 9, 1});
  EXPECT_TRUE(set.has_index());
  EXPECT_EQ(set.ids(), (Ids{1, 4, 9}));
  EXPECT_TRUE(set.contains(4));
  EXPECT_FALSE(set.contains(5));
}

TEST(RowIdSet, ClearedSetKeepsAnEmptyIndex) {
  RowIdSet set = RowIdSet::from_ids({1, 2});
  set.clear();
  EXPECT_TRUE(set.empty());
  EXPECT_TRUE(set.has_index());
  EXPECT_FALSE(set.contains(1));
  set.insert(2);
  EXPECT_EQ(set.ids(), (Ids{2}));
  EXPECT_TRUE(set.contains(2));
}

TEST(RowIdSet, AgreesWithReferenceSetUnderRandomInserts) {
  std::mt19937_64 rng(42);
  RowIdSet set;
  std::set<uint64_t> reference;
  for (int i = 0; i < 2000; ++i) {
    // Drawing 2000 times from 500 values makes repeats certain, so duplicate inserts are exercised
    // as well as new ids.
    uint64_t id = rng() % 500;
    set.insert(id);
    reference.insert(id);
  }
  EXPECT_EQ(set.ids(), Ids(reference.begin(), reference.end()));
  RowIdSet copy = set;
  // Ids 500 to 599 are never drawn, so the copy must also deny ids beyond its largest one.
  for (uint64_t id = 0; id < 600; ++id) EXPECT_EQ(copy.contains(id), reference.count(id) == 1) << id;
}

}  // namespace
}  // namespace zarn::storage
