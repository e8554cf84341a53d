// The fast read roads against the general road: over random tables (every
// column kind, NULLs, several row groups, pending rows in memory and in the
// pending-row log, soft deletes, cell updates) each road must return exactly
// what the merging reader plus a naive filter returns.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "storage/reads/direct_reads.h"
#include "storage/reads/late_materialization.h"
#include "storage/reads/filtered/predicate_reads.h"
#include "storage/reads/filtered/range_filter_reads.h"
#include "storage/reads/filtered/string_predicate_reads.h"
#include "storage/table/merging_reader.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/log/row_log.h"
#include "storage/reads/projected_reads.h"
#include "storage/table/result_caches.h"
#include "storage/file/write/persist.h"
#include "storage/table/table_writes.h"
#include "support/random_table.h"
#include "support/scratch_dir.h"
#include "storage/table/table_flush.h"
#include "storage/durability/change_counter.h"
#include "storage/chunks/group_codes_build.h"

namespace zarn::storage {
namespace {

using testing::batch_rows;
using testing::CellRow;
using testing::expect_same_rows;
using testing::RandomTable;
using testing::RandomTableBuilder;
using testing::row_id;

constexpr uint32_t kSeeds = 60;

std::vector<CellRow> all_rows(TableStorage& s) {
  auto all = read_rows_to_arrow(s, std::nullopt, 0, std::nullopt);
  EXPECT_TRUE(all.ok()) << all.error().message;
  return all.ok() ? batch_rows(**all) : std::vector<CellRow>{};
}

std::vector<CellRow> sorted_by_id(std::vector<CellRow> rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const CellRow& a, const CellRow& b) { return row_id(a) < row_id(b); });
  return rows;
}

// The rows restricted to "_id" (when kept) and the columns.
std::vector<CellRow> project(const std::vector<CellRow>& rows, const std::vector<std::string>& columns,
                             bool with_id = true) {
  std::vector<CellRow> out;
  for (const CellRow& r : rows) {
    CellRow kept;
    if (with_id) kept["_id"] = r.at("_id");
    for (const std::string& c : columns) kept[c] = r.at(c);
    out.push_back(std::move(kept));
  }
  return out;
}

// A random projection: absent, or some columns in any order, spelled in any
// case, some qualified or quoted, with a name the table lacks.
struct Projection {
  ColumnNames names;
  std::vector<std::string> columns;  // what the output holds besides "_id"
  bool names_id = false;             // the list names "_id"
};

Projection random_projection(RandomTableBuilder& b) {
  const auto& all = testing::random_table_columns();
  if (b.pick(4) == 0) return {std::nullopt, all};
  Projection p{std::vector<std::string>{}, {}};
  for (int k = b.pick(4); k >= 0; --k) {
    const std::string& c = all[b.pick(static_cast<int>(all.size()))];
    std::string spelled = c;
    if (b.pick(3) == 0) spelled[0] = static_cast<char>(std::toupper(spelled[0]));
    if (b.pick(3) == 0) spelled = "t." + spelled;
    if (b.pick(4) == 0) spelled = "\"" + spelled + "\"";
    p.names->push_back(spelled);
    if (std::find(p.columns.begin(), p.columns.end(), c) == p.columns.end()) p.columns.push_back(c);
  }
  if (b.pick(3) == 0) p.names->push_back("nope");
  if (b.pick(3) == 0) {
    p.names->push_back("_id");
    p.names_id = true;
  }
  return p;
}

TEST(FastReadsDifferential, TakeRowsByIdsMatchesMergedRead) {
  for (uint32_t seed = 0; seed < kSeeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    testing::ScratchDir dir;
    RandomTableBuilder builder(seed);
    RandomTable t = builder.build(dir.path(), seed % 3 == 0);
    ASSERT_TRUE(t.storage);
    const std::vector<CellRow> reference = all_rows(*t.storage);

    // Live ids, ids of deleted rows, ids never handed out; repeats.
    const uint64_t next = t.storage->file_object().next_id();
    std::vector<uint64_t> ids;
    for (int k = builder.pick(12); k >= 0; --k) ids.push_back(1 + builder.pick(static_cast<int>(next) + 3));
    if (!reference.empty()) ids.push_back(row_id(reference[builder.pick(static_cast<int>(reference.size()))]));
    // The newest ids are those of pending rows, when there are any.
    ids.push_back(next - 1);
    if (builder.pick(2) == 0) ids.push_back(ids.front());

    std::vector<CellRow> want;
    for (uint64_t id : ids)
      for (const CellRow& r : reference)
        if (row_id(r) == id) want.push_back(r);

    auto got = take_rows_by_ids(*t.storage, ids);
    ASSERT_TRUE(got.ok()) << got.error().message;
    // Rows found only in the pending-row log follow the file's rows.
    if (has_delta_file(t.path)) {
      expect_same_rows(sorted_by_id(batch_rows(**got)), sorted_by_id(want), "take_rows_by_ids");
    } else {
      expect_same_rows(batch_rows(**got), want, "take_rows_by_ids");
    }
    for (const auto& field : (*got)->schema()->fields())
      if (field->name() != "_id") EXPECT_TRUE(field->nullable()) << field->name();
  }
}

// Positions below the stored row count name the file's rows, deleted ones
// included; the next ones the live rows outside it, in merged-read order.
TEST(FastReadsDifferential, ProjectedReadMatchesMergedRead) {
  for (uint32_t seed = 0; seed < kSeeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    testing::ScratchDir dir;
    RandomTableBuilder builder(seed + 1000);
    RandomTable t = builder.build(dir.path(), seed % 3 == 0);
    ASSERT_TRUE(t.storage);
    const std::vector<CellRow> reference = all_rows(*t.storage);
    auto stored = read_stored_ids(t.storage->file_object());
    ASSERT_TRUE(stored.ok());
    const std::vector<uint64_t> listed = *stored;
    std::map<uint64_t, CellRow> by_id;
    std::vector<CellRow> outside;
    for (const CellRow& r : reference) {
      by_id[row_id(r)] = r;
      if (std::find(listed.begin(), listed.end(), row_id(r)) == listed.end()) outside.push_back(r);
    }
    for (int round = 0; round < 3; ++round) {
      std::vector<uint64_t> positions;
      for (int k = builder.pick(10); k >= 0; --k)
        positions.push_back(builder.pick(static_cast<int>(listed.size() + outside.size()) + 1));
      if (builder.pick(2) == 0) positions.push_back(positions.front());
      std::vector<CellRow> want;
      for (uint64_t p : positions) {
        if (p < listed.size()) {
          if (by_id.count(listed[p])) want.push_back(by_id[listed[p]]);
        } else if (p - listed.size() < outside.size()) {
          want.push_back(outside[p - listed.size()]);
        }
      }
      const Projection projection = random_projection(builder);
      auto got = read_projected_to_arrow(*t.storage, positions, projection.names);
      ASSERT_TRUE(got.ok()) << got.error().message;
      expect_same_rows(batch_rows(**got), project(want, projection.columns), "read_projected_to_arrow");
    }
  }
}

TEST(FastReadsDifferential, DirectColumnReadMatchesMergedRead) {
  int answered = 0;
  for (uint32_t seed = 0; seed < kSeeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    testing::ScratchDir dir;
    RandomTableBuilder builder(seed + 2000);
    RandomTable t = builder.build(dir.path(), seed % 2 == 0);
    ASSERT_TRUE(t.storage);
    const std::vector<CellRow> reference = all_rows(*t.storage);
    // Twice: the second read finds the group codes the first one built.
    const Projection projection = random_projection(builder);
    for (int round = 0; round < 2; ++round) {
      auto got = read_columns_direct(*t.storage, projection.names);
      ASSERT_FALSE(got.is_error()) << got.error().message;
      if (!got.ok()) continue;  // pending rows, or no column of few texts
      ++answered;
      expect_same_rows(batch_rows(*got.value()), project(reference, projection.columns, projection.names_id),
                       "read_columns_direct");
    }
    table_state(t.path)->moved();
  }
  EXPECT_GT(answered, 0);
}

// Strings with a NULL, or with 1000 distinct values in the first 1024 rows,
// never come back as a dictionary; the latter is remembered until the table
// changes. Fewer distinct strings do.
TEST(FastReads, DirectColumnReadDictionaryRules) {
  testing::ScratchDir dir;
  auto s = open_or_create_table_storage((dir.path() / "d.zarn").string(), Durability::Fast);
  ASSERT_TRUE(s.ok());
  std::vector<ValueRow> rows(1000);
  for (int r = 0; r < 1000; ++r)
    rows[r] = {{"many", data::Value::string("m" + std::to_string(r))},
               {"few", data::Value::string("f" + std::to_string(r % 7))},
               {"holes", r == 500 ? data::Value::null() : data::Value::string("h")}};
  ASSERT_TRUE(append_rows(**s, rows).ok());
  ASSERT_TRUE(flush_delta_log(**s).ok());
  const std::string path = (dir.path() / "d.zarn").string();
  auto t = open_table_storage(path, Durability::Fast);
  ASSERT_TRUE(t.ok());
  auto direct = read_columns_direct(**t, std::vector<std::string>{"many", "few", "holes"});
  ASSERT_TRUE(direct.ok());
  const auto& read = direct.value();
  EXPECT_EQ(read->num_rows(), 1000);
  EXPECT_NE(read->column(0)->type_id(), arrow::Type::DICTIONARY);
  EXPECT_EQ(read->column(1)->type_id(), arrow::Type::DICTIONARY);
  EXPECT_NE(read->column(2)->type_id(), arrow::Type::DICTIONARY);
  auto answers = derived_parts(path)->get<ColumnAnswers>();
  EXPECT_TRUE(answers->lookup(ColumnAnswer::TooManyStrings, "many").has_value());
  EXPECT_FALSE(answers->lookup(ColumnAnswer::TooManyStrings, "few").has_value());
  table_state(path)->moved();
}

// A constant for a numeric column: near its values, fractional, at the
// edges of exact doubles and of the integer range, or NaN.
double random_constant(RandomTableBuilder& b) {
  static const double edges[] = {9007199254740992.0, 9007199254740994.0, -9007199254740992.0,
                                 9223372036854775808.0, -9223372036854775808.0, 1e300, -1e300};
  switch (b.pick(6)) {
    case 0: return edges[b.pick(7)];
    case 1: return b.pick(30) == 0 ? std::nan("") : (b.pick(41) - 20) / 4.0;
    default: return (b.pick(25) - 12) + (b.pick(2) == 0 ? 0.5 : 0.0);
  }
}


// One random string equality read against the naive filter: mostly a value
// the column holds, sometimes one no row holds.
void expect_string_predicate_read(RandomTableBuilder& builder, TableStorage& s, const std::vector<CellRow>& reference) {
  std::string column = builder.pick(3) == 0 ? "w" : "s";
  std::string value = column + std::to_string(builder.pick(5));
  if (builder.pick(2) == 0 && !reference.empty()) {
    const auto& cell = reference[builder.pick(static_cast<int>(reference.size()))].at(column);
    if (auto* text = std::get_if<std::string>(&cell)) value = *text;
  }
  SCOPED_TRACE(column + " = " + value);
  const Projection projection = random_projection(builder);
  const ScanFilter filter(ScanFilter::Compare{column, ScanOperator::Eq, ScanValue::from_string(value)});
  auto got = read_string_predicate_to_arrow(s, projection.names, column, value);
  ASSERT_TRUE(got.ok()) << got.error().message;
  expect_same_rows(batch_rows(**got),
                   project(testing::naive_filter(reference, filter), projection.columns,
                           !projection.names || projection.names_id),
                   "read_string_predicate_to_arrow");
}

// One random range read with an offset and a limit against the naive filter.
void expect_range_read(RandomTableBuilder& builder, TableStorage& s, const std::vector<CellRow>& reference) {
  const std::string column = builder.pick(2) == 0 ? "i" : "f";
  double lo = random_constant(builder), hi = random_constant(builder);
  if (builder.pick(4) != 0 && lo > hi) std::swap(lo, hi);
  const uint64_t offset = builder.pick(3) == 0 ? builder.pick(5) : 0;
  const uint64_t limit = builder.pick(4) == 0 ? builder.pick(4) : 1000;
  SCOPED_TRACE(column + " in [" + std::to_string(lo) + ", " + std::to_string(hi) + "] offset " +
               std::to_string(offset) + " limit " + std::to_string(limit));
  const Projection projection = random_projection(builder);
  const ScanFilter filter(ScanFilter::Range{column, ScanBound{ScanValue::from_float(lo), true},
                                            ScanBound{ScanValue::from_float(hi), true}});
  std::vector<CellRow> want = testing::naive_filter(reference, filter);
  want.erase(want.begin(), want.begin() + std::min<size_t>(offset, want.size()));
  if (want.size() > limit) want.resize(limit);
  auto got = read_range_filter(s, projection.names, column, limit, offset, lo, hi);
  ASSERT_TRUE(got.ok());
  expect_same_rows(batch_rows(*got.value()), project(want, projection.columns, !projection.names || projection.names_id),
                   "read_range_filter");
}

TEST(FastReadsDifferential, StringPredicateReadMatchesNaiveFilter) {
  for (uint32_t seed = 0; seed < kSeeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    testing::ScratchDir dir;
    RandomTableBuilder builder(seed + 4000);
    RandomTable t = builder.build(dir.path(), seed % 3 == 0);
    ASSERT_TRUE(t.storage);
    const std::vector<CellRow> reference = all_rows(*t.storage);
    for (int round = 0; round < 4; ++round) expect_string_predicate_read(builder, *t.storage, reference);
  }
}

TEST(FastReadsDifferential, RangeFilterReadMatchesNaiveFilter) {
  for (uint32_t seed = 0; seed < kSeeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    testing::ScratchDir dir;
    RandomTableBuilder builder(seed + 5000);
    RandomTable t = builder.build(dir.path(), seed % 3 == 0);
    ASSERT_TRUE(t.storage);
    const std::vector<CellRow> reference = all_rows(*t.storage);
    for (int round = 0; round < 6; ++round) expect_range_read(builder, *t.storage, reference);
  }
}

// The filtered reads over tables whose rows are held in memory: decoded
// whole from the file, or never saved.
TEST(FastReadsDifferential, FilteredReadsOfRowsHeldInMemoryMatchNaiveFilter) {
  using Holding = RandomTableBuilder::Holding;
  for (Holding holding : {Holding::Decoded, Holding::NeverSaved}) {
    for (uint32_t seed = 0; seed < kSeeds; ++seed) {
      SCOPED_TRACE("seed " + std::to_string(seed) + (holding == Holding::NeverSaved ? " never saved" : " decoded"));
      testing::ScratchDir dir;
      RandomTableBuilder builder(seed + 6000);
      RandomTable t = builder.build(dir.path(), seed % 4 == 0, holding);
      ASSERT_TRUE(t.storage);
      const std::vector<CellRow> reference = all_rows(*t.storage);
      for (int round = 0; round < 3; ++round) {
        expect_string_predicate_read(builder, *t.storage, reference);
        expect_range_read(builder, *t.storage, reference);
      }
    }
  }
}

// Requests no road can answer are not applicable, never every row or none.
TEST(FastReads, PredicateReadRefusals) {
  testing::ScratchDir dir;
  RandomTable t = RandomTableBuilder(4).build(dir.path(), true);
  EXPECT_FALSE(read_range_filter(*t.storage, std::nullopt, "s", 10, 0, 0, 1).applicable());
  EXPECT_FALSE(read_range_filter(*t.storage, std::nullopt, "b", 10, 0, 0, 1).applicable());
  auto missing = read_range_filter(*t.storage, std::nullopt, "nope", 10, 0, 0, 1);
  ASSERT_TRUE(missing.is_error());
  EXPECT_EQ(missing.error().message, "Column: nope");
  auto not_text = read_string_predicate_to_arrow(*t.storage, std::nullopt, "i", "1");
  ASSERT_FALSE(not_text.ok());
  EXPECT_EQ(not_text.error().message, "column 'i' is not a string column");
}

TEST(FastReads, ProjectBatchColumnsKeepsTheProjectionOrder) {
  testing::ScratchDir dir;
  RandomTable t = RandomTableBuilder(5).build(dir.path(), true);
  auto all = read_rows_to_arrow(*t.storage, std::nullopt, 0, std::nullopt);
  ASSERT_TRUE(all.ok());
  auto two = project_batch_columns(*all, std::vector<std::string>{"s", "nope", "_id"});
  ASSERT_TRUE(two.ok());
  ASSERT_EQ((*two)->num_columns(), 2);
  EXPECT_EQ((*two)->schema()->field(0)->name(), "s");
  EXPECT_EQ((*two)->schema()->field(1)->name(), "_id");
  EXPECT_FALSE(project_batch_columns(*all, std::vector<std::string>{"nope"}).ok());
}

TEST(FastReads, ProjectedReadWithoutPositionsHasTheFullSchema) {
  testing::ScratchDir dir;
  RandomTable t = RandomTableBuilder(2).build(dir.path(), true);
  auto got = read_projected_to_arrow(*t.storage, {}, std::vector<std::string>{"s"});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->num_rows(), 0);
  EXPECT_EQ((*got)->num_columns(), 1 + static_cast<int>(testing::random_table_columns().size()));
}

// Cached group codes serve a string column as a dictionary only while they
// were built for the table exactly as it is: after a change of the table's
// counter the same codes are stale and the column comes plain.
TEST(FastReads, ProjectedReadUsesOnlyCurrentGroupCodes) {
  testing::ScratchDir dir;
  const std::string path = (dir.path() / "codes.zarn").string();
  {
    auto s = open_or_create_table_storage(path, Durability::Fast);
    ASSERT_TRUE(s.ok());
    std::vector<ValueRow> rows;
    for (int r = 0; r < 20; ++r)
      rows.push_back({{"n", data::Value::int64(r)}, {"s", data::Value::string(r % 3 ? "x" : "y")}});
    ASSERT_TRUE(append_rows(**s, rows).ok());
    ASSERT_TRUE(flush_delta_log(**s).ok());
  }
  auto t = open_table_storage(path, Durability::Fast);
  ASSERT_TRUE(t.ok());
  TableStorage& table = **t;
  const std::vector<CellRow> reference = all_rows(table);
  const std::vector<uint64_t> positions{2, 0, 2};
  auto read = [&](const char* what, bool dictionary) {
    SCOPED_TRACE(what);
    auto got = read_projected_to_arrow(table, positions, std::vector<std::string>{"t.S"});
    ASSERT_TRUE(got.ok());
    EXPECT_EQ((*got)->column(1)->type_id() == arrow::Type::DICTIONARY, dictionary);
    EXPECT_EQ((*got)->schema()->field(1)->name(), "s");
    expect_same_rows(batch_rows(**got), project({reference[2], reference[0], reference[2]}, {"s"}), what);
  };
  read("no codes", false);
  ASSERT_TRUE(cached_file_group_codes(table, "s", GroupKeyKind::Text).ok());
  read("current codes", true);
  bump_table_epoch(path);
  read("stale codes", false);
  table_state(path)->moved();
}

TEST(FastReads, TakeRowsByIdsEmptyRequest) {
  testing::ScratchDir dir;
  RandomTable t = RandomTableBuilder(1).build(dir.path(), true);
  auto got = take_rows_by_ids(*t.storage, {});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->num_columns(), 0);
  EXPECT_EQ((*got)->num_rows(), 0);
}

}  // namespace
}  // namespace zarn::storage
