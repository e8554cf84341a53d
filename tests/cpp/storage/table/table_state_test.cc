// A table's one state: its derived parts serve one stamp, a move drops them
// all at once, and every holder of a path shares one state.
#include "storage/table/table_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "storage/durability/change_counter.h"
#include "storage/table/group_code_cache.h"
#include "storage/table/result_caches.h"
#include "support/scratch_dir.h"

namespace zarn::storage {
namespace {

TEST(TableState, PartsServeOneStampAndAMoveDropsEveryKind) {
  TableState state("/t/parts.zarn");
  const TableStamp stamp{{10, 5}, 7, {1, 2}};
  auto fill = [&] {
    auto parts = state.parts(stamp);
    parts->get<ColumnAnswers>()->store(ColumnAnswer::HasNulls, "a", true);
    parts->get<GroupCodeCache>()->insert("k", GroupCodesEntry{std::make_shared<GroupCodes>(), false, 0});
  };
  auto kept = [&](const TableStamp& now) {
    auto parts = state.parts(now);
    return std::vector<bool>{parts->get<ColumnAnswers>()->lookup(ColumnAnswer::HasNulls, "a").has_value(),
                             parts->get<GroupCodeCache>()->peek("k").has_value()};
  };
  fill();
  EXPECT_EQ(kept(stamp), (std::vector<bool>{true, true}));
  // Another counter, file time or file: nothing of the old parts.
  for (const TableStamp& other : {TableStamp{{10, 5}, 8, {1, 2}}, TableStamp{{10, 6}, 7, {1, 2}},
                                  TableStamp{{10, 5}, 7, {1, 3}}}) {
    fill();
    EXPECT_EQ(kept(other), (std::vector<bool>{false, false}));
  }
  // A change this process announces, the stamp unmoved.
  fill();
  state.moved();
  EXPECT_EQ(kept(stamp), (std::vector<bool>{false, false}));

  // What a deriving caller stores after a change lands in parts nobody is
  // handed any more.
  auto taken = state.parts(stamp);
  state.moved();
  taken->get<ColumnAnswers>()->store(ColumnAnswer::SortedText, "w", true);
  EXPECT_FALSE(state.parts(stamp)->get<ColumnAnswers>()->lookup(ColumnAnswer::SortedText, "w"));
}

TEST(TableState, AnOwnWriteCarriesOnlyOverItsOwnCounterMove) {
  const TableStamp stamp{{10, 5}, 7, {1, 2}};
  const TableStamp after{{10, 5}, 8, {1, 2}};
  // What happens between taking the parts before the write and after it.
  struct Case {
    const char* name;
    std::function<void(TableState&)> meanwhile;
    bool carried;
  };
  const std::vector<Case> cases = {
      {"nothing", [](TableState&) {}, true},
      {"a change announced", [](TableState& s) { s.moved(); }, false},
      {"another stamp seen", [&](TableState& s) { s.parts(TableStamp{{10, 6}, 7, {1, 2}}); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableState state("/t/carry.zarn");
    state.parts(stamp)->get<ColumnAnswers>()->store(ColumnAnswer::HasNulls, "a", true);
    // Parts made for another counter are not the table as the writer holds it.
    EXPECT_EQ(state.parts_at_epoch(6), nullptr);
    auto before = state.parts_at_epoch(7);
    ASSERT_NE(before, nullptr);
    c.meanwhile(state);
    auto carried = state.parts_after_own_write(before, 8);
    if (!c.carried) {
      EXPECT_EQ(carried, nullptr);
      continue;
    }
    ASSERT_NE(carried, nullptr);
    // The write's parts start empty, and a stamp taken from the file as the
    // write left it finds them; a file changed meanwhile does not.
    EXPECT_FALSE(carried->get<ColumnAnswers>()->lookup(ColumnAnswer::HasNulls, "a"));
    EXPECT_EQ(state.parts(after), carried);
    EXPECT_NE(state.parts(TableStamp{{10, 9}, 8, {1, 2}}), carried);
    // Only once: the parts taken before are no longer the current ones.
    EXPECT_EQ(state.parts_after_own_write(before, 9), nullptr);
  }
  TableState empty("/t/carry-none.zarn");
  EXPECT_EQ(empty.parts_at_epoch(0), nullptr);
  EXPECT_EQ(empty.parts_after_own_write(nullptr, 1), nullptr);
}

TEST(TableState, OnePerPathWhileHeldAndTheRecentOnesKept) {
  testing::ScratchDir dir;
  const std::string path = (dir.path() / "t.zarn").string();
  auto held = table_state(path);
  // Another spelling of the same path.
  EXPECT_EQ(table_state((dir.path() / "." / "t.zarn").string()), held);
  held->parts()->get<ColumnAnswers>()->store(ColumnAnswer::FloatNaN, "f", false);
  EXPECT_EQ(derived_parts(path)->get<ColumnAnswers>()->lookup(ColumnAnswer::FloatNaN, "f"), false);
  bump_table_epoch(path);
  EXPECT_FALSE(derived_parts(path)->get<ColumnAnswers>()->lookup(ColumnAnswer::FloatNaN, "f"));

  // Many other tables later, the held state is still the path's one; an
  // unheld one was let go of only past the bound.
  std::weak_ptr<TableState> unheld = table_state((dir.path() / "u.zarn").string());
  EXPECT_FALSE(unheld.expired());
  for (size_t i = 0; i < 2 * kKeptTableStates; ++i) table_state((dir.path() / ("o" + std::to_string(i))).string());
  EXPECT_TRUE(unheld.expired());
  EXPECT_EQ(table_state(path), held);
}

}  // namespace
}  // namespace zarn::storage
