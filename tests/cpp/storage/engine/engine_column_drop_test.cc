// The column drop of ALTER TABLE and ZarnStorage.drop_column: the file is
// rewritten without the column after the rows waiting in the pending-row log
// are folded in, the other columns keep their data, refused drops change
// nothing, and in-memory tables drop the column from their object.
#include <gtest/gtest.h>

#include <arrow/api.h>

#include <fstream>
#include <iterator>

#include "storage/engine/engine_writes.h"
#include "storage/engine/table_changes.h"
#include "storage/engine/storage_engine.h"
#include "storage/durability/change_counter.h"
#include "storage/table/merging_reader.h"
#include "storage/file/log/row_log_append.h"
#include "storage/durability/path_registry.h"
#include "support/engine_tables.h"
#include "support/scratch_dir.h"
#include "storage/table/table_row_log.h"

namespace zarn::storage {
namespace {

using data::Value;
using testing::ScratchDir;
using testing::drop_column_as_alter;

// Reads the whole file in binary, so two calls can be compared byte for byte. A path that cannot
// be opened gives an empty string, because the stream iterator then equals the end iterator at
// once.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The table's live rows as "column=value" texts per row, read through the
// given object.
std::vector<std::string> rows_text(TableStorage& table) {
  // No column list and no limit are given, so the batch holds every row and also the _id column,
  // which is why the expected texts start with _id.
  auto batch = read_rows_to_arrow(table, std::nullopt, 0, std::nullopt);
  EXPECT_TRUE(batch.ok()) << batch.error().message;
  // EXPECT_TRUE only records a failure and goes on, so this return keeps the loop from
  // dereferencing a failed result. ASSERT_TRUE cannot stand here, as it returns void from its
  // function.
  if (!batch.ok()) return {};
  std::vector<std::string> out;
  for (int64_t r = 0; r < (*batch)->num_rows(); ++r) {
    std::string row;
    for (int c = 0; c < (*batch)->num_columns(); ++c) {
      // A null cell and a failed lookup both print as "null", so the text does not tell them
      // apart.
      auto scalar = (*batch)->column(c)->GetScalar(r);
      row += (c ? " " : "") + (*batch)->schema()->field(c)->name() + "=" +
             (scalar.ok() && (*scalar)->is_valid ? (*scalar)->ToString() : "null");
    }
    out.push_back(row);
  }
  return out;
}

bool has_column(TableStorage& table, std::string_view name) { return table.has_column(name).has_value(); }

// Rows stored column-wise as the row API's column stores store them, under
// the table's write lock.
Result<std::vector<uint64_t>> store_columns(const std::filesystem::path& path, TypedColumnBatch batch) {
  // The hold is a local variable, so the lock lasts until store_rows_locked has returned. If the
  // lock is not obtained, the macro returns its error and nothing is stored.
  ZARN_ASSIGN_OR_RETURN(TableWriteHold hold, lock_table_for_write(path));
  return store_rows_locked(path, std::move(batch), Durability::Fast);
}

TEST(AlterColumnDrop, FoldsThePendingRowLogThenRewritesTheFileWithoutTheColumn) {
  ScratchDir dir;
  const auto path = dir / "t.zarn";
  TableSchema schema;
  schema.add_column("a", type_code::kInt64);
  schema.add_column("b", type_code::kInt64);
  schema.add_column("c", type_code::kFloat64);
  ASSERT_TRUE(OnDemandStorage::create(path.string(), schema, Durability::Fast).ok());
  TypedColumnBatch batch;
  batch.integers = {{"a", {1, 2}}, {"b", {10, 20}}};
  batch.floats = {{"c", {0.5, 1.5}}};
  // A true flag marks a null: the second row's 1.5 is only a filler and reads back as c=null.
  batch.nulls["c"] = {false, true};
  auto stored = store_columns(path, std::move(batch));
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  {
    // The inner block ends this reference to the writer before the drop runs. The span passes the
    // single row without building a container for it.
    auto writer = open_table_for_write(path, Durability::Fast);
    ASSERT_TRUE(writer.ok());
    const ValueRow logged = {{"a", Value::int64(3)}, {"b", Value::int64(30)}, {"c", Value::float64(2.5)}};
    ASSERT_TRUE(append_delta_rows(**writer, std::span(&logged, 1)).ok());
  }
  // Checked before the drop, since the later check that the log is gone proves folding only if a
  // log was there first.
  ASSERT_TRUE(pending_delta_file_exists(path));

  // Read after both writes, so the difference of one below belongs to the drop alone. Folding the
  // log is part of that same single move, not a second one.
  const uint64_t epoch = table_epoch(path);
  ASSERT_TRUE(drop_column_as_alter(path, "b").ok());
  EXPECT_EQ(table_epoch(path), epoch + 1);
  EXPECT_FALSE(pending_delta_file_exists(path));

  // Row 3 came from the log and rows 1 and 2 from the column store. All three keep their _id, and
  // the null in c survives the rewrite.
  const std::vector<std::string> expected = {"_id=1 a=1 c=0.5", "_id=2 a=2 c=null", "_id=3 a=3 c=2.5"};
  // The result is read twice: through the cached object, which must not still show b, and through
  // storage opened anew from the path.
  auto cached = open_table_cached(path);
  ASSERT_TRUE(cached.ok()) << cached.error().message;
  EXPECT_FALSE(has_column(**cached, "b"));
  EXPECT_EQ(rows_text(**cached), expected);
  auto reopened = open_table_storage(path.string(), Durability::Fast);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message;
  EXPECT_EQ(rows_text(**reopened), expected);
}

// Each refusal must give its exact kind and message and leave both the file bytes and the change
// counter as they were. The drops at the end show that the refusal of v depends on q still being
// there.
TEST(AlterColumnDrop, RefusedDropsLeaveTheFileAlone) {
  ScratchDir dir;
  const auto path = dir / "v.zarn";
  TableSchema schema;
  schema.add_column("id", type_code::kInt64);
  schema.add_column("v", type_code::kFloat32Vector);
  schema.add_column("q", 21);
  ASSERT_TRUE(schema.add_vector_derivation("v", "q", 1).ok());
  ASSERT_TRUE(OnDemandStorage::create(path.string(), schema, Durability::Fast).ok());
  std::vector<uint8_t> v;
  // Vectors are handed over as raw bytes, four per float, so the two values make one 8-byte entry.
  for (float x : {1.0f, 2.0f}) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&x);
    v.insert(v.end(), bytes, bytes + 4);
  }
  TypedColumnBatch batch;
  batch.integers = {{"id", {1}}};
  batch.vectors = {{"v", {v}}};
  ASSERT_TRUE(store_columns(path, std::move(batch)).ok());

  struct Case {
    const char* column;
    ErrorKind kind;
    const char* message;
  };
  const Case cases[] = {
      {"nope", ErrorKind::NotFound, "Column 'nope' not found"},
      {"v", ErrorKind::InvalidInput, "Cannot drop source vector column 'v'; quantized columns depend on it: q"},
  };
  // Taken after the store and before the first refused drop, so one comparison after the loop
  // covers all the cases.
  const std::string before = file_bytes(path);
  const uint64_t epoch = table_epoch(path);
  for (const Case& c : cases) {
    Status dropped = drop_column_as_alter(path, c.column);
    // Stops the test if a drop succeeds, because error() is read on the next lines.
    ASSERT_FALSE(dropped.ok()) << c.message;
    EXPECT_EQ(dropped.error().kind, c.kind);
    EXPECT_EQ(dropped.error().message, c.message);
  }
  EXPECT_EQ(file_bytes(path), before);
  EXPECT_EQ(table_epoch(path), epoch);

  // Once the quantized column is gone its source may go too.
  ASSERT_TRUE(drop_column_as_alter(path, "q").ok());
  ASSERT_TRUE(drop_column_as_alter(path, "v").ok());
  auto reopened = open_table_storage(path.string(), Durability::Fast);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message;
  EXPECT_EQ(rows_text(**reopened), (std::vector<std::string>{"_id=1 id=1"}));
}

TEST(AlterColumnDrop, InMemoryTableDropsFromItsObject) {
  // The process id in the name keeps test processes that run at the same time on different tables.
  const std::filesystem::path path = "zarndb_memory:column_drop_test_" + std::to_string(::getpid()) + "/t";
  TypedColumnBatch batch;
  batch.integers = {{"a", {1, 2}}, {"b", {3, 4}}};
  // The table is not created first: this store makes it, with columns a and b taken from the
  // batch.
  auto stored = store_columns(path, std::move(batch));
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  const uint64_t epoch = table_epoch(path);
  ASSERT_TRUE(drop_column_as_alter(path, "a").ok());
  EXPECT_EQ(table_epoch(path), epoch + 1);
  auto table = open_table_cached(path);
  ASSERT_TRUE(table.ok()) << table.error().message;
  EXPECT_FALSE(has_column(**table, "a"));
  EXPECT_EQ(rows_text(**table), (std::vector<std::string>{"_id=1 b=3", "_id=2 b=4"}));
  // There is no scratch directory to clean up here, so the table is forgotten by its path.
  forget_table(path);
}

}  // namespace
}  // namespace zarn::storage
