/*
 * Checks the catalog of table names in a directory, a fixed array of checksummed slots in
 * `.zarn_tables`, together with the lock file beside it and the name rules that keep tables inside
 * the directory. Helpers such as `add`, `remove` and `listed` open a guard or a listing per call,
 * while tests of the lock hold a guard across several calls. Results are checked both through the
 * catalog's calls and in the raw bytes. `release_catalogs` makes the process forget what it holds,
 * so it comes before each step that must see the file as a new process would. Child processes and
 * threads then compete for the same lock.
 */
#include "storage/catalog/table_catalog.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <functional>
#include <thread>
#include <vector>

#include "storage/file/io/table_names.h"
#include "support/child_process.h"
#include "support/scratch_dir.h"
#include "common/format.h"

namespace zarn::storage {
namespace {

using zarn::testing::ScratchDir;
using zarn::testing::Signal;
using zarn::testing::spawn_child;
using zarn::testing::wait_child;

// A missing file reads as an empty string.
std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates first, so an image that was cut short does not keep the old tail, and closes the file
// before the next statement runs.
void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Copied bytewise in host order, with no bounds check: the offset must leave 4 bytes in the
// string.
uint32_t u32_at(const std::string& b, size_t off) {
  uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}
uint64_t u64_at(const std::string& b, size_t off) {
  uint64_t v;
  std::memcpy(&v, b.data() + off, 8);
  return v;
}
void put_u32(std::string& b, size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); }

// For a slot, callers pass its offset and 132: the CRC covers the length, the name and the zero
// padding, and is stored right behind them.
uint32_t crc(const std::string& b, size_t off, size_t n) {
  return static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(b.data() + off), static_cast<uInt>(n)));
}

// A 32-byte header, then slots of 136 bytes: 4 for the name's length, 128 for the name, 4 for the
// CRC. Slot 0 starts at 32, slot 1 at 168, slot 2 at 304.
size_t slot_offset(size_t i) { return 32 + 136 * i; }

// A slot as a writer that skipped the name checks would store it.
void put_slot(std::string& file, size_t i, const std::string& name) {
  // The name may have at most 128 bytes, or it would run into the CRC. The CRC is made valid so
  // that the reader gets past the checksum and has to judge the name itself.
  std::string slot(136, '\0');
  put_u32(slot, 0, static_cast<uint32_t>(name.size()));
  std::memcpy(slot.data() + 4, name.data(), name.size());
  put_u32(slot, 132, crc(slot, 0, 132));
  file.replace(slot_offset(i), 136, slot);
}

std::set<std::string> names_of(const TableNameMap& map) {
  std::set<std::string> out;
  for (const auto& entry : map) out.insert(entry.first);
  return out;
}

// Reads without opening a guard here, so it can also be used on a directory that has no catalog
// yet. A failure is recorded and reads as an empty set.
std::set<std::string> listed(const std::filesystem::path& dir) {
  auto names = catalog_table_names(dir);
  EXPECT_TRUE(names.ok()) << names.error().message;
  return names.ok() ? names_of(*names) : std::set<std::string>{};
}

// Each call takes the guard and gives it up on return, so calls from several threads or processes
// can interleave between names.
Status add(const std::filesystem::path& dir, const std::string& name) {
  auto guard = open_table_catalog(dir);
  if (!guard.ok()) return guard.error();
  return catalog_add_table(*guard, name);
}

// Empty when the name is not in the catalog, which is not a failure. Otherwise the path of the
// table's file, which stays on disk.
std::optional<std::filesystem::path> remove(const std::filesystem::path& dir, const std::string& name) {
  auto guard = open_table_catalog(dir);
  EXPECT_TRUE(guard.ok());
  auto removed = catalog_remove_table(*guard, name);
  EXPECT_TRUE(removed.ok());
  return removed.ok() ? *removed : std::nullopt;
}

// One byte is no real table, which is enough because the tests using it depend on the file's name
// and not on its content.
void touch(const std::filesystem::path& p) { std::ofstream(p) << "x"; }

TEST(TableCatalog, FileLayoutOfHeaderAndSlots) {
  ScratchDir dir;
  const auto file = dir / ".zarn_tables";
  { auto guard = open_table_catalog(dir.path()); ASSERT_TRUE(guard.ok()); }
  std::string b = read_bytes(file);
  // 32 + 1024 * 136: the file has room for every slot as soon as it is created.
  ASSERT_EQ(b.size(), 139296u);
  EXPECT_EQ(b.substr(0, 8), "ZRNTBL02");
  EXPECT_EQ(u32_at(b, 8), 2u);
  EXPECT_EQ(u32_at(b, 12), 1024u);
  EXPECT_EQ(u64_at(b, 16), 0u);
  EXPECT_EQ(u32_at(b, 24), 0u);
  // The highest slot index in use. It is 0 for an empty catalog too, so the count at 24 is what
  // tells the two apart.
  EXPECT_EQ(u32_at(b, 28), 0u);
  EXPECT_EQ(b.find_first_not_of('\0', 32), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir / ".zarn_tables.lock"));

  ASSERT_TRUE(add(dir.path(), "alpha").ok());
  ASSERT_TRUE(add(dir.path(), "beta").ok());
  b = read_bytes(file);
  EXPECT_EQ(u64_at(b, 16), 2u);  // one generation per change
  EXPECT_EQ(u32_at(b, 24), 2u);
  EXPECT_EQ(u32_at(b, 28), 1u);  // highest slot in use
  EXPECT_EQ(u32_at(b, slot_offset(0)), 5u);
  // The padding is compared as well, since it is part of what the CRC covers.
  EXPECT_EQ(b.substr(slot_offset(0) + 4, 128), "alpha" + std::string(123, '\0'));
  EXPECT_EQ(u32_at(b, slot_offset(0) + 132), crc(b, slot_offset(0), 132));
  EXPECT_EQ(b.substr(slot_offset(1) + 4, 4), "beta");
  EXPECT_EQ(u32_at(b, slot_offset(1) + 132), crc(b, slot_offset(1), 132));

  auto names = catalog_table_names(dir.path());
  ASSERT_TRUE(names.ok());
  // Slots store no path; it follows from the directory and the name.
  EXPECT_EQ(*names, (TableNameMap{{"alpha", dir / "alpha.zarn"}, {"beta", dir / "beta.zarn"}}));
}

TEST(TableCatalog, RemovalFreesSlotsAndLowersTheUsedMark) {
  ScratchDir dir;
  const auto file = dir / ".zarn_tables";
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(add(dir.path(), name).ok());

  // "c" was in slot 2, the highest one, so the used mark drops from 2 to 1.
  EXPECT_EQ(remove(dir.path(), "c"), dir / "c.zarn");
  EXPECT_EQ(u32_at(read_bytes(file), 28), 1u);
  EXPECT_EQ(remove(dir.path(), "a"), dir / "a.zarn");
  std::string b = read_bytes(file);
  EXPECT_EQ(u32_at(b, 28), 1u);  // "b" still sits in slot 1
  // A freed slot is zeroed whole, CRC included, and "b" is not moved down to fill it.
  EXPECT_EQ(b.substr(slot_offset(0), 136), std::string(136, '\0'));
  EXPECT_EQ(remove(dir.path(), "b"), dir / "b.zarn");
  b = read_bytes(file);
  EXPECT_EQ(u32_at(b, 24), 0u);
  EXPECT_EQ(u32_at(b, 28), 0u);

  const uint64_t generation = u64_at(b, 16);
  // Removing an unknown name must not even count as a change, so the generation stays.
  EXPECT_EQ(remove(dir.path(), "never"), std::nullopt);
  EXPECT_EQ(u64_at(read_bytes(file), 16), generation);  // nothing written

  ASSERT_TRUE(add(dir.path(), "d").ok());
  EXPECT_EQ(read_bytes(file).substr(slot_offset(0) + 4, 1), "d");  // the lowest free slot is reused

  const Status again = add(dir.path(), "d");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, ErrorKind::AlreadyExists);
  EXPECT_EQ(again.error().message, "Table 'd' already exists");
}

TEST(TableCatalog, FullCatalogRefusesBeforeWriting) {
  ScratchDir dir;
  const auto file = dir / ".zarn_tables";
  TableNameMap many;
  // One short of the 1024 slots. The paths are left empty because the catalog records names alone.
  for (int i = 0; i < 1023; ++i) many.emplace("t" + std::to_string(i), std::filesystem::path());
  {
    auto guard = open_table_catalog(dir.path());
    ASSERT_TRUE(guard.ok());
    ASSERT_TRUE(catalog_add_tables(*guard, many).ok());
    // Two names for one free slot: all or none.
    const Status both = catalog_add_tables(*guard, {{"x", {}}, {"y", {}}});
    ASSERT_FALSE(both.ok());
    EXPECT_EQ(both.error().message, "table catalog " + file.string() + " is full (1024 tables)");
    // The last slot is still free, so the refused pair took nothing before it failed.
    ASSERT_TRUE(catalog_add_table(*guard, "last").ok());
  }
  // Comparing the whole file shows that the refusal came before any write, header fields included.
  const std::string before = read_bytes(file);
  const Status full = add(dir.path(), "one_more");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().kind, ErrorKind::Other);
  EXPECT_EQ(full.error().message, "table catalog " + file.string() + " is full (1024 tables)");
  EXPECT_EQ(read_bytes(file), before);
  EXPECT_EQ(listed(dir.path()).size(), 1024u);
}

TEST(TableCatalog, ShortFileOffersOnlyTheSlotsItHas) {
  ScratchDir dir;
  const auto file = dir / ".zarn_tables";
  { auto guard = open_table_catalog(dir.path()); ASSERT_TRUE(guard.ok()); }
  // Leaves 324 bytes: the header, two whole slots and 20 bytes of a third. The limit must come
  // from what fits in the file, because trusting the header would lead to writes past its end.
  write_bytes(file, read_bytes(file).substr(0, slot_offset(2) + 20));  // header says 1024, two slots fit
  release_catalogs(dir.path());
  ASSERT_TRUE(add(dir.path(), "a").ok());
  ASSERT_TRUE(add(dir.path(), "b").ok());
  const Status third = add(dir.path(), "c");
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().message, "table catalog " + file.string() + " is full (2 tables)");
  // The file is not grown to make room for the third table.
  EXPECT_EQ(read_bytes(file).size(), slot_offset(2) + 20);
  EXPECT_EQ(listed(dir.path()), (std::set<std::string>{"a", "b"}));
}

TEST(TableCatalog, SeededOnceFromTableFilesWhenCreated) {
  ScratchDir dir;
  touch(dir / "a.zarn");
  touch(dir / "b.zarn");
  touch(dir / "notes.txt");

  // Without a catalog file the listing comes from the directory and nothing is created.
  EXPECT_EQ(listed(dir.path()), (std::set<std::string>{"a", "b"}));
  EXPECT_FALSE(std::filesystem::exists(dir / ".zarn_tables"));
  EXPECT_FALSE(std::filesystem::exists(dir / ".zarn_tables.lock"));

  {
    auto guard = open_table_catalog(dir.path());
    ASSERT_TRUE(guard.ok());
    // A table whose file was there when the catalog was made is already seeded, yet the first add
    // under the same guard must succeed. The second add finds a normal entry and is refused.
    ASSERT_TRUE(catalog_add_table(*guard, "a").ok());  // registered by this guard's seeding
    EXPECT_EQ(catalog_add_table(*guard, "a").error().kind, ErrorKind::AlreadyExists);
  }
  EXPECT_EQ(listed(dir.path()), (std::set<std::string>{"a", "b"}));
  ASSERT_TRUE(add(dir.path(), "c").ok());
  EXPECT_EQ(listed(dir.path()), (std::set<std::string>{"a", "b", "c"}));

  // Dropped tables whose files are still on disk do not come back when the
  // catalog becomes empty, not even after the process forgets its cache.
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(remove(dir.path(), name).has_value());
  // Makes the next listing depend on the file alone. An existing but empty catalog must not be
  // taken for a missing one, or "a" and "b" would be seeded again from their files.
  release_catalogs(dir.path());
  EXPECT_TRUE(listed(dir.path()).empty());
  ASSERT_TRUE(add(dir.path(), "d").ok());
  EXPECT_EQ(listed(dir.path()), (std::set<std::string>{"d"}));
}

TEST(TableCatalog, TableInCatalog) {
  ScratchDir dir;
  touch(dir / "on_disk.zarn");
  { auto guard = open_table_catalog(dir.path()); ASSERT_TRUE(guard.ok()); }
  std::filesystem::remove(dir / "on_disk.zarn");  // registered by seeding, file gone
  touch(dir / "unlisted.zarn");                     // a file the catalog does not know
  // Being listed or having a file is each enough to count as present; only a name with neither is
  // absent.
  for (auto [name, expected] : {std::pair{"on_disk", true}, {"unlisted", true}, {"absent", false}}) {
    auto found = table_in_catalog(dir / (std::string(name) + ".zarn"));
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(*found, expected) << name;
  }
}

TEST(TableCatalog, NamesThatWouldLeaveTheRootAreRefused) {
  // The root is a folder inside the scratch directory, so that anything written one level too high
  // can be seen next to it.
  ScratchDir outer;
  const auto root = outer / "db";
  std::filesystem::create_directories(root);
  // 127 letters and a two-byte character. Cutting it to the 128 bytes of a slot would split the
  // character, so the name has to be refused and not shortened.
  const std::string cut_inside_character = std::string(127, 'a') + "\xc3\xa9";  // 129 bytes
  // ".." steps climb out of the root, and an absolute name replaces the root altogether when
  // joined to it as a path. The explicit length of 3 keeps the NUL and the letter after it in the
  // string.
  const std::string bad_names[] = {
      "", ".", "..", "a/b", "../escape", "/tmp/abs", std::string("a\0b", 3), "\xff\xfe", std::string(129, 'n'),
      cut_inside_character,
  };
  for (const std::string& name : bad_names) {
    const Status st = add(root, name);
    ASSERT_FALSE(st.ok()) << name;
    EXPECT_EQ(st.error().kind, ErrorKind::InvalidInput) << name;
    EXPECT_TRUE(st.error().message.starts_with("Invalid table name '")) << st.error().message;
  }
  EXPECT_TRUE(listed(root).empty());
  std::set<std::string> outside;
  for (const auto& entry : std::filesystem::directory_iterator(outer.path())) outside.insert(entry.path().filename());
  // Just the root itself: no refused name left a file beside it.
  EXPECT_EQ(outside, (std::set<std::string>{"db"}));

  // Ordinary names, up to a full slot, are kept as they are.
  for (const std::string& name : {std::string(128, 'x'), std::string("my table"), std::string("Caf\xc3\xa9-2")}) {
    ASSERT_TRUE(add(root, name).ok()) << name;
  }
  EXPECT_EQ(listed(root).size(), 3u);
}

TEST(TableNames, CheckPathName) {
  // A table name is refused at the first check when no catalog slot holds it.
  EXPECT_TRUE(check_path_name(std::string(128, 'a')).ok());
  // 128 bytes is the name field of a slot. The default kind is a table; a database name needs no
  // slot and may be longer, up to 200 bytes.
  EXPECT_FALSE(check_path_name(std::string(129, 'a')).ok());
  EXPECT_TRUE(check_path_name(std::string(200, 'a'), "database").ok());
  // Names of the engine's own files and folders.
  for (auto [name, what] : std::initializer_list<std::pair<const char*, const char*>>{
           {".zarn_tmp", "database"}, {".zarn_tables", "table"}, {".ZARN_schemas", "database"},
           {"t.zarn", "database"}, {"t.blobs", "database"}, {"t.delta", "database"}}) {
    // The ".zarn_" prefix is matched without regard to case, and endings used for a table's files
    // are reserved for database names.
    const Status reserved = check_path_name(name, what);
    ASSERT_FALSE(reserved.ok()) << name;
    EXPECT_EQ(reserved.error().message,
              format("Invalid {} name '{}': the name is reserved for the engine's own files", what, name));
  }
  EXPECT_TRUE(check_path_name("t.zarn").ok());  // a table's file is "<name>.zarn" then
  // A quoted name is cut, so that a huge one makes no huge message.
  const Status long_name = check_path_name(std::string(10'000'000, 'n'), "database");
  ASSERT_FALSE(long_name.ok());
  EXPECT_LT(long_name.error().message.size(), 200u);
  EXPECT_TRUE(check_path_name("..hidden", "database").ok());  // one component, not a parent step
  // The separator is what gets reported, although the name also has parent steps.
  const Status slash = check_path_name("sales/../..", "database");
  ASSERT_FALSE(slash.ok());
  EXPECT_EQ(slash.error().message, "Invalid database name 'sales/../..': the name must not contain '/'");
  // The length is given so that the NUL stays in the name. The message shows it as the two
  // characters \0, so the text is not cut there.
  const Status nul = check_path_name(std::string("t\0", 2));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().message, "Invalid table name 't\\0': the name must not contain a NUL byte");
  // One byte over the limit for a database; 200 passed above.
  EXPECT_FALSE(check_path_name(std::string(201, 'a'), "database").ok());
}

TEST(TableNames, CheckColumnName) {
  EXPECT_TRUE(check_column_name("price").ok());
  EXPECT_TRUE(check_column_name("id").ok());
  // "_id" is refused while plain "id" is allowed. The rest are the empty name, an embedded NUL and
  // a byte that is not UTF-8.
  for (const std::string& name : {std::string("_id"), std::string(), std::string("a\0b", 3), std::string("\xff")}) {
    const Status st = check_column_name(name);
    ASSERT_FALSE(st.ok()) << name;
    EXPECT_EQ(st.error().kind, ErrorKind::InvalidInput);
    EXPECT_TRUE(st.error().message.starts_with("Invalid column name '")) << st.error().message;
  }
}

// Opens a catalog holding "alpha" and "beta", lets `damage` change the file
// and reads it again as a fresh process would.
Result<TableNameMap> read_after(const ScratchDir& dir, const std::function<void(std::string&)>& damage) {
  // Drops what the previous case left in the process before its file is deleted; the catalog is
  // then built again from nothing, with "alpha" in slot 0 and "beta" in slot 1.
  release_catalogs(dir.path());
  std::filesystem::remove(dir / ".zarn_tables");
  {
    auto guard = open_table_catalog(dir.path());
    EXPECT_TRUE(guard.ok());
    EXPECT_TRUE(catalog_add_tables(*guard, {{"alpha", {}}, {"beta", {}}}).ok());
  }
  // The guard above has ended by now, so the damage is applied to a finished file that nobody has
  // locked.
  std::string bytes = read_bytes(dir / ".zarn_tables");
  damage(bytes);
  write_bytes(dir / ".zarn_tables", bytes);
  release_catalogs(dir.path());
  auto guard = open_table_catalog(dir.path());
  // Damage may be noticed on opening or only when the slots are read. Both give the caller the
  // same kind of result.
  if (!guard.ok()) return guard.error();
  return read_catalog_tables(*guard);
}

TEST(TableCatalog, DamagedFilesAreReported) {
  ScratchDir dir;
  const std::string file = (dir / ".zarn_tables").string();
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    std::string message;  // empty: reads fine
  };
  // The flipped byte is the second letter of "beta": "bEta" would be a valid name, so only the CRC
  // can tell. The two `put_slot` cases carry a valid CRC and must fail on the name. Unlike in the
  // schema registry, another version number is accepted, and counts beyond the file are limited to
  // the slots it has. A file of 32 bytes is a catalog without slots.
  const Case cases[] = {
      {"truncated to 20 bytes", [](std::string& b) { b.resize(20); }, "table catalog " + file + " is truncated"},
      {"other magic", [](std::string& b) { b[3] = 'X'; }, "table catalog " + file + " has an invalid magic header"},
      {"flipped name byte", [](std::string& b) { b[slot_offset(1) + 5] ^= 0x20; },
       "table catalog " + file + " failed its checksum (corrupt or tampered)"},
      {"name not UTF-8", [](std::string& b) { put_slot(b, 0, "bad\xff"); }, "table catalog name is not UTF-8"},
      {"name leaving the root", [](std::string& b) { put_slot(b, 0, "../../etc"); },
       "table catalog " + file + " holds an invalid table name"},
      {"other version", [](std::string& b) { put_u32(b, 8, 7); }, ""},
      {"used mark far beyond the slots", [](std::string& b) { put_u32(b, 28, 0xFFFFFFFF); }, ""},
      {"slot count far beyond the file", [](std::string& b) { put_u32(b, 12, 0xFFFFFFFF); }, ""},
      {"header only", [](std::string& b) { b.resize(32); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto names = read_after(dir, c.damage);
    if (c.message.empty()) {
      EXPECT_TRUE(names.ok()) << names.error().message;
      continue;
    }
    ASSERT_FALSE(names.ok());
    EXPECT_EQ(names.error().kind, ErrorKind::InvalidData);
    EXPECT_EQ(names.error().message, c.message);
  }
}

TEST(TableCatalog, RandomDamageIsReportedOrRead) {
  ScratchDir dir;
  std::mt19937 rng(20261213);
  for (int round = 0; round < 80; ++round) {
    auto names = read_after(dir, [&](std::string& b) {
      if (round % 2 == 0) {
        // Offset 440 is the end of slot 2, so the damage falls on the header, the two used slots
        // and the first free one. Even rounds cut the file there or earlier; odd rounds flip three
        // bits.
        b.resize(std::uniform_int_distribution<size_t>(0, slot_offset(3))(rng));
      } else {
        for (int k = 0; k < 3; ++k) {
          b[std::uniform_int_distribution<size_t>(0, slot_offset(3))(rng)] ^= static_cast<char>(1 << (rng() % 8));
        }
      }
    });
    // The damage may also miss everything that is checked, so a successful read is fine. Only the
    // kind of error is fixed.
    if (!names.ok()) {
      EXPECT_EQ(names.error().kind, ErrorKind::InvalidData) << names.error().message;
    }
    // A file that still opens can still take a registration or report why not.
    if (auto guard = open_table_catalog(dir.path()); guard.ok()) (void)catalog_add_table(*guard, "extra");
  }
}

TEST(TableCatalog, TwoProcessesRegisterConcurrently) {
  ScratchDir dir;
  // The child runs this as its whole body, so the 1 returned for a failed add reaches the parent
  // through `wait_child`.
  auto register_all = [&](const std::string& prefix) {
    for (int i = 0; i < 200; ++i) {
      if (!add(dir.path(), prefix + std::to_string(i)).ok()) return 1;
    }
    return 0;
  };
  pid_t child = spawn_child([&] { return register_all("child_"); });
  // Both processes add at the same time with different prefixes. Each add must start from the
  // other's latest change, or two names would get the same slot and one would be lost.
  EXPECT_EQ(register_all("parent_"), 0);
  ASSERT_EQ(wait_child(child), 0);
  // The parent may still hold its own view, so the result is read back from the file.
  release_catalogs(dir.path());
  EXPECT_EQ(listed(dir.path()).size(), 400u);
  // The count in the header must agree with the names found in the slots.
  EXPECT_EQ(u32_at(read_bytes(dir / ".zarn_tables"), 24), 400u);
}

// How many descriptors of the process refer to the file.
int descriptors_of(pid_t pid, const std::filesystem::path& path) {
  // The links under /proc name resolved paths, so the target is resolved as well. The file must
  // exist at this point, because `canonical` throws for a missing one.
  const auto target = std::filesystem::canonical(path);
  int count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // A descriptor closed in the meantime gives an error and an empty path, which does not match
    // and is not counted.
    if (std::filesystem::read_symlink(entry.path(), ec) == target) ++count;
  }
  return count;
}

TEST(TableCatalog, WaiterMovesToAReplacedLockFile) {
  ScratchDir dir;
  const auto lock_path = dir / ".zarn_tables.lock";
  ASSERT_TRUE(add(dir.path(), "t").ok());
  Signal holding, release_first, waiter_locked, release_waiter;
  // Makes the body of a child that takes the guard, reports it and keeps it until told to stop.
  // The signals are captured by reference and have to outlive the children, which is why the test
  // owns them.
  auto hold = [&](Signal& locked, Signal& release) {
    return [&] {
      auto guard = open_table_catalog(dir.path());
      if (!guard.ok()) return 1;
      locked.send();
      release.wait();
      return 0;
    };
  };
  const pid_t first = spawn_child(hold(holding, release_first));
  // The second child must start only once the first has the lock, or it could get the lock itself
  // and never wait.
  holding.wait();
  const pid_t waiter = spawn_child(hold(waiter_locked, release_waiter));
  // Polls for up to about ten seconds. An open descriptor shows that the waiter is tied to the
  // present lock file, whether or not it already blocks on it.
  for (int i = 0; i < 10000 && descriptors_of(waiter, lock_path) < 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(descriptors_of(waiter, lock_path), 1);
  // A drop elsewhere removes the lock file while the waiter waits on it.
  std::filesystem::remove(lock_path);
  // The waiter now gets a lock on a file that no path leads to. It has to notice this and lock the
  // file at the path, because a newcomer would open that one and both would believe they are
  // alone.
  release_first.send();
  waiter_locked.wait();

  // The waiter holds the file now at the path, not the removed one.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  // A second open of a file has its own flock, so this attempt fails only if the waiter locked the
  // very file at the path. Had it kept the removed one, the open above would have made a new file
  // and the lock would be free.
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
  // Sent after the check, since the waiter gives up its lock as soon as it gets this.
  release_waiter.send();
  EXPECT_EQ(wait_child(first), 0);
  EXPECT_EQ(wait_child(waiter), 0);
}

TEST(TableCatalog, ThreadsRegisterConcurrently) {
  ScratchDir dir;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // `t` is copied because the loop changes it while the thread runs. Failures are only counted
    // here and checked after the join.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        if (!add(dir.path(), "t" + std::to_string(t) + "_" + std::to_string(i)).ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  release_catalogs(dir.path());
  // 4 threads with 100 names each. A name lost between two threads would show here even if every
  // add reported success.
  EXPECT_EQ(listed(dir.path()).size(), 400u);
}

// True when another process can take the catalog's lock right now.
bool lock_free_for_others(const std::filesystem::path& dir) {
  // Has to be a child, as a guard in this process may treat the caller as the owner. The lock file
  // is opened without O_CREAT, so a missing one answers false. A lock the child obtains ends with
  // it, so asking changes nothing.
  pid_t child = spawn_child([&] {
    int fd = ::open((dir / ".zarn_tables.lock").c_str(), O_RDWR);
    return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1;
  });
  return wait_child(child) == 0;
}

// A thread that already has the guard may open it again. With a lock of its own, the inner guard
// would wait forever for the outer one, and if its end unlocked the file, other processes could
// write while the outer guard still relies on it.
TEST(TableCatalog, InnerGuardKeepsTheOuterLock) {
  ScratchDir dir;
  ASSERT_TRUE(add(dir.path(), "a").ok());
  EXPECT_TRUE(lock_free_for_others(dir.path()));
  {
    auto outer = open_table_catalog(dir.path());
    ASSERT_TRUE(outer.ok());
    EXPECT_FALSE(lock_free_for_others(dir.path()));
    EXPECT_EQ(listed(dir.path()), (std::set<std::string>{"a"}));  // a nested guard on this thread
    EXPECT_FALSE(lock_free_for_others(dir.path()));                 // its end released nothing
    // The outer guard is still usable for changes after the nested one has ended.
    ASSERT_TRUE(catalog_add_table(*outer, "b").ok());
  }
  // Only the end of the outermost guard lets other processes in.
  EXPECT_TRUE(lock_free_for_others(dir.path()));
  EXPECT_EQ(listed(dir.path()), (std::set<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace zarn::storage
