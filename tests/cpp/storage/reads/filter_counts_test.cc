// Counts of rows outside a numeric range whose text does not match a LIKE
// pattern, over texts stored in ascending order through the file (counted
// by binary searches of the texts) and otherwise, against a row-by-row count.
#include "storage/reads/filtered/filter_counts.h"

#include <gtest/gtest.h>

#include <cmath>

#include "storage/table/result_caches.h"
#include "storage/table/table_flush.h"
#include "storage/table/table_writes.h"
#include "support/scratch_dir.h"

namespace zarn::storage {
namespace {

using data::Value;

struct Row {
  std::string text;
  int64_t number;
  double real;
};

// Three row groups of 300 rows; texts ascending through them all unless
// `shuffled`, which stores the second group first.
std::vector<Row> rows_of(bool shuffled) {
  std::vector<Row> rows;
  for (int g : shuffled ? std::vector<int>{1, 0, 2} : std::vector<int>{0, 1, 2})
    for (int i = g * 300; i < g * 300 + 300; ++i)
      rows.push_back({"k" + std::to_string(i / 100) + "-" + std::to_string(1000 + i), i * 37 % 101 - 50,
                      i % 29 == 0 ? std::nan("") : (i % 40) / 8.0});
  return rows;
}

// The table opened again on its file, which holds every row.
std::shared_ptr<TableStorage> stored(const std::string& path, const std::vector<Row>& rows) {
  {
    auto s = open_or_create_table_storage(path, Durability::Fast);
    EXPECT_TRUE(s.ok());
    for (size_t at = 0; at < rows.size(); at += 300) {
      std::vector<ValueRow> part;
      for (size_t i = at; i < at + 300; ++i)
        part.push_back({{"w", Value::string(rows[i].text)}, {"x", Value::int64(rows[i].number)},
                        {"y", Value::float64(rows[i].real)}});
      EXPECT_TRUE(append_rows(**s, part).ok());
      EXPECT_TRUE(flush_delta_log(**s).ok());
    }
  }
  auto opened = open_table_storage(path, Durability::Fast);
  EXPECT_TRUE(opened.ok());
  return *opened;
}

TEST(FilterCounts, OutsideARangeAndNotStartingWithAPrefix) {
  for (bool shuffled : {false, true}) {
    SCOPED_TRACE(shuffled ? "groups out of order" : "ascending");
    testing::ScratchDir dir;
    const std::string path = (dir / "t.zarn").string();
    const std::vector<Row> rows = rows_of(shuffled);
    auto s = stored(path, rows);
    for (const char* prefix : {"k4", "k4-104", "k0", "k9", "a", "z", "k1-11"}) {
      SCOPED_TRACE(prefix);
      auto pattern = std::make_shared<const data::LikePattern>(
          data::LikePattern::compile(std::string(prefix) + "%").value());
      uint64_t ints = 0, reals = 0;
      for (const Row& r : rows) {
        const bool kept = !r.text.starts_with(prefix);
        ints += kept && (r.number < -10 || r.number > 20);
        reals += kept && !(r.real >= 0.5 && r.real <= 3);
      }
      auto got = count_outside_and_like(*s, "x", -10, 20, "w", pattern, true);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got.value(), ints);
      auto real = count_float_outside_and_like(*s, "y", 0.5, 3, "w", pattern, true);
      ASSERT_TRUE(real.ok());
      EXPECT_EQ(real.value(), reals);
    }
    // The answer about the texts' order is kept for the table as it is.
    EXPECT_EQ(derived_parts(path)->get<ColumnAnswers>()->lookup(ColumnAnswer::SortedText, "w"),
              std::optional<bool>(!shuffled));
    table_state(path)->moved();
    EXPECT_FALSE(derived_parts(path)->get<ColumnAnswers>()->lookup(ColumnAnswer::SortedText, "w"));
  }
}

}  // namespace
}  // namespace zarn::storage
