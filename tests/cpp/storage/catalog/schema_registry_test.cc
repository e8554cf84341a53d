/*
 * Checks how table schemas are kept in a directory's `.zarn_schemas`, through the registry's own
 * calls and through the raw bytes on disk. Changes run under a catalog guard that `with_guard`
 * opens for one call, while `entries_of` opens the registry anew for each reading. Where a change
 * is refused, the bytes before and after are compared to show that nothing was written. The damage
 * tests overwrite the file directly, so `read_after` has to release the directory's catalogs
 * before it rebuilds the file and again before it reads the damaged one.
 */
#include "storage/catalog/schema_registry.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

namespace zarn::storage {
namespace {

using zarn::testing::ScratchDir;

// A file that cannot be opened reads as an empty string, so a missing registry shows up as a size
// or content mismatch in the caller.
std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// The stream is a temporary, so it is flushed and closed by the end of the statement and the next
// open sees all bytes. Truncating matters when `damage` shortened the image: the old tail must not
// survive.
void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}
// Copies instead of casting because entries are packed and a field may sit at any alignment. The
// value is in host byte order, and the caller must keep off + 4 within the string.
uint32_t u32_at(const std::string& b, size_t off) {
  uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}
void put_u32(std::string& b, size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); }

// A failed encoding is recorded with EXPECT and answered with empty bytes, since ASSERT cannot be
// used in a function that returns a value.
std::vector<uint8_t> schema_bytes(std::initializer_list<std::pair<const char*, StorageTypeCode>> columns) {
  TableSchema schema;
  for (auto [name, code] : columns) schema.add_column(name, code);
  auto bytes = schema.encode();
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? *bytes : std::vector<uint8_t>{};
}

std::vector<SchemaEntry> entries_of(const std::filesystem::path& dir) {
  auto registry = open_schema_registry(dir);
  EXPECT_TRUE(registry.ok()) << registry.error().message;
  if (!registry.ok()) return {};
  auto entries = read_schema_entries(**registry);
  EXPECT_TRUE(entries.ok()) << entries.error().message;
  return entries.ok() ? *entries : std::vector<SchemaEntry>{};
}

// Runs one change under the directory's catalog guard.
Status with_guard(const std::filesystem::path& dir, const std::function<Status(TableCatalogGuard&)>& change) {
  // The guard is a local, so it stays open while `change` runs and ends on return. If it cannot be
  // opened, `change` is not run and the open error is the result.
  auto guard = open_table_catalog(dir);
  if (!guard.ok()) return guard.error();
  return change(*guard);
}

Status register_schema(const std::filesystem::path& dir, const std::string& table, const std::vector<uint8_t>& bytes) {
  return with_guard(dir, [&](TableCatalogGuard& g) { return register_table_schema(g, table, bytes); });
}

TEST(SchemaRegistry, FileLayoutAndEntries) {
  ScratchDir dir;
  const auto file = dir / ".zarn_schemas";
  const auto orders = schema_bytes({{"id", type_code::kInt64}, {"name", type_code::kString}});
  ASSERT_TRUE(register_schema(dir.path(), "orders", orders).ok());

  std::string b = read_bytes(file);
  // 24 header bytes plus an entry area of 262,144 bytes. The file has its full size from the first
  // registration on, whatever the entries use.
  ASSERT_EQ(b.size(), 262168u);
  EXPECT_EQ(b.substr(0, 8), "ZRNSCM01");
  EXPECT_EQ(u32_at(b, 8), 1u);
  EXPECT_EQ(u32_at(b, 12), 1u);
  // Where the first entry ends: 24 header bytes, 12 for its two lengths and its CRC, 6 for
  // "orders", then the schema. The header field at 16 holds this as an offset from the start of
  // the file, not as a length.
  const size_t end = 24 + 12 + 6 + orders.size();
  EXPECT_EQ(u32_at(b, 16), end);
  EXPECT_EQ(u32_at(b, 20), 1u);
  EXPECT_EQ(u32_at(b, 24), 6u);
  EXPECT_EQ(u32_at(b, 28), orders.size());
  EXPECT_EQ(b.substr(32, 6), "orders");
  EXPECT_EQ(b.substr(38, orders.size()), std::string(orders.begin(), orders.end()));
  // The CRC covers both lengths, the name and the schema. From 24 up to the CRC at end - 4 that is
  // end - 28 bytes.
  const uint32_t crc = static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(b.data() + 24), end - 28));
  EXPECT_EQ(u32_at(b, end - 4), crc);
  EXPECT_EQ(b.find_first_not_of('\0', end), std::string::npos);

  // Registering again replaces the schema; other tables keep their order.
  const auto users = schema_bytes({{"email", type_code::kString}});
  const auto orders2 = schema_bytes({{"id", type_code::kInt64}});
  ASSERT_TRUE(register_schema(dir.path(), "users", users).ok());
  ASSERT_TRUE(register_schema(dir.path(), "orders", orders2).ok());
  // "orders" was registered again after "users" but is still listed first, so a replacement does
  // not move to the end.
  EXPECT_EQ(entries_of(dir.path()), (std::vector<SchemaEntry>{{"orders", orders2}, {"users", users}}));
  // The field at 20 counts changes, not tables: three registrations so far, two entries.
  EXPECT_EQ(u32_at(read_bytes(file), 20), 3u);

  ASSERT_TRUE(with_guard(dir.path(), [](TableCatalogGuard& g) { return unregister_table_schema(g, "orders"); }).ok());
  EXPECT_EQ(entries_of(dir.path()), (std::vector<SchemaEntry>{{"users", users}}));
  // No temporary file may be left beside the registry once a change is done.
  EXPECT_FALSE(std::filesystem::exists(dir / ".zarn_schemas.tmp"));
}

TEST(SchemaRegistry, RecordsAddedColumns) {
  ScratchDir dir;
  auto add_column = [&](const char* table, const char* column, DataType type) {
    return with_guard(dir.path(), [&](TableCatalogGuard& g) { return update_registered_schema(g, table, column, type); });
  };
  ASSERT_TRUE(register_schema(dir.path(), "t", schema_bytes({{"a", type_code::kInt64}})).ok());
  ASSERT_TRUE(add_column("t", "u", DataType::UInt32).ok());
  // "fresh" has no entry yet. Recording a column for it creates one that holds just that column.
  ASSERT_TRUE(add_column("fresh", "v", DataType::Float32Vector).ok());

  auto t = registered_table_schema(dir / "t.zarn");
  ASSERT_TRUE(t.ok() && t->has_value());
  // The codes are written as numbers on purpose: they are stored in the file, so renumbering
  // `type_code` would misread registries already on disk, and this check would fail.
  EXPECT_EQ((*t)->columns, (std::vector<std::pair<std::string, StorageTypeCode>>{{"a", 5}, {"u", 12}}));
  auto fresh = registered_table_schema(dir / "fresh.zarn");
  ASSERT_TRUE(fresh.ok() && fresh->has_value());
  EXPECT_EQ((*fresh)->columns, (std::vector<std::pair<std::string, StorageTypeCode>>{{"v", 17}}));

  const std::string before = read_bytes(dir / ".zarn_schemas");
  // The column name alone decides: "u" is refused although the type differs from the recorded one,
  // and the file keeps its bytes.
  const Status again = add_column("t", "u", DataType::Int64);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, ErrorKind::AlreadyExists);
  EXPECT_EQ(again.error().message, "Column 'u' already exists");
  EXPECT_EQ(read_bytes(dir / ".zarn_schemas"), before);
}

TEST(SchemaRegistry, LookupsWithoutRegistryCreateNothing) {
  ScratchDir dir;
  auto none = registered_table_schema(dir / "t.zarn");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // Removing a schema from a directory without a registry succeeds, and even under the guard it
  // must not create the file.
  ASSERT_TRUE(with_guard(dir.path(), [](TableCatalogGuard& g) { return unregister_table_schema(g, "t"); }).ok());
  EXPECT_FALSE(std::filesystem::exists(dir / ".zarn_schemas"));

  ASSERT_TRUE(register_schema(dir.path(), "other", schema_bytes({{"x", type_code::kBool}})).ok());
  // Same answer by another path: the registry now exists but has no entry for "t", which is an
  // empty result and not an error.
  none = registered_table_schema(dir / "t.zarn");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(SchemaRegistry, FullRegistryChangesNothing) {
  ScratchDir dir;
  // Each entry takes 12 + 1 + 100,000 = 100,013 bytes. Two need 200,026 of the 262,144 in the
  // area; a third would need 300,039.
  const std::vector<uint8_t> big(100'000, 7);
  ASSERT_TRUE(register_schema(dir.path(), "a", big).ok());
  ASSERT_TRUE(register_schema(dir.path(), "b", big).ok());
  const std::string before = read_bytes(dir / ".zarn_schemas");
  const Status full = register_schema(dir.path(), "c", big);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().kind, ErrorKind::Other);
  EXPECT_EQ(full.error().message, "table schema registry " + (dir / ".zarn_schemas").string() + " is full");
  EXPECT_EQ(read_bytes(dir / ".zarn_schemas"), before);
}

TEST(SchemaRegistry, ChangesReplaceTheWholeFile) {
  ScratchDir dir;
  const auto first = schema_bytes({{"a", type_code::kInt64}});
  ASSERT_TRUE(register_schema(dir.path(), "t", first).ok());
  // Kept open across the next change, so that it can be compared with a registry opened after it.
  auto old_registry = open_schema_registry(dir.path());
  ASSERT_TRUE(old_registry.ok());
  ASSERT_TRUE(register_schema(dir.path(), "u", first).ok());
  // The mapping taken before the change still holds every entry it had:
  // the area is never emptied in place, so a crash mid-change loses nothing.
  auto old_entries = read_schema_entries(**old_registry);
  ASSERT_TRUE(old_entries.ok());
  EXPECT_EQ(*old_entries, (std::vector<SchemaEntry>{{"t", first}}));
  EXPECT_EQ(entries_of(dir.path()).size(), 2u);
}

TEST(SchemaRegistry, InvalidTableNamesAreRefused) {
  ScratchDir dir;
  // The same kinds of name that would step out of the directory as a table path are refused here
  // as well.
  for (const std::string name : {"", "..", "a/b", "/abs"}) {
    const Status st = register_schema(dir.path(), name, schema_bytes({{"x", type_code::kBool}}));
    ASSERT_FALSE(st.ok()) << name;
    EXPECT_EQ(st.error().kind, ErrorKind::InvalidInput);
  }
}

// A registry holding "alpha" and "beta", changed by `damage`, read afresh.
Result<std::vector<SchemaEntry>> read_after(const ScratchDir& dir, const std::function<void(std::string&)>& damage) {
  // Needed on every call after the first, because the file is about to be deleted and rebuilt and
  // nothing held from the previous round may be used.
  release_catalogs(dir.path());
  std::filesystem::remove(dir / ".zarn_schemas");
  EXPECT_TRUE(register_schema(dir.path(), "alpha", schema_bytes({{"a", type_code::kInt64}})).ok());
  EXPECT_TRUE(register_schema(dir.path(), "beta", schema_bytes({{"b", type_code::kString}})).ok());
  std::string bytes = read_bytes(dir / ".zarn_schemas");
  damage(bytes);
  write_bytes(dir / ".zarn_schemas", bytes);
  // Without this second release the read could be answered from what the two registrations left in
  // the process instead of from the damaged bytes.
  release_catalogs(dir.path());
  auto registry = open_schema_registry(dir.path());
  if (!registry.ok()) return registry.error();
  return read_schema_entries(**registry);
}

TEST(SchemaRegistry, DamagedFilesAreReported) {
  ScratchDir dir;
  const std::string file = (dir / ".zarn_schemas").string();
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    std::string message;
  };
  // Offsets follow the entry layout. The flipped byte at 24 + 8 + 5 + 2 is the third schema byte
  // of "alpha", after the header, the lengths and the 5-letter name. The end offset of 200,000
  // still lies inside the file, so comparing it with the file size does not catch it. A cut at 40
  // leaves 3 bytes after the first name, which ends at 37.
  const Case cases[] = {
      {"shorter than the header", [](std::string& b) { b.resize(23); }, "table schema " + file + " is truncated"},
      {"other magic", [](std::string& b) { b[0] = 'X'; }, "table schema " + file + " has an invalid magic header"},
      {"version 2", [](std::string& b) { put_u32(b, 8, 2); }, "table schema " + file + " has an unsupported version"},
      {"flipped schema byte", [](std::string& b) { b[24 + 8 + 5 + 2] ^= 1; },
       "table schema " + file + " failed its checksum (corrupt or tampered)"},
      {"name length beyond the area", [](std::string& b) { put_u32(b, 24, 0xFFFFFFF0); },
       "table schema " + file + " is truncated"},
      {"end offset past the entries", [](std::string& b) { put_u32(b, 16, 200'000); },
       "table schema " + file + " is truncated"},
      {"file cut inside an entry", [](std::string& b) { b.resize(40); }, "table schema " + file + " is truncated"},
      {"name not UTF-8",
       [](std::string& b) {
         // 0xff occurs in no UTF-8 text. The CRC is computed anew below, over 8 + n + d bytes,
         // because otherwise the checksum error would come first and the name check would not be
         // reached.
         b[24 + 8] = '\xff';
         const uint32_t n = u32_at(b, 24), d = u32_at(b, 28);
         put_u32(b, 24 + 8 + n + d,
                 static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(b.data() + 24), 8 + n + d)));
       },
       "table schema name is not UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto entries = read_after(dir, c.damage);
    ASSERT_FALSE(entries.ok());
    EXPECT_EQ(entries.error().kind, ErrorKind::InvalidData);
    EXPECT_EQ(entries.error().message, c.message);
  }
}

TEST(SchemaRegistry, RandomDamageIsReportedOrRead) {
  ScratchDir dir;
  // The fixed seed repeats the same damage from run to run, so a failing round can be replayed.
  std::mt19937 rng(1213);
  for (int round = 0; round < 40; ++round) {
    auto entries = read_after(dir, [&](std::string& b) {
      // The end offset limits the damage to the header and the two entries; a flip in the zero
      // bytes behind them would hardly test anything. Even rounds cut the file, odd rounds flip a
      // single bit.
      const size_t used = u32_at(b, 16);
      if (round % 2 == 0) {
        b.resize(std::uniform_int_distribution<size_t>(0, used)(rng));
      } else {
        b[std::uniform_int_distribution<size_t>(0, used - 1)(rng)] ^= static_cast<char>(1 << (rng() % 8));
      }
    });
    // Either outcome is allowed, since a flip may hit a field no reader checks. What is not
    // allowed is a crash or an error of another kind.
    if (!entries.ok()) {
      EXPECT_EQ(entries.error().kind, ErrorKind::InvalidData) << entries.error().message;
    }
    // The lookup by table path meets the same damaged file and has to keep the same rule.
    auto schema = registered_table_schema(dir / "alpha.zarn");
    if (!schema.ok()) {
      EXPECT_EQ(schema.error().kind, ErrorKind::InvalidData) << schema.error().message;
    }
  }
}

}  // namespace
}  // namespace zarn::storage
