/*
 * Exercises the index catalog and index files end to end on scratch directories. Helpers build
 * catalog and index bytes by hand, so tests can compare stored files with an expected layout or
 * feed damaged ones to the loaders. The usual path is to create indexes in a manager, add keys,
 * save, reload the catalog, and then load an index on demand through ensure_index_loaded. The rest
 * covers table removal, dirty tracking, the exclusive lock a save needs, in-memory databases, and
 * names that would leave the index directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "common/files/fs.h"
#include "data/value_record.h"
#include "storage/index/index_cache.h"
#include "storage/index/index_catalog.h"
#include "support/scratch_dir.h"

namespace zarn::storage {
namespace {

using data::Value;
using testing::ScratchDir;
using K = IndexKey;
using Bytes = std::vector<uint8_t>;

// Uses EXPECT because ASSERT needs a void function, so a failed make_new is recorded here and
// value() is still called.
IndexManager new_manager(const std::filesystem::path& dir, const std::string& table = "t") {
  auto m = IndexManager::make_new(table, dir);
  EXPECT_TRUE(m.ok()) << m.error().message;
  return std::move(m).value();
}

void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
  // A fresh scratch directory has no indexes folder, and an ofstream does not create parent
  // directories.
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream is closed at the end of the statement, so the bytes can be read back by
  // the next call.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Bytes read_bytes(const std::filesystem::path& path) {
  auto s = fs::read_file(path.native());
  EXPECT_TRUE(s.ok());
  return Bytes(s->begin(), s->end());
}

// Copies the value in the host's byte order, eight bytes wide, as counts and row ids appear in
// these files.
Bytes u64(uint64_t v) {
  Bytes b(8);
  std::memcpy(b.data(), &v, 8);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Goes through the production record writer, so the expected bytes carry the same length prefix as
// real files: eight bytes, then the characters.
Bytes text(const std::string& s) {
  Bytes b;
  data::record_put_string(b, s);
  return b;
}

// A catalog entry for index `name` on column c with the given kind word.
Bytes catalog_entry(const std::string& name, uint32_t kind) {
  // The kind is taken as a raw word and not as an IndexKind, so a test can write a value that the
  // enum lacks, such as 2.
  Bytes k(4), type(4);
  std::memcpy(k.data(), &kind, 4);
  type[0] = 5;  // Int64
  // The order of the parts is the stored order of the fields. Shifting or dropping one would make
  // the damage cases fail for a different reason than the one they are meant to show.
  return cat({text(name), text(name), text("c"), k, Bytes{0}, type, u64(0), u64(1), text("c"), Bytes{0}});
}

// Two indexes, filled and saved: a composite ordered index and a hash index.
IndexManager saved_table(const std::filesystem::path& dir) {
  // The returned manager still holds both indexes in memory and is clean, because the save has
  // just written them. SaveWritesOnlyWhatIsDirty depends on that.
  IndexManager m = new_manager(dir);
  EXPECT_TRUE(create_index(m, "by_ab", {"a", "b"}, IndexKind::BTree, false, DataType::Int64).ok());
  EXPECT_TRUE(create_index(m, "by_name", {"name"}, IndexKind::Hash, true, DataType::String).ok());
  IndexData& ab = m.loaded.at("by_ab");
  // Keys go in out of order, and two row ids share one key. The ordered index thus ends with three
  // keys and four entries, which the reload test checks separately.
  ab.add(K::composite(1, {K::integer(2), K::string("x")}), 7);
  ab.add(K::composite(1, {K::integer(1), K::null()}), 8);
  ab.add(K::composite(1, {K::integer(1), K::null()}), 9);
  ab.add(K::null(), 10);
  m.loaded.at("by_name").add(K::string("ann"), 3);
  Status st = save_index_catalog(m);
  EXPECT_TRUE(st.ok()) << st.error().message;
  return m;
}

// A table path's database directory and table name, as its parent and stem.
TEST(IndexCatalog, TablePathsSplitIntoDirectoryAndName) {
  struct Case { const char* path; const char* dir; const char* name; };
  // A path that ends in a slash or is empty has no file part, so the name falls back to "default":
  // "db/orders/" gives directory "db/orders". Only the last extension is cut, so "a.b.zarn" gives
  // "a.b", and a leading dot does not start an extension.
  const Case cases[] = {
      {"db/orders.zarn", "db", "orders"},   {"/r/db/orders.zarn", "/r/db", "orders"},
      {"orders.zarn", ".", "orders"},       {"/orders.zarn", "/", "orders"},
      {"db//orders.zarn", "db", "orders"},  {"//orders", "/", "orders"},
      {"db/a.b.zarn", "db", "a.b"},         {"db/.hidden", "db", ".hidden"},
      {"db/..", "db", ".."},                {"db/orders/", "db/orders", "default"},
      {"/", "/", "default"},                {"", ".", "default"},
      {"zarndb_memory:d/t.zarn", "zarndb_memory:d", "t"},
  };
  for (const auto& c : cases) {
    auto [dir, name] = split_table_path(c.path);
    // Compares the native strings because path equality works by element and would accept "db//x"
    // for "db/x".
    EXPECT_EQ(dir.native(), c.dir) << c.path;
    EXPECT_EQ(name, c.name) << c.path;
  }
}

TEST(IndexCatalog, SavedIndexesSurviveReload) {
  ScratchDir dir;
  // Kept so that the creation time read back can be compared with the one first assigned.
  IndexManager before = saved_table(dir.path());
  EXPECT_TRUE(std::filesystem::exists(dir / "indexes/t.idxcat"));
  EXPECT_TRUE(std::filesystem::exists(dir / "indexes/t_by_ab.btidx"));
  EXPECT_TRUE(std::filesystem::exists(dir / "indexes/t_by_name.hashidx"));
  for (const auto& e : std::filesystem::directory_iterator(dir / "indexes")) {
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();  // written through a rename
  }

  auto after = load_index_catalog("t", dir.path());
  ASSERT_TRUE(after.ok()) << after.error().message;
  // Loading the catalog brings in definitions only. The entries of an index stay on disk until
  // ensure_index_loaded asks for them.
  EXPECT_TRUE(after->loaded.empty());
  EXPECT_FALSE(after->dirty);
  ASSERT_EQ(after->defs.size(), 2u);
  const IndexDef& ab = after->defs.at("by_ab");
  EXPECT_EQ(ab.columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ab.key_format, 1);
  EXPECT_EQ(ab.created_at, before.defs.at("by_ab").created_at);
  EXPECT_TRUE(after->defs.at("by_name").unique);
  EXPECT_EQ(after->defs.at("by_name").data_type, DataType::String);
  // The map from column to index names is filled again on load, and a composite index is listed
  // under its second column too.
  EXPECT_EQ(after->column_indexes.at("b"), std::vector<std::string>{"by_ab"});
  EXPECT_EQ(after->column_indexes.at("name"), std::vector<std::string>{"by_name"});

  auto loaded = ensure_index_loaded(*after, "by_ab");
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  const IndexData& got = **loaded;
  // Counts row ids and not keys: ids 7, 8, 9 and 10 lie under three keys.
  EXPECT_EQ(got.entry_count, 4u);
  EXPECT_FALSE(got.dirty);
  EXPECT_EQ(got.path, dir / "indexes/t_by_ab.btidx");
  std::vector<K> keys;
  for (const auto& [k, ids] : std::get<BTreeEntries>(got.entries)) keys.push_back(k);
  // Null sorts before the composites, and composites sort by their parts, so (1, null) precedes
  // (2, "x") although it was added later.
  EXPECT_EQ(keys, (std::vector<K>{K::null(), K::composite(1, {K::integer(1), K::null()}),
                                  K::composite(1, {K::integer(2), K::string("x")})}));
  EXPECT_EQ(*index_btree_lookup(got, K::composite(1, {K::integer(1), K::null()})), (RowIds{8, 9}));
  // The file itself lists the keys in that order, after the column and flag.
  const Bytes file = read_bytes(got.path);
  // The 22 bytes are nine for the column text (eight of length, one letter), one for the unique
  // flag, eight for the key count and the first four of the null key. The size check comes first
  // because the slice below would otherwise run past the end.
  ASSERT_GE(file.size(), 22u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 22), cat({text("a"), Bytes{0}, u64(3), {0, 0, 0, 0}}));

  auto hashed = ensure_index_loaded(*after, "by_name");
  ASSERT_TRUE(hashed.ok());
  EXPECT_EQ((*hashed)->kind(), IndexKind::Hash);
  // Despite its name, index_btree_lookup also answers from a hash index.
  EXPECT_EQ(*index_btree_lookup(**hashed, K::string("ann")), RowIds{3});
}

// A dropped table's indexes go with it; a table whose name starts like its
// keeps its own, and an unreadable catalog is removed all the same.
TEST(IndexCatalog, RemovingATablesIndexesLeavesOtherTablesAlone) {
  ScratchDir dir;
  (void)saved_table(dir.path());
  // Table "t_by" with index "ab" and table "t" with index "by_ab" both produce the file stem
  // t_by_ab; only the extension differs here. Removal by the prefix "t_" would therefore delete
  // the wrong table's file.
  IndexManager other = new_manager(dir.path(), "t_by");
  ASSERT_TRUE(create_index(other, "ab", {"a"}, IndexKind::Hash, false, DataType::Int64).ok());
  ASSERT_TRUE(save_index_catalog(other).ok());
  ASSERT_TRUE(std::filesystem::exists(dir / "indexes/t_by_ab.hashidx"));

  remove_table_indexes(dir / "t.zarn");
  EXPECT_FALSE(std::filesystem::exists(dir / "indexes/t.idxcat"));
  EXPECT_FALSE(std::filesystem::exists(dir / "indexes/t_by_ab.btidx"));
  EXPECT_FALSE(std::filesystem::exists(dir / "indexes/t_by_name.hashidx"));
  EXPECT_TRUE(std::filesystem::exists(dir / "indexes/t_by.idxcat"));
  EXPECT_TRUE(std::filesystem::exists(dir / "indexes/t_by_ab.hashidx"));
  // With the catalog gone, loading succeeds with no definitions, as for a table that never had
  // indexes.
  auto reloaded = load_index_catalog("t", dir.path());
  ASSERT_TRUE(reloaded.ok());
  EXPECT_TRUE(reloaded->defs.empty());

  // Three bytes cannot even hold the eight-byte entry count, so no index names can be read from
  // this catalog.
  write_bytes(dir / "indexes/u.idxcat", Bytes{1, 2, 3});
  remove_table_indexes(dir / "u.zarn");
  EXPECT_FALSE(std::filesystem::exists(dir / "indexes/u.idxcat"));
}

TEST(IndexCatalog, SaveWritesOnlyWhatIsDirty) {
  ScratchDir dir;
  IndexManager m = saved_table(dir.path());
  // The files are deleted behind the manager's back, so any that reappears must have been written
  // by the save that follows.
  std::filesystem::remove(dir / "indexes/t.idxcat");
  std::filesystem::remove(dir / "indexes/t_by_ab.btidx");
  std::filesystem::remove(dir / "indexes/t_by_name.hashidx");
  // Removing a path that does not exist returns false without throwing, so these two lines work
  // whether or not a log is present.
  std::filesystem::remove(dir / "indexes/t_by_ab.btidx.log");
  std::filesystem::remove(dir / "indexes/t_by_name.hashidx.log");
  ASSERT_TRUE(save_index_catalog(m).ok());
  EXPECT_TRUE(std::filesystem::is_empty(dir / "indexes"));
  // Adding a key dirties this one index. The definitions have not changed, so the catalog and the
  // other index must stay absent.
  m.loaded.at("by_name").add(K::string("bob"), 4);
  ASSERT_TRUE(save_index_catalog(m).ok());
  EXPECT_TRUE(std::filesystem::exists(dir / "indexes/t_by_name.hashidx"));
  EXPECT_FALSE(std::filesystem::exists(dir / "indexes/t.idxcat"));
  EXPECT_FALSE(std::filesystem::exists(dir / "indexes/t_by_ab.btidx"));
}

TEST(IndexCatalog, SaveNeedsTheTablesExclusiveLock) {
  ScratchDir dir;
  IndexManager m = new_manager(dir.path());
  ASSERT_TRUE(create_index(m, "i", {"c"}, IndexKind::BTree, false, DataType::Int64).ok());
  {
    // The inner block limits the life of the shared lock, which would otherwise stand in the way
    // of the exclusive one requested after it.
    auto shared = lock_table_file(m.table_path(), /*exclusive=*/false);
    ASSERT_TRUE(shared.ok());
    Status st = save_index_catalog(m, *shared);
    ASSERT_FALSE(st.ok());
    // The wrong kind of lock is refused as a caller's mistake, before any catalog is written.
    EXPECT_EQ(st.error().kind, ErrorKind::InvalidInput);
    EXPECT_FALSE(std::filesystem::exists(dir / "indexes/t.idxcat"));
    // Another writer of the table waits for the lock (here: gives up at once).
    auto other = lock_table_file(m.table_path(), /*exclusive=*/true, std::chrono::milliseconds(0));
    EXPECT_FALSE(other.ok());
  }
  auto held = lock_table_file(m.table_path(), /*exclusive=*/true);
  ASSERT_TRUE(held.ok());
  // The refused save left the manager dirty, so the same manager still writes its catalog and
  // index file here.
  EXPECT_TRUE(save_index_catalog(m, *held).ok());
  EXPECT_TRUE(std::filesystem::exists(dir / "indexes/t.idxcat"));
  EXPECT_TRUE(std::filesystem::exists(dir / "indexes/t_i.btidx"));
}

TEST(IndexCatalog, MissingDirectoryAndMemoryDatabasesGiveEmptyManagers) {
  ScratchDir dir;
  auto m = load_index_catalog("t", dir.path());
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->defs.empty());
  // Loading must not create the directory as a side effect.
  EXPECT_FALSE(std::filesystem::exists(dir / "indexes"));

  // The path prefix alone marks the database as in memory. Saving it then succeeds and clears the
  // dirty flag without touching the file system.
  auto mem = load_index_catalog("t", "zarndb_memory:db");
  ASSERT_TRUE(mem.ok());
  EXPECT_TRUE(mem->in_memory);
  ASSERT_TRUE(create_index(*mem, "i", {"c"}, IndexKind::Hash, false, DataType::Int64).ok());
  mem->loaded.at("i").add(K::integer(1), 1);
  EXPECT_TRUE(save_index_catalog(*mem).ok());
  EXPECT_FALSE(mem->dirty);
  EXPECT_FALSE(std::filesystem::exists("zarndb_memory:db"));
}

TEST(IndexCatalog, DamagedCatalogsAreInvalidData) {
  ScratchDir dir;
  const auto path = dir / "indexes/t.idxcat";
  struct Case { Bytes bytes; std::string message; };  // empty message: only the kind is checked
  // The first two inputs are shorter than the eight-byte count, and the third promises an entry
  // but ends. A kind of 2 is the first value outside the two known kinds, and its message is
  // compared word for word.
  const Case cases[] = {
      {Bytes{}, ""},
      {Bytes(7, 0), ""},
      {u64(1), ""},
      {cat({u64(1), catalog_entry("i", 2)}), "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {cat({u64(2), catalog_entry("i", 0)}), ""},                          // ends before the second entry
      {cat({u64(1), catalog_entry("../../escape", 0)}), ""},               // names a file outside the directory
      {cat({u64(uint64_t{1} << 60), catalog_entry("i", 0)}), ""},          // count not trusted for allocation
  };
  for (const auto& c : cases) {
    write_bytes(path, c.bytes);
    auto m = load_index_catalog("t", dir.path());
    ASSERT_FALSE(m.ok()) << c.bytes.size();
    EXPECT_EQ(m.error().kind, ErrorKind::InvalidData) << m.error().message;
    if (!c.message.empty()) {
      EXPECT_EQ(m.error().message, c.message);
    }
  }
  // Eight zero bytes are a whole count of zero, which makes a valid empty catalog, unlike the
  // seven bytes refused above.
  write_bytes(path, Bytes(8, 0));
  auto empty = load_index_catalog("t", dir.path());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->defs.empty());

  // A repeated entry replaces the earlier one; trailing bytes are ignored.
  write_bytes(path, cat({u64(2), catalog_entry("i", 0), catalog_entry("i", 1), Bytes{1, 2, 3}}));
  auto repeated = load_index_catalog("t", dir.path());
  ASSERT_TRUE(repeated.ok()) << repeated.error().message;
  // Kind word 0 is BTree and 1 is Hash, so Hash shows that the second entry won.
  EXPECT_EQ(repeated->defs.at("i").kind, IndexKind::Hash);
}

TEST(IndexCatalog, NamesStayInsideTheIndexDirectory) {
  ScratchDir dir;
  // Both ways of getting a manager must refuse these table names, since the name becomes part of
  // file names.
  for (const char* bad : {"../t", "a/b", "", ".."}) {
    auto m = IndexManager::make_new(bad, dir.path());
    EXPECT_FALSE(m.ok()) << bad;
    EXPECT_FALSE(load_index_catalog(bad, dir.path()).ok()) << bad;
  }
  IndexManager m = new_manager(dir.path());
  Status st = create_index(m, "../../evil", {"c"}, IndexKind::BTree, false, DataType::Int64);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, ErrorKind::InvalidInput);
  // A refused create must leave no trace in either map, or a later save could write the bad name.
  EXPECT_TRUE(m.defs.empty());
  EXPECT_TRUE(m.column_indexes.empty());
}

TEST(IndexFile, RepeatedKeyKeepsItsLastRowIds) {
  // Two entries for integer key 5: the first holds one id, 10, and the second holds two, 20 and
  // 21. The closing 3 is the total number of entries.
  Bytes file = cat({text("c"), Bytes{0}, u64(2), {2, 0, 0, 0}, u64(5), u64(1), u64(10), {2, 0, 0, 0}, u64(5),
                    u64(2), u64(20), u64(21), u64(3)});
  for (IndexKind kind : {IndexKind::BTree, IndexKind::Hash}) {
    auto index = decode_index_file(file, kind, "p");
    ASSERT_TRUE(index.ok()) << index.error().message;
    EXPECT_EQ(index->key_count(), 1u);
    EXPECT_EQ(*index_btree_lookup(*index, K::integer(5)), (RowIds{20, 21}));
    // Stays at 3, the 1 + 2 ids listed in the file, although only two ids remain under the key.
    EXPECT_EQ(index->entry_count, 3u);
    EXPECT_EQ(index->path, "p");
  }
}

TEST(IndexFile, DamagedFilesFailCleanly) {
  IndexData index = IndexData::new_btree("c", true, "p");
  // String lengths from 0 to 19 vary the record sizes, so truncations land in many different
  // places, including next to an empty string.
  for (int i = 0; i < 20; ++i) index.add(K::composite(1, {K::integer(i), K::string(std::string(i, 'x'))}), i);
  const Bytes good = encode_index_file(index);
  ASSERT_TRUE(decode_index_file(good, IndexKind::BTree, "p").ok());
  // Every truncation fails as invalid data, and random damage never crashes.
  for (size_t len = 0; len < good.size(); ++len) {
    auto got = decode_index_file(std::span(good.data(), len), IndexKind::BTree, "p");
    ASSERT_FALSE(got.ok()) << len;
    EXPECT_EQ(got.error().kind, ErrorKind::InvalidData);
  }
  // The fixed seed repeats the same bit flips on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    Bytes bad = good;
    bad[rng() % bad.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    // Read as a hash index although it was encoded from an ordered one; both kinds share the
    // layout. A flip may leave a readable file, for instance one with another row id, so success
    // is accepted and only the kind of error is checked.
    auto got = decode_index_file(bad, IndexKind::Hash, "p");
    if (!got.ok()) {
      EXPECT_EQ(got.error().kind, ErrorKind::InvalidData);
    }
  }
  Bytes bad_flag = good;
  bad_flag[9] = 2;  // the unique byte after the one-letter column
  EXPECT_FALSE(decode_index_file(bad_flag, IndexKind::BTree, "p").ok());
}

TEST(IndexFile, DamagedFileIsReportedAndIndexStaysUnloaded) {
  ScratchDir dir;
  saved_table(dir.path());
  const auto path = dir / "indexes/t_by_ab.btidx";
  Bytes bytes = read_bytes(path);
  bytes.resize(bytes.size() - 3);
  write_bytes(path, bytes);
  auto m = load_index_catalog("t", dir.path());
  // The catalog is a separate file, so damage to an index file shows only when that index is
  // loaded.
  ASSERT_TRUE(m.ok());
  auto got = ensure_index_loaded(*m, "by_ab");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, ErrorKind::InvalidData);
  // A failed load must not leave a partly filled index that later lookups would take for complete.
  EXPECT_FALSE(m->loaded.contains("by_ab"));
}

}  // namespace
}  // namespace zarn::storage
