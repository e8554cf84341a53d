// The storage engine's caches of open tables, its in-memory tables and the
// opening of tables through the database's catalog and schema registry.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>
#include <set>

#include "storage/engine/storage_engine.h"
#include "storage/engine/table_owner_registry.h"
#include "storage/engine/engine_writes.h"
#include "storage/durability/change_counter.h"
#include "storage/durability/table_lock.h"
#include "storage/file/delete/delete_patches.h"
#include "storage/durability/path_registry.h"
#include "storage/catalog/schema_registry.h"
#include "storage/engine/schema_resolution.h"
#include "storage/catalog/table_catalog.h"
#include "storage/file/io/table_names.h"
#include "support/engine_tables.h"
#include "support/scratch_dir.h"
#include "storage/table/table_row_log.h"

namespace zarn::storage {
namespace {

using testing::ScratchDir;
using testing::who_seq_row;

// A failed assertion here leaves only this helper, not the test that called it.
void store_one(const std::filesystem::path& table, int64_t seq) {
  auto ids = store_rows(table, {who_seq_row(0, seq)}, Durability::Fast);
  ASSERT_TRUE(ids.ok()) << ids.error().message;
}

// Asks the registry without opening the table, since opening it would enter an owner and spoil the
// answer.
bool owner_entered(const std::filesystem::path& table) { return entered_table_owner(table) != nullptr; }

// Both ways of opening must give the same message for a table that is neither on disk nor in the
// catalog.
TEST(StorageEngine, MissingTableListedNowhereIsNotFound) {
  ScratchDir dir;
  const auto table = dir / "ghost.zarn";
  const std::string expected = "table '" + table.string() + "' does not exist";
  auto opened = open_table_cached(table);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(opened.error().message, expected);
  const Status ensured = open_catalog_table(table, Durability::Fast);
  ASSERT_FALSE(ensured.ok());
  EXPECT_EQ(ensured.error().message, expected);
  // A failed lookup must leave no trace: neither a table file nor the directory's catalog or
  // schema files, which an attempt to open could otherwise create.
  EXPECT_FALSE(std::filesystem::exists(table));
  EXPECT_FALSE(std::filesystem::exists(dir / ".zarn_tables"));
  EXPECT_FALSE(std::filesystem::exists(dir / ".zarn_schemas"));
}

TEST(StorageEngine, RegisteredTableWithMissingFileIsRecreatedFromTheRegistry) {
  ScratchDir dir;
  TableSchema schema;
  schema.add_column("a", type_code::kInt64);
  schema.add_column("b", type_code::kString);
  // Only column a is marked, so the checks below can tell metadata that was restored column by
  // column from defaults or from one flag spread over both columns.
  schema.column_meta[0].not_null = true;
  {
    // The guard ends with the block, so the catalog is no longer held when the openers go through
    // it.
    auto guard = open_table_catalog(dir.path());
    ASSERT_TRUE(guard.ok());
    ASSERT_TRUE(catalog_add_table(*guard, "t").ok());
    auto encoded = schema.encode();
    ASSERT_TRUE(encoded.ok());
    ASSERT_TRUE(register_table_schema(*guard, "t", *encoded).ok());
  }
  const auto table = dir / "t.zarn";
  using Ensure = std::function<Status()>;
  // A writer holds the table's lock and the path's write lock when the
  // registry's metadata is saved into the re-created file: it must not wait
  // for its own write lock.
  const Ensure store_under_locks = [&]() -> Status {
    ZARN_ASSIGN_OR_RETURN(TableFileLock lock, lock_table_file(table, /*exclusive=*/true));
    // Column a does not allow nulls, so the row has to give it a value.
    std::vector<ValueRow> rows(1);
    rows[0].emplace("a", data::Value::int64(1));
    rows[0].emplace("b", data::Value::string("x"));
    ZARN_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, store_rows(table, std::move(rows), Durability::Fast));
    if (ids.size() != 1) return invalid_data("stored {} rows", ids.size());
    return ok_status();
  };
  // Three entry points that can each meet the missing file first, wrapped to return a Status so
  // that one loop can check them all.
  const std::pair<const char*, Ensure> openers[] = {
      {"open_catalog_table", [&] { return open_catalog_table(table, Durability::Fast); }},
      {"open_table_cached", [&]() -> Status {
         auto opened = open_table_cached(table);
         if (!opened.ok()) return std::move(opened).error();
         return ok_status();
       }},
      {"store_rows", store_under_locks},
  };
  for (const auto& [name, ensure] : openers) {
    SCOPED_TRACE(name);
    // Removing the file makes each opener create it again. In the first round there is none yet,
    // and remove then just returns false.
    std::filesystem::remove(table);
    const Status st = ensure();
    ASSERT_TRUE(st.ok()) << st.error().message;
    // Opens the file itself rather than asking the cache, so the schema compared is the one
    // written into it and not one held in memory.
    auto reopened = OnDemandStorage::open(table.string(), Durability::Fast);
    ASSERT_TRUE(reopened.ok()) << reopened.error().message;
    const TableSchema got = (*reopened)->schema_snapshot();
    EXPECT_EQ(got.columns, schema.columns);
    ASSERT_EQ(got.column_meta.size(), 2u);
    EXPECT_TRUE(got.column_meta[0].not_null);
    EXPECT_FALSE(got.column_meta[1].not_null);
  }

  // A table file the catalog does not list opens as it is.
  store_one(dir / "loose.zarn", 7);
  // The directory has a catalog by now, but loose is not in it; a file that is there must open
  // without being listed.
  ASSERT_TRUE(open_catalog_table(dir / "loose.zarn", Durability::Fast).ok());
  auto loose = open_table_cached(dir / "loose.zarn");
  ASSERT_TRUE(loose.ok()) << loose.error().message;
  EXPECT_EQ((*loose)->active_row_count(), 1u);
}

// Two processes meeting a registered table without its file: the one that
// creates it may store rows before the other is done, so the other makes no
// file while the table is locked, and none at all once one is there.
TEST(StorageEngine, AMissingTableFileIsCreatedOnlyUnderTheTablesLock) {
  ScratchDir dir;
  {
    // Registers table t without making its file, which is the state both processes are to meet.
    auto guard = open_table_catalog(dir.path());
    ASSERT_TRUE(guard.ok());
    ASSERT_TRUE(catalog_add_table(*guard, "t").ok());
    TableSchema schema;
    schema.add_column("a", type_code::kInt64);
    auto encoded = schema.encode();
    ASSERT_TRUE(encoded.ok());
    ASSERT_TRUE(register_table_schema(*guard, "t", *encoded).ok());
  }
  const auto table = dir / "t.zarn";
  // Held by another thread: a child forked from this one holds nothing.
  std::promise<void> locked, release;
  // This thread owns the lock from locked to release: the first promise tells the test that the
  // lock is held, the second tells the thread to let go.
  std::thread holder([&] {
    auto lock = lock_table_file(table, /*exclusive=*/true);
    ASSERT_TRUE(lock.ok());
    locked.set_value();
    release.get_future().wait();
  });
  // The fork has to wait for this. A child started earlier could take the lock itself and create
  // the file, and the check for its absence would fail.
  locked.get_future().wait();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto opened = open_catalog_table(table, Durability::Fast);
    // Said on stderr so that a failure in the child shows its reason.
    if (!opened.ok()) std::fprintf(stderr, "child's open failed: %s\n", opened.error().message.c_str());
    ::_exit(opened.ok() ? 0 : 1);
  }
  // Time for the child to get as far as it can.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The file must still be missing while the lock is held. A child slow to start passes this check
  // as well, so a short wait can weaken the test but not make it fail.
  EXPECT_FALSE(std::filesystem::exists(table));
  // The other process creates the file and stores a row meanwhile.
  release.set_value();
  // Once the thread has ended the lock is free, and the child and the store below compete for it.
  // Either order must end with the one row in the table.
  holder.join();
  store_one(table, 1);
  int status = 0;
  // Waiting for the child ensures that it has finished with the file before the rows are counted.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "child killed by signal " + std::to_string(WTERMSIG(status)) : "child exited non-zero");
  // Forgetting this process's object makes the count come from the file. If the child had created
  // the file over the stored row, it would be 0.
  forget_table(table);
  auto opened = open_table_cached(table);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_EQ((*opened)->active_row_count(), 1u);
}

TEST(StorageEngine, CachedObjectFollowsTheChangeCounterNotOlderFileTimes) {
  ScratchDir dir;
  const auto table = dir / "t.zarn";
  store_one(table, 1);
  auto first = open_table_cached(table);
  ASSERT_TRUE(first.ok()) << first.error().message;
  auto again = open_table_cached(table);
  ASSERT_TRUE(again.ok());
  // Equal pointers mean that the second open was served from the cache.
  EXPECT_EQ(first->get(), again->get());

  // A file whose time goes back still hits.
  struct timespec times[2] = {{1, 0}, {1, 0}};
  // Sets the access and modification times to one second after the epoch, far older than when the
  // object was opened. A cache that reopened on any difference in time would hand out a new object
  // here.
  ASSERT_EQ(::utimensat(AT_FDCWD, table.c_str(), times, 0), 0);
  auto older = open_table_cached(table);
  ASSERT_TRUE(older.ok());
  EXPECT_EQ(first->get(), older->get());

  // Another writer's change moves the counter: the table is opened anew.
  bump_table_epoch(table);
  auto after = open_table_cached(table);
  ASSERT_TRUE(after.ok());
  // first still holds the old object, so its address cannot have been reused and different
  // pointers do mean a new object.
  EXPECT_NE(first->get(), after->get());
}

TEST(StorageEngine, ReadSideOpenForWritesFoldsTheLogAndHoldsEveryRow) {
  ScratchDir dir;
  const auto table = dir / "t.zarn";
  store_one(table, 0);
  store_one(table, 1);
  auto writer = open_table_storage(table.string(), Durability::Fast);
  ASSERT_TRUE(writer.ok());
  // The row goes to the log beside the table: two rows were stored before it, so three must be
  // found once the log is folded in.
  ASSERT_TRUE(append_delta_rows(**writer, std::vector<ValueRow>{who_seq_row(0, 2)}).ok());
  ASSERT_TRUE(pending_delta_file_exists(table));

  auto loaded = open_table_for_read(table, Durability::Fast);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  // Three things must hold together: the log file is gone, the rows are in memory, and none was
  // lost on the way. Checking the log alone would miss a row dropped in folding.
  EXPECT_FALSE(pending_delta_file_exists(table));
  EXPECT_FALSE((*loaded)->buffer_is_empty());
  EXPECT_EQ((*loaded)->active_row_count(), 3u);
  auto again = open_table_for_read(table, Durability::Fast);
  ASSERT_TRUE(again.ok());
  // An object that already holds its rows is handed out again rather than loaded twice.
  EXPECT_EQ(again->get(), loaded->get());

  // A read-side object whose rows stayed in the file is not one to write
  // through: it is opened again with its rows.
  invalidate_engine_caches(table);
  // After the caches are dropped, the plain cached open gives an object with an empty buffer,
  // which is the case needed for the next step.
  auto mapped = open_table_cached(table);
  ASSERT_TRUE(mapped.ok());
  ASSERT_TRUE((*mapped)->buffer_is_empty());
  auto reloaded = open_table_for_read(table, Durability::Fast);
  ASSERT_TRUE(reloaded.ok());
  // mapped is still held, so a different pointer proves that the cached object was passed over.
  EXPECT_NE(reloaded->get(), mapped->get());
  EXPECT_FALSE((*reloaded)->buffer_is_empty());
}

TEST(StorageEngine, OwnerRegistryEvictsTheLeastRecentlyUsed) {
  ScratchDir dir;
  std::vector<std::filesystem::path> tables;
  // The bound is inclusive, so there is one table more than the registry may hold, and opening
  // them all must push out at least one.
  for (size_t i = 0; i <= kMaxTableOwners; ++i) {
    tables.push_back(dir / ("t" + std::to_string(i) + ".zarn"));
    ASSERT_TRUE(create_table_storage(tables.back().string(), Durability::Fast, {{"a", type_code::kInt64}}).ok());
  }
  // Opening in order makes the front table the least recently used and the back one the most
  // recently used.
  for (const auto& table : tables) ASSERT_TRUE(open_table_cached(table).ok());
  // Owners other tests left holding unsaved rows stay, and push out more of
  // these: the first opened goes, the last stays.
  EXPECT_FALSE(owner_entered(tables.front()));
  EXPECT_TRUE(owner_entered(tables.back()));
  EXPECT_LE(table_owner_count(), kMaxTableOwners);
}

TEST(StorageEngine, InMemoryTablesLiveOnlyInTheRegistry) {
  // The process id keeps the name apart from that of other test processes.
  const std::string db = "zarndb_memory:engine_test_" + std::to_string(::getpid());
  // elsewhere begins with the same characters as db but is another directory. It must outlive the
  // closing of db, which a plain comparison of text prefixes would get wrong.
  const std::filesystem::path table = db + "/t", other = db + "/u", elsewhere = db + "_other/t";
  ASSERT_FALSE(table_exists(table));
  for (const auto& path : {table, other, elsewhere}) {
    ASSERT_TRUE(create_table_storage_registered(path, Durability::Fast).ok());
  }
  SharedTable registered = in_memory_table_get(table);
  ASSERT_NE(registered, nullptr);
  EXPECT_TRUE(table_exists(table));
  auto opened = open_table_cached(table);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->get(), registered.get());

  auto ids = store_rows(table, {who_seq_row(1, 1), who_seq_row(1, 2)}, Durability::Fast);
  ASSERT_TRUE(ids.ok()) << ids.error().message;
  // Ids start at 1 and follow the order in which the rows were given.
  EXPECT_EQ(*ids, (std::vector<uint64_t>{1, 2}));
  auto rows = table_row_count(table);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows, 2u);
  // Neither a table file nor a lock file may appear on disk for a table in memory.
  EXPECT_FALSE(std::filesystem::exists(table));
  EXPECT_FALSE(std::filesystem::exists(table_lock_file_path(table)));

  // A write to an in-memory table nobody registered registers it, so its
  // rows are there on the next read.
  const std::filesystem::path unregistered = db + "/v";
  // One store must move the change counter by exactly one, even when that store also registers the
  // table.
  const uint64_t before = table_epoch(unregistered);
  ASSERT_TRUE(store_rows(unregistered, {who_seq_row(2, 1)}, Durability::Fast).ok());
  EXPECT_EQ(table_epoch(unregistered), before + 1);
  ASSERT_NE(in_memory_table_get(unregistered), nullptr);
  auto unregistered_rows = table_row_count(unregistered);
  ASSERT_TRUE(unregistered_rows.ok());
  EXPECT_EQ(*unregistered_rows, 1u);

  // The first call finds something to forget and says so; the second finds nothing and returns
  // false.
  EXPECT_TRUE(forget_table(table));
  EXPECT_FALSE(forget_table(table));
  EXPECT_EQ(in_memory_table_get(table), nullptr);

  // Closing the directory drops u, which lies in it, and leaves the table of the directory with
  // the longer name.
  engine_close_directory(db);
  EXPECT_EQ(in_memory_table_get(other), nullptr);
  EXPECT_NE(in_memory_table_get(elsewhere), nullptr);
  // The registry outlives the test, so the table that closing left there is removed by hand.
  EXPECT_TRUE(forget_table(elsewhere));
}

TEST(StorageEngine, DropsDiscardDeletesStagedForTheTablesClosesKeepThem) {
  ScratchDir dir;
  // a lies directly in the scratch directory and b one level below, so the steps can tell one
  // table, a subdirectory and the whole tree apart.
  const std::string a = (dir / "a.zarn").string(), b = (dir / "db" / "b.zarn").string();
  stage_patch_record(a, DeletePatch{});
  stage_patch_record(b, DeletePatch{});
  // Closing covers both tables and must keep both patches. Forgetting a then drops its patch
  // alone, and evicting the subdirectory drops the one for b.
  engine_close_directory(dir.path());
  EXPECT_TRUE(has_staged_patch(a) && has_staged_patch(b));
  forget_table(a);
  EXPECT_FALSE(has_staged_patch(a));
  EXPECT_TRUE(has_staged_patch(b));
  evict_engine_directory(dir / "db");
  EXPECT_FALSE(has_staged_patch(b));
}

TEST(StorageEngine, IsCurrentFormatFileReadsTheVersionField) {
  ScratchDir dir;
  auto write = [&](const std::string& name, std::string bytes) {
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before its path is returned.
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  };
  // Builds 16 zero bytes with the version at offset 8, so two such files differ in that byte
  // alone: 3 is refused and 4 accepted.
  auto with_version = [](uint8_t v) {
    std::string b(16, '\0');
    b[8] = static_cast<char>(v);
    return b;
  };
  // A file of eleven bytes ends too early to be accepted, although offset 8 lies within it.
  EXPECT_FALSE(is_current_format_file(write("short", std::string(11, '\x09'))));
  EXPECT_FALSE(is_current_format_file(write("v3", with_version(3))));
  EXPECT_TRUE(is_current_format_file(write("v4", with_version(4))));
  // A missing file and an in-memory path both answer false rather than raising an error.
  EXPECT_FALSE(is_current_format_file(dir / "missing"));
  EXPECT_FALSE(is_current_format_file("zarndb_memory:db/t"));
}

// A path already in key form is its own key; every other spelling of the
// same components reaches it.
TEST(EnginePaths, KeysOfEverySpelling) {
  // Repeated slashes, a trailing slash and inner "." components drop out, so "/x/./y/" becomes
  // "/x/y". A leading "./" stays, ".." is not resolved, and dots within a name, as in "a/.b", are
  // part of it.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},           {"/", "/"},          {"//", "/"},         {".", "."},          {"./.", "."},
      {"./a/b", "./a/b"}, {"a/.", "a"},        {"/.", "/"},         {"a/./b", "a/b"},    {"a/.b", "a/.b"},
      {"a/..", "a/.."},   {"a/b.", "a/b."},    {"//a", "/a"},       {"a/", "a"},         {"a//", "a"},
      {"/x/y.zarn", "/x/y.zarn"},              {"/x/./y/", "/x/y"}, {"zarndb_memory:d/t", "zarndb_memory:d/t"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(path_key(path), key) << path;
}

TEST(EnginePaths, KeysCompareComponents) {
  EXPECT_EQ(path_key("a//b"), path_key("a/b"));
  EXPECT_EQ(path_key("a/./b/"), path_key("a/b"));
  EXPECT_EQ(path_key("/x//y"), "/x/y");
  EXPECT_EQ(path_key("./a"), "./a");
  // A relative path and an absolute one stay different keys; no working directory is added to the
  // first.
  EXPECT_NE(path_key("a/b"), path_key("/a/b"));
  struct Case {
    const char* path;
    const char* dir;
    bool under;
  };
  // Whole components are compared, so "dbx/t.zarn" is not under "db". A directory counts as under
  // itself, and "db//t.zarn" is not under "./db" because the leading "./" is kept in the key.
  const Case cases[] = {
      {"db/t.zarn", "db", true},       {"db/t.zarn", "db/", true},   {"db//t.zarn", "./db", false},
      {"dbx/t.zarn", "db", false},     {"/r/db/t", "/r/db", true},   {"/r/db", "/r/db", true},
      {"zarndb_memory:d/t", "zarndb_memory:d", true},                 {"t.zarn", "db", false},
  };
  for (const Case& c : cases) EXPECT_EQ(path_is_under(c.path, c.dir), c.under) << c.path << " in " << c.dir;
}

TEST(TableNames, TableFileStaysInsideTheRoot) {
  ScratchDir outer;
  const auto root = outer / "db";
  std::filesystem::create_directories(root);
  // The length is given for the name with a zero byte because the string would otherwise end there
  // and become "a", an acceptable name.
  for (const std::string& name : std::vector<std::string>{"../escape", "/abs/t", "a/b", "..", ".", std::string("a\0b", 3), ""}) {
    auto file = table_file_in(root, name);
    ASSERT_FALSE(file.ok()) << name;
    EXPECT_EQ(file.error().kind, ErrorKind::InvalidInput);
  }
  auto ok = table_file_in(root, "orders");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, root / "orders.zarn");
  // Lists what lies beside the root after all the attempts: db must be the only entry, so none of
  // the refused names made anything outside it.
  std::set<std::string> outside;
  for (const auto& entry : std::filesystem::directory_iterator(outer.path())) outside.insert(entry.path().filename());
  EXPECT_EQ(outside, (std::set<std::string>{"db"}));
}

}  // namespace
}  // namespace zarn::storage
