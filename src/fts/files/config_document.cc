/*
 * Keeps one JSON document per database directory, held in a process-wide map when the directory is
 * a memory path and in a file otherwise. Changes pass through update_fts_config, which holds one
 * exclusive lock from the load to the save, while readers of the file take no lock and rely on its
 * being replaced in one step. Readers turn the raw JSON into an FtsTableEntry, and
 * enabled_fts_entry keeps the last parsed file so that repeated lookups need no parsing.
 */
#include "fts/files/config_document.h"

#include "common/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "common/files/fs.h"
#include "storage/file/on_demand_storage.h"

namespace zarn::fts {

namespace fs = std::filesystem;

namespace {

struct MemoryDocuments {
  // Guards `by_dir` for the moment of a lookup or a store. It is separate from `sequence` because
  // an update calls load_fts_config, which takes this mutex itself.
  std::shared_mutex mutex;
  std::mutex sequence;  // one load-modify-save at a time
  std::map<std::string, Json> by_dir;
};

MemoryDocuments& memory_documents() {
  static MemoryDocuments docs;
  return docs;
}

bool in_memory(const fs::path& dir) { return storage::is_memory_path(dir.string()); }

Result<Json> parse_document(std::string_view text, const fs::path& file) {
  // The last argument turns off exceptions, so bad text, an empty file included, comes back as a
  // discarded value.
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded()) return invalid_data("'{}' is not valid JSON", file.string());
  return doc;
}

// The exclusive lock of the document's changes; closing the descriptor
// releases it. Every caller opens the file anew, so the lock also separates
// the threads of this process.
class ConfigLock {
 public:
  explicit ConfigLock(int fd) : fd_(fd) {}
  // Leaving -1 behind means that one destructor alone closes the descriptor; otherwise handing the
  // lock out through Result would release it at once.
  ConfigLock(ConfigLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ConfigLock(const ConfigLock&) = delete;
  ~ConfigLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

// The lock sits on a file of its own because a save renames a new file over the document, and a
// lock on the old file would not hold back a process opening the new one.
Result<ConfigLock> lock_config(const fs::path& dir) {
  const fs::path path = dir / "fts_config.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Error(ErrorKind::Io, "open " + path.string() + ": " + std::strerror(errno));
  while (::flock(fd, LOCK_EX) != 0) {
    // A signal can interrupt the wait, which is then taken up again.
    if (errno == EINTR) continue;
    // Saved first because close may change errno.
    const int err = errno;
    ::close(fd);
    return Error(ErrorKind::Io, "lock " + path.string() + ": " + std::strerror(err));
  }
  return ConfigLock(fd);
}

Json entry_json(const std::optional<std::vector<std::string>>& fields, bool lazy_load, uint64_t cache_size) {
  Json entry = Json::object();
  entry["enabled"] = true;
  // Null and an empty list stay distinct: fts_table_entry reads null back as no field list and []
  // as a list with nothing in it.
  entry["index_fields"] = fields ? Json(*fields) : Json(nullptr);
  entry["config"] = Json{{"lazy_load", lazy_load}, {"cache_size", cache_size}};
  return entry;
}

}  // namespace

Result<Json> load_fts_config(const fs::path& dir) {
  if (in_memory(dir)) {
    MemoryDocuments& mem = memory_documents();
    std::shared_lock lock(mem.mutex);
    auto it = mem.by_dir.find(dir.string());
    // Hands out a copy, so a caller may change it without touching the map.
    return it == mem.by_dir.end() ? Json::object() : it->second;
  }
  const fs::path file = dir / kFtsConfigFileName;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Json::object();
    return Error(ErrorKind::Io, "stat " + file.string() + ": " + std::strerror(errno));
  }
  ZARN_ASSIGN_OR_RETURN(std::string text, zarn::fs::read_file(file.string()));
  return parse_document(text, file);
}

// The change must not call update_fts_config for the same directory: for a file the inner flock
// would wait on the outer descriptor for ever, and in memory `sequence` is not recursive and is
// shared by all directories.
Status update_fts_config(const fs::path& dir, const std::function<Status(Json&)>& change) {
  if (in_memory(dir)) {
    MemoryDocuments& mem = memory_documents();
    std::lock_guard sequence(mem.sequence);
    ZARN_ASSIGN_OR_RETURN(Json doc, load_fts_config(dir));
    if (!doc.is_object()) return invalid_input("Corrupt fts_config.json");
    ZARN_TRY(change(doc));
    // Taken only for the store; held any earlier, it would block the shared lock inside
    // load_fts_config.
    std::unique_lock lock(mem.mutex);
    mem.by_dir.insert_or_assign(dir.string(), std::move(doc));
    return ok_status();
  }
  // Lives until the function returns, so the write below still happens under it.
  ZARN_ASSIGN_OR_RETURN(ConfigLock lock, lock_config(dir));
  ZARN_ASSIGN_OR_RETURN(Json doc, load_fts_config(dir));
  if (!doc.is_object()) return invalid_input("Corrupt fts_config.json");
  ZARN_TRY(change(doc));
  return zarn::fs::write_file_atomic((dir / kFtsConfigFileName).string(), doc.dump());
}

std::optional<FtsTableEntry> fts_table_entry(const Json& document, std::string_view table) {
  if (!document.is_object()) return std::nullopt;
  auto it = document.find(std::string(table));
  if (it == document.end() || !it->is_object()) return std::nullopt;
  FtsTableEntry entry;
  auto enabled = it->find("enabled");
  entry.enabled = enabled != it->end() && enabled->is_boolean() && enabled->get<bool>();
  auto fields = it->find("index_fields");
  if (fields != it->end() && fields->is_array()) {
    entry.fields.emplace();
    for (const Json& f : *fields) {
      // Elements that are not strings are skipped: ["title", 3] gives just "title".
      if (f.is_string()) entry.fields->push_back(f.get<std::string>());
    }
  }
  auto config = it->find("config");
  if (config != it->end() && config->is_object()) {
    auto lazy = config->find("lazy_load");
    if (lazy != config->end() && lazy->is_boolean()) entry.lazy_load = lazy->get<bool>();
    auto cache = config->find("cache_size");
    // A negative or fractional number is not unsigned, so -1 or 2.5 leaves the default of 10000.
    if (cache != config->end() && cache->is_number_unsigned()) entry.cache_size = cache->get<uint64_t>();
  }
  return entry;
}

Status set_fts_index_config(const fs::path& dir, std::string_view table,
                            const std::optional<std::vector<std::string>>& fields, bool lazy_load,
                            uint64_t cache_size) {
  return update_fts_config(dir, [&](Json& doc) {
    doc[std::string(table)] = entry_json(fields, lazy_load, cache_size);
    return ok_status();
  });
}

Status remove_fts_index_config(const fs::path& dir, std::string_view table) {
  // This first look takes no change lock, so a table without an entry costs neither a lock file
  // nor a write. The update loads the document again, and erasing a key that has vanished
  // meanwhile does nothing.
  ZARN_ASSIGN_OR_RETURN(Json doc, load_fts_config(dir));
  if (!doc.is_object() || !doc.contains(std::string(table))) return ok_status();
  return update_fts_config(dir, [&](Json& d) {
    d.erase(std::string(table));
    return ok_status();
  });
}

Result<std::optional<FtsTableEntry>> enabled_fts_entry(const fs::path& dir, std::string_view table) {
  // A disabled entry and an absent one both come out as none.
  auto pick = [&](const Json& doc) -> std::optional<FtsTableEntry> {
    std::optional<FtsTableEntry> entry = fts_table_entry(doc, table);
    if (!entry || !entry->enabled) return std::nullopt;
    return entry;
  };
  if (in_memory(dir)) {
    ZARN_ASSIGN_OR_RETURN(Json doc, load_fts_config(dir));
    return pick(doc);
  }
  const fs::path file = dir / kFtsConfigFileName;
  struct stat st {};
  // The stat comes before the load on purpose. If the file is replaced in between, newer content
  // is stored under the older stamp, and the next call sees a mismatch and reloads; the reverse
  // order could keep old content under a new stamp.
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<FtsTableEntry>{};
    return Error(ErrorKind::Io, "stat " + file.string() + ": " + std::strerror(errno));
  }
  struct Cached {
    int64_t size = -1, sec = 0, nsec = 0;
    ino_t inode = 0;
    Json doc;
  };
  static std::mutex mutex;
  static Lazy<std::map<std::string, Cached>> cache;
  {
    std::lock_guard lock(mutex);
    auto it = cache->find(file.string());
    // The inode helps to tell apart a replacement file that has the same size and time.
    if (it != cache->end() && it->second.size == st.st_size && it->second.sec == st.st_mtim.tv_sec &&
        it->second.nsec == st.st_mtim.tv_nsec && it->second.inode == st.st_ino) {
      return pick(it->second.doc);
    }
  }
  // Reading and parsing run outside the mutex, so a slow load does not hold up lookups of other
  // files. Two threads may both load, and the later one replaces the cached copy; a failed load
  // stores nothing.
  ZARN_ASSIGN_OR_RETURN(Json doc, load_fts_config(dir));
  // Picked before `doc` is moved into the cache.
  std::optional<FtsTableEntry> entry = pick(doc);
  std::lock_guard lock(mutex);
  cache->insert_or_assign(file.string(), Cached{st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ino, std::move(doc)});
  return entry;
}

FtsEngineConfig engine_config_of(const FtsTableEntry& entry) {
  FtsEngineConfig config;
  config.cache_size = static_cast<size_t>(entry.cache_size);
  config.lazy_load = entry.lazy_load;
  return config;
}

}  // namespace zarn::fts
