/*
 * Exercises row appends, soft deletes, cell updates, column drops and the folding of side files
 * against real table files, plus one in-memory table. The tests write through a table object and
 * then check its cached state, its file object's schema and delta store, or the rows read back.
 * Row ids are handed out from 1 in append order, and the expected results lean on that. Where
 * persistence matters, a block closes one table object before the next opens the same path, so the
 * later checks see only what reached disk.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "storage/durability/change_counter.h"
#include "storage/durability/table_wal.h"
#include "storage/table/merging_reader.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/write/persist.h"
#include "storage/file/log/row_log.h"
#include "storage/file/log/row_log_append.h"
#include "storage/table/table_writes.h"
#include "support/scratch_dir.h"
#include "storage/table/table_flush.h"
#include "storage/table/table_row_log.h"
#include "storage/api/pending_folds.h"

namespace zarn::storage {
namespace {

using data::Value;
using testing::ScratchDir;

// Uses the fixed name t.zarn, so a test that later opens that name in the same directory reaches
// the same table.
std::shared_ptr<TableStorage> fresh(const ScratchDir& dir, Durability durability = Durability::Fast) {
  auto s = open_or_create_table_storage(dir / "t.zarn", durability);
  EXPECT_TRUE(s.ok()) << s.error().message;
  return *s;
}

TEST(TableStorageWrites, AppendTakesEveryKeyOfTheBatchAsAColumn) {
  ScratchDir dir;
  auto s = fresh(dir);
  // An empty batch is a success that yields no ids and leaves the table clean.
  EXPECT_TRUE(append_rows(*s, {}).value().empty());
  EXPECT_EQ(s->cached_row_count(), 0u);
  EXPECT_FALSE(s->is_dirty());

  // The caller's _id of 77 is neither used as the row's id nor stored as a column: the rows get 1,
  // 2 and 3. Column n starts with a NULL and takes its type from the 1.5 in the second row.
  std::vector<ValueRow> rows = {
      {{"a", Value::int32(1)}, {"_id", Value::int64(77)}, {"n", Value::null()}},
      {{"a", Value::int32(2)}, {"b", Value::string("x")}, {"n", Value::float64(1.5)}},
      {{"t", Value::timestamp(1000)}},
  };
  auto ids = append_rows(*s, rows);
  ASSERT_TRUE(ids.ok()) << ids.error().message;
  EXPECT_EQ(*ids, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(s->cached_row_count(), 3u);
  EXPECT_TRUE(s->is_dirty());
  // A key only a later row carries is a column too; NULLs do not choose a
  // type. Keys of one row come in no particular order.
  ColumnTypes columns = s->column_schema();
  // Sorts a copy only, so the next check of the last column still sees the table's own order.
  std::sort(columns.begin(), columns.end());
  EXPECT_EQ(columns, (ColumnTypes{{"a", DataType::Int32},
                                  {"b", DataType::String},
                                  {"n", DataType::Float64},
                                  {"t", DataType::Timestamp}}));
  // Only the third row carries t, so it must follow the columns that the earlier rows brought in,
  // whatever order those took among themselves.
  EXPECT_EQ(s->column_schema().back().first, "t");
  auto schema = s->file_object().read_schema();
  // The file's schema has its own type codes, so the timestamp type has to survive there as well
  // as in the logical schema.
  EXPECT_EQ(schema->columns[*schema->column_index("t")].second, type_code::kTimestamp);
  EXPECT_FALSE(schema->column_index("_id"));
}

TEST(TableStorageWrites, AppendLogsTheBatchWhenTheTableKeepsALog) {
  ScratchDir dir;
  auto s = fresh(dir, Durability::Safe);
  ASSERT_TRUE(s->file_object().wal_writer_snapshot());
  // The count is compared with this starting value, so the test does not depend on what a new log
  // already holds.
  const uint64_t before = s->file_object().wal_writer_snapshot()->record_count();
  std::vector<ValueRow> rows = {{{"a", Value::int64(1)}}, {{"a", Value::int64(2)}}};
  ASSERT_TRUE(append_rows(*s, rows).ok());
  // Two rows add one record, because the batch is logged as a unit.
  EXPECT_EQ(s->file_object().wal_writer_snapshot()->record_count(), before + 1);
  auto logged = read_wal_header(wal_path(s->path()));
  ASSERT_TRUE(logged.ok());
  auto records = read_wal_records(*logged);
  ASSERT_FALSE(records.empty());
  // Yields null if the newest record is of another kind, which the next assertion turns into a
  // clean stop before the pointer is used.
  auto* batch = std::get_if<WalBatchInsert>(&records.back());
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->first_row_id, 1u);
  EXPECT_EQ(batch->rows.size(), 2u);
}

TEST(TableStorageWrites, SoftDeletesCountNewIdsAndMoveTheEpochOnce) {
  ScratchDir dir;
  auto s = fresh(dir);
  std::vector<ValueRow> rows(3, ValueRow{{"a", Value::int64(1)}});
  ASSERT_TRUE(append_rows(*s, rows).ok());
  // Clears the mark left by the append, so that a dirty table further down can only come from the
  // delete.
  s->mark_clean();
  record_delta_updates(*s, std::vector<CellUpdate>{{"a", 2, Value::int64(9)}});
  EXPECT_FALSE(s->is_dirty());
  // Read after the cell update, because recording updates moves the epoch too.
  const uint64_t epoch = table_epoch(s->path());
  // Id 4 names no row yet: recording it would hide the row that gets it.
  EXPECT_EQ(mark_rows_deleted(*s, std::vector<uint64_t>{1, 2, 2, 4}), 2u);
  // The four ids passed count as two deletes: 1 and 2 are new, the second 2 is a duplicate and 4
  // is beyond the three stored rows.
  EXPECT_FALSE(s->file_object().read_delta_store()->deleted().contains(4));
  EXPECT_EQ(table_epoch(s->path()), epoch + 1);
  EXPECT_TRUE(s->is_dirty());
  // The deleted row's pending update is gone.
  EXPECT_TRUE(s->file_object().read_delta_store()->updates().empty());
  // Deleting the same rows again changes nothing, so it counts 0 and must leave the epoch where it
  // was.
  EXPECT_EQ(mark_rows_deleted(*s, std::vector<uint64_t>{1, 2}), 0u);
  EXPECT_EQ(table_epoch(s->path()), epoch + 1);

  // Inside a deferral scope the write is only marked.
  {
    auto scope = defer_epoch_bumps(s->path());
    // Row 3 is the only one still live, so this is a real delete whose epoch move has to wait for
    // the end of the scope.
    EXPECT_EQ(mark_rows_deleted(*s, std::vector<uint64_t>{3}), 1u);
    EXPECT_EQ(table_epoch(s->path()), epoch + 1);
  }
  // Leaving the scope makes the postponed move, taking the epoch from one to two past its start.
  EXPECT_EQ(table_epoch(s->path()), epoch + 2);
}

TEST(TableStorageWrites, CellUpdatesKeepTheLastValuePerExactName) {
  ScratchDir dir;
  auto s = fresh(dir);
  const uint64_t epoch = table_epoch(s->path());
  record_delta_updates(*s, std::vector<CellUpdate>{
                               {"a", 1, Value::int64(1)}, {"a", 1, Value::int64(2)}, {"A", 1, Value::int64(3)}});
  // Three updates recorded in one call move the epoch once, not three times.
  EXPECT_EQ(table_epoch(s->path()), epoch + 1);
  auto store = s->file_object().read_delta_store();
  // Row 1 keeps two entries, not three: the second "a" replaces the first, while "A" counts as a
  // different column name.
  ASSERT_EQ(store->updates().at(1).size(), 2u);
  EXPECT_EQ(*store->pending_value(1, "a"), Value::int64(2));
  EXPECT_EQ(*store->pending_value(1, "A"), Value::int64(3));
}

TEST(TableStorageWrites, InMemoryTablesApplyUpdatesAtOnce) {
  auto created = create_table_storage("zarndb_memory:w/m.zarn", Durability::Fast, {});
  ASSERT_TRUE(created.ok());
  // A reference into the result, so created has to outlive each use of s.
  TableStorage& s = **created;
  std::vector<ValueRow> rows = {{{"a", Value::int64(1)}}, {{"a", Value::int64(2)}}};
  ASSERT_TRUE(append_rows(s, rows).ok());
  // A file-backed table would keep this update pending in its delta store; here the store must
  // stay empty and the column itself must change.
  record_delta_updates(s, std::vector<CellUpdate>{{"a", 2, Value::int64(20)}});
  EXPECT_TRUE(s.file_object().read_delta_store()->empty());
  // Row id 2 sits at position 1, so the values {1, 2} become {1, 20}.
  EXPECT_EQ(s.file_object().read_columns()->at(0), ColumnData(ColumnData::Int64{{1, 20}}));
}

TEST(TableStorageWrites, DropColumnGuardsDerivedVectorsAndMissingNames) {
  ScratchDir dir;
  auto created = create_table_storage(dir / "v.zarn", Durability::Fast,
                                      {{"emb", type_code::kFloat32Vector}, {"emb_q", 21}, {"x", 5}});
  ASSERT_TRUE(created.ok());
  TableStorage& s = **created;
  // Records emb_q as derived from emb, the link that makes the first drop below fail.
  ASSERT_TRUE(s.file_object().write_rows(row_field::kSchema).schema().add_vector_derivation("emb", "emb_q", 1).ok());

  // The refusal names the dependent column, so a caller knows what to drop first.
  Status source = drop_table_column(s, "emb");
  ASSERT_FALSE(source.ok());
  EXPECT_EQ(source.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(source.error().message, "Cannot drop source vector column 'emb'; quantized columns depend on it: emb_q");
  Status missing = drop_table_column(s, "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(missing.error().message, "Column 'nope' not found");
  // Both refused drops must leave the schema and the dirty mark untouched.
  EXPECT_EQ(s.column_schema().size(), 3u);
  EXPECT_FALSE(s.is_dirty());

  // The derived column itself may go, and its derivation entry has to go with it, or emb would
  // stay blocked by a column that no longer exists.
  ASSERT_TRUE(drop_table_column(s, "emb_q").ok());
  auto schema = s.file_object().schema_snapshot();
  EXPECT_TRUE(schema.vector_derivations.empty());
  // With emb_q gone, x moves from index 2 to 1. The schema, the column data and the header's count
  // must all agree on two columns.
  EXPECT_EQ(schema.column_index("x"), 1u);
  EXPECT_EQ(s.file_object().read_columns()->size(), 2u);
  EXPECT_EQ(s.file_object().read_header()->column_count, 2u);
  EXPECT_EQ(s.column_schema(), (ColumnTypes{{"emb", DataType::Binary}, {"x", DataType::Int64}}));
  EXPECT_TRUE(s.is_dirty());
}

// Flush and close fold the side files this way.
TEST(TableStorageWrites, FoldingSideFilesMovesThemIntoTheTableFile) {
  ScratchDir dir;
  const std::string path = dir / "t.zarn";
  // Neither side file: nothing is opened, nothing is created.
  EXPECT_TRUE(fold_pending_side_files(path, Durability::Fast).ok());
  EXPECT_FALSE(std::filesystem::exists(path));

  {
    auto s = fresh(dir);
    std::vector<ValueRow> rows = {{{"a", Value::int64(1)}}, {{"a", Value::int64(2)}}};
    ASSERT_TRUE(append_rows(*s, rows).ok());
    ASSERT_TRUE(s->save().ok());
  }
  {
    auto s = open_table_storage(path, Durability::Fast);
    ASSERT_TRUE(s.ok());
    // The logged row follows the two stored ones and so becomes the third row.
    std::vector<ValueRow> logged = {{{"a", Value::int64(3)}}};
    ASSERT_TRUE(append_delta_rows(**s, std::span<const ValueRow>(logged)).ok());
    EXPECT_EQ(mark_rows_deleted(**s, std::vector<uint64_t>{1}), 1u);
    ASSERT_TRUE((*s)->save().ok());
  }
  // Saving leaves both side files on disk, which gives the fold below something to work on.
  ASSERT_TRUE(has_delta_file(path));
  ASSERT_TRUE(std::filesystem::exists(DeltaStore::path_for(path)));
  ASSERT_TRUE(fold_pending_side_files(path, Durability::Fast).ok());
  EXPECT_FALSE(has_delta_file(path));
  auto reopened = open_table_storage(path, Durability::Fast);
  ASSERT_TRUE(reopened.ok());
  // Two stored rows plus one logged row, less the deleted row 1, leave two.
  EXPECT_EQ((*reopened)->cached_row_count(), 2u);
  EXPECT_FALSE((*reopened)->has_pending_writes());
}

// Column "a" of the table's live rows, by id; NULL as nullopt.
std::map<uint64_t, std::optional<int64_t>> column_a(TableStorage& s, const std::string& column = "a") {
  // Asking for _id first fixes the batch layout: ids at column 0, values at column 1. Both are
  // cast to Int64 arrays without a check, so the column passed in must be an Int64 one.
  auto batch = read_rows_to_arrow(s, std::vector<std::string>{"_id", column}, 0, std::nullopt);
  EXPECT_TRUE(batch.ok()) << batch.error().message;
  std::map<uint64_t, std::optional<int64_t>> out;
  // A failed read has already been reported, and the empty map then fails the caller's comparison
  // too.
  if (!batch.ok()) return out;
  const auto& ids = static_cast<const arrow::Int64Array&>(*(*batch)->column(0));
  const auto& values = static_cast<const arrow::Int64Array&>(*(*batch)->column(1));
  for (int64_t r = 0; r < ids.length(); ++r)
    out[ids.Value(r)] = values.IsNull(r) ? std::nullopt : std::optional<int64_t>(values.Value(r));
  return out;
}

TEST(TableStorageWrites, PendingChangesSurviveSavesAndFlushes) {
  ScratchDir dir;
  const std::string path = dir / "t.zarn";
  using Column = std::map<uint64_t, std::optional<int64_t>>;
  {
    // Held whole in memory, with rows in the pending-row log and a pending
    // delete of one of them: the save keeps the delete.
    auto s = fresh(dir);
    std::vector<ValueRow> rows = {{{"a", Value::int64(1)}}, {{"a", Value::int64(2)}}};
    ASSERT_TRUE(append_rows(*s, rows).ok());
    ASSERT_TRUE(s->save().ok());
    // These rows get ids 3 and 4 and live only in the log, so the delete of 3 targets a row that
    // is not yet in the table file.
    std::vector<ValueRow> logged = {{{"a", Value::int64(3)}}, {{"a", Value::int64(4)}}};
    ASSERT_TRUE(append_delta_rows(*s, std::span<const ValueRow>(logged)).ok());
    EXPECT_EQ(mark_rows_deleted(*s, std::vector<uint64_t>{3}), 1u);
    ASSERT_TRUE(s->save().ok());
    EXPECT_EQ(column_a(*s), (Column{{1, 1}, {2, 2}, {4, 4}}));
  }
  {
    // A column added after some log records: the earlier records' rows read
    // NULL in it, before and after the log is folded.
    auto s = open_table_storage(path, Durability::Fast);
    ASSERT_TRUE(s.ok());
    // Gets id 5: the deleted id 3 is not handed out again.
    std::vector<ValueRow> before = {{{"a", Value::int64(5)}}};
    ASSERT_TRUE(append_delta_rows(**s, std::span<const ValueRow>(before)).ok());
    ASSERT_TRUE((*s)->add_column("b", DataType::Int64).ok());
    std::vector<ValueRow> after = {{{"a", Value::int64(6)}, {"b", Value::int64(60)}}};
    ASSERT_TRUE(append_delta_rows(**s, std::span<const ValueRow>(after)).ok());
    // Rows 1, 2 and 4 were written before b existed and row 5 was logged before it, so only row 6
    // has a value.
    const Column expected = {{1, std::nullopt}, {2, std::nullopt}, {4, std::nullopt}, {5, std::nullopt}, {6, 60}};
    EXPECT_EQ(column_a(**s, "b"), expected);
    ASSERT_TRUE(flush_delta_log(**s).ok());
    EXPECT_EQ(column_a(**s, "b"), expected);
  }
  {
    // Rows held whole, a column added, a row deleted: the save writes a
    // file that opens again.
    auto s = open_or_create_table_storage(path, Durability::Fast);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE((*s)->add_column("c", DataType::Int64).ok());
    EXPECT_EQ(mark_rows_deleted(**s, std::vector<uint64_t>{1}), 1u);
    ASSERT_TRUE((*s)->save().ok());
  }
  auto reopened = open_table_storage(path, Durability::Fast);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message;
  // Row 3 went in the first block and row 1 in the last one; the others keep their original ids
  // through each save and the flush.
  EXPECT_EQ(column_a(**reopened), (Column{{2, 2}, {4, 4}, {5, 5}, {6, 6}}));
  EXPECT_EQ((*reopened)->column_names_with_id(), (std::vector<std::string>{"_id", "a", "b", "c"}));
}

// A positional reader loads the stored rows' ids into the table object; rows
// appended and saved afterwards keep their own ids and values.
TEST(TableStorageWrites, AppendsAfterStoredIdsWereLoaded) {
  ScratchDir dir;
  const std::string path = dir / "t.zarn";
  {
    auto s = fresh(dir);
    std::vector<ValueRow> rows = {{{"a", Value::int64(1)}}, {{"a", Value::int64(2)}}};
    ASSERT_TRUE(append_rows(*s, rows).ok());
    ASSERT_TRUE(s->save().ok());
  }
  using Column = std::map<uint64_t, std::optional<int64_t>>;
  auto s = open_table_storage(path, Durability::Fast);
  ASSERT_TRUE(s.ok());
  // Loads the ids while the rows themselves stay in the file, the state in which the append below
  // has to continue the numbering.
  ASSERT_TRUE(ensure_ids_loaded((*s)->file_object()).ok());
  ASSERT_TRUE((*s)->add_column("b", DataType::Int64).ok());
  std::vector<ValueRow> more = {{{"a", Value::int64(3)}}};
  // The row gets id 3 and leaves out b, so b must read NULL for it just as for the two stored
  // rows.
  ASSERT_TRUE(append_rows(**s, more).ok());
  EXPECT_EQ(column_a(**s), (Column{{1, 1}, {2, 2}, {3, 3}}));
  ASSERT_TRUE((*s)->save().ok());
  // The same read is made before the save, after it and from a new table object, so a mix-up of
  // ids and values shows at the stage that caused it.
  EXPECT_EQ(column_a(**s), (Column{{1, 1}, {2, 2}, {3, 3}}));
  auto reopened = open_table_storage(path, Durability::Fast);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message;
  EXPECT_EQ(column_a(**reopened), (Column{{1, 1}, {2, 2}, {3, 3}}));
  EXPECT_EQ(column_a(**reopened, "b"), (Column{{1, std::nullopt}, {2, std::nullopt}, {3, std::nullopt}}));
}

}  // namespace
}  // namespace zarn::storage
