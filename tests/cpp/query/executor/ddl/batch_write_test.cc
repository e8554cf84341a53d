// A batch of rows written into a new table file (the road of CREATE TABLE
// AS): the table made from the batch's types, rows appended by the INSERT
// road, nothing left behind by a refused batch.
#include <gtest/gtest.h>

#include <arrow/api.h>

#include "query/executor/core/context.h"
#include "query/executor/core/open_storage_cache.h"
#include "query/executor/ddl/query_fills.h"
#include "query/executor/dispatch/entry.h"
#include "storage/engine/storage_engine.h"
#include "support/scratch_dir.h"

namespace zarn::query {
namespace {

using testing::ScratchDir;

// Builds Arrow batches by hand, writes them to a table file, and reads the outcome back by SQL and
// from the storage schema. Each typed column comes from a literal list, so the batch's schema
// alone decides the table's column types. The fixture holds one path that the writer, the SQL
// context and the cache eviction share. A batch must go to a path where no table exists yet, so a
// second write in one test needs another file.
template <class Builder, class T>
std::shared_ptr<arrow::Array> array_of(std::initializer_list<T> values) {
  Builder b;
  for (const T& v : values) EXPECT_TRUE(b.Append(v).ok());
  std::shared_ptr<arrow::Array> out;
  EXPECT_TRUE(b.Finish(&out).ok());
  return out;
}

class BatchWrite : public ::testing::Test {
 protected:
  void TearDown() override { evict_table_storage(path_); }

  Result<ExecutionResult> run(std::string_view sql) {
    ExecutionContext ctx{.base_dir = dir_.path(), .default_table_path = path_};
    return execute_in_context(ctx, sql);
  }

  // The count of rows a statement changed; -1 for an error or rows.
  static int64_t affected(const Result<ExecutionResult>& r) {
    if (!r.ok()) return -1;
    const auto* n = r->as<ExecutionResult::RowsAffected>();
    return n ? n->count : -1;
  }

  // Results are compared as printed text, which holds column names as well as values, so an
  // expected query must use the same aliases as the tested one.
  std::string rows(std::string_view sql) {
    auto r = run(sql);
    if (!r.ok()) return "error: " + r.error().message;
    auto batch = execution_result_to_batch(std::move(*r));
    return batch.ok() ? (*batch)->ToString() : batch.error().message;
  }

  // Asks the open storage rather than a query. Each entry ends in a space, so expected strings do
  // too.
  std::string column_types() {
    auto table = get_or_open_table_storage(path_);
    if (!table.ok()) return table.error().message;
    std::string out;
    for (const auto& [name, type] : (*table)->column_schema())
      out += name + ":" + std::string(storage::data_type_name(type)) + " ";
    return out;
  }

  // Declared before path_, whose initializer uses it; members are initialized in declaration
  // order.
  ScratchDir dir_;
  std::filesystem::path path_ = dir_ / "w.zarn";
};

TEST_F(BatchWrite, MakesTheTableFromTheBatchTypesAndAppends) {
  // One column for each scalar type, with an _id column whose values 70 and 71 must not reach the
  // table.
  auto schema = arrow::schema({arrow::field("_id", arrow::int64()), arrow::field("n", arrow::int64()),
                               arrow::field("u", arrow::uint64()), arrow::field("x", arrow::float64()),
                               arrow::field("b", arrow::boolean()), arrow::field("s", arrow::utf8())});
  auto batch = arrow::RecordBatch::Make(
      schema, 2,
      {array_of<arrow::Int64Builder, int64_t>({70, 71}), array_of<arrow::Int64Builder, int64_t>({1, -2}),
       array_of<arrow::UInt64Builder, uint64_t>({3, 4}), array_of<arrow::DoubleBuilder, double>({0.5, 1.5}),
       array_of<arrow::BooleanBuilder, bool>({true, false}),
       array_of<arrow::StringBuilder, std::string>({"a", "b"})});
  auto written = write_batch_to_table_file(batch, path_, "w");
  ASSERT_TRUE(written.ok()) << written.error().message;
  EXPECT_EQ(affected(*written), 2);
  // The unsigned column u becomes Int64, and _id is not among the listed columns.
  EXPECT_EQ(column_types(), "n:Int64 u:Int64 x:Float64 b:Bool s:String ");
  // The ids of the rows' source are not taken over.
  EXPECT_EQ(rows("SELECT _id FROM w WHERE n = 1 LIMIT 1"), rows("SELECT 1 AS _id"));
  // More rows come by INSERT ... SELECT; a query without rows adds none.
  EXPECT_EQ(affected(run("INSERT INTO w SELECT n, u, x, b, s FROM w")), 2);
  // n holds just 1 and -2, so nothing matches; the statement must still succeed and report 0.
  EXPECT_EQ(affected(run("INSERT INTO w SELECT n, u, x, b, s FROM w WHERE n > 100")), 0);
  // The table was doubled from itself: n sums to 2 * (1 - 2) = -2 and u to 2 * (3 + 4) = 14.
  EXPECT_EQ(rows("SELECT COUNT(*) AS c, SUM(n) AS n, SUM(u) AS u FROM w"), rows("SELECT 4 AS c, -2 AS n, 14 AS u"));
  EXPECT_FALSE(write_batch_to_table_file(batch, path_, "w").ok());  // it exists
}

TEST_F(BatchWrite, OtherTypesBecomeTextAndRefusedCellsLeaveNoTable) {
  arrow::ListBuilder lists(arrow::default_memory_pool(), std::make_shared<arrow::Int64Builder>());
  std::shared_ptr<arrow::Array> empty_list, one_list;
  // Finish with nothing appended gives a list array of length 0 and resets the builder, which is
  // used again below.
  ASSERT_TRUE(lists.Finish(&empty_list).ok());
  auto schema = arrow::schema({arrow::field("s", arrow::utf8()), arrow::field("d", arrow::date32()),
                               arrow::field("l", arrow::list(arrow::int64())), arrow::field("bin", arrow::binary())});
  auto no_rows = arrow::RecordBatch::Make(schema, 0,
                                          {array_of<arrow::StringBuilder, std::string>({}),
                                           array_of<arrow::Date32Builder, int32_t>({}), empty_list,
                                           array_of<arrow::BinaryBuilder, std::string>({})});
  // With no rows the types come from the schema alone: date and list columns turn into String,
  // binary into Blob.
  ASSERT_TRUE(write_batch_to_table_file(no_rows, path_, "w").ok());
  EXPECT_EQ(column_types(), "s:String d:String l:String bin:Blob ");
  evict_table_storage(path_);

  // A new path is needed because w.zarn now exists, and a write there would be refused for that
  // reason instead of for its cells.
  const auto other = dir_ / "v.zarn";
  // Append opens a list slot, and the value added to the child builder after it falls into that
  // slot, giving [5].
  ASSERT_TRUE(lists.Append().ok());
  ASSERT_TRUE(static_cast<arrow::Int64Builder*>(lists.value_builder())->Append(5).ok());
  ASSERT_TRUE(lists.Finish(&one_list).ok());
  // The schema is the one accepted above without rows, so the refusal comes from the cell values,
  // not from the column types.
  auto refused = arrow::RecordBatch::Make(schema, 1,
                                          {array_of<arrow::StringBuilder, std::string>({"a"}),
                                           array_of<arrow::Date32Builder, int32_t>({19000}), one_list,
                                           array_of<arrow::BinaryBuilder, std::string>({"x"})});
  EXPECT_FALSE(write_batch_to_table_file(refused, other, "v").ok());
  // The refusal must take back any table file made before the cells were looked at.
  EXPECT_FALSE(storage::table_exists(other));
}

}  // namespace
}  // namespace zarn::query
