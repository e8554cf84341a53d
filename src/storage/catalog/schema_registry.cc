/*
 * Keeps the encoded schemas of a directory's tables in one registry file of fixed size, read
 * through a shared mapping. Readers go through open_schema_registry, which reuses the cached
 * mapping while the file's stamp matches, and then read_schema_entries, which checks and copies
 * the entries out. Writers hold the directory's catalog guard, edit the decoded list and write a
 * whole new image in place of the old file. The cache is shared by the process under its own mutex
 * and is dropped for a directory after each successful write.
 */
#include "storage/catalog/schema_registry.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "common/files/file_mapping.h"
#include "common/files/fs.h"
#include "common/registry.h"
#include "data/utf8.h"
#include "storage/file/io/file_access.h"
#include "storage/file/format/byte_io.h"
#include "storage/durability/change_counter.h"
#include "storage/durability/path_registry.h"
#include "storage/file/io/table_names.h"

namespace zarn::storage {

namespace {

constexpr char kMagic[8] = {'Z', 'R', 'N', 'S', 'C', 'M', '0', '1'};
constexpr uint32_t kVersion = 1;
constexpr size_t kEntryOverhead = 12;  // two lengths and the checksum


// A registry file is never changed in place, so any change shows here.
struct RegistryStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  uint64_t mtime_ns = 0;
  bool operator==(const RegistryStamp&) const = default;
};

// Folds the modification time into one nanosecond count: 2 seconds and 5 nanoseconds become
// 2000000005.
RegistryStamp stamp_of(const struct stat& sb) {
  return {static_cast<uint64_t>(sb.st_dev), static_cast<uint64_t>(sb.st_ino), static_cast<uint64_t>(sb.st_size),
          static_cast<uint64_t>(sb.st_mtim.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(sb.st_mtim.tv_nsec)};
}

// A bare file name has an empty parent path. Mapping it to "." gives such a table the same
// registry file and cache key as one addressed through ".".
std::filesystem::path registry_directory(const std::filesystem::path& directory) {
  return directory.empty() ? std::filesystem::path(".") : directory;
}

std::filesystem::path registry_file(const std::filesystem::path& directory) {
  return registry_directory(directory) / kSchemaRegistryFileName;
}

}  // namespace

// One opened registry file: its mapping and the stamp it had when mapped. Objects are shared as
// const, so a reader that still holds one can go on using its bytes after the cache has let go of
// it.
class TableSchemaRegistry {
 public:
  TableSchemaRegistry(std::filesystem::path file, std::shared_ptr<const MappedFile> map, RegistryStamp stamp)
      : file_(std::move(file)), map_(std::move(map)), stamp_(stamp) {}

  const std::filesystem::path& file() const { return file_; }
  // Borrowed from the mapping, so the registry object must be kept for as long as the span is
  // used.
  std::span<const uint8_t> bytes() const { return map_->bytes(); }
  const RegistryStamp& stamp() const { return stamp_; }
  // Offset 20 is where registry_image stores the number; write_schema_entries adds one to it at
  // each rewrite.
  uint32_t generation() const { return load_le<uint32_t>(bytes().data() + 20); }

 private:
  std::filesystem::path file_;
  std::shared_ptr<const MappedFile> map_;
  RegistryStamp stamp_;
};

namespace {

struct RegistryCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<const TableSchemaRegistry>> entries;  // by directory key
};
Lazy<RegistryCache> g_registries;

std::shared_ptr<const TableSchemaRegistry> cached_registry(const std::string& key) {
  RegistryCache& cache = g_registries.get();
  std::lock_guard lock(cache.mutex);
  auto it = cache.entries.find(key);
  return it == cache.entries.end() ? nullptr : it->second;
}

// A null registry removes the key, so the map never holds null pointers.
void cache_registry(const std::string& key, std::shared_ptr<const TableSchemaRegistry> registry) {
  RegistryCache& cache = g_registries.get();
  std::lock_guard lock(cache.mutex);
  if (registry) {
    cache.entries[key] = std::move(registry);
  } else {
    cache.entries.erase(key);
  }
}

// The whole file for `entries`, or the full error when they do not fit.
Result<std::vector<uint8_t>> registry_image(const std::filesystem::path& file, const std::vector<SchemaEntry>& entries,
                                            uint32_t generation) {
  // The sum is kept in 64 bits and checked before anything is copied. An entry with a 2-byte name
  // and a 30-byte schema adds 12 + 2 + 30 = 44 bytes.
  uint64_t end = kSchemaHeaderBytes;
  for (const SchemaEntry& e : entries) end += kEntryOverhead + e.name.size() + e.schema.size();
  if (end > kSchemaFileBytes) return other_error("table schema registry {} is full", file.string());

  // The image has the full file size whatever it holds, with zeros after the last entry. Readers
  // therefore need the end offset stored at byte 16 to know where the entries stop.
  std::vector<uint8_t> image(kSchemaFileBytes, 0);
  std::memcpy(image.data(), kMagic, sizeof kMagic);
  store_le<uint32_t>(image.data() + 8, kVersion);
  store_le<uint32_t>(image.data() + 12, static_cast<uint32_t>(entries.size()));
  store_le<uint32_t>(image.data() + 16, static_cast<uint32_t>(end));
  store_le<uint32_t>(image.data() + 20, generation);
  uint8_t* p = image.data() + kSchemaHeaderBytes;
  for (const SchemaEntry& e : entries) {
    uint8_t* start = p;
    store_le<uint32_t>(p, static_cast<uint32_t>(e.name.size()));
    store_le<uint32_t>(p + 4, static_cast<uint32_t>(e.schema.size()));
    p += 8;
    std::memcpy(p, e.name.data(), e.name.size());
    p += e.name.size();
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!e.schema.empty()) std::memcpy(p, e.schema.data(), e.schema.size());
    p += e.schema.size();
    // The checksum covers both lengths, the name and the schema, from `start` up to the checksum
    // itself; read_schema_entries must check the same range.
    store_le<uint32_t>(p, crc32_of({start, static_cast<size_t>(p - start)}));
    p += 4;
  }
  return image;
}

std::string_view as_text(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Puts an empty registry in place unless one appeared meanwhile: the image is
// written under a name of this process and hard-linked, which never replaces
// an existing file (a reader creating the file cannot wipe a writer's).
Status create_registry_file(const std::filesystem::path& file) {
  // The process id keeps staged names apart between processes, and the counter between threads and
  // repeated calls within one.
  static std::atomic<uint64_t> counter{0};
  ZARN_ASSIGN_OR_RETURN(std::vector<uint8_t> image, registry_image(file, {}, 0));
  const std::string staged =
      file.string() + ".new." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
  ZARN_TRY(fs::write_file_atomic(staged, as_text(image)));
  const bool linked = ::link(staged.c_str(), file.c_str()) == 0;
  // Saved at once, because the unlink below may overwrite errno.
  const int link_errno = errno;
  ::unlink(staged.c_str());
  // EEXIST counts as success: another creator got there first, and its file stays as it is.
  if (!linked && link_errno != EEXIST) return os_error("create " + file.string(), link_errno);
  return ok_status();
}

Result<std::shared_ptr<const TableSchemaRegistry>> map_registry(const std::filesystem::path& file) {
  ZARN_ASSIGN_OR_RETURN(fs::FileMapping map,
                        fs::map_whole_file(file, /*writable=*/false, kSchemaHeaderBytes, "table schema", false));
  auto mapped = std::make_shared<const MappedFile>(map.data, map.length);
  if (std::memcmp(map.data, kMagic, sizeof kMagic) != 0) {
    return invalid_data("table schema {} has an invalid magic header", file.string());
  }
  if (load_le<uint32_t>(map.data + 8) != kVersion) {
    return invalid_data("table schema {} has an unsupported version", file.string());
  }
  // The stamp comes from the mapping's own status and not from the caller's earlier stat, so a
  // file replaced between the two is not cached under the old file's stamp.
  return std::make_shared<const TableSchemaRegistry>(file, std::move(mapped), stamp_of(map.status));
}

// Reads the guarded directory's entries, lets `change` edit them, and writes
// them back when it answers true.
template <class Change>
Status change_entries(TableCatalogGuard& guard, Change change) {
  // The guard has to be held from this read to the write below, or a change written in between
  // would be lost. An error from any step, `change` included, returns before the file is touched.
  ZARN_ASSIGN_OR_RETURN(auto registry, open_schema_registry(guard.directory()));
  ZARN_ASSIGN_OR_RETURN(std::vector<SchemaEntry> entries, read_schema_entries(*registry));
  ZARN_ASSIGN_OR_RETURN(bool changed, change(entries));
  if (!changed) return ok_status();
  return write_schema_entries(guard, entries);
}

// The pointer goes into the vector, so it is no longer valid once an entry is added or erased.
// Null means the table has no entry.
SchemaEntry* find_entry(std::vector<SchemaEntry>& entries, std::string_view table) {
  for (SchemaEntry& e : entries) {
    if (e.name == table) return &e;
  }
  return nullptr;
}

}  // namespace

Result<std::shared_ptr<const TableSchemaRegistry>> open_schema_registry(const std::filesystem::path& directory) {
  const std::filesystem::path file = registry_file(directory);
  const std::string key = path_key(registry_directory(directory));
  struct stat sb {};
  const bool present = ::stat(file.c_str(), &sb) == 0;
  // Saved before the cache lookup, which may change errno.
  const int stat_errno = errno;
  if (auto cached = cached_registry(key)) {
    // Each open pays for a stat, which is how a file replaced by another process is noticed. A
    // missing file or a different stamp drops the cached mapping.
    if (present && stamp_of(sb) == cached->stamp()) return cached;
    cache_registry(key, nullptr);
  }
  if (!present) {
    // Only a file that does not exist is created; other failures, such as a denied permission, are
    // reported. Callers that must not create a registry check for the file before they come here.
    if (stat_errno != ENOENT) return os_error("stat " + file.string(), stat_errno);
    ZARN_TRY(create_registry_file(file));
  }
  ZARN_ASSIGN_OR_RETURN(auto registry, map_registry(file));
  cache_registry(key, registry);
  return registry;
}

Result<std::vector<SchemaEntry>> read_schema_entries(const TableSchemaRegistry& registry) {
  const std::span<const uint8_t> bytes = registry.bytes();
  // Bounded by the bytes really mapped as well as by the stored end, so a wrong end offset cannot
  // lead the loop past the mapping.
  const uint64_t limit = std::min<uint64_t>(bytes.size(), load_le<uint32_t>(bytes.data() + 16));
  auto truncated = [&] { return invalid_data("table schema {} is truncated", registry.file().string()); };
  std::vector<SchemaEntry> entries;
  uint64_t offset = kSchemaHeaderBytes;
  while (offset + 8 <= limit) {
    const uint8_t* entry = bytes.data() + offset;
    const uint32_t n = load_le<uint32_t>(entry);
    const uint32_t d = load_le<uint32_t>(entry + 4);
    // Starting from 8ull makes the sum 64 bits wide, so two huge lengths cannot wrap round to a
    // small one. With n = 2 and d = 30, `checked` is 40, the checksum lies at bytes 40 to 43 and
    // the next entry starts 44 bytes on.
    const uint64_t checked = 8ull + n + d;
    // Must come before the checksum, which reads `checked` + 4 bytes of the entry. A name of
    // length zero is refused here too.
    if (n == 0 || offset + checked + 4 > limit) return truncated();
    if (crc32_of({entry, checked}) != load_le<uint32_t>(entry + checked)) {
      return invalid_data("table schema {} failed its checksum (corrupt or tampered)", registry.file().string());
    }
    SchemaEntry e;
    e.name.assign(reinterpret_cast<const char*>(entry + 8), n);
    if (!data::is_valid_utf8(e.name)) return invalid_data("table schema name is not UTF-8");
    e.schema.assign(entry + 8 + n, entry + checked);
    entries.push_back(std::move(e));
    offset += checked + 4;
  }
  return entries;
}

Status write_schema_entries(TableCatalogGuard& guard, const std::vector<SchemaEntry>& entries) {
  ZARN_ASSIGN_OR_RETURN(auto current, open_schema_registry(guard.directory()));
  // A reference into `current`, which this function holds to its end, so it outlives the cache
  // entry forgotten below.
  const std::filesystem::path& file = current->file();
  ZARN_ASSIGN_OR_RETURN(std::vector<uint8_t> image, registry_image(file, entries, current->generation() + 1));
  ZARN_TRY(fs::write_file_atomic(file.string(), as_text(image)));
  // Makes the next open map the new file without depending on the stamp to differ. After a failed
  // write the cached mapping stays, still checked by its stamp.
  forget_schema_registry(guard.directory());
  return ok_status();
}

// Replaces the table's schema as a whole or appends a new entry. The bytes are stored as given,
// without being decoded, and the file is rewritten even when they are unchanged.
Status register_table_schema(TableCatalogGuard& guard, std::string_view table, std::span<const uint8_t> schema) {
  ZARN_TRY(check_path_name(table));
  return change_entries(guard, [&](std::vector<SchemaEntry>& entries) -> Result<bool> {
    if (SchemaEntry* e = find_entry(entries, table)) {
      e->schema.assign(schema.begin(), schema.end());
    } else {
      entries.push_back({std::string(table), {schema.begin(), schema.end()}});
    }
    return true;
  });
}

Status unregister_table_schema(TableCatalogGuard& guard, std::string_view table) {
  // Opening a registry creates a missing file, so a directory without one is left alone: there is
  // nothing to take out.
  if (!fs::exists(registry_file(guard.directory()).string())) return ok_status();
  return change_entries(guard, [&](std::vector<SchemaEntry>& entries) -> Result<bool> {
    const size_t before = entries.size();
    std::erase_if(entries, [&](const SchemaEntry& e) { return e.name == table; });
    // A table that has no entry is not an error; the answer is false and the file is not
    // rewritten.
    return entries.size() != before;
  });
}

// Adds one column to the registered schema by decoding it, appending the column and encoding it
// again. A table without an entry gets a new one holding just this column.
Status update_registered_schema(TableCatalogGuard& guard, std::string_view table, std::string_view column,
                                DataType type) {
  ZARN_TRY(check_path_name(table));
  return change_entries(guard, [&](std::vector<SchemaEntry>& entries) -> Result<bool> {
    SchemaEntry* entry = find_entry(entries, table);
    TableSchema schema;
    if (entry) {
      ZARN_ASSIGN_OR_RETURN(schema, TableSchema::decode(entry->schema));
      if (schema.column_index(column)) return already_exists("Column '{}' already exists", column);
    }
    schema.add_column(column, code_for_data_type(type));
    ZARN_ASSIGN_OR_RETURN(std::vector<uint8_t> encoded, schema.encode());
    if (entry) {
      entry->schema = std::move(encoded);
    } else {
      entries.push_back({std::string(table), std::move(encoded)});
    }
    return true;
  });
}

Status record_added_column(const std::filesystem::path& table_path, std::string_view column, DataType type) {
  if (is_memory_table_path(table_path)) return ok_status();
  ZARN_ASSIGN_OR_RETURN(TableCatalogGuard guard, open_table_catalog(table_path.parent_path()));
  Status recorded = update_registered_schema(guard, table_path.stem().string(), column, type);
  // A column already registered is taken as recorded, so repeating the call does no harm. The
  // types are not compared, and the registered one stays.
  if (!recorded.ok() && recorded.error().kind == ErrorKind::AlreadyExists) return ok_status();
  return recorded;
}

// Takes no catalog guard: the registry is replaced as a whole, so the mapping read here shows one
// complete state, either before or after a concurrent write. A table without an entry answers
// none, while a damaged registry or schema is an error.
Result<std::optional<TableSchema>> registered_table_schema(const std::filesystem::path& table_path) {
  const std::filesystem::path directory = registry_directory(table_path.parent_path());
  const std::string table = table_path.stem().string();
  if (table.empty() || !data::is_valid_utf8(table)) return std::optional<TableSchema>();
  // Checked first so that a mere lookup does not create the registry file.
  if (!fs::exists(registry_file(directory).string())) return std::optional<TableSchema>();
  ZARN_ASSIGN_OR_RETURN(auto registry, open_schema_registry(directory));
  ZARN_ASSIGN_OR_RETURN(std::vector<SchemaEntry> entries, read_schema_entries(*registry));
  SchemaEntry* entry = find_entry(entries, table);
  if (!entry) return std::optional<TableSchema>();
  ZARN_ASSIGN_OR_RETURN(TableSchema schema, TableSchema::decode(entry->schema));
  return std::optional<TableSchema>(std::move(schema));
}

// Only the cache's reference goes; readers already holding the registry keep their mapping.
void forget_schema_registry(const std::filesystem::path& directory) {
  cache_registry(path_key(registry_directory(directory)), nullptr);
}

}  // namespace zarn::storage
