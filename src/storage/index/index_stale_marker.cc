#include "storage/index/index_stale_marker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/files/fs.h"
#include "common/files/fs_faults.h"
#include "common/registry.h"
#include "storage/durability/change_counter.h"
#include "storage/durability/path_registry.h"
#include "storage/index/index_cache.h"
#include "storage/index/index_catalog.h"

namespace zarn::storage {

// The open-write mark file of a table: one byte, '1' while a write is open.
// Held by the table's manager; opened for reading by a reader, for writing by
// a writer (which creates it).
class IndexWriteMark {
 public:
  explicit IndexWriteMark(std::filesystem::path path) : path_(std::move(path)) {}
  ~IndexWriteMark() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Whether the mark is set; a missing or unreadable file is not a mark.
  bool is_set() {
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
    char c = 0;
    return ::pread(fd_, &c, 1, 0) == 1 && c == '1';
  }

  Status set(bool open) {
    if (!writable_) {
      const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) return os_error("open " + path_.native(), errno);
      if (fd_ >= 0) ::close(fd_);
      fd_ = fd;
      writable_ = true;
    }
    const char c = open ? '1' : '0';
    for (;;) {
      const ssize_t n = fs::pwrite(fd_, &c, 1, 0);
      if (n == 1) return ok_status();
      if (n < 0 && errno == EINTR) continue;
      return os_error("write " + path_.native(), n < 0 ? errno : EIO);
    }
  }

  Status sync() { return fs::sync_fd(fd_, path_.native()); }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool writable_ = false;
};

namespace {

constexpr std::string_view kMarkText = "index maintenance incomplete\n";

struct MemoryMarks {
  std::mutex mutex;
  std::set<std::string> paths;
};

Lazy<MemoryMarks> g_memory_marks;

IndexWriteMark& mark_of(IndexManager& manager) {
  if (!manager.write_mark)
    manager.write_mark = std::make_shared<IndexWriteMark>(index_write_mark_path(manager.index_dir, manager.table));
  return *manager.write_mark;
}

// The table's counter and its file's status; none when the file cannot be
// read.
std::optional<IndexManager::TableState> table_state(const std::filesystem::path& table_path) {
  const uint64_t epoch = table_epoch(table_path);
  const std::optional<LogStamp> file = log_stamp(table_path.string());
  if (!file) return std::nullopt;
  return IndexManager::TableState{epoch, *file};
}

bool memory_marked(const std::filesystem::path& table_path) {
  MemoryMarks& marks = g_memory_marks.get();
  std::lock_guard lock(marks.mutex);
  return marks.paths.contains(path_key(table_path));
}

// Rebuilds, from the table's rows, every index when a mark of an earlier
// write is still there, else those whose contents are missing, and saves
// them. Under the handle's mutex and the table's lock, so no read sees a
// rebuild half-done. An index that cannot be rebuilt is left without
// contents (its lookups decline); the write goes on.
Status catch_up(IndexManagerHandle& handle, const std::filesystem::path& table_path, bool marked) {
  IndexManager& manager = handle.manager;
  if (!manager.row_reader) return ok_status();
  std::vector<std::string> behind;
  for (const auto& [name, def] : manager.defs) {
    if (marked) {
      behind.push_back(name);
    } else if (!manager.loaded.contains(name) &&
               (manager.in_memory || !fs::exists(index_file_path(manager, name, def.kind).native()))) {
      behind.push_back(name);
    }
  }
  if (behind.empty()) return ok_status();
  for (const std::string& name : behind) {
    ZARN_TRY(mark_index_stale(manager, name));
    (void)rebuild_index(manager, name);
  }
  Status saved = manager.in_memory ? save_index_catalog(manager) : save_index_catalog_held(manager);
  handle.epoch.store(table_epoch(table_path));
  return saved;
}

}  // namespace

std::filesystem::path index_write_mark_path(const std::filesystem::path& index_dir, const std::string& table) {
  return index_dir / (table + ".idxopen");
}

std::filesystem::path index_stale_marker_path(const std::filesystem::path& table_path) {
  std::filesystem::path marker = table_path;
  marker += ".index.stale";
  return marker;
}

Status mark_table_indexes_stale(const std::filesystem::path& table_path) {
  if (is_memory_table_path(table_path)) {
    MemoryMarks& marks = g_memory_marks.get();
    std::lock_guard lock(marks.mutex);
    marks.paths.insert(path_key(table_path));
    return ok_status();
  }
  return fs::write_file_atomic(index_stale_marker_path(table_path).native(), kMarkText);
}

Status clear_table_indexes_stale(const std::filesystem::path& table_path) {
  if (is_memory_table_path(table_path)) {
    MemoryMarks& marks = g_memory_marks.get();
    std::lock_guard lock(marks.mutex);
    marks.paths.erase(path_key(table_path));
    return ok_status();
  }
  std::error_code ec;
  std::filesystem::remove(index_stale_marker_path(table_path), ec);
  if (ec) return os_error("remove " + index_stale_marker_path(table_path).string(), ec.value());
  auto [dir, table] = split_table_path(table_path);
  const std::filesystem::path open_mark = index_write_mark_path(dir / "indexes", table);
  if (fs::exists(open_mark.native())) ZARN_TRY(IndexWriteMark(open_mark).set(false));
  return ok_status();
}

bool table_indexes_stale(const std::filesystem::path& table_path) {
  if (is_memory_table_path(table_path)) return memory_marked(table_path);
  if (fs::exists(index_stale_marker_path(table_path).native())) return true;
  auto [dir, table] = split_table_path(table_path);
  return IndexWriteMark(index_write_mark_path(dir / "indexes", table)).is_set();
}

bool write_mark_set(IndexManager& manager) { return !manager.in_memory && mark_of(manager).is_set(); }

bool indexes_behind(IndexManager& manager) {
  if (manager.write_open) return true;
  const std::filesystem::path table_path = manager.table_path();
  if (manager.in_memory) return memory_marked(table_path);
  // Read before the marks: a write that sets one after this moves the file
  // (or, having landed nothing, leaves the rows the contents describe).
  const std::optional<IndexManager::TableState> now = table_state(table_path);
  if (now && manager.marks_clear_at == now) return false;
  const bool behind = fs::exists(index_stale_marker_path(table_path).native()) || mark_of(manager).is_set();
  manager.marks_clear_at = behind ? std::nullopt : now;
  return behind;
}

Result<IndexedWrite> IndexedWrite::begin(const std::filesystem::path& table_path, bool durable) {
  IndexedWrite write;
  write.path_ = table_path;
  write.durable_ = durable;
  auto [dir, table] = split_table_path(table_path);
  ZARN_ASSIGN_OR_RETURN(std::shared_ptr<IndexManagerHandle> handle, get_or_load_index_manager(dir, table));
  std::lock_guard lock(handle->mutex);
  IndexManager& manager = handle->manager;
  if (manager.defs.empty()) return write;
  write.stale_file_ = !manager.in_memory && fs::exists(index_stale_marker_path(table_path).native());
  const bool marked = write.stale_file_ || manager.write_open || write_mark_set(manager) ||
                      (manager.in_memory && memory_marked(table_path));
  // The mark goes down first: a stop during the rebuild leaves it.
  if (manager.in_memory) {
    if (!marked) ZARN_TRY(mark_table_indexes_stale(table_path));
  } else {
    ZARN_TRY(mark_of(manager).set(true));
    if (durable) ZARN_TRY(mark_of(manager).sync());
  }
  write.marked_ = true;
  // Inside the write: its rebuilds (which have no log yet) are written whole.
  manager.write_open = true;
  ZARN_TRY(catch_up(*handle, table_path, marked));
  handle->writing.store(true);
  write.handle_ = std::move(handle);
  return write;
}

IndexedWrite::IndexedWrite(IndexedWrite&& other) noexcept
    : path_(std::move(other.path_)),
      marked_(other.marked_),
      stale_file_(other.stale_file_),
      durable_(other.durable_),
      handle_(std::move(other.handle_)) {
  other.marked_ = false;
  other.handle_.reset();
}

IndexedWrite& IndexedWrite::operator=(IndexedWrite&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    marked_ = other.marked_;
    stale_file_ = other.stale_file_;
    durable_ = other.durable_;
    handle_ = std::move(other.handle_);
    other.marked_ = false;
    other.handle_.reset();
  }
  return *this;
}

IndexedWrite::~IndexedWrite() { release(); }

// Lets the handle's counter decide again; the manager stays marked behind
// unless the write finished.
void IndexedWrite::release() {
  if (handle_) handle_->writing.store(false);
  handle_.reset();
}

Status IndexedWrite::finish(Status upkeep) {
  if (marked_ && upkeep.ok()) {
    marked_ = false;
    Status cleared = ok_status();
    if (handle_) {
      std::lock_guard lock(handle_->mutex);
      IndexManager& manager = handle_->manager;
      if (stale_file_ || manager.in_memory) cleared = clear_table_indexes_stale(path_);
      if (cleared.ok() && durable_ && !manager.in_memory) {
        for (auto& [name, index] : manager.loaded)
          if (index.log && cleared.ok()) cleared = index.log->sync();
      }
      if (cleared.ok() && !manager.in_memory) cleared = mark_of(manager).set(false);
      if (cleared.ok()) manager.write_open = false;
    } else {
      cleared = clear_table_indexes_stale(path_);
    }
    release();
    if (!cleared.ok()) return cleared;
  }
  release();
  return upkeep;
}

void IndexedWrite::abandon() {
  if (marked_) (void)finish(ok_status());
  marked_ = false;
  release();
}

}  // namespace zarn::storage
