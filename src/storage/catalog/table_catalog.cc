#include "storage/catalog/table_catalog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/files/file_mapping.h"
#include "common/files/fs.h"
#include "common/registry.h"
#include "data/utf8.h"
#include "storage/file/format/header.h"
#include "storage/file/format/byte_io.h"
#include "storage/durability/path_registry.h"
#include "storage/catalog/schema_registry.h"
#include "storage/file/io/table_names.h"

namespace zarn::storage {

namespace {

constexpr char kMagic[8] = {'Z', 'R', 'N', 'T', 'B', 'L', '0', '2'};
constexpr uint32_t kVersion = 2;
constexpr size_t kSlotCountOffset = 12;
constexpr size_t kGenerationOffset = 16;
constexpr size_t kTableCountOffset = 24;
constexpr size_t kUsedMarkOffset = 28;
constexpr size_t kSlotChecksummed = 4 + kCatalogNameBytes;


// What tells a cached mapping from a file that replaced it. The modification
// time is left out on purpose: in-place changes through the mapping move it,
// and the shared mapping already shows them.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const struct stat& sb) {
  return {static_cast<uint64_t>(sb.st_dev), static_cast<uint64_t>(sb.st_ino), static_cast<uint64_t>(sb.st_size)};
}

uint64_t mtime_ns_of(int fd) {
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) return 0;
  return static_cast<uint64_t>(sb.st_mtim.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(sb.st_mtim.tv_nsec);
}

std::filesystem::path catalog_directory(const std::filesystem::path& directory) {
  return directory.empty() ? std::filesystem::path(".") : directory;
}

std::filesystem::path table_file_path(const std::filesystem::path& directory, std::string_view name) {
  return directory / (std::string(name) + ".zarn");
}

// A name the catalog can store: a valid table name that fits one slot.
// Longer names are refused rather than cut, since a cut could split a UTF-8
// character and make every later read of the catalog fail.
Status check_slot_name(std::string_view name) {
  ZARN_TRY(check_path_name(name));
  if (name.size() > kCatalogNameBytes) {
    return invalid_input("Invalid table name '{}': longer than {} bytes", name, kCatalogNameBytes);
  }
  return ok_status();
}

void write_slot(uint8_t* slot, std::string_view name) {
  std::memset(slot, 0, kCatalogSlotBytes);
  store_le<uint32_t>(slot, static_cast<uint32_t>(name.size()));
  std::memcpy(slot + 4, name.data(), name.size());
  store_le<uint32_t>(slot + kSlotChecksummed, crc32_of({slot, kSlotChecksummed}));
}

}  // namespace

// The in-process side of a catalog's lock, one per catalog file for the
// life of the process. The flock alone cannot separate threads, which share
// the lock descriptor; the mutex can. The depth lets a thread that holds a
// guard open another one of the same directory.
struct CatalogHold {
  std::recursive_mutex mutex;
  int depth = 0;
  int lock_fd = -1;
};

// A catalog file mapped shared read-write; every access happens under a guard.
class TableCatalog {
 public:
  TableCatalog(std::filesystem::path directory, std::filesystem::path file, int fd, uint8_t* map, size_t length,
               FileStamp stamp)
      : directory_(std::move(directory)), file_(std::move(file)), fd_(fd), map_(map), length_(length),
        stamp_(stamp) {}
  ~TableCatalog() {
    ::munmap(map_, length_);
    ::close(fd_);
  }
  TableCatalog(const TableCatalog&) = delete;
  TableCatalog& operator=(const TableCatalog&) = delete;

  const std::filesystem::path& directory() const { return directory_; }
  const std::filesystem::path& file() const { return file_; }
  int fd() const { return fd_; }
  const FileStamp& stamp() const { return stamp_; }

  uint64_t generation() const { return load_le<uint64_t>(map_ + kGenerationOffset); }
  uint32_t table_count() const { return load_le<uint32_t>(map_ + kTableCountOffset); }
  uint32_t used_mark() const { return load_le<uint32_t>(map_ + kUsedMarkOffset); }

  // Slots that lie inside the file: a short file has fewer than its header
  // claims, and the missing ones are never read or written.
  uint32_t usable_slots() const {
    const uint64_t present = (length_ - kCatalogHeaderBytes) / kCatalogSlotBytes;
    return static_cast<uint32_t>(std::min<uint64_t>(load_le<uint32_t>(map_ + kSlotCountOffset), present));
  }
  // The highest slot index a reader looks at.
  uint32_t last_slot() const { return std::min(usable_slots() - 1, used_mark()); }

  uint8_t* slot(uint32_t i) { return map_ + kCatalogHeaderBytes + kCatalogSlotBytes * size_t{i}; }
  // Starts reading the pages of the slots up to `last` at once (only
  // advice), so that a cold catalog of many tables waits for the disk once.
  void ask_for_slots(uint32_t last) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t end = std::min(length_, kCatalogHeaderBytes + kCatalogSlotBytes * (size_t{last} + 1));
    if (end > page) (void)::madvise(map_, end, MADV_WILLNEED);
  }
  uint32_t slot_length(uint32_t i) { return load_le<uint32_t>(slot(i)); }

  // Stores the header after slots were written: used mark, count, generation.
  void commit(uint32_t used_mark, uint32_t table_count) {
    store_le<uint32_t>(map_ + kUsedMarkOffset, used_mark);
    store_le<uint32_t>(map_ + kTableCountOffset, table_count);
    store_le<uint64_t>(map_ + kGenerationOffset, generation() + 1);
  }

  // The names last read or written, valid for one generation and file time.
  struct Memo {
    uint64_t generation = 0;
    uint64_t mtime_ns = 0;
    TableNameMap names;
  };
  std::optional<Memo> memo;

 private:
  std::filesystem::path directory_;
  std::filesystem::path file_;
  int fd_;
  uint8_t* map_;
  size_t length_;
  FileStamp stamp_;
};

namespace {

Lazy<PathRegistry<CatalogHold>> g_holds;

struct CatalogCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<TableCatalog>> entries;  // by directory key
};
Lazy<CatalogCache> g_catalogs;

std::shared_ptr<TableCatalog> cached_catalog(const std::string& key) {
  CatalogCache& cache = g_catalogs.get();
  std::lock_guard lock(cache.mutex);
  auto it = cache.entries.find(key);
  return it == cache.entries.end() ? nullptr : it->second;
}

void cache_catalog(const std::string& key, std::shared_ptr<TableCatalog> catalog) {
  CatalogCache& cache = g_catalogs.get();
  std::lock_guard lock(cache.mutex);
  if (catalog) {
    cache.entries[key] = std::move(catalog);
  } else {
    cache.entries.erase(key);
  }
}

bool is_stale(const TableCatalog& catalog) {
  struct stat sb {};
  return ::stat(catalog.file().c_str(), &sb) != 0 || !(stamp_of(sb) == catalog.stamp());
}

Status flock_exclusive(int fd, const std::filesystem::path& lock_path) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return os_error("lock " + lock_path.string(), errno);
  }
  return ok_status();
}

// Takes the in-process mutex, then (outermost hold only) the file lock.
Result<CatalogHold*> acquire_hold(const std::filesystem::path& directory) {
  const std::filesystem::path lock_path = directory / kCatalogLockFileName;
  CatalogHold& hold = g_holds->get(path_key(directory / kCatalogFileName));
  hold.mutex.lock();
  while (hold.depth == 0) {
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      Error e = os_error("open " + lock_path.string(), errno);
      hold.mutex.unlock();
      return e;
    }
    if (Status st = flock_exclusive(fd, lock_path); !st.ok()) {
      ::close(fd);
      hold.mutex.unlock();
      return std::move(st).error();
    }
    // A lock file deleted (a database dropped elsewhere) or replaced while we
    // waited excludes nobody who opens the path now: lock the current one.
    struct stat held {}, current {};
    if (::fstat(fd, &held) != 0 || ::stat(lock_path.c_str(), &current) != 0 || held.st_dev != current.st_dev ||
        held.st_ino != current.st_ino) {
      ::close(fd);
      continue;
    }
    hold.lock_fd = fd;
    break;
  }
  ++hold.depth;
  return &hold;
}

void release_hold(CatalogHold* hold) {
  if (--hold->depth == 0) {
    ::flock(hold->lock_fd, LOCK_UN);  // closing releases it in any case
    ::close(hold->lock_fd);
    hold->lock_fd = -1;
  }
  hold->mutex.unlock();
}

// Releases a hold on the error paths of opening.
struct HoldScope {
  CatalogHold* hold;
  ~HoldScope() {
    if (hold) release_hold(hold);
  }
  CatalogHold* take() { return std::exchange(hold, nullptr); }
};

// The table files a new catalog starts with: every storable name of the
// directory listing.
TableNameMap seed_names(const std::filesystem::path& directory) {
  TableNameMap seeds;
  for (auto& [name, path] : scan_table_files(directory)) {
    if (name.size() <= kCatalogNameBytes) seeds.emplace(name, path);
  }
  return seeds;
}

// A new catalog file holding `names` in the first slots, written under a
// temporary name and renamed into place so a crash never leaves half a file.
Status create_catalog_file(const std::filesystem::path& file, const TableNameMap& names) {
  if (names.size() > kCatalogSlotCount) {
    return other_error("table catalog {} is full ({} tables)", file.string(), kCatalogSlotCount);
  }
  std::vector<uint8_t> image(kCatalogFileBytes, 0);
  std::memcpy(image.data(), kMagic, sizeof kMagic);
  store_le<uint32_t>(image.data() + 8, kVersion);
  store_le<uint32_t>(image.data() + kSlotCountOffset, kCatalogSlotCount);
  uint32_t i = 0;
  for (const auto& entry : names) {
    write_slot(image.data() + kCatalogHeaderBytes + kCatalogSlotBytes * i, entry.first);
    ++i;
  }
  store_le<uint32_t>(image.data() + kTableCountOffset, i);
  store_le<uint32_t>(image.data() + kUsedMarkOffset, i == 0 ? 0 : i - 1);
  return fs::write_file_atomic(file.string(), {reinterpret_cast<const char*>(image.data()), image.size()});
}

Result<std::shared_ptr<TableCatalog>> map_catalog(const std::filesystem::path& directory,
                                                  const std::filesystem::path& file) {
  ZARN_ASSIGN_OR_RETURN(fs::FileMapping map,
                        fs::map_whole_file(file, /*writable=*/true, kCatalogHeaderBytes, "table catalog", true));
  // A fault on the cold file would otherwise read ahead all 1024 slots for
  // the header's page; readers ask for the slots in use (ask_for_slots).
  (void)::madvise(map.data, map.length, MADV_RANDOM);
  auto catalog = std::make_shared<TableCatalog>(directory, file, map.fd, map.data, map.length, stamp_of(map.status));
  if (std::memcmp(map.data, kMagic, sizeof kMagic) != 0) {
    return invalid_data("table catalog {} has an invalid magic header", file.string());
  }
  return catalog;
}

// Indices of `count` free slots, lowest first: free slots up to the used mark,
// then the slots after it.
Result<std::vector<uint32_t>> choose_free_slots(TableCatalog& catalog, size_t count) {
  std::vector<uint32_t> chosen;
  const uint32_t usable = catalog.usable_slots();
  const uint32_t last = usable == 0 ? 0 : catalog.last_slot();
  for (uint32_t i = 0; i < usable && chosen.size() < count; ++i) {
    if (i > last || catalog.slot_length(i) == 0) chosen.push_back(i);
  }
  if (chosen.size() < count) {
    return other_error("table catalog {} is full ({} tables)", catalog.file().string(), usable);
  }
  return chosen;
}

void remember(TableCatalog& catalog, TableNameMap names) {
  catalog.memo = TableCatalog::Memo{catalog.generation(), mtime_ns_of(catalog.fd()), std::move(names)};
}

// Writes new names into free slots and advances the header once.
Status write_names(TableCatalog& catalog, TableNameMap registered, const std::vector<std::string_view>& names) {
  if (names.empty()) return ok_status();
  ZARN_ASSIGN_OR_RETURN(std::vector<uint32_t> slots, choose_free_slots(catalog, names.size()));
  uint32_t used_mark = catalog.used_mark();
  for (size_t k = 0; k < names.size(); ++k) {
    write_slot(catalog.slot(slots[k]), names[k]);
    used_mark = std::max(used_mark, slots[k]);
    registered.emplace(std::string(names[k]), table_file_path(catalog.directory(), names[k]));
  }
  catalog.commit(used_mark, catalog.table_count() + static_cast<uint32_t>(names.size()));
  remember(catalog, std::move(registered));
  return ok_status();
}

}  // namespace

TableCatalogGuard::TableCatalogGuard(std::shared_ptr<TableCatalog> catalog, CatalogHold* hold, TableNameMap seeded)
    : catalog_(std::move(catalog)), hold_(hold), seeded_(std::move(seeded)) {}

TableCatalogGuard::TableCatalogGuard(TableCatalogGuard&& other) noexcept
    : catalog_(std::move(other.catalog_)), hold_(std::exchange(other.hold_, nullptr)),
      seeded_(std::move(other.seeded_)) {}

TableCatalogGuard::~TableCatalogGuard() {
  catalog_.reset();
  if (hold_) release_hold(hold_);
}

const std::filesystem::path& TableCatalogGuard::directory() const { return catalog_->directory(); }

Result<TableCatalogGuard> open_table_catalog(const std::filesystem::path& dir) {
  const std::filesystem::path directory = catalog_directory(dir);
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return os_error("create directory " + directory.string(), ec.value());

  ZARN_ASSIGN_OR_RETURN(CatalogHold* acquired, acquire_hold(directory));
  HoldScope hold{acquired};
  const std::string key = path_key(directory);
  std::shared_ptr<TableCatalog> catalog = cached_catalog(key);
  if (catalog && !is_stale(*catalog)) return TableCatalogGuard(std::move(catalog), hold.take(), {});
  if (catalog) cache_catalog(key, nullptr);

  const std::filesystem::path file = directory / kCatalogFileName;
  TableNameMap seeded;
  struct stat sb {};
  if (::stat(file.c_str(), &sb) != 0) {
    if (errno != ENOENT) return os_error("stat " + file.string(), errno);
    seeded = seed_names(directory);
    ZARN_TRY(create_catalog_file(file, seeded));
  }
  ZARN_ASSIGN_OR_RETURN(catalog, map_catalog(directory, file));
  cache_catalog(key, catalog);
  return TableCatalogGuard(std::move(catalog), hold.take(), std::move(seeded));
}

Result<TableNameMap> read_catalog_tables(TableCatalogGuard& guard) {
  TableCatalog& catalog = guard.catalog();
  const uint64_t generation = catalog.generation();
  const uint64_t mtime = mtime_ns_of(catalog.fd());
  if (catalog.memo && catalog.memo->generation == generation && catalog.memo->mtime_ns == mtime) {
    return catalog.memo->names;
  }
  TableNameMap names;
  const uint32_t usable = catalog.usable_slots();
  if (usable > 0) catalog.ask_for_slots(catalog.last_slot());
  for (uint32_t i = 0; usable > 0 && i <= catalog.last_slot(); ++i) {
    const uint8_t* slot = catalog.slot(i);
    const uint32_t length = load_le<uint32_t>(slot);
    if (length == 0) continue;
    if (crc32_of({slot, kSlotChecksummed}) != load_le<uint32_t>(slot + kSlotChecksummed)) {
      return invalid_data("table catalog {} failed its checksum (corrupt or tampered)", catalog.file().string());
    }
    const std::string name(reinterpret_cast<const char*>(slot + 4), std::min<size_t>(length, kCatalogNameBytes));
    if (!data::is_valid_utf8(name)) return invalid_data("table catalog name is not UTF-8");
    if (!check_path_name(name).ok()) {
      return invalid_data("table catalog {} holds an invalid table name", catalog.file().string());
    }
    names.emplace(name, table_file_path(catalog.directory(), name));
  }
  remember(catalog, names);
  return names;
}

Status catalog_add_table(TableCatalogGuard& guard, std::string_view name) {
  ZARN_TRY(check_slot_name(name));
  ZARN_ASSIGN_OR_RETURN(TableNameMap registered, read_catalog_tables(guard));
  if (registered.contains(std::string(name))) {
    // Registered a moment ago by this guard's seeding from the table files.
    if (guard.take_seeded(name)) return ok_status();
    return already_exists("Table '{}' already exists", name);
  }
  return write_names(guard.catalog(), std::move(registered), {name});
}

Status catalog_add_tables(TableCatalogGuard& guard, const TableNameMap& names) {
  for (const auto& entry : names) ZARN_TRY(check_slot_name(entry.first));
  ZARN_ASSIGN_OR_RETURN(TableNameMap registered, read_catalog_tables(guard));
  std::vector<std::string_view> added;
  for (const auto& entry : names) {
    if (!registered.contains(entry.first)) added.push_back(entry.first);
  }
  return write_names(guard.catalog(), std::move(registered), added);
}

Result<std::optional<std::filesystem::path>> catalog_remove_table(TableCatalogGuard& guard, std::string_view name) {
  ZARN_ASSIGN_OR_RETURN(TableNameMap registered, read_catalog_tables(guard));
  auto it = registered.find(std::string(name));
  if (it == registered.end()) return std::optional<std::filesystem::path>();
  std::filesystem::path removed = it->second;
  registered.erase(it);

  TableCatalog& catalog = guard.catalog();
  const uint32_t last = catalog.last_slot();
  for (uint32_t i = 0; i <= last; ++i) {
    uint8_t* slot = catalog.slot(i);
    const uint32_t length = load_le<uint32_t>(slot);
    if (length != 0 && std::min<size_t>(length, kCatalogNameBytes) == name.size() &&
        std::memcmp(slot + 4, name.data(), name.size()) == 0) {
      std::memset(slot, 0, kCatalogSlotBytes);
      break;
    }
  }
  uint32_t used_mark = 0;
  for (uint32_t i = last + 1; i-- > 0;) {
    if (catalog.slot_length(i) != 0) {
      used_mark = i;
      break;
    }
  }
  const uint32_t count = catalog.table_count();
  catalog.commit(used_mark, count == 0 ? 0 : count - 1);
  remember(catalog, std::move(registered));
  return std::optional<std::filesystem::path>(std::move(removed));
}

Result<TableNameMap> catalog_table_names(const std::filesystem::path& dir) {
  const std::filesystem::path directory = catalog_directory(dir);
  if (!fs::exists((directory / kCatalogFileName).string())) return scan_table_files(directory);
  ZARN_ASSIGN_OR_RETURN(TableCatalogGuard guard, open_table_catalog(directory));
  return read_catalog_tables(guard);
}

Result<std::optional<std::filesystem::path>> catalog_contains_table(const std::filesystem::path& directory,
                                                                    std::string_view name) {
  ZARN_ASSIGN_OR_RETURN(TableNameMap names, catalog_table_names(directory));
  auto it = names.find(std::string(name));
  if (it == names.end()) return std::optional<std::filesystem::path>();
  return std::optional<std::filesystem::path>(it->second);
}

Result<bool> table_in_catalog(const std::filesystem::path& table_path) {
  if (fs::exists(table_path.string())) return true;
  const std::string name = table_path.stem().string();
  if (!data::is_valid_utf8(name) || name.empty()) return false;
  ZARN_ASSIGN_OR_RETURN(auto found, catalog_contains_table(table_path.parent_path(), name));
  return found.has_value();
}

void release_catalogs(const std::filesystem::path& dir) {
  const std::filesystem::path directory = catalog_directory(dir);
  cache_catalog(path_key(directory), nullptr);
  forget_schema_registry(directory);
}

TableNameMap scan_table_files(const std::filesystem::path& directory) {
  TableNameMap names;
  std::error_code ec;
  std::filesystem::directory_iterator it(directory, ec);
  if (ec) return names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path& path = it->path();
    if (path.extension() != ".zarn") continue;
    std::string stem = path.stem().string();
    if (check_path_name(stem).ok()) names.emplace(std::move(stem), path);
  }
  return names;
}

}  // namespace zarn::storage
