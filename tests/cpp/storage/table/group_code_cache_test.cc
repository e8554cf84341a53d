// The group codes of a table: entries serve only the stamp of the parts
// they were stored in, and a use protects an entry from eviction, which
// takes the least recently used of every table first.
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
  TableState a("/t/a.zarn"), b("/t/b.zarn"), c("/t/c.zarn");
  const TableStamp stamp{{10, 5}, 7, {1, 2}};
  a.parts(stamp)->get<GroupCodeCache>()->insert("k", entry_of(1));
  // Another counter, time or file: stale.
  for (const TableStamp& other : {TableStamp{{10, 5}, 8, {1, 2}}, TableStamp{{10, 6}, 7, {1, 2}},
                                  TableStamp{{10, 5}, 7, {1, 3}}}) {
    TableState moved_on("/t/a.zarn");
    moved_on.parts(stamp)->get<GroupCodeCache>()->insert("k", entry_of(1));
    EXPECT_FALSE(moved_on.parts(other)->get<GroupCodeCache>()->use("k"));
  }
  ASSERT_TRUE(a.parts(stamp)->get<GroupCodeCache>()->use("k"));

  for (int i = 0; i < int(GroupCodeCache::kMaxEntries) - 1; ++i)
    b.parts(stamp)->get<GroupCodeCache>()->insert("k" + std::to_string(i), entry_of(2));
  // Full: a use of the first entry leaves the oldest other one to go.
  ASSERT_TRUE(a.parts(stamp)->get<GroupCodeCache>()->use("k"));
  c.parts(stamp)->get<GroupCodeCache>()->insert("k", entry_of(3));
  EXPECT_TRUE(a.parts(stamp)->get<GroupCodeCache>()->peek("k"));
  EXPECT_FALSE(b.parts(stamp)->get<GroupCodeCache>()->peek("k0"));
  EXPECT_TRUE(b.parts(stamp)->get<GroupCodeCache>()->peek("k1"));
  EXPECT_TRUE(c.parts(stamp)->get<GroupCodeCache>()->peek("k"));
}

}  // namespace
}  // namespace zarn::storage
