// The storage front door: every store kind and change of a `Table` handle is
// read back by its lookups with everything pending merged, the rows that fit
// the table exactly take the row log, and the database's cache answers the
// table's one object in this process until a change makes it forget it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/api/database.h"
#include "storage/api/table.h"
#include "storage/engine/table_owner_registry.h"
#include "storage/table/table_storage.h"
#include "support/scratch_dir.h"

namespace zarn::storage {
namespace {

using data::Value;
using testing::ScratchDir;

ValueRow row(int64_t k, std::string s) { return {{"k", Value::int64(k)}, {"s", Value::string(std::move(s))}}; }

// The lookups of the ids as (k, s) pairs; ("", -1) for an id with no row.
std::vector<std::pair<int64_t, std::string>> seen(Table& t, const std::vector<uint64_t>& ids) {
  auto rows = t.lookup(ids);
  EXPECT_TRUE(rows.ok()) << rows.error().message;
  std::vector<std::pair<int64_t, std::string>> out;
  for (const auto& r : *rows) {
    if (!r) {
      out.emplace_back(-1, "");
      continue;
    }
    const Value* k = nullptr;
    const Value* s = nullptr;
    for (const auto& [name, value] : *r) {
      if (name == "k") k = &value;
      if (name == "s") s = &value;
    }
    if (!k || !s || k->kind() != data::ValueKind::Int64 || !(s->is_null() || s->kind() == data::ValueKind::String)) {
      ADD_FAILURE() << "unexpected row of " << r->size() << " cells";
      out.emplace_back(-2, "");
      continue;
    }
    out.emplace_back(k->as_int64(), s->is_null() ? "<null>" : s->as_string());
  }
  return out;
}

class TableApiTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
  Database db_{dir_.path(), Durability::Fast, false};
  Table table() { return db_.table(dir_ / "t.zarn", "t"); }
};

TEST_F(TableApiTest, EveryStoreKindIsReadBackMerged) {
  Table t = table();
  // The first store gives the table its file (nothing to append to yet).
  ASSERT_EQ(*t.store_rows({row(1, "a")}), (std::vector<uint64_t>{1}));
  auto shape = t.shape();
  ASSERT_TRUE(shape.ok());
  EXPECT_EQ(shape->codes.size(), 2u);
  // A row that fits exactly goes to the log; one with a null does not.
  auto logged = t.append_to_log(std::vector<ValueRow>{row(2, "b")}, LogStore::Plain);
  ASSERT_TRUE(logged.ok());
  ASSERT_TRUE(logged->has_value());
  EXPECT_EQ(**logged, (std::vector<uint64_t>{2}));
  ValueRow with_null{{"k", Value::int64(3)}, {"s", Value()}};
  auto refused = t.append_to_log(std::vector<ValueRow>{with_null}, LogStore::Durable);
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(refused->has_value());
  EXPECT_EQ(*t.store_row(with_null, *shape), (std::vector<uint64_t>{3}));
  EXPECT_EQ(*t.store_row(row(4, "d"), *shape), (std::vector<uint64_t>{4}));
  TypedColumnBatch batch;
  batch.integers.emplace_back("k", std::vector<int64_t>{5, 6});
  batch.strings.emplace_back("s", std::vector<std::string>{"e", "f"});
  EXPECT_EQ(*t.store_columns(std::move(batch), true), (std::vector<uint64_t>{5, 6}));
  using Rows = std::vector<std::pair<int64_t, std::string>>;
  EXPECT_EQ(seen(t, {1, 2, 3, 4, 5, 6, 7}),
            (Rows{{1, "a"}, {2, "b"}, {3, "<null>"}, {4, "d"}, {5, "e"}, {6, "f"}, {-1, ""}}));
  ASSERT_TRUE(t.flush().ok());
  EXPECT_EQ(*t.row_count(), 6u);
  // A second database on the directory reads the same rows from the files.
  Database other(dir_.path(), Durability::Fast, false);
  Table again = other.table(dir_ / "t.zarn", "t");
  EXPECT_EQ(seen(again, {6, 2}), (Rows{{6, "f"}, {2, "b"}}));
}

TEST_F(TableApiTest, ChangesAreSeenByLookupsAndForgetTheCachedObject) {
  Table t = table();
  ASSERT_TRUE(t.store_rows({row(1, "a"), row(2, "b"), row(3, "c"), row(4, "d")}).ok());
  ASSERT_TRUE(t.lookup(std::vector<uint64_t>{1}).ok());
  EXPECT_NE(db_.cached(t.path(), t.name()), nullptr);
  EXPECT_EQ(*t.delete_ids(std::vector<int64_t>{2, 9}), 1u);
  EXPECT_EQ(db_.held(t.path(), t.name()), nullptr);
  EXPECT_TRUE(*t.replace(3, row(30, "cc")));
  EXPECT_FALSE(*t.replace(2, row(20, "bb")));
  auto code = t.numeric_column("k");
  ASSERT_TRUE(code.ok());
  ASSERT_TRUE(code->has_value());
  EXPECT_EQ(*t.update_numeric(std::vector<int64_t>{1, 2}, "k", **code, std::vector<Value>{Value::int64(10), Value::int64(0)}),
            (std::vector<int>{1, 0}));
  auto chosen = t.delete_chosen([](TableStorage&) -> Result<std::vector<uint64_t>> { return std::vector<uint64_t>{4}; });
  ASSERT_TRUE(chosen.ok());
  EXPECT_EQ(*chosen, 1u);
  using Rows = std::vector<std::pair<int64_t, std::string>>;
  EXPECT_EQ(seen(t, {1, 2, 3, 4}), (Rows{{10, "a"}, {-1, ""}, {30, "cc"}, {-1, ""}}));
  EXPECT_EQ(*t.open_row_count(), 2u);
  // The object the cache answers is the table's one object in this process.
  auto opened = t.open();
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, entered_table_owner(t.path()));
}

TEST_F(TableApiTest, CompressionChangesOnlyWhileTheTableHoldsNoRows) {
  Table t = table();
  ASSERT_TRUE(t.store_rows({row(1, "a")}).ok());
  ASSERT_EQ(*t.delete_ids(std::vector<int64_t>{1}), 1u);
  ASSERT_TRUE(t.flush().ok());
  EXPECT_TRUE(*t.set_compression(2));
  EXPECT_EQ(*t.compression(), 2);
  ASSERT_TRUE(t.store_rows({row(2, "b")}).ok());
  EXPECT_FALSE(*t.set_compression(1));
  EXPECT_EQ(*t.compression(), 2);
}

}  // namespace
}  // namespace zarn::storage
