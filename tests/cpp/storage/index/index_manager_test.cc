/*
 * Tests the functions that work on an IndexManager: creating and dropping indexes, answering
 * whether a column has a usable one, and loading, rebuilding or invalidating contents. Definitions
 * live in defs, the names per column in column_indexes, and contents in loaded, so many checks
 * confirm that these three stay in step. Each test uses its own scratch directory. Catalog changes
 * reach another manager only after save_index_catalog, and a rebuild needs row_reader to be set
 * first.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "storage/index/index_catalog.h"
#include "support/scratch_dir.h"

namespace zarn::storage {
namespace {

using data::Value;
using testing::ScratchDir;
using K = IndexKey;

IndexManager new_manager(const std::filesystem::path& dir) {
  auto m = IndexManager::make_new("t", dir);
  EXPECT_TRUE(m.ok());
  return std::move(m).value();
}

// A table of rows given by id, read the way rebuilds read a table.
TableRowReader rows_of(std::vector<std::pair<uint64_t, RowValues>> rows) {
  // The lambda owns the rows, so a reader stored in row_reader outlives the call that made it. The
  // requested column list is ignored: each row hands over all its cells, and a row may lack the
  // indexed one.
  return [rows = std::move(rows)](const std::vector<std::string>&, const IndexRowVisitor& visit) -> Status {
    for (const auto& [id, values] : rows) ZARN_TRY(visit(id, values));
    return ok_status();
  };
}

TEST(IndexManagerOps, CreateChecksArgumentsAndRecordsTheDefinition) {
  ScratchDir dir;
  IndexManager m = new_manager(dir.path());
  ASSERT_TRUE(create_index(m, "ab", {"a", "b"}, IndexKind::BTree, false, DataType::Int64).ok());
  ASSERT_TRUE(create_index(m, "a1", {"a"}, IndexKind::Hash, true, DataType::Int64).ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "indexes"));
  // The two-column index gets key format 1 and the single-column one below gets 0; column holds
  // just the first of the columns.
  EXPECT_EQ(m.defs.at("ab").key_format, 1);
  EXPECT_EQ(m.defs.at("ab").column, "a");
  EXPECT_EQ(m.defs.at("a1").key_format, 0);
  // Names are listed in order of creation, not sorted: "ab" comes before "a1".
  EXPECT_EQ(m.column_indexes.at("a"), (std::vector<std::string>{"ab", "a1"}));
  EXPECT_EQ(m.column_indexes.at("b"), std::vector<std::string>{"ab"});
  EXPECT_EQ(m.loaded.at("a1").path, dir / "indexes/t_a1.hashidx");
  EXPECT_TRUE(m.dirty);
  EXPECT_EQ(list_table_indexes(m).size(), 2u);
  EXPECT_EQ(find_index(m, "ab")->columns.size(), 2u);
  EXPECT_EQ(find_index(m, "zz"), nullptr);

  struct Case { std::string name; std::vector<std::string> columns; ErrorKind kind; std::string message; };
  // The first case has both faults, a taken name and no columns, and expects InvalidInput, so the
  // column check must come before the name check.
  const Case cases[] = {
      {"ab", {}, ErrorKind::InvalidInput, "Index requires at least one column"},
      {"ab", {"c"}, ErrorKind::AlreadyExists, "Index 'ab' already exists"},
  };
  for (const auto& c : cases) {
    Status st = create_index(m, c.name, c.columns, IndexKind::Hash, false, DataType::Int64);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, c.kind);
    EXPECT_EQ(st.error().message, c.message);
  }
  // A refused create leaves nothing behind: column "c" gets no list, and "ab" keeps its first kind
  // although the call asked for Hash.
  EXPECT_FALSE(m.column_indexes.contains("c"));
  EXPECT_EQ(m.defs.at("ab").kind, IndexKind::BTree);
}

TEST(IndexManagerOps, DropRemovesDefinitionListsAndFile) {
  ScratchDir dir;
  IndexManager m = new_manager(dir.path());
  ASSERT_TRUE(create_index(m, "ab", {"a", "b"}, IndexKind::BTree, false, DataType::Int64).ok());
  ASSERT_TRUE(create_index(m, "a1", {"a"}, IndexKind::Hash, false, DataType::Int64).ok());
  ASSERT_TRUE(create_index(m, "never_saved", {"z"}, IndexKind::Hash, false, DataType::Int64).ok());
  m.loaded.erase("never_saved");  // as if its contents had never been written
  ASSERT_TRUE(save_index_catalog(m).ok());
  // With neither contents in memory nor a file, the drop below must still succeed from the
  // definition alone.
  std::filesystem::remove(dir / "indexes/t_never_saved.hashidx");
  EXPECT_TRUE(has_index_on_column(m, "a"));

  ASSERT_TRUE(drop_index(m, "a1").ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "indexes/t_a1.hashidx"));
  EXPECT_EQ(m.column_indexes.at("a"), std::vector<std::string>{"ab"});
  EXPECT_FALSE(has_index_on_column(m, "a"));  // only the composite is left
  EXPECT_TRUE(drop_index(m, "never_saved").ok());
  // Dropping the last index on a column removes the column's entry, not just the name in it.
  EXPECT_FALSE(m.column_indexes.contains("z"));
  EXPECT_TRUE(m.dirty);

  Status st = drop_index(m, "a1");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(st.error().message, "Index 'a1' not found");

  // The dropped indexes are gone after a reload too.
  ASSERT_TRUE(save_index_catalog(m).ok());
  auto again = load_index_catalog("t", dir.path());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->defs.size(), 1u);
  EXPECT_TRUE(again->defs.contains("ab"));
}

TEST(IndexManagerOps, ColumnQuestionsOfThePlanner) {
  ScratchDir dir;
  IndexManager m = new_manager(dir.path());
  ASSERT_TRUE(create_index(m, "ab", {"a", "b"}, IndexKind::BTree, false, DataType::Int64).ok());
  ASSERT_TRUE(create_index(m, "c_hash", {"c"}, IndexKind::Hash, false, DataType::Int64).ok());
  ASSERT_TRUE(create_index(m, "d_tree", {"d"}, IndexKind::BTree, false, DataType::Int64).ok());
  // A name listed for a column but absent from defs must count as no index.
  m.column_indexes["e"].push_back("no_definition");
  struct Case { std::string column; bool any, eq, range; };
  // Hash serves equality only and BTree serves ranges too, while the composite "ab" counts for
  // neither of its columns, not even the leading "a".
  const Case cases[] = {
      {"a", false, false, false}, {"b", false, false, false}, {"c", true, true, false},
      {"d", true, true, true},    {"e", false, false, false}, {"x", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_index_on_column(m, c.column), c.any) << c.column;
    EXPECT_EQ(has_usable_index_on_column(m, c.column, false), c.eq) << c.column;
    EXPECT_EQ(has_usable_index_on_column(m, c.column, true), c.range) << c.column;
  }
}

TEST(IndexManagerOps, LazyLoadReadsOnceAndRebuildsLostContents) {
  ScratchDir dir;
  {
    IndexManager m = new_manager(dir.path());
    ASSERT_TRUE(create_index(m, "u", {"a"}, IndexKind::BTree, true, DataType::Int64).ok());
    m.loaded.at("u").add(K::integer(1), 10);
    ASSERT_TRUE(save_index_catalog(m).ok());
  }
  auto m = load_index_catalog("t", dir.path());
  ASSERT_TRUE(m.ok());
  auto first = ensure_index_loaded(*m, "u");
  ASSERT_TRUE(first.ok());
  // With the file gone, the second call can succeed only from memory, and the equal pointers below
  // show that it hands out the same contents.
  std::filesystem::remove(dir / "indexes/t_u.btidx");
  auto second = ensure_index_loaded(*m, "u");  // no second read
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(*index_btree_lookup(**second, K::integer(1)), RowIds{10});

  auto missing = ensure_index_loaded(*m, "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "Index 'nope' not found");

  // A defined index whose file is gone is rebuilt from the table, never
  // answered as an empty index; without table rows that is an error.
  m->loaded.clear();
  auto lost = ensure_index_loaded(*m, "u");
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().kind, ErrorKind::InvalidData);
  // Row 6 has no "a" cell and is left out of the index, hence two entries from three rows.
  m->row_reader = rows_of({{4, {{"a", Value::int64(1)}}}, {5, {{"a", Value::int64(2)}}}, {6, {}}});
  auto rebuilt = ensure_index_loaded(*m, "u");
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().message;
  EXPECT_EQ((*rebuilt)->entry_count, 2u);
  EXPECT_EQ(*index_btree_lookup(**rebuilt, K::integer(2)), RowIds{5});
  // Rebuilt contents exist only in memory; the save that follows writes the deleted file again.
  EXPECT_TRUE((*rebuilt)->dirty);
  ASSERT_TRUE(save_index_catalog(*m).ok());
  EXPECT_TRUE(std::filesystem::exists(dir / "indexes/t_u.btidx"));
}

TEST(IndexManagerOps, RebuildOfUniqueIndexOverDuplicatesFailsAndKeepsContents) {
  ScratchDir dir;
  IndexManager m = new_manager(dir.path());
  ASSERT_TRUE(create_index(m, "u", {"name"}, IndexKind::Hash, true, DataType::String).ok());
  // Two nulls count as the same key here, so the second row breaks uniqueness.
  m.row_reader = rows_of({{1, {{"name", Value::null()}}}, {2, {{"name", Value::null()}}}});
  Status st = rebuild_index(m, "u");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, ErrorKind::AlreadyExists);
  EXPECT_EQ(st.error().message, "Duplicate key in unique hash index 'name'");
  // The first row must not remain after the failure: the index still holds the zero keys it had
  // before the rebuild.
  EXPECT_EQ(m.loaded.at("u").key_count(), 0u);
}

TEST(IndexManagerOps, StaleIndexIsRebuiltOnNextUse) {
  ScratchDir dir;
  IndexManager m = new_manager(dir.path());
  ASSERT_TRUE(create_index(m, "i", {"a"}, IndexKind::BTree, false, DataType::Int64).ok());
  ASSERT_TRUE(save_index_catalog(m).ok());
  // Only the contents go, from memory and disk; the definition saved above lets another manager
  // know the index and rebuild it.
  ASSERT_TRUE(mark_index_stale(m, "i").ok());
  EXPECT_FALSE(m.loaded.contains("i"));
  EXPECT_FALSE(std::filesystem::exists(dir / "indexes/t_i.btidx"));
  // Another process loading the catalog sees the lost contents too.
  auto other = load_index_catalog("t", dir.path());
  ASSERT_TRUE(other.ok());
  other->row_reader = rows_of({{9, {{"a", Value::int64(3)}}}});
  auto got = ensure_index_loaded(*other, "i");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*index_btree_lookup(**got, K::integer(3)), RowIds{9});
}

}  // namespace
}  // namespace zarn::storage
