// Secondary indexes kept in step by the engine's row writes.
#include <gtest/gtest.h>

#include <fstream>

#include "storage/engine/storage_engine.h"
#include "storage/engine/engine_writes.h"
#include "storage/index/index_cache.h"
#include "storage/index/index_catalog.h"
#include "storage/index/index_lookups.h"
#include "storage/index/index_maintenance.h"
#include "support/engine_tables.h"
#include "support/scratch_dir.h"

namespace zarn::storage {
namespace {

using data::Value;
using testing::read_who_seq;
using testing::ScratchDir;
using testing::who_seq_row;
using Op = IndexPredicate::Op;

// A unique hash index on seq and an ordered index on who.
void create_indexes(const std::filesystem::path& dir) {
  // Takes the manager from the cache, so callers that need the files read again must evict it
  // first.
  auto handle = get_or_load_index_manager(dir, "t");
  ASSERT_TRUE(handle.ok()) << handle.error().message;
  std::lock_guard lock((*handle)->mutex);
  IndexManager& m = (*handle)->manager;
  ASSERT_TRUE(create_index(m, "seq_u", {"seq"}, IndexKind::Hash, true, DataType::Int64).ok());
  ASSERT_TRUE(create_index(m, "who_t", {"who"}, IndexKind::BTree, false, DataType::Int64).ok());
  ASSERT_TRUE(save_index_catalog(m).ok());
}

// Ids of the stored rows whose who lies in [lo, hi], as a scan finds them.
RowIds scan_who(const std::filesystem::path& table, int64_t lo, int64_t hi) {
  const auto stored = read_who_seq(table);
  RowIds out;
  for (size_t i = 0; i < stored.ids.size(); ++i) {
    // Both bounds are inclusive, matching IndexPredicate::between. This scan is the independent
    // answer that index lookups are held against.
    if (stored.cells[i].first >= lo && stored.cells[i].first <= hi) out.push_back(stored.ids[i]);
  }
  return out;
}

// Sorts the ids because an index may return them in key order, while a scan gives them in table
// order. A lookup that fails is recorded and gives an empty list, so value() is not called without
// a result.
RowIds lookup(IndexManager& m, const std::string& column, const IndexPredicate& p) {
  auto got = index_range_lookup(m, column, p);
  EXPECT_TRUE(got.ok());
  if (!got.ok()) return {};
  RowIds ids = got.value();
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(IndexEngineWrites, RowWritesKeepIndexesAndRefuseDuplicates) {
  ScratchDir dir;
  const auto table = dir / "t.zarn";
  create_indexes(dir.path());
  auto stored = store_rows(table, {who_seq_row(0, 10), who_seq_row(1, 11), who_seq_row(1, 12)}, Durability::Fast);
  ASSERT_TRUE(stored.ok()) << stored.error().message;

  // The second batch clashes only with itself, so looking up each row in the stored index before
  // adding any would miss it.
  const std::vector<std::vector<ValueRow>> refused = {
      {who_seq_row(7, 11)},                         // a key the index holds
      {who_seq_row(7, 20), who_seq_row(8, 20)},     // one key twice in the batch
  };
  for (const auto& rows : refused) {
    auto st = store_rows(table, rows, Durability::Fast);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, ErrorKind::AlreadyExists);
    // The message names the column "seq" and not the index "seq_u".
    EXPECT_EQ(st.error().message, "Duplicate key in unique hash index 'seq'");
  }
  EXPECT_EQ(read_who_seq(table).ids, (std::vector<uint64_t>{1, 2, 3}));  // the table is unchanged

  TypedColumnBatch columns;
  // Columns are paired by position, giving rows (2, 13) and (3, 14) with ids 4 and 5.
  columns.integers = {{"who", {2, 3}}, {"seq", {13, 14}}};
  auto typed = store_rows_locked(table, columns, Durability::Fast);
  ASSERT_TRUE(typed.ok()) << typed.error().message;
  TypedColumnBatch dup;
  // Key 13 came in through the typed batch just above, so a refusal here proves that this path
  // adds keys to the index as well as checking them.
  dup.integers = {{"who", {4}}, {"seq", {13}}};
  EXPECT_FALSE(store_rows_locked(table, dup, Durability::Fast).ok());
  // Three rows from the first store and two from the typed one; none of the refused batches left a
  // row.
  ASSERT_EQ(read_who_seq(table).ids.size(), 5u);

  // What a scan finds, from indexes loaded afresh from their files.
  evict_index_manager(table);
  auto reopened = load_index_catalog("t", dir.path());
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(lookup(*reopened, "who", IndexPredicate::between(Value::int64(1), Value::int64(2))), scan_who(table, 1, 2));
  // A float bound is compared with integer keys by value: below 0.5 lies only who 0.
  EXPECT_EQ(lookup(*reopened, "who", IndexPredicate::compare(Op::Lt, Value::float64(0.5))), scan_who(table, 0, 0));
  EXPECT_EQ(lookup(*reopened, "who", IndexPredicate::compare(Op::Ge, Value::int64(0))), scan_who(table, 0, 3));
  // Key 10 belongs to row 1 and key 14 to row 5, while 99 matches nothing and is passed over
  // without an error.
  EXPECT_EQ(lookup(*reopened, "seq", IndexPredicate::in({Value::int64(14), Value::int64(10), Value::int64(99)})),
            (RowIds{1, 5}));
}

// Lookups through the cached manager of the table.
FastPath<RowIds> cached_lookup(const std::filesystem::path& dir, const std::string& column, const IndexPredicate& p) {
  auto handle = get_or_load_index_manager(dir, "t");
  if (!handle.ok()) return std::move(handle).error();
  // The lock covers the whole lookup, which may have to load or rebuild the index in the shared
  // manager.
  std::lock_guard lock((*handle)->mutex);
  return index_range_lookup((*handle)->manager, column, p);
}

TEST(IndexEngineWrites, IndexesOverExistingRowsAreFilledAndLostOrDamagedFilesRebuilt) {
  ScratchDir dir;
  const auto table = dir / "t.zarn";
  ASSERT_TRUE(store_rows(table, {who_seq_row(3, 1), who_seq_row(4, 2), who_seq_row(3, 3)}, Durability::Fast).ok());
  {
    // The block releases the mutex before cached_lookup locks the same one below.
    auto handle = get_or_load_index_manager(dir.path(), "t");
    ASSERT_TRUE(handle.ok());
    std::lock_guard lock((*handle)->mutex);
    IndexManager& m = (*handle)->manager;
    ASSERT_TRUE(create_index(m, "who_t", {"who"}, IndexKind::BTree, false, DataType::Int64).ok());
    ASSERT_TRUE(create_index(m, "who_u", {"who"}, IndexKind::Hash, true, DataType::Int64).ok());
    // Creating an index over a table with rows does not fill it; this call reads the rows in.
    ASSERT_TRUE(rebuild_index(m, "who_t").ok());
    // A unique index over rows that already share a key cannot be made.
    Status dup = rebuild_index(m, "who_u");
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().message, "Duplicate key in unique hash index 'who'");
    // Rows 1 and 3 share who 3, so who_u cannot be built. It is dropped before the save so that
    // the catalog names only who_t.
    ASSERT_TRUE(drop_index(m, "who_u").ok());
    ASSERT_TRUE(save_index_catalog(m).ok());
  }
  const auto eq3 = IndexPredicate::eq(Value::int64(3));
  auto found = cached_lookup(dir.path(), "who", eq3);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value(), scan_who(table, 3, 3));

  // A lost file is rebuilt from the table's rows.
  const auto file = dir / "indexes/t_who_t.btidx";
  std::filesystem::remove(file);
  // Without the eviction the copy in memory would answer, and the missing file would go unnoticed.
  evict_index_manager(table);
  found = cached_lookup(dir.path(), "who", eq3);
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_EQ(found.value(), scan_who(table, 3, 3));

  // A damaged one is reported, and rebuilt once the next write finds it.
  std::ofstream(file, std::ios::binary) << "damaged";
  evict_index_manager(table);
  found = cached_lookup(dir.path(), "who", eq3);
  // Damage is an error and not merely "no index applies", so the caller gets to see it. A lost
  // file, by contrast, was rebuilt silently above.
  ASSERT_TRUE(found.is_error());
  EXPECT_EQ(found.error().kind, ErrorKind::InvalidData);
  ASSERT_TRUE(store_rows(table, {who_seq_row(3, 4)}, Durability::Fast).ok());
  found = cached_lookup(dir.path(), "who", eq3);
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_EQ(found.value(), scan_who(table, 3, 3));
  // Rows 1, 3 and the new row 4. The fixed count guards against the scan and the index being wrong
  // in the same way.
  EXPECT_EQ(found.value().size(), 3u);
}

TEST(IndexEngineWrites, DamagedUniqueIndexIsRebuiltBeforeItJudgesAWrite) {
  ScratchDir dir;
  const auto table = dir / "t.zarn";
  create_indexes(dir.path());
  ASSERT_TRUE(store_rows(table, {who_seq_row(1, 1), who_seq_row(2, 2)}, Durability::Fast).ok());
  std::ofstream(dir / "indexes/t_seq_u.hashidx", std::ios::binary) << "damaged";
  evict_index_manager(table);
  // Key 2 is already held by row 2, but the index file can no longer say so. The refusal must come
  // from an index rebuilt from the rows, and as AlreadyExists rather than as a damage error.
  auto dup = store_rows(table, {who_seq_row(3, 2)}, Durability::Fast);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().kind, ErrorKind::AlreadyExists);
  ASSERT_TRUE(store_rows(table, {who_seq_row(3, 3)}, Durability::Fast).ok());
  // Evicted again so that the answer comes from the files, which shows that the rebuilt index was
  // also saved.
  evict_index_manager(table);
  auto seq = cached_lookup(dir.path(), "seq", IndexPredicate::in({Value::int64(1), Value::int64(2), Value::int64(3)}));
  ASSERT_TRUE(seq.ok()) << seq.error().message;
  // The new row has id 3, so the refused one used up no id.
  EXPECT_EQ(seq.value(), (RowIds{1, 2, 3}));
}

TEST(IndexEngineWrites, RowsStoredElsewhereAreReadBackById) {
  ScratchDir dir;
  const auto table = dir / "t.zarn";
  ASSERT_TRUE(store_rows(table, {who_seq_row(1, 1), who_seq_row(2, 2), who_seq_row(1, 3)}, Durability::Fast).ok());
  create_indexes(dir.path());  // empty: as if rows 1 and 3 had been stored without maintenance
  // Only the given ids are read back and indexed. Id 99 has no row and is skipped without failing
  // the call.
  ASSERT_TRUE(maintain_indexes_after_store(table, std::vector<uint64_t>{1, 3, 99}).ok());
  auto found = cached_lookup(dir.path(), "who", IndexPredicate::eq(Value::int64(1)));
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value(), (RowIds{1, 3}));
  auto seq = cached_lookup(dir.path(), "seq", IndexPredicate::eq(Value::int64(2)));
  ASSERT_TRUE(seq.ok());
  // Row 2 was not in the list, so its key is absent. The lookup answers from the index alone and
  // does not notice the row in the table.
  EXPECT_TRUE(seq.value().empty());
}

}  // namespace
}  // namespace zarn::storage
