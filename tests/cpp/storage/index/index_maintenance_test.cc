/*
 * Follows row keys into live indexes and on into the index files. On a stored table the order is
 * check_unique_index_keys before the write, then maintain_indexes_after_store with the new ids; a
 * manager loaded afresh from disk then shows what arrived. An index whose file cannot take the
 * keys loses that file and is rebuilt from the table's rows at its next use, while the other
 * indexes keep up. The last test covers visit_batch_rows, which turns Arrow batches into the row
 * values that keys are built from.
 */
#include <gtest/gtest.h>

#include <arrow/api.h>

#include <filesystem>
#include <fstream>

#include "common/files/fs.h"
#include "storage/durability/change_counter.h"
#include "storage/index/index_cache.h"
#include "storage/index/index_catalog.h"
#include "storage/index/index_lookups.h"
#include "storage/index/index_maintenance.h"
#include "storage/index/index_rows.h"
#include "support/scratch_dir.h"

namespace zarn::storage {
namespace {

using data::Value;
using testing::ScratchDir;
using K = IndexKey;

IndexManager memory_manager() { return std::move(IndexManager::make_new("t", "zarndb_memory:m")).value(); }

// Serves hash indexes as well, despite the name of the call it wraps. The tests dereference the
// result directly, so they pass only keys they have inserted.
const RowIds* ids_of(IndexManager& m, const std::string& index, const K& key) {
  return index_btree_lookup(m.loaded.at(index), key);
}

TEST(IndexMaintenance, InsertAddsKeysToTheIndexesTheRowCarries) {
  IndexManager m = memory_manager();
  ASSERT_TRUE(create_index(m, "a", {"a"}, IndexKind::BTree, false, DataType::Int64).ok());
  ASSERT_TRUE(create_index(m, "ab", {"a", "b"}, IndexKind::Hash, false, DataType::Int64).ok());
  ASSERT_TRUE(create_index(m, "f", {"f"}, IndexKind::Hash, false, DataType::Float64).ok());
  // Row 1 carries only a, so it reaches neither ab nor f. Row 2 carries b as Null, which counts as
  // present and makes a key with a Null part.
  ASSERT_TRUE(index_insert_rows(m, 1, {{"a", Value::int32(7)}}).ok());
  ASSERT_TRUE(index_insert_rows(m, 2, {{"a", Value::int64(7)}, {"b", Value::null()}, {"f", Value::int64(3)}}).ok());
  EXPECT_EQ(*ids_of(m, "a", K::integer(7)), (RowIds{1, 2}));
  // entry_count counts row ids, not keys: Int32 7 and Int64 7 became one key with two ids.
  EXPECT_EQ(m.loaded.at("a").entry_count, 2u);
  EXPECT_EQ(m.loaded.at("ab").key_count(), 1u);  // row 1 lacks b
  EXPECT_EQ(*ids_of(m, "ab", K::composite(1, {K::integer(7), K::null()})), RowIds{2});
  // An integer stored in a float column is filed as the float it became.
  EXPECT_EQ(*ids_of(m, "f", K::floating(3.0)), RowIds{2});
  auto found = index_range_lookup(m, "f", IndexPredicate::eq(Value::float64(3.0)));
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value(), RowIds{2});
}

TEST(IndexMaintenance, UniqueIndexesRefuseASecondRowForAKey) {
  struct Case { IndexKind kind; std::string message; };
  // The message names the first column of the index, not the index itself, which is called u here,
  // nor its second column x.
  const Case cases[] = {{IndexKind::BTree, "Duplicate key in unique index 'name'"},
                        {IndexKind::Hash, "Duplicate key in unique hash index 'name'"}};
  for (const auto& c : cases) {
    IndexManager m = memory_manager();
    ASSERT_TRUE(create_index(m, "u", {"name", "x"}, c.kind, true, DataType::String).ok());
    ASSERT_TRUE(create_index(m, "plain", {"name"}, IndexKind::BTree, false, DataType::String).ok());
    const RowValues null_row = {{"name", Value::null()}, {"x", Value::int64(1)}};
    ASSERT_TRUE(index_insert_rows(m, 1, null_row).ok());
    // A second Null key is a duplicate too, and the refused row reaches no index.
    Status st = index_insert_rows(m, 2, null_row);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, ErrorKind::AlreadyExists);
    EXPECT_EQ(st.error().message, c.message);
    // plain has no uniqueness rule and could have taken row 2; its count of 1 shows that a refusal
    // by one index leaves the others as they were.
    EXPECT_EQ(m.loaded.at("plain").entry_count, 1u);
    EXPECT_EQ(m.loaded.at("u").entry_count, 1u);

    // Before a write: keys the index holds, and keys repeated within the batch.
    const RowValues fresh = {{"name", Value::string("a")}, {"x", Value::int64(1)}};
    // Float 1.0 and Int 1 in x are one number, so this row repeats the key of fresh.
    const RowValues same_number = {{"name", Value::string("a")}, {"x", Value::float64(1.0)}};
    EXPECT_TRUE(check_unique_keys(m, std::vector<RowValues>{fresh}).ok());
    Status held = check_unique_keys(m, std::vector<RowValues>{fresh, null_row});
    ASSERT_FALSE(held.ok());
    EXPECT_EQ(held.error().message, c.message);
    EXPECT_FALSE(check_unique_keys(m, std::vector<RowValues>{fresh, same_number}).ok());
    EXPECT_FALSE(check_unique_keys(m, std::vector<RowValues>{fresh, fresh}).ok());
    EXPECT_EQ(m.loaded.at("u").entry_count, 1u);
  }
}

// A table directory with saved indexes: unique hash index on id, ordered index on score.
struct IndexedTable {
  // Has to stay above table, whose initializer uses it: members are initialized in the order they
  // are declared.
  ScratchDir dir;
  std::filesystem::path table = dir / "t.zarn";

  IndexedTable() {
    IndexManager m = std::move(IndexManager::make_new("t", dir.path())).value();
    EXPECT_TRUE(create_index(m, "by_key", {"key"}, IndexKind::Hash, true, DataType::String).ok());
    EXPECT_TRUE(create_index(m, "by_score", {"score"}, IndexKind::BTree, false, DataType::Int64).ok());
    EXPECT_TRUE(save_index_catalog(m).ok());
  }

  // Loads from disk rather than taking the shared handle, so keys that stayed in memory would not
  // show.
  IndexManager reloaded() const { return std::move(load_index_catalog("t", dir.path())).value(); }
};

RowValues row(const std::string& key, int64_t score) {
  return {{"key", Value::string(key)}, {"score", Value::int64(score)}};
}

TEST(IndexMaintenance, StoredRowsReachTheIndexFiles) {
  IndexedTable t;
  const std::vector<RowValues> rows = {row("a", 5), row("b", 5)};
  ASSERT_TRUE(check_unique_index_keys(t.table, rows).ok());
  const std::vector<uint64_t> ids = {10, 11};
  Status st = maintain_indexes_after_store(t.table, ids, rows);
  ASSERT_TRUE(st.ok()) << st.error().message;

  // A duplicate is refused before it is stored.
  const std::vector<RowValues> dup = {row("c", 1), row("a", 2)};
  Status refused = check_unique_index_keys(t.table, dup);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Duplicate key in unique hash index 'key'");

  IndexManager fresh = t.reloaded();
  auto score = index_range_lookup(fresh, "score", IndexPredicate::compare(IndexPredicate::Op::Ge, Value::int64(5)));
  ASSERT_TRUE(score.ok());
  EXPECT_EQ(score.value(), (RowIds{10, 11}));
  EXPECT_EQ(fresh.loaded.at("by_score").entry_count, 2u);
  auto key = index_range_lookup(fresh, "key", IndexPredicate::eq(Value::string("b")));
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key.value(), RowIds{11});
  // The file ends with the number of row ids it holds.
  auto bytes = fs::read_file((t.dir / "indexes/t_by_score.btidx").native());
  ASSERT_TRUE(bytes.ok());
  uint64_t tail = 0;
  // memcpy because the last eight bytes may not be aligned for a uint64_t. Both rows share score
  // 5, so the 2 counts ids and not keys.
  std::memcpy(&tail, bytes->data() + bytes->size() - 8, 8);
  EXPECT_EQ(tail, 2u);
}

TEST(IndexMaintenance, IndexThatCannotTakeKeysIsMarkedStaleNotLeftShort) {
  IndexedTable t;
  ASSERT_TRUE(maintain_indexes_after_store(t.table, std::vector<uint64_t>{1}, std::vector<RowValues>{row("a", 1)}).ok());
  // Damage one index file behind the cache's back.
  const auto damaged = t.dir / "indexes/t_by_score.btidx";
  std::filesystem::resize_file(damaged, 5);
  // A manager kept in the cache could go on with the by_score it has in memory; evicting it makes
  // the next call open the cut file.
  evict_index_manager(t.table);

  // The failure concerns by_score alone: row 2 still reaches by_key, where the lookup further down
  // finds it.
  Status st = maintain_indexes_after_store(t.table, std::vector<uint64_t>{2}, std::vector<RowValues>{row("b", 2)});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, ErrorKind::InvalidData);
  EXPECT_FALSE(std::filesystem::exists(damaged));  // its contents are rebuilt, not trusted

  // A later write leaves the stale index to its rebuild instead of giving it
  // the new rows twice; the other index keeps up.
  ASSERT_TRUE(maintain_indexes_after_store(t.table, std::vector<uint64_t>{3}, std::vector<RowValues>{row("c", 2)}).ok());
  // A file written now would hold row 3 but lack rows 1 and 2, and lookups would miss them without
  // a sign; an absent file forces the rebuild.
  EXPECT_FALSE(std::filesystem::exists(damaged));
  IndexManager fresh = t.reloaded();
  auto key = index_range_lookup(fresh, "key", IndexPredicate::in({Value::string("a"), Value::string("b"), Value::string("c")}));
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key.value(), (RowIds{1, 2, 3}));
  // Its next use rebuilds it from the table's rows.
  fresh.row_reader = [](const std::vector<std::string>&, const IndexRowVisitor& visit) -> Status {
    ZARN_TRY(visit(1, row("a", 1)));
    ZARN_TRY(visit(2, row("b", 2)));
    return visit(3, row("c", 2));
  };
  auto score = index_range_lookup(fresh, "score", IndexPredicate::eq(Value::int64(2)));
  ASSERT_TRUE(score.ok()) << score.error().message;
  EXPECT_EQ(score.value(), (RowIds{2, 3}));
}

TEST(IndexMaintenance, InMemoryIndexesSurviveTheWritesThatMoveTheCounter) {
  const std::filesystem::path table = "zarndb_memory:maint/t.zarn";
  {
    auto handle = get_or_load_index_manager("zarndb_memory:maint", "t");
    ASSERT_TRUE(handle.ok());
    // Uses of the shared manager hold its mutex. The block releases it before the maintenance
    // call, which reaches the same manager through the table path.
    std::lock_guard lock((*handle)->mutex);
    ASSERT_TRUE(create_index((*handle)->manager, "s", {"score"}, IndexKind::BTree, false, DataType::Int64).ok());
  }
  ASSERT_TRUE(maintain_indexes_after_store(table, std::vector<uint64_t>{4}, std::vector<RowValues>{row("x", 9)}).ok());
  // An in-memory table has no index files to load again, so a manager discarded because the
  // counter moved would take its keys with it.
  bump_table_epoch(table);
  auto handle = get_or_load_index_manager("zarndb_memory:maint", "t");
  ASSERT_TRUE(handle.ok());
  std::lock_guard lock((*handle)->mutex);
  auto got = index_range_lookup((*handle)->manager, "score", IndexPredicate::eq(Value::int64(9)));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), RowIds{4});
}

TEST(IndexRows, BatchRowsBecomeRowValues) {
  arrow::Int64Builder ids;
  ASSERT_TRUE(ids.AppendValues({7, -1}).ok());
  arrow::Int32Builder n;
  ASSERT_TRUE(n.Append(3).ok());
  ASSERT_TRUE(n.AppendNull().ok());
  arrow::StringBuilder dict_values;
  ASSERT_TRUE(dict_values.AppendValues({"red", "blue"}).ok());
  arrow::Int32Builder codes;
  // Codes point into the dictionary values, so 1, 0 makes the rows blue, red.
  ASSERT_TRUE(codes.AppendValues({1, 0}).ok());
  arrow::TimestampBuilder ts(arrow::timestamp(arrow::TimeUnit::MICRO), arrow::default_memory_pool());
  ASSERT_TRUE(ts.AppendValues({-5, 6}).ok());
  auto dict = arrow::DictionaryArray::FromArrays(arrow::dictionary(arrow::int32(), arrow::utf8()), *codes.Finish(),
                                                 *dict_values.Finish());
  ASSERT_TRUE(dict.ok());
  auto schema = arrow::schema({arrow::field("_id", arrow::int64()), arrow::field("n", arrow::int32()),
                               arrow::field("color", (*dict)->type()), arrow::field("at", ts.type())});
  auto batch = arrow::RecordBatch::Make(schema, 2, {*ids.Finish(), *n.Finish(), *dict, *ts.Finish()});

  std::vector<std::pair<uint64_t, RowValues>> seen;
  // The column called missing is not in the schema: such a column is left out of the row values,
  // unlike the Null cell of n, which stays as a Null value. build_index_key relies on the
  // difference.
  Status st = visit_batch_rows(*batch, {"n", "color", "at", "missing"}, [&](uint64_t id, const RowValues& v) {
    seen.emplace_back(id, v);
    return ok_status();
  });
  ASSERT_TRUE(st.ok());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, 7u);
  EXPECT_EQ(seen[1].first, ~uint64_t{0});  // a signed id by its bit pattern
  EXPECT_EQ(seen[0].second.at("n"), Value::int32(3));
  EXPECT_TRUE(seen[1].second.at("n").is_null());
  EXPECT_EQ(seen[0].second.at("color"), Value::string("blue"));
  EXPECT_EQ(seen[1].second.at("at"), Value::timestamp(6));
  EXPECT_FALSE(seen[0].second.contains("missing"));

  // Without an _id column the rows cannot be identified, so the batch is refused as invalid data.
  auto no_ids = arrow::RecordBatch::Make(arrow::schema({arrow::field("n", arrow::int32())}), 2, {batch->column(1)});
  EXPECT_EQ(visit_batch_rows(*no_ids, {"n"}, [](uint64_t, const RowValues&) { return ok_status(); }).error().kind,
            ErrorKind::InvalidData);
}

}  // namespace
}  // namespace zarn::storage
