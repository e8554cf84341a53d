/*
 * Applies random writes to a table and to a plain in-memory model of it, then checks that reads
 * agree with the model. Each step of MergingReadModel runs one operation, whose helper changes
 * storage_ and model_ together, and then reads the table back through the window, projection and
 * by-id calls. rows_of and cell_at turn the Arrow batches into Cells, so results compare equal
 * whatever encoding they arrived in. Two further tests use fixed data: one puts rows in each place
 * a table can hold them, the other pins the types and shapes that by-id reads return.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <variant>

#include "storage/table/merging_reader.h"
#include "storage/table/row_id_reads.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/log/row_log.h"
#include "storage/file/log/row_log_append.h"
#include "storage/file/write/persist.h"
#include "storage/table/table_writes.h"
#include "support/scratch_dir.h"
#include "support/table_fixture.h"
#include "storage/table/table_flush.h"
#include "storage/table/table_row_log.h"

namespace zarn::storage {
namespace {

using data::Value;
using testing::ScratchDir;

// A cell as the tests compare it, whatever Arrow type a road gives it.
using Cell = std::variant<std::monostate, int64_t, double, std::string>;
using ModelRow = std::map<std::string, Cell>;

// The NULL test comes first because the value slot under a NULL carries no meaning. Timestamps
// collapse to int64_t and both string widths to std::string, so two reads that differ only in
// Arrow type yield equal cells.
Cell cell_at(const arrow::Array& a, int64_t i) {
  if (a.IsNull(i)) return {};
  switch (a.type_id()) {
    case arrow::Type::INT64: return static_cast<const arrow::Int64Array&>(a).Value(i);
    case arrow::Type::TIMESTAMP: return static_cast<const arrow::TimestampArray&>(a).Value(i);
    case arrow::Type::DOUBLE: return static_cast<const arrow::DoubleArray&>(a).Value(i);
    case arrow::Type::STRING: return std::string(static_cast<const arrow::StringArray&>(a).GetView(i));
    case arrow::Type::LARGE_STRING: return std::string(static_cast<const arrow::LargeStringArray&>(a).GetView(i));
    case arrow::Type::DICTIONARY: {
      const auto& d = static_cast<const arrow::DictionaryArray&>(a);
      // The index picks the dictionary entry: with indices {2, 0}, row 0 reads entry 2. Recursing
      // also handles a NULL stored in the dictionary itself, which the check on the indices does
      // not see.
      return cell_at(*d.dictionary(), d.GetValueIndex(i));
    }
    // ADD_FAILURE does not stop the test, so an empty cell goes back and the comparison carries on
    // with the failure already recorded.
    default: ADD_FAILURE() << "unexpected type " << a.type()->ToString(); return {};
  }
}

// The batch's rows as (id, named cells), in batch order.
std::vector<std::pair<uint64_t, ModelRow>> rows_of(const arrow::RecordBatch& b) {
  std::vector<std::pair<uint64_t, ModelRow>> out;
  auto ids = b.GetColumnByName("_id");
  for (int64_t r = 0; r < b.num_rows(); ++r) {
    ModelRow row;
    for (int c = 0; c < b.num_columns(); ++c)
      if (b.schema()->field(c)->name() != "_id") row[b.schema()->field(c)->name()] = cell_at(*b.column(c), r);
    // A projection without "_id" gives each row id 0, so callers may compare ids only when they
    // asked for that column. std::get throws if an id is NULL or does not decode to an integer.
    const uint64_t id = ids ? static_cast<uint64_t>(std::get<int64_t>(cell_at(*ids, r))) : 0;
    out.emplace_back(id, std::move(row));
  }
  return out;
}

// The row's cell of a column the read must have returned.
Cell cell_of(const ModelRow& row, const std::string& column) {
  auto it = row.find(column);
  if (it == row.end()) {
    // The returned empty cell would pass for a NULL, so the recorded failure is what tells a
    // missing column from a NULL one.
    ADD_FAILURE() << "column " << column << " missing";
    return {};
  }
  return it->second;
}

// The column name alone decides the type, by the same rules as random_cell; the two must change
// together, or std::get throws on a cell of another type.
Value value_of(const std::string& column, const Cell& c) {
  if (std::holds_alternative<std::monostate>(c)) return Value::null();
  // "a" and the columns added later ("n1", "n2", ...) hold integers.
  if (column == "a" || column[0] == 'n') return Value::int64(std::get<int64_t>(c));
  if (column == "f") return Value::float64(std::get<double>(c));
  return Value::string(std::get<std::string>(c));
}

// The table as the writes left it: live rows by id.
class Model {
 public:
  // A column missing from a row was never written there, while a monostate cell is a written NULL.
  // The reads return NULL for both, and the checks treat them alike.
  std::map<uint64_t, ModelRow> rows;
  // Columns are never removed. The set is ordered, so picking one by position gives the same
  // column on each run of a seed.
  std::set<std::string> columns;
};

// Random writes, saves, flushes and reopenings of one table, each followed by
// reads that must agree with the model: every offset and limit of the whole
// table, and projections.
class MergingReadModel {
 public:
  MergingReadModel(std::string path, bool in_memory, uint32_t seed)
      : path_(std::move(path)), in_memory_(in_memory), rng_(seed) {
    auto s = in_memory_ ? create_table_storage(path_, Durability::Fast, {})
                        : open_or_create_table_storage(path_, Durability::Fast);
    // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor.
    EXPECT_TRUE(s.ok()) << s.error().message;
    storage_ = *s;
  }

  void step() {
    // In-memory tables draw only 0 to 3: append, which holds two of the four numbers, soft delete
    // and update. Saving, flushing, reopening, the log, added columns and id loading are left to
    // tables on disk.
    const int op = pick(in_memory_ ? 4 : 11);
    SCOPED_TRACE("op " + std::to_string(op));
    switch (op) {
      case 0:
      case 1: append(); break;
      case 2: soft_delete(); break;
      case 3: update(); break;
      case 4: ASSERT_TRUE(storage_->save().ok()); break;
      case 5: ASSERT_TRUE(flush_delta_log(*storage_).ok()); break;
      case 6: reopen(/*whole=*/false); break;
      case 7: reopen(/*whole=*/true); break;
      case 8: append_to_log(); break;
      case 9: add_column(); break;
      // Positional readers load the stored rows' ids into the table object.
      case 10: ASSERT_TRUE(ensure_ids_loaded(storage_->file_object()).ok()); break;
    }
    // A fatal assertion inside a helper returns from that helper only. Without this test the
    // checks would run on a table and a model that may already have parted.
    if (::testing::Test::HasFatalFailure()) return;
    check();
    if (!::testing::Test::HasFatalFailure()) check_id_reads();
  }

 private:
  // The distribution includes both ends, hence n - 1. n must be at least 1, so callers rule out
  // empty containers before picking from them.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // The values run from -500 to 499 for integers, 0 to 24.75 in quarters for "f", and "s0" to
  // "s49" for strings. Quarters are exact in binary, so doubles can be compared with ==, and the
  // small string range makes duplicates common. The result is never NULL.
  Cell random_cell(const std::string& column) {
    if (column == "a" || column[0] == 'n') return int64_t{pick(1000) - 500};
    if (column == "f") return pick(100) / 4.0;
    return "s" + std::to_string(pick(50));
  }

  void append() {
    std::vector<std::string> names = {"a", "s", "f"};
    // Only the "n" columns are taken from the model, since "a", "s" and "f" are already listed and
    // would otherwise appear twice.
    for (const std::string& c : model_.columns)
      if (c[0] == 'n') names.push_back(c);
    std::vector<ValueRow> batch(1 + pick(4));
    std::vector<ModelRow> expected;
    for (ValueRow& row : batch) {
      ModelRow m;
      for (const std::string& c : names) {
        // A column's first value fixes its type, so it starts non-NULL.
        const int p = model_.columns.count(c) ? pick(4) : 2;
        if (p == 0) continue;  // key absent
        // Of the four draws, 0 leaves the key out, 1 writes an explicit NULL, and 2 and 3 write a
        // value.
        const Cell cell = p == 1 ? Cell{} : random_cell(c);
        row[c] = value_of(c, cell);
        m[c] = cell;
      }
      expected.push_back(std::move(m));
    }
    auto ids = append_rows(*storage_, batch);
    ASSERT_TRUE(ids.ok()) << ids.error().message;
    // The loop below pairs ids with rows by position, so the counts must match before it indexes
    // into them.
    ASSERT_EQ(ids->size(), batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
      model_.rows[(*ids)[i]] = expected[i];
      // A table emptied by a flush hands its ids out again.
      std::erase(deleted_, (*ids)[i]);
    }
    // This waits until the batch is built and stored: while a column is unknown to the model, each
    // row of the batch gets a value in it. The first append therefore fills "a", "s" and "f" in
    // all its rows.
    for (const std::string& c : names) model_.columns.insert(c);
  }

  // Rows written straight to the pending-row log, as the engine's row writes
  // do; the log keeps no NULLs, so every column gets a value.
  void append_to_log() {
    // "a" enters the model with the first append, so until then this falls back to one. A table
    // that has only had "n0" added takes that road too.
    if (!model_.columns.count("a")) return append();
    std::vector<ValueRow> batch(1 + pick(3));
    std::vector<ModelRow> expected(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
      for (const std::string& c : model_.columns) {
        const Cell cell = random_cell(c);
        batch[i][c] = value_of(c, cell);
        expected[i][c] = cell;
      }
    }
    auto ids = append_delta_rows(*storage_, std::span<const ValueRow>(batch));
    ASSERT_TRUE(ids.ok()) << ids.error().message;
    ASSERT_EQ(ids->size(), batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
      model_.rows[(*ids)[i]] = expected[i];
      std::erase(deleted_, (*ids)[i]);
    }
  }

  // A new integer column: every existing row reads NULL in it.
  void add_column() {
    // The set only grows, so its size gives a fresh name each time: "n0" on an empty model, then
    // "n4" once "a", "s" and "f" have joined. The leading "n" is what makes random_cell and
    // value_of treat the column as integers.
    const std::string name = "n" + std::to_string(model_.columns.size());
    ASSERT_TRUE(storage_->add_column(name, DataType::Int64).ok());
    // The model's rows stay untouched; check() fills in NULL for columns a row has never set.
    model_.columns.insert(name);
  }

  uint64_t random_id() {
    // One draw in five, and any draw on an empty table, takes an id from 1 to 200 whether or not a
    // row has it, so deletes also meet unknown and already deleted ids. Testing for empty first
    // keeps pick(0) from being called.
    if (model_.rows.empty() || pick(5) == 0) return 1 + pick(200);
    auto it = model_.rows.begin();
    std::advance(it, pick(static_cast<int>(model_.rows.size())));
    return it->first;
  }

  void soft_delete() {
    std::vector<uint64_t> ids;
    // Counting down to 0 inclusive gives one to three ids, and the same id may come up more than
    // once.
    for (int i = pick(3); i >= 0; --i) ids.push_back(random_id());
    // The returned count is not compared here, since the list may hold repeats and ids without a
    // row. The fixed test below checks it with known ids.
    mark_rows_deleted(*storage_, ids);
    // erase returns 1 only the first time an id is found, so a repeated or unknown id is not
    // recorded as deleted.
    for (uint64_t id : ids)
      if (model_.rows.erase(id)) deleted_.push_back(id);
  }

  void update() {
    if (model_.rows.empty() || model_.columns.empty()) return;
    std::vector<CellUpdate> updates;
    // One to three updates go out as one batch. The same cell can be drawn twice; the model keeps
    // the later value, so the storage must let the last update win as well.
    for (int i = pick(3); i >= 0; --i) {
      auto it = model_.rows.begin();
      std::advance(it, pick(static_cast<int>(model_.rows.size())));
      auto col = model_.columns.begin();
      std::advance(col, pick(static_cast<int>(model_.columns.size())));
      const Cell cell = random_cell(*col);
      updates.push_back({*col, it->first, value_of(*col, cell)});
      it->second[*col] = cell;
    }
    record_delta_updates(*storage_, updates);
  }

  // Saves, drops this object's handle, and only then opens the path again. With whole set it uses
  // the open that decodes the stored rows into memory; otherwise the one that leaves them in the
  // file.
  void reopen(bool whole) {
    ASSERT_TRUE(storage_->save().ok());
    storage_.reset();
    auto s = whole ? open_or_create_table_storage(path_, Durability::Fast) : open_table_storage(path_, Durability::Fast);
    ASSERT_TRUE(s.ok()) << s.error().message;
    storage_ = *s;
  }

  // Checks the full read against the model first, then uses that read as the reference for windows
  // and projections. Those must keep the order of the full read; the order itself is not compared
  // with the model.
  void check() {
    auto all = read_rows_to_arrow(*storage_, std::nullopt, 0, std::nullopt);
    ASSERT_TRUE(all.ok()) << all.error().message;
    const auto rows = rows_of(**all);
    std::map<uint64_t, ModelRow> seen;
    for (const auto& [id, row] : rows) {
      // count comes before operator[], which would add the unknown id to the model. A returned row
      // the model lacks is compared with NULLs, so an all-NULL one passes here and is caught by
      // the size comparison after the loop.
      ModelRow expected = model_.rows.count(id) ? model_.rows[id] : ModelRow{};
      // Columns the row never set read NULL.
      for (const auto& [c, cell] : row)
        if (!expected.count(c)) expected[c] = Cell{};
      EXPECT_EQ(row, expected) << "row " << id;
      EXPECT_TRUE(seen.emplace(id, row).second) << "row " << id << " twice";
    }
    for (const auto& [id, row] : model_.rows) EXPECT_TRUE(seen.count(id)) << "row " << id << " missing";
    // Each model row was looked up in seen, so equal sizes also rule out extra rows. It is fatal
    // because the windows below rely on this row count.
    ASSERT_EQ(seen.size(), model_.rows.size());

    // Every window counts live rows only, whatever road serves it.
    const uint64_t n = rows.size();
    // Going to n + 1 covers a window that starts exactly at the end and one that starts past it.
    for (uint64_t offset = 0; offset <= n + 1; ++offset) {
      for (std::optional<uint64_t> limit : {std::optional<uint64_t>(), std::optional<uint64_t>(0),
                                            std::optional<uint64_t>(1), std::optional<uint64_t>(3)}) {
        auto window = read_rows_to_arrow(*storage_, std::nullopt, offset, limit);
        ASSERT_TRUE(window.ok()) << window.error().message;
        const auto got = rows_of(**window);
        // Clamping the offset keeps the unsigned n - start from wrapping. With n = 5, offset 4 and
        // limit 3 give start 4 and length 1; offset 6 gives start 5 and length 0.
        const uint64_t start = std::min(offset, n);
        const uint64_t len = std::min(n - start, limit.value_or(n));
        // A limit of 99 in the message stands for no limit.
        ASSERT_EQ(got.size(), len) << "offset " << offset << " limit " << limit.value_or(99);
        for (uint64_t i = 0; i < len; ++i) EXPECT_EQ(got[i].first, rows[start + i].first);
      }
    }

    // Projections: one column with and without ids, and ids alone.
    for (const std::string& c : model_.columns) {
      // "_id" is asked for last and the read skips one row, so result i must match row i + 1 of
      // the full read. The expected size is guarded for an empty table, where n - 1 would wrap.
      auto projected = read_rows_to_arrow(*storage_, std::vector<std::string>{c, "_id"}, 1, std::nullopt);
      ASSERT_TRUE(projected.ok()) << projected.error().message;
      const auto got = rows_of(**projected);
      ASSERT_EQ(got.size(), n > 0 ? n - 1 : 0);
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, rows[i + 1].first);
        EXPECT_EQ(cell_of(got[i].second, c), cell_of(rows[i + 1].second, c));
      }
      // Without "_id" there are no ids to match, so only the shape is checked: one column and at
      // most two rows.
      auto plain = read_rows_to_arrow(*storage_, std::vector<std::string>{c}, 0, 2);
      ASSERT_TRUE(plain.ok());
      EXPECT_EQ((*plain)->num_columns(), 1);
      EXPECT_EQ(static_cast<uint64_t>((*plain)->num_rows()), std::min<uint64_t>(n, 2));
    }
    auto ids = read_rows_to_arrow(*storage_, std::vector<std::string>{"_id"}, 0, std::nullopt);
    ASSERT_TRUE(ids.ok());
    ASSERT_EQ((*ids)->num_columns(), 1);
    EXPECT_FALSE((*ids)->schema()->field(0)->nullable());
    const auto id_rows = rows_of(**ids);
    ASSERT_EQ(id_rows.size(), n);
    for (uint64_t i = 0; i < n; ++i) EXPECT_EQ(id_rows[i].first, rows[i].first);
  }

  // Reads by id agree with the model for some live rows, and find neither
  // deleted rows nor ids no row has, not even for the projection ["_id"].
  void check_id_reads() {
    std::vector<uint64_t> live;
    for (const auto& [id, row] : model_.rows) live.push_back(id);
    // The shuffle draws from the same generator as the operations, so a seed picks the same rows
    // each time, but changing the draws here also changes the operations that follow.
    std::shuffle(live.begin(), live.end(), rng_);
    // Taking the minimum means resize can only shorten the list; growing it would add ids of 0.
    live.resize(std::min<size_t>(live.size(), 6));
    for (uint64_t id : live) {
      SCOPED_TRACE("id " + std::to_string(id));
      auto whole = read_rows_by_ids(*storage_, id);
      ASSERT_TRUE(whole.ok()) << whole.error().message;
      ASSERT_TRUE(whole->has_value());
      // The three stars unwrap the result, the optional that says whether the row exists, and the
      // batch pointer.
      const auto got = rows_of(***whole);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].first, id);
      for (const std::string& c : model_.columns) {
        ASSERT_TRUE(got[0].second.count(c)) << c;
        const ModelRow& expected = model_.rows[id];
        EXPECT_EQ(got[0].second.at(c), expected.count(c) ? expected.at(c) : Cell{}) << c;
      }
      for (const std::string& c : model_.columns) {
        // The unknown name is dropped without an error, so three requested names give two columns.
        auto projected = read_row_projected_by_id(*storage_, id, {c, "_id", "nope"});
        ASSERT_TRUE(projected.ok()) << projected.error().message;
        ASSERT_TRUE(projected->has_value());
        ASSERT_EQ((**projected)->num_columns(), 2);
        const auto one = rows_of(***projected);
        EXPECT_EQ(one[0].first, id);
        // The whole-row read was just checked against the model, so agreeing with it is enough
        // here.
        EXPECT_EQ(cell_of(one[0].second, c), cell_of(got[0].second, c)) << c;
      }
    }
    // Takes the latest three deleted ids, or fewer if there are fewer; with none, both iterators
    // are the end and the range is empty.
    std::vector<uint64_t> absent(deleted_.end() - std::min<ptrdiff_t>(3, deleted_.size()), deleted_.end());
    absent.push_back(storage_->file_object().next_id() + 3);
    for (uint64_t id : absent) {
      SCOPED_TRACE("absent id " + std::to_string(id));
      auto whole = read_rows_by_ids(*storage_, id);
      ASSERT_TRUE(whole.ok()) << whole.error().message;
      EXPECT_FALSE(whole->has_value());
      auto only_id = read_row_projected_by_id(*storage_, id, {"_id"});
      ASSERT_TRUE(only_id.ok());
      EXPECT_FALSE(only_id->has_value());
    }
  }

  std::string path_;
  bool in_memory_;
  // Ids deleted and not handed out again since, oldest first. Both append roads must remove the
  // ids they receive, or check_id_reads would expect a live row to be absent.
  std::vector<uint64_t> deleted_;
  // Drives the choice of operations, their data and the rows read by id. An extra draw anywhere
  // changes the rest of a seed's run.
  std::mt19937 rng_;
  std::shared_ptr<TableStorage> storage_;
  Model model_;
};

TEST(TableStorageReads, RandomWritesAgreeWithAModelOfTheTable) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ScratchDir dir;
    MergingReadModel model(dir / "t.zarn", false, seed);
    // The loop condition stops stepping after a fatal failure, and the line after it leaves the
    // seed loop too. Plain EXPECT failures let the run go on.
    for (int i = 0; i < 50 && !::testing::Test::HasFatalFailure(); ++i) model.step();
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(TableStorageReads, InMemoryTablesCutWindowsOfLiveRows) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // Each seed gets its own table name, so no run meets rows left by another.
    MergingReadModel model("zarndb_memory:reads/m" + std::to_string(seed) + ".zarn", true, seed);
    for (int i = 0; i < 30 && !::testing::Test::HasFatalFailure(); ++i) model.step();
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Every source of rows at once: stored rows, some deleted in their row
// group, rows of the pending-row log, rows held in memory, pending soft
// deletes and a pending update.
TEST(TableStorageReads, WindowsOverEverySourceOfRowsCountLiveRows) {
  ScratchDir dir;
  const std::string path = dir / "t.zarn";
  TableSchema schema;
  schema.add_column("a", type_code::kInt64);
  testing::FixtureGroup group;
  group.ids = {1, 2, 3, 4, 5, 6};
  group.columns = {ColumnData(ColumnData::Int64{{10, 20, 30, 40, 50, 60}})};
  group.null_bitmaps = {{}};
  group.deleted_rows = {1, 4};  // ids 2 and 5
  // The file is written directly, before any open, so that its row group already carries deleted
  // rows.
  testing::write_bytes(path, testing::build_table_file(schema, {group}));

  auto opened = open_table_storage(path, Durability::Fast);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  TableStorage& s = **opened;
  std::vector<ValueRow> logged = {{{"a", Value::int64(70)}}, {{"a", Value::int64(80)}}};
  ASSERT_TRUE(append_delta_rows(s, std::span<const ValueRow>(logged)).ok());  // ids 7, 8
  std::vector<ValueRow> held = {{{"a", Value::int64(90)}}, {{"a", Value::int64(100)}}};
  ASSERT_TRUE(append_rows(s, held).ok());  // ids 9, 10
  // One delete for each source: 3 is a stored row, 7 a logged one and 9 one held in memory.
  EXPECT_EQ(mark_rows_deleted(s, std::vector<uint64_t>{3, 7, 9}), 3u);
  record_delta_updates(s, std::vector<CellUpdate>{{"a", 4, Value::int64(44)}});

  // Of ten rows, ids 2 and 5 are deleted in the row group and 3, 7 and 9 by the pending deletes,
  // which leaves five. Row 4 shows the updated 44 in place of 40.
  const std::vector<std::pair<uint64_t, int64_t>> live = {{1, 10}, {4, 44}, {6, 60}, {8, 80}, {10, 100}};
  for (uint64_t offset = 0; offset <= live.size(); ++offset) {
    for (std::optional<uint64_t> limit : {std::optional<uint64_t>(), std::optional<uint64_t>(2)}) {
      auto batch = read_rows_to_arrow(s, std::nullopt, offset, limit);
      ASSERT_TRUE(batch.ok()) << batch.error().message;
      std::vector<std::pair<uint64_t, int64_t>> got;
      for (const auto& [id, row] : rows_of(**batch)) got.emplace_back(id, std::get<int64_t>(row.at("a")));
      const auto first = live.begin() + static_cast<ptrdiff_t>(offset);
      // The end is clamped to the list: offset 4 with limit 2 gives min(5, 6) = 5, so only {10,
      // 100} is expected.
      const auto last = limit ? live.begin() + static_cast<ptrdiff_t>(std::min(live.size(), offset + *limit)) : live.end();
      EXPECT_EQ(got, (std::vector<std::pair<uint64_t, int64_t>>(first, last))) << "offset " << offset;
    }
  }
  // A column the table lacks is left out; with nothing left there are no rows.
  auto missing = read_rows_to_arrow(s, std::vector<std::string>{"nope"}, 0, std::nullopt);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ((*missing)->num_columns(), 0);
  EXPECT_EQ((*missing)->num_rows(), 0);
  // A name asked for twice comes back once, and the unknown one no longer empties the result,
  // because "a" still supplies the rows.
  auto with_missing = read_rows_to_arrow(s, std::vector<std::string>{"nope", "a", "a"}, 0, std::nullopt);
  ASSERT_TRUE(with_missing.ok());
  EXPECT_EQ((*with_missing)->schema()->num_fields(), 1);
  EXPECT_EQ((*with_missing)->num_rows(), 5);
}

TEST(TableStorageReads, RowIdReadShapes) {
  struct Case {
    DataType type;
    arrow::Type::type id;
  };
  // Some types widen on the way out: UInt32 becomes INT64 and Float32 becomes DOUBLE, while UInt64
  // stays unsigned. A lone NULL vector is typed as a string, unlike the real vector read further
  // down.
  for (const Case& c : {Case{DataType::Bool, arrow::Type::BOOL}, Case{DataType::UInt32, arrow::Type::INT64},
                        Case{DataType::Float32, arrow::Type::DOUBLE}, Case{DataType::Date, arrow::Type::DATE32},
                        Case{DataType::Timestamp, arrow::Type::TIMESTAMP}, Case{DataType::UInt64, arrow::Type::UINT64},
                        Case{DataType::Float32Vector, arrow::Type::STRING}}) {
    auto [type, array] = single_null_array(c.type);
    EXPECT_EQ(type->id(), c.id);
    ASSERT_EQ(array->length(), 1);
    EXPECT_TRUE(array->IsNull(0));
  }

  auto s = create_table_storage("zarndb_memory:ids/t.zarn", Durability::Fast, {{"v", type_code::kFloat32Vector}});
  ASSERT_TRUE(s.ok());
  // "n" is not in the schema the table was created with; the append brings it in.
  std::vector<ValueRow> rows = {{{"v", Value::fixed_list_of(std::vector<float>{1, 2})}, {"n", Value::int64(5)}}};
  ASSERT_TRUE(append_rows(**s, rows).ok());
  // Vectors read by id come back as their values; unknown names are left out.
  auto row = read_row_projected_by_id(**s, 1, {"v", "nope", "n"});
  ASSERT_TRUE(row.ok() && row->has_value());
  ASSERT_EQ((**row)->num_columns(), 2);
  EXPECT_EQ((**row)->column(0)->type_id(), arrow::Type::FIXED_SIZE_LIST);
  EXPECT_FALSE((**row)->column(0)->IsNull(0));
  EXPECT_EQ((**row)->schema()->field(1)->name(), "n");
  // An empty projection still reports that row 1 exists, as a batch without columns. Id 9, which
  // has no row, gives an empty optional instead.
  auto none = read_row_projected_by_id(**s, 1, {});
  ASSERT_TRUE(none.ok() && none->has_value());
  EXPECT_EQ((**none)->num_columns(), 0);
  auto missing = read_rows_by_ids(**s, 9);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

}  // namespace
}  // namespace zarn::storage
