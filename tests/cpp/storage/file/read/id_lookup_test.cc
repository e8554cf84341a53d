// Reads by `_id` over a table file whose row groups have overlapping id
// ranges: a later group repeats ids whose older copies are deleted (or, for
// one id, still live). Every reader by id must take the latest live copy.
#include <gtest/gtest.h>

#include "storage/file/format/covering_groups.h"
#include "storage/file/read/id_reads.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/mmap_scan/row_reads.h"
#include "storage/file/on_demand_storage.h"
#include "support/sample_rows.h"
#include "support/scratch_dir.h"

namespace zarn::storage {
namespace {

using testing::sample_group;
using testing::sample_row;
using testing::sample_schema;
using testing::ScratchDir;
using testing::TestGroup;

// Column "name" of sample row `row`, as the readers give it.
data::Value sample_name(uint64_t id, uint64_t row) {
  for (const auto& [column, v] : sample_row(id, row))
    if (column == "name") return v;
  return data::Value();
}

std::string describe(const std::optional<Row>& row) {
  if (!row) return "none";
  std::string out;
  for (const auto& [name, v] : *row) out += name + "=" + v.debug() + " ";
  return out;
}

// The older group holds ids 10..29 (sample rows 0..19) with 15 and 20
// deleted; the later group holds 15, 25, 40 and then 200..499 (sample rows
// 100 on), enough rows to compress.
std::vector<TestGroup> overlapping_groups(uint8_t older_codec, uint8_t later_codec) {
  std::vector<uint64_t> older_ids;
  for (uint64_t id = 10; id < 30; ++id) older_ids.push_back(id);
  TestGroup older = sample_group(0, older_ids);
  older.deleted = {5, 10};
  older.codec = older_codec;
  std::vector<uint64_t> later_ids{15, 25, 40};
  for (uint64_t id = 200; id < 500; ++id) later_ids.push_back(id);
  TestGroup later = sample_group(100, later_ids);
  later.codec = later_codec;
  return {older, later};
}

struct Expected {
  uint64_t id;
  std::optional<uint64_t> sample;  // sample row of the live copy; none: no live row
  uint64_t group;
  uint64_t position;  // counted over the groups, deleted rows included
};

const Expected kExpected[] = {
    {15, 100, 1, 20},      // deleted in the older group, live in the later one
    {25, 101, 1, 21},      // live in both: the later copy is the row
    {40, 102, 1, 22},      // only in the later group
    {12, 2, 0, 2},         // only in the older group
    {20, std::nullopt, 0, 0},  // deleted, no later copy
    {31, std::nullopt, 0, 0},  // inside the later range, in no group
};

TEST(IdLookup, OverlappingGroupsGiveTheLatestLiveCopy) {
  struct Shape {
    const char* name;
    uint8_t older;
    uint8_t later;
  };
  const Shape shapes[] = {{"both_plain", block_codec::kNone, block_codec::kNone},
                          {"later_lz4", block_codec::kNone, block_codec::kLz4},
                          {"older_zstd", block_codec::kZstd, block_codec::kNone}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    ScratchDir dir;
    const std::string path = (dir / "t.zarn").string();
    testing::write_bytes(path, testing::build_table_file(sample_schema(), overlapping_groups(shape.older, shape.later)));
    auto opened = OnDemandStorage::open(path, Durability::Fast);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    OnDemandStorage& t = **opened;
    for (const Expected& e : kExpected) {
      SCOPED_TRACE(e.id);
      const std::string want = e.sample ? describe(sample_row(e.id, *e.sample)) : "none";
      auto looked = point_lookup(t, e.id);
      ASSERT_TRUE(looked.ok()) << looked.error().message;
      EXPECT_EQ(describe(*looked), want);
      auto stored = read_stored_row(t, e.id);
      ASSERT_TRUE(stored.ok()) << stored.error().message;
      EXPECT_EQ(describe(*stored), want);

      // The page-cache readers may decline a compressed group (none), but
      // never answer with another copy.
      auto paged = read_row_by_id(t, e.id);
      ASSERT_TRUE(paged.ok()) << paged.error().message;
      if (paged->has_value()) {
        EXPECT_EQ(describe(*paged), want);
      }
      const std::vector<std::string> names{"_id", "name"};
      auto projected = read_row_projected(t, e.id, names);
      ASSERT_TRUE(projected.ok()) << projected.error().message;
      if (projected->has_value()) {
        ASSERT_TRUE(e.sample.has_value());
        const Row want_projected{{"_id", data::Value::int64(int64_t(e.id))}, {"name", sample_name(e.id, *e.sample)}};
        EXPECT_EQ(describe(*projected), describe(want_projected));
      }
      if (std::string(shape.name) == "both_plain") {
        EXPECT_EQ(paged->has_value(), e.sample.has_value());
        EXPECT_EQ(projected->has_value(), e.sample.has_value());
      }

      auto columns = read_rows_by_ids(t, e.id, std::vector<std::string>{"name"});
      ASSERT_TRUE(columns.ok()) << columns.error().message;
      ASSERT_EQ(columns->has_value(), e.sample.has_value());
      if (e.sample) {
        const data::Value name = sample_name(e.id, *e.sample);
        const auto cell = (*columns)->at("name").str_at(0);
        // One-row columns carry no nulls: a null cell reads as empty text.
        EXPECT_EQ(name.is_null() ? "" : name.as_string(), cell ? std::string(*cell) : "");
      }

      auto probed = find_row_by_id(t, e.id);
      ASSERT_FALSE(probed.is_error()) << probed.error().message;
      if (!probed.applicable()) continue;  // a compressed group on the way
      ASSERT_EQ(probed.value().has_value(), e.sample.has_value());
      if (e.sample) {
        EXPECT_EQ(probed.value()->row_group, e.group);
        EXPECT_EQ(probed.value()->position, e.position);
      }
    }
  }
}

// The mapped reader of many ids places each id by a binary search over the
// group ranges: it declines files whose ranges overlap instead of answering
// from the wrong copy.
TEST(IdLookup, BatchReaderByIdDeclinesOverlappingRanges) {
  struct Case {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // (first, last); (0, 0) an empty group
    bool ascending;
  };
  const Case cases[] = {
      {{}, true},
      {{{1, 5}, {6, 9}}, true},
      {{{1, 5}, {0, 0}, {6, 9}}, true},
      {{{1, 5}, {5, 9}}, false},
      {{{6, 9}, {1, 5}}, false},
      {{{1, 9}, {3, 4}}, false},
  };
  for (const Case& c : cases) {
    std::vector<RowGroupMeta> groups;
    for (auto [first, last] : c.ranges) groups.push_back({0, 0, first, last, first == 0 ? 0u : 1u, 0});
    EXPECT_EQ(id_ranges_ascending(groups), c.ascending) << groups.size();
  }

  const std::vector<std::string> names{"name"};
  const uint64_t ids[] = {12, 15};
  for (bool overlapping : {false, true}) {
    ScratchDir dir;
    const std::string path = (dir / "t.zarn").string();
    std::vector<TestGroup> groups = overlapping_groups(block_codec::kNone, block_codec::kNone);
    if (!overlapping) groups.pop_back();
    testing::write_bytes(path, testing::build_table_file(sample_schema(), groups));
    auto opened = OnDemandStorage::open(path, Durability::Fast);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    auto rows = mmap_project_rows_by_ids(**opened, ids, names);
    ASSERT_FALSE(rows.is_error()) << rows.error().message;
    EXPECT_EQ(rows.applicable(), !overlapping);
    if (rows.ok()) {
      EXPECT_EQ(rows.value().found, 1u);  // 15 is deleted in the only group
    }
  }
}

}  // namespace
}  // namespace zarn::storage
