// The group-code cache: entries serve only the stamp they were stored with,
// and a use protects an entry from eviction, which takes the least recently
// used first.
#include "storage/table/group_code_cache.h"

#include <gtest/gtest.h>

namespace zarn::storage {
namespace {

GroupCodesEntry entry_of(uint16_t code) {
  auto codes = std::make_shared<GroupCodes>();
  codes->values = {"x"};
  codes->codes = {code};
  return GroupCodesEntry{codes, false, code};
}

TEST(GroupCodeCache, ServesOnlyItsStampAndEvictsTheLeastRecentlyUsed) {
  GroupCodeCache cache;
  const TableStamp stamp{{10, 5}, 7, {1, 2}};
  cache.insert("/t/a.zarn", "k", entry_of(1), stamp);
  // Another counter, time or file: stale.
  for (const TableStamp& other : {TableStamp{{10, 5}, 8, {1, 2}}, TableStamp{{10, 6}, 7, {1, 2}},
                                  TableStamp{{10, 5}, 7, {1, 3}}})
    EXPECT_FALSE(cache.use_current("/t/a.zarn", "k", other));
  ASSERT_TRUE(cache.use_current("/t/a.zarn", "k", stamp));

  for (int i = 0; i < int(GroupCodeCache::kMaxEntries) - 1; ++i)
    cache.insert("/t/b.zarn", "k" + std::to_string(i), entry_of(2), stamp);
  // Full: a use of the first entry leaves the oldest other one to go.
  ASSERT_TRUE(cache.use_current("/t/a.zarn", "k", stamp));
  cache.insert("/t/c.zarn", "k", entry_of(3), stamp);
  EXPECT_TRUE(cache.peek_current("/t/a.zarn", "k", stamp));
  EXPECT_FALSE(cache.peek_current("/t/b.zarn", "k0", stamp));
  EXPECT_TRUE(cache.peek_current("/t/b.zarn", "k1", stamp));
  EXPECT_TRUE(cache.peek_current("/t/c.zarn", "k", stamp));
}

}  // namespace
}  // namespace zarn::storage
