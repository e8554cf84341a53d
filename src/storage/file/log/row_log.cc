// The pending-row log's paths, its records written and appended, the index
// of its records and its row counts (both cached per log under its stamp),
// the rows a caller drops rewritten, the log removed, and its largest id
// kept in the ".meta" companion. The reads of its rows are row_log_reads.cc,
// the reading of records row_log_records.cc.
#include "storage/file/log/row_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "common/files/fs.h"
#include "common/registry.h"
#include "common/tasks/rw_locked.h"
#include "storage/durability/change_counter.h"
#include "storage/durability/path_registry.h"
#include "storage/file/log/row_log_append.h"
#include "storage/file/log/row_log_records.h"
#include "common/files/fs_faults.h"

namespace zarn::storage {

using log_records::kBufferSize;
using log_records::kCacheLimit;
using log_records::LogReader;
using log_records::mtime_before;
using log_records::read_record_columns;
using log_records::skip_record;

namespace {

std::string extend_extension(const std::string& path, std::string_view suffix) {
  if (extension_start(path) == path.size()) return path + "." + std::string(suffix);
  return path + std::string(suffix);
}

struct IndexCacheEntry {
  LogStamp stamp;
  DeltaRecordIndex index;
};
struct RowCountCacheEntry {
  LogStamp stamp;
  uint64_t rows = 0;
  uint64_t epoch = 0;
  // Where the last complete record counted ends: the stamp's size may end
  // inside a record an append was still writing, so a later count of the
  // grown log goes on from here.
  uint64_t counted_end = 0;
};

template <class Entry>
struct PathCache {
  std::shared_mutex mutex;
  std::unordered_map<std::string, Entry> entries;

  void store(const std::string& key, Entry entry) {
    std::unique_lock lock(mutex);
    if (entries.size() > kCacheLimit && !entries.contains(key)) entries.clear();
    entries[key] = std::move(entry);
  }
};

PathCache<IndexCacheEntry>& index_cache() {
  static Lazy<PathCache<IndexCacheEntry>> cache;
  return *cache;
}
PathCache<RowCountCacheEntry>& row_count_cache() {
  static Lazy<PathCache<RowCountCacheEntry>> cache;
  return *cache;
}

Status write_all(int fd, const uint8_t* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = zarn::fs::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return os_error("write " + path, errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return ok_status();
}

// Collects a record in a 64 KiB buffer that is written out whenever it fills.
class RecordWriter {
 public:
  RecordWriter(int fd, const std::string& path) : fd_(fd), path_(path) { buf_.reserve(kBufferSize); }

  Status bytes(const void* p, size_t n) {
    const auto* src = static_cast<const uint8_t*>(p);
    while (n > 0) {
      size_t take = std::min(n, kBufferSize - buf_.size());
      buf_.insert(buf_.end(), src, src + take);
      src += take;
      n -= take;
      if (buf_.size() == kBufferSize) ZARN_TRY(flush());
    }
    return ok_status();
  }
  template <class T>
  Status le(T v) {
    return bytes(&v, sizeof(T));
  }
  Status name(const std::string& s) {
    auto len = static_cast<uint16_t>(s.size());
    ZARN_TRY(le(len));
    return bytes(s.data(), len);
  }
  Status flush() {
    Status st = write_all(fd_, buf_.data(), buf_.size(), path_);
    buf_.clear();
    return st;
  }

 private:
  int fd_;
  const std::string& path_;
  std::vector<uint8_t> buf_;
};

Status write_record(int fd, const std::string& log, std::span<const uint64_t> ids, const PendingColumns& c) {
  RecordWriter w(fd, log);
  ZARN_TRY(w.le<uint64_t>(ids.size()));
  ZARN_TRY(w.bytes(ids.data(), 8 * ids.size()));
  ZARN_TRY(w.le<uint32_t>(static_cast<uint32_t>(c.ints.size())));
  for (const auto& [name, values] : c.ints) {
    ZARN_TRY(w.name(name));
    ZARN_TRY(w.bytes(values.data(), 8 * values.size()));
  }
  ZARN_TRY(w.le<uint32_t>(static_cast<uint32_t>(c.floats.size())));
  for (const auto& [name, values] : c.floats) {
    ZARN_TRY(w.name(name));
    ZARN_TRY(w.bytes(values.data(), 8 * values.size()));
  }
  ZARN_TRY(w.le<uint32_t>(static_cast<uint32_t>(c.strings.size())));
  for (const auto& [name, values] : c.strings) {
    ZARN_TRY(w.name(name));
    for (const std::string& s : values) {
      ZARN_TRY(w.le<uint32_t>(static_cast<uint32_t>(s.size())));
      ZARN_TRY(w.bytes(s.data(), s.size()));
    }
  }
  ZARN_TRY(w.le<uint32_t>(static_cast<uint32_t>(c.bools.size())));
  for (const auto& [name, values] : c.bools) {
    ZARN_TRY(w.name(name));
    for (uint8_t b : values) ZARN_TRY(w.le<uint8_t>(b ? 1 : 0));
  }
  return w.flush();
}

// Companions held open for the appends of this process, by log path, so
// that a stored row costs one write of its companion instead of an open, a
// write, a size check and a close. An entry is dropped whenever this process
// opens a descriptor of the log for appending or removes or replaces the log:
// other processes make a new companion only together with a new log, and an
// append reaches a new log only through a descriptor opened after it.
constexpr size_t kMaxKeptCompanions = 64;
Lazy<RwLocked<std::unordered_map<std::string, OpenFile>>> g_kept_companions;

void forget_kept_companion(const std::string& log) {
  OpenFile dropped;  // closed outside the lock
  auto files = g_kept_companions->write();
  auto it = files->find(log);
  if (it == files->end()) return;
  dropped = std::move(it->second);
  files->erase(it);
}

Status pwrite_max_id(int fd, const std::string& path, uint64_t max_id) {
  char bytes[8];
  std::memcpy(bytes, &max_id, 8);
  for (;;) {
    const ssize_t n = zarn::fs::pwrite(fd, bytes, sizeof bytes, 0);
    if (n == static_cast<ssize_t>(sizeof bytes)) return ok_status();
    if (n < 0 && errno == EINTR) continue;
    return os_error("write " + path, n < 0 ? errno : EIO);
  }
}

// A longer companion left by something else would be read as damaged.
Status trim_companion(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error("fstat " + path, errno);
  if (st.st_size > 8 && zarn::fs::ftruncate(fd, 8) != 0) return os_error("truncate " + path, errno);
  return ok_status();
}

// write_delta_meta through the kept descriptor, opened (and trimmed) on
// first use. A failed write drops the descriptor.
Status write_kept_companion(const std::string& log, uint64_t max_id) {
  const std::string path = meta_path(log);
  std::optional<OpenFile> dropped;  // closed outside the lock
  auto files = g_kept_companions->write();
  auto it = files->find(log);
  if (it == files->end()) {
    ZARN_ASSIGN_OR_RETURN(OpenFile f, OpenFile::open(path, O_WRONLY | O_CREAT, 0666));
    ZARN_TRY(pwrite_max_id(f.fd(), path, max_id));
    ZARN_TRY(trim_companion(f.fd(), path));
    if (files->size() >= kMaxKeptCompanions) files->clear();
    files->emplace(log, std::move(f));
    return ok_status();
  }
  Status written = pwrite_max_id(it->second.fd(), path, max_id);
  if (!written.ok()) {
    dropped = std::move(it->second);
    files->erase(it);
  }
  return written;
}

// Opens the log for appending. A log that ends in a torn record (a crash, or
// a write that failed and could not be cut back) is cut to its last whole
// record first: records appended behind a torn one would be unreachable.
Result<OpenFile> open_log_for_append(const std::string& log) {
  std::filesystem::path parent = std::filesystem::path(log).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return os_error("create directory " + parent.string(), ec.value());
  }
  ZARN_ASSIGN_OR_RETURN(OpenFile f, OpenFile::open(log, O_RDWR | O_APPEND | O_CREAT, 0666));
  struct stat st {};
  if (::fstat(f.fd(), &st) != 0) return os_error("fstat " + log, errno);
  if (st.st_size > 0) {
    ZARN_ASSIGN_OR_RETURN(DeltaRecordIndex index, delta_file_record_index(log));
    if (index.valid_end < static_cast<uint64_t>(st.st_size) &&
        zarn::fs::ftruncate(f.fd(), static_cast<off_t>(index.valid_end)) != 0) {
      return os_error("truncate " + log, errno);
    }
  }
  return f;
}

}  // namespace

std::string delta_file_path(const std::string& table_path) { return extend_extension(table_path, ".delta"); }
std::string meta_path(const std::string& side_path) { return extend_extension(side_path, ".meta"); }

bool has_delta_file(const std::string& table_path) { return log_stamp(delta_file_path(table_path)).has_value(); }
bool has_wal_file(const std::string& table_path) { return log_stamp(wal_path(table_path)).has_value(); }

std::optional<PendingGroup> pending_group_of(StorageTypeCode code) {
  if (is_int64_code(code)) return PendingGroup::Int;
  if (is_float_code(code)) return PendingGroup::Float;
  if (code == 0 || code == 12 || code == 14) return PendingGroup::String;
  if (code == 1) return PendingGroup::Bool;
  return std::nullopt;
}

Status DeltaFile::append(OnDemandStorage& t, std::span<const uint64_t> ids, const PendingColumns& columns,
                         AppendedLogStats* stats) {
  if (ids.empty()) return ok_status();
  const std::string log = delta_file_path(t.path());
  auto held = t.edit_delta_file();
  const bool was_held = held->has_value();
  if (!was_held) {
    if (stats) {
      struct stat at_path {};
      if (::stat(log.c_str(), &at_path) == 0) stats->before = at_path;
    }
    forget_kept_companion(log);
    ZARN_ASSIGN_OR_RETURN(OpenFile f, open_log_for_append(log));
    *held = std::move(f);
  }
  const int fd = (*held)->fd();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error("fstat " + log, errno);
  if (stats && was_held) stats->before = st;
  Status written = write_record(fd, log, ids, columns);
  if (!written.ok()) {
    // Leave no torn record behind. Should the cut fail too, drop the
    // descriptor so that the next append checks the tail before writing.
    if (zarn::fs::ftruncate(fd, st.st_size) != 0) held->reset();
    return written;
  }
  if (t.durability() == Durability::Max) {
    if (Status synced = fs::sync_fd(fd, log); !synced.ok()) {
      // The caller hears that the rows were not stored and may store them
      // again: the record must not stay to be read beside the retry.
      if (zarn::fs::ftruncate(fd, st.st_size) != 0) held->reset();
      return synced;
    }
    t.needs_sync_fetch_and(static_cast<uint8_t>(~sync_bit::kPendingRows));
  } else {
    t.needs_sync_fetch_or(sync_bit::kPendingRows);
  }
  uint64_t max_id = 0;
  for (uint64_t id : ids) max_id = std::max(max_id, id);
  (void)write_kept_companion(log, max_id);
  if (stats) {
    struct stat after {};
    if (::fstat(fd, &after) == 0) stats->after = after;
  }
  return ok_status();
}

Result<DeltaRecordIndex> delta_file_record_index(const std::string& log_path) {
  auto& cache = index_cache();
  auto cached = [&](const LogStamp& stamp) -> std::optional<DeltaRecordIndex> {
    std::shared_lock lock(cache.mutex);
    auto it = cache.entries.find(log_path);
    if (it != cache.entries.end() && it->second.stamp == stamp) return it->second.index;
    return std::nullopt;
  };
  const std::optional<LogStamp> at_path = log_stamp(log_path);
  if (!at_path) return os_error("stat " + log_path, errno);
  if (auto index = cached(*at_path)) return std::move(*index);
  // Indexed under the stamp of the file opened, which may already be a log
  // put in place of the one stamped by path.
  ZARN_ASSIGN_OR_RETURN(OpenFile f, OpenFile::open_read_only(log_path));
  const std::optional<LogStamp> stamped = log_stamp_of_fd(f.fd());
  if (!stamped) return os_error("stat " + log_path, errno);
  const LogStamp stamp = *stamped;
  if (auto index = cached(stamp)) return std::move(*index);
  DeltaRecordIndex index;
  LogReader r(f.fd(), 0, stamp.size);
  for (;;) {
    const uint64_t start = r.position();
    if (start >= stamp.size) {
      index.valid_end = stamp.size;
      break;
    }
    uint64_t rows = 0;
    std::optional<uint64_t> least;
    if (!skip_record(r, rows, &least)) {
      index.valid_end = start;
      break;
    }
    index.records.emplace_back(start, rows);
    if (least) index.least_id = index.least_id ? std::min(*index.least_id, *least) : *least;
  }
  cache.store(log_path, IndexCacheEntry{stamp, index});
  return index;
}

uint64_t delta_file_row_count(const std::string& table_path) {
  return delta_file_row_count_checked(table_path).value_or(0);
}

uint64_t OnDemandStorage::total_row_count() const {
  const uint64_t stored = header_.read()->row_count;
  return is_memory_ ? stored : stored + delta_file_row_count(path_);
}

Result<uint64_t> delta_file_row_count_checked(const std::string& table_path) {
  const std::string log = delta_file_path(table_path);
  auto& cache = row_count_cache();
  std::optional<LogStamp> stamp = log_stamp(log);
  if (!stamp) {
    std::unique_lock lock(cache.mutex);
    cache.entries.erase(log);
    return 0;
  }
  const uint64_t epoch = table_epoch(table_path);
  auto fresh = [&](const RowCountCacheEntry& e) {
    return e.stamp.same_file(*stamp) && e.stamp.size == stamp->size &&
           !mtime_before(e.stamp.mtime_sec, e.stamp.mtime_nsec, stamp->mtime_sec, stamp->mtime_nsec);
  };
  {
    std::shared_lock lock(cache.mutex);
    auto it = cache.entries.find(log);
    if (it != cache.entries.end() && it->second.epoch == epoch && fresh(it->second)) return it->second.rows;
  }
  {
    std::unique_lock lock(cache.mutex);
    auto it = cache.entries.find(log);
    if (it != cache.entries.end() && fresh(it->second)) {
      it->second.epoch = epoch;
      return it->second.rows;
    }
  }
  // Counted from the file opened, under that file's stamp: the log at the
  // path may be replaced by a new one meanwhile.
  auto f = OpenFile::open_read_only(log);
  if (!f.ok()) {
    // A log removed since it was stamped holds no rows; any other failure
    // (EMFILE, EIO) is no count at all.
    if (f.error().kind == ErrorKind::NotFound) return 0;
    return f.error();
  }
  stamp = log_stamp_of_fd(f->fd());
  if (!stamp) return os_error("stat " + log, errno);
  uint64_t start = 0;
  uint64_t rows = 0;
  {
    // A log that only grew since the last count is counted on from there.
    std::shared_lock lock(cache.mutex);
    auto it = cache.entries.find(log);
    if (it != cache.entries.end() && it->second.stamp.same_file(*stamp) && it->second.stamp.size <= stamp->size &&
        !mtime_before(stamp->mtime_sec, stamp->mtime_nsec, it->second.stamp.mtime_sec, it->second.stamp.mtime_nsec)) {
      start = it->second.counted_end;
      rows = it->second.rows;
    }
  }
  LogReader r(f->fd(), start, stamp->size);
  uint64_t counted_end = start;
  while (r.remaining() >= 8) {
    uint64_t k = 0;
    if (!skip_record(r, k)) break;
    if (rows > std::numeric_limits<uint64_t>::max() - k) break;
    rows += k;
    counted_end = r.position();
  }
  cache.store(log, RowCountCacheEntry{*stamp, rows, epoch, counted_end});
  return rows;
}

namespace {

// The ids of the indexed records [first, end).
Result<std::vector<std::vector<uint64_t>>> record_ids(const std::string& log_path, const DeltaRecordIndex& index,
                                                      size_t first) {
  std::vector<std::vector<uint64_t>> out;
  if (first >= index.records.size()) return out;
  ZARN_ASSIGN_OR_RETURN(OpenFile f, OpenFile::open_read_only(log_path));
  out.reserve(index.records.size() - first);
  LogReader r(f.fd(), 0, index.valid_end);
  for (size_t i = first; i < index.records.size(); ++i) {
    const auto [offset, rows] = index.records[i];
    // The index walk saw the whole record inside the file, which bounds the
    // allocation by the file's size.
    r.seek(offset + 8);
    std::vector<uint64_t> ids(rows);
    if (!r.read_exact_within(ids.data(), 8 * rows)) {
      return invalid_data("Pending-row log record truncated: {}", log_path);
    }
    out.push_back(std::move(ids));
  }
  return out;
}

}  // namespace

Status for_each_delta_record(const std::string& table_path, const DeltaRecordVisitor& fn) {
  const std::string log = delta_file_path(table_path);
  if (!log_stamp(log)) return ok_status();
  ZARN_ASSIGN_OR_RETURN(DeltaRecordIndex index, delta_file_record_index(log));
  if (index.records.empty()) return ok_status();
  ZARN_ASSIGN_OR_RETURN(OpenFile f, OpenFile::open_read_only(log));
  LogReader r(f.fd(), 0, index.valid_end);
  for (const auto& [offset, rows] : index.records) {
    // The index walk saw the whole record inside the file, which bounds
    // every allocation below by the file's size.
    r.seek(offset);
    uint64_t k = 0;
    std::vector<uint64_t> ids;
    PendingColumns columns;
    if (!r.read_le(k) || k != rows) return invalid_data("Pending-row log record truncated: {}", log);
    ids.resize(k);
    if (!r.read_exact_within(ids.data(), 8 * k) || !read_record_columns(r, k, columns)) {
      return invalid_data("Pending-row log record truncated: {}", log);
    }
    ZARN_TRY(fn(ids, columns));
  }
  return ok_status();
}

namespace {

void forget_log_caches(const std::string& log) {
  {
    std::unique_lock lock(index_cache().mutex);
    index_cache().entries.erase(log);
  }
  {
    std::unique_lock lock(row_count_cache().mutex);
    row_count_cache().entries.erase(log);
  }
  log_records::forget_log_places(log);
  forget_delta_scans(log);
  forget_kept_companion(log);
}

}  // namespace

void retain_rows(std::vector<uint64_t>& ids, PendingColumns& columns, const std::function<bool(uint64_t)>& keep) {
  std::vector<bool> kept(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) kept[i] = keep(ids[i]);
  auto filter = [&](auto& values) {
    size_t out = 0;
    for (size_t i = 0; i < values.size() && i < kept.size(); ++i) {
      if (!kept[i]) continue;
      if (out != i) values[out] = std::move(values[i]);  // a self-move would empty a string
      ++out;
    }
    values.resize(out);
  };
  filter(ids);
  for (auto& [name, v] : columns.ints) filter(v);
  for (auto& [name, v] : columns.floats) filter(v);
  for (auto& [name, v] : columns.strings) filter(v);
  for (auto& [name, v] : columns.bools) filter(v);
}

Status drop_delta_rows(const std::string& table_path, const std::function<bool(uint64_t)>& drop) {
  const std::string log = delta_file_path(table_path);
  struct Record {
    std::vector<uint64_t> ids;
    PendingColumns columns;
  };
  std::vector<Record> kept;
  bool dropped = false;
  ZARN_TRY(for_each_delta_record(table_path, [&](std::vector<uint64_t>& ids, PendingColumns& columns) {
    const size_t before = ids.size();
    retain_rows(ids, columns, [&](uint64_t id) { return !drop(id); });
    dropped = dropped || ids.size() != before;
    if (!ids.empty()) kept.push_back(Record{std::move(ids), std::move(columns)});
    return ok_status();
  }));
  if (!dropped) return ok_status();
  if (kept.empty()) {
    remove_delta_files(table_path);
    return ok_status();
  }
  const std::string temp = log + ".tmp";
  {
    ZARN_ASSIGN_OR_RETURN(OpenFile f, OpenFile::open(temp, O_WRONLY | O_CREAT | O_TRUNC, 0666));
    for (const Record& r : kept) ZARN_TRY(write_record(f.fd(), temp, r.ids, r.columns));
    ZARN_TRY(fs::sync_fd(f.fd(), temp));
  }
  uint64_t max_id = 0;
  for (const Record& r : kept) max_id = std::max(max_id, *std::max_element(r.ids.begin(), r.ids.end()));
  if (zarn::fs::rename(temp.c_str(), log.c_str()) != 0) return os_error("rename " + temp, errno);
  forget_log_caches(log);
  (void)fs::sync_parent_dir(log);
  (void)write_delta_meta(log, max_id);
  return ok_status();
}

void remove_delta_files(const std::string& table_path) {
  const std::string log = delta_file_path(table_path);
  std::error_code ignored;
  std::filesystem::remove(log, ignored);
  std::filesystem::remove(meta_path(log), ignored);
  forget_log_caches(log);
}

void retire_pending_log(OnDemandStorage& t) {
  auto held = t.edit_delta_file();
  held->reset();
  remove_delta_files(t.path());
}

Result<std::vector<std::vector<uint64_t>>> delta_file_record_ids(const std::string& log_path,
                                                                 const DeltaRecordIndex& index) {
  return record_ids(log_path, index, 0);
}

Result<uint64_t> delta_max_id_at_open(const std::string& log_path) {
  ZARN_ASSIGN_OR_RETURN(uint64_t max_id, delta_meta_max_id(log_path));
  ZARN_ASSIGN_OR_RETURN(DeltaRecordIndex index, delta_file_record_index(log_path));
  if (index.records.empty()) return max_id;
  ZARN_ASSIGN_OR_RETURN(auto last, record_ids(log_path, index, index.records.size() - 1));
  for (uint64_t id : last.front()) max_id = std::max(max_id, id);
  return max_id;
}

Result<uint64_t> delta_file_max_id(const std::string& log_path) {
  ZARN_ASSIGN_OR_RETURN(DeltaRecordIndex index, delta_file_record_index(log_path));
  ZARN_ASSIGN_OR_RETURN(auto records, delta_file_record_ids(log_path, index));
  uint64_t max_id = 0;
  for (const auto& ids : records) {
    for (uint64_t id : ids) max_id = std::max(max_id, id);
  }
  return max_id;
}

Result<uint64_t> delta_meta_max_id(const std::string& log_path) {
  auto bytes = fs::read_file(meta_path(log_path));
  if (bytes.ok() && bytes->size() == 8) {
    uint64_t v = 0;
    std::memcpy(&v, bytes->data(), 8);
    return v;
  }
  ZARN_ASSIGN_OR_RETURN(uint64_t max_id, delta_file_max_id(log_path));
  (void)write_delta_meta(log_path, max_id);
  return max_id;
}

// Written in place rather than through a rename: this runs once per stored
// row on the one-row road, and a companion left torn or behind the log is
// harmless, since an open raises it to the last record's ids and a wrongly
// sized one is rebuilt from the log.
Status write_delta_meta(const std::string& log_path, uint64_t max_id) {
  const std::string path = meta_path(log_path);
  ZARN_ASSIGN_OR_RETURN(OpenFile f, OpenFile::open(path, O_WRONLY | O_CREAT, 0666));
  ZARN_TRY(pwrite_max_id(f.fd(), path, max_id));
  return trim_companion(f.fd(), path);
}

RwLocked<DeltaStore>::ReadGuard delta_store_read(const OnDemandStorage& t) { return t.read_delta_store(); }

}  // namespace zarn::storage
