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
#include <set>
#include <shared_mutex>
#include <unordered_map>

#include "common/files/fs.h"
#include "common/registry.h"
#include "common/tasks/rw_locked.h"
#include "storage/durability/change_counter.h"
#include "storage/durability/path_registry.h"
#include "storage/file/log/row_log_append.h"
#include "storage/file/format/utf8_text.h"
#include "common/files/fs_faults.h"

namespace zarn::storage {

namespace {

// Above this many entries a cache is emptied before the next insert.
constexpr size_t kCacheLimit = 128;
constexpr size_t kBufferSize = 65536;
// A row count this large cannot be a record of a real file.
constexpr uint64_t kMaxRecordRows = uint64_t{1} << 61;

std::string extend_extension(const std::string& path, std::string_view suffix) {
  if (extension_start(path) == path.size()) return path + "." + std::string(suffix);
  return path + std::string(suffix);
}

bool mtime_before(int64_t s1, int64_t ns1, int64_t s2, int64_t ns2) {
  return s1 < s2 || (s1 == s2 && ns1 < ns2);
}

// Sequential reads of a log through a 64 KiB window, each step bounded by a
// limit (the file size seen when the walk started).
class LogReader {
 public:
  LogReader(int fd, uint64_t start, uint64_t limit) : fd_(fd), pos_(start), limit_(limit) {}

  uint64_t position() const { return pos_; }
  uint64_t remaining() const { return pos_ < limit_ ? limit_ - pos_ : 0; }

  // Reads n bytes, only when they lie before the limit; false on any
  // shortfall or failure.
  bool read_exact_within(void* out, uint64_t n) {
    if (n > remaining()) return false;
    auto* dst = static_cast<uint8_t*>(out);
    while (n > 0) {
      if (pos_ < buf_start_ || pos_ >= buf_start_ + buf_.size()) {
        if (!fill()) return false;
      }
      uint64_t off = pos_ - buf_start_;
      uint64_t take = std::min<uint64_t>(n, buf_.size() - off);
      std::memcpy(dst, buf_.data() + off, take);
      dst += take;
      pos_ += take;
      n -= take;
    }
    return true;
  }
  // Moves to `pos`. The buffer stays, so that a walk over records lying one
  // after another reads the file once rather than a buffer per record.
  void seek(uint64_t pos) { pos_ = pos; }
  // Moves forward n bytes when they lie before the limit.
  bool skip_within(uint64_t n) {
    if (n > remaining()) return false;
    pos_ += n;
    return true;
  }
  template <class T>
  bool read_le(T& out) {
    uint8_t b[sizeof(T)];
    if (!read_exact_within(b, sizeof(T))) return false;
    std::memcpy(&out, b, sizeof(T));  // the engine runs on little-endian hosts only
    return true;
  }
  bool read_name(std::string& out) {
    uint16_t len = 0;
    if (!read_le(len)) return false;
    out.resize(len);
    return read_exact_within(out.data(), len);
  }

 private:
  bool fill() {
    buf_.resize(std::min<uint64_t>(kBufferSize, remaining()));
    buf_start_ = pos_;
    size_t got = 0;
    while (got < buf_.size()) {
      ssize_t n = ::pread(fd_, buf_.data() + got, buf_.size() - got, static_cast<off_t>(pos_ + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    buf_.resize(got);
    return got > 0;
  }

  int fd_;
  uint64_t pos_;
  uint64_t limit_;
  std::vector<uint8_t> buf_;
  uint64_t buf_start_ = 0;
};

// Steps over one column's k values in a record's group.
bool skip_values(LogReader& r, int group, uint64_t k) {
  if (group == 0 || group == 1) return r.skip_within(8 * k);
  if (group == 3) return r.skip_within(k);
  for (uint64_t i = 0; i < k; ++i) {
    uint32_t len = 0;
    if (!r.read_le(len) || !r.skip_within(len)) return false;
  }
  return true;
}

// Steps over one record; true when the whole record lies before the limit.
// With `least`, the record's smallest id is also read (none for no rows).
bool skip_record(LogReader& r, uint64_t& rows, std::optional<uint64_t>* least = nullptr) {
  uint64_t k = 0;
  if (!r.read_le(k) || k >= kMaxRecordRows) return false;
  if (least) {
    least->reset();
    for (uint64_t i = 0; i < k; ++i) {
      uint64_t id = 0;
      if (!r.read_le(id)) return false;
      *least = *least ? std::min(**least, id) : id;
    }
  } else if (!r.skip_within(8 * k)) {
    return false;
  }
  for (int group = 0; group < 4; ++group) {
    uint32_t count = 0;
    if (!r.read_le(count)) return false;
    for (uint32_t c = 0; c < count; ++c) {
      uint16_t name_len = 0;
      if (!r.read_le(name_len) || !r.skip_within(name_len) || !skip_values(r, group, k)) return false;
    }
  }
  rows = k;
  return true;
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

// The kind a column takes from the record group it first appears in.
constexpr StorageTypeCode kGroupCode[4] = {type_code::kInt64, type_code::kFloat64, type_code::kString,
                                           type_code::kBool};

// Fills the column with default rows up to `rows`, flagging them absent.
void pad_absent(PendingRows& out, const std::string& name, uint64_t rows) {
  ColumnData& column = out.columns[name];
  const uint64_t from = column.len();
  if (from >= rows) return;
  for (uint64_t r = from; r < rows; ++r) column.push_null();
  std::vector<uint8_t>& flags = out.absent[name];
  if (flags.size() < rows) flags.resize(rows, 0);
  std::fill(flags.begin() + static_cast<ptrdiff_t>(from), flags.begin() + static_cast<ptrdiff_t>(rows), uint8_t{1});
}

}  // namespace

Result<std::optional<PendingRows>> load_delta_file(const std::string& table_path) {
  const std::string log = delta_file_path(table_path);
  if (!log_stamp(log)) return std::optional<PendingRows>();
  ZARN_ASSIGN_OR_RETURN(DeltaRecordIndex index, delta_file_record_index(log));
  if (index.records.empty()) return std::optional<PendingRows>();
  ZARN_ASSIGN_OR_RETURN(OpenFile f, OpenFile::open_read_only(log));
  PendingRows out;
  auto truncated = [&] { return invalid_data("Pending-row log record truncated: {}", log); };
  std::string name;
  LogReader r(f.fd(), 0, index.valid_end);
  for (const auto& [offset, rows] : index.records) {
    // The index walk checked that the whole record lies inside the file,
    // which bounds every allocation below by the file's size.
    r.seek(offset);
    uint64_t k = 0;
    if (!r.read_le(k) || k != rows) return truncated();
    const size_t first = out.ids.size();
    out.ids.resize(first + k);
    if (!r.read_exact_within(out.ids.data() + first, 8 * k)) return truncated();
    for (int group = 0; group < 4; ++group) {
      uint32_t count = 0;
      if (!r.read_le(count)) return truncated();
      for (uint32_t c = 0; c < count; ++c) {
        if (!r.read_name(name)) return truncated();
        std::string key = utf8_lossy(name);
        auto [it, inserted] = out.columns.try_emplace(key);
        if (inserted) {
          it->second = ColumnData::new_empty(kGroupCode[group]);
          pad_absent(out, key, first);
        }
        ColumnData& col = it->second;
        if (group == 0 || group == 1) {
          auto* ints = group == 0 ? col.get_if<ColumnData::Int64>() : nullptr;
          auto* floats = group == 1 ? col.get_if<ColumnData::Float64>() : nullptr;
          if (ints) {
            size_t at = ints->values.size();
            ints->values.resize(at + k);
            if (!r.read_exact_within(ints->values.data() + at, 8 * k)) return truncated();
          } else if (floats) {
            size_t at = floats->values.size();
            floats->values.resize(at + k);
            if (!r.read_exact_within(floats->values.data() + at, 8 * k)) return truncated();
          } else if (!r.skip_within(8 * k)) {
            return truncated();
          }
        } else if (group == 2) {
          auto* strings = col.get_if<ColumnData::String>();
          for (uint64_t i = 0; i < k; ++i) {
            uint32_t len = 0;
            if (!r.read_le(len)) return truncated();
            if (!strings) {
              if (!r.skip_within(len)) return truncated();
              continue;
            }
            size_t at = strings->data.size();
            strings->data.resize(at + len);
            if (!r.read_exact_within(strings->data.data() + at, len)) return truncated();
            strings->offsets.push_back(strings->data.size());
          }
        } else {
          auto* bools = col.get_if<ColumnData::Bool>();
          for (uint64_t i = 0; i < k; ++i) {
            uint8_t b = 0;
            if (!r.read_le(b)) return truncated();
            if (!bools) continue;
            if (bools->len % 8 == 0) bools->data.push_back(0);
            if (b) bools->data[bools->len / 8] |= static_cast<uint8_t>(1u << (bools->len % 8));
            ++bools->len;
          }
        }
      }
    }
    // Columns this record did not carry keep their place in its rows.
    for (auto& [column_name, column] : out.columns) pad_absent(out, column_name, first + k);
  }
  if (out.ids.empty()) return std::optional<PendingRows>();
  for (auto& [column_name, flags] : out.absent) flags.resize(out.ids.size(), 0);
  return std::optional<PendingRows>(std::move(out));
}

namespace {

// Where one column's values of a record begin, under the name
// load_delta_file gives the column.
struct RecordColumn {
  std::string name;
  int group = 0;
  uint64_t values_at = 0;
};

struct RecordPlaces {
  uint64_t rows = 0;
  std::vector<RecordColumn> columns;
};

// Where every row of one log lies, from one walk over its records, carried
// on over the records appended since. A later record of an id replaces an
// earlier one, as in load_delta_file.
struct LogPlaces {
  LogStamp stamp;
  // The first record's row count and first id: a log made anew in a reused
  // inode is told from the one walked by them.
  uint64_t head[2] = {0, 0};
  uint64_t valid_end = 0;
  std::vector<RecordPlaces> records;
  std::unordered_map<uint64_t, std::pair<uint32_t, uint64_t>> at;  // id: record, row
  std::map<std::string, int> first_group;
};

struct PlacesCache {
  std::mutex mutex;
  std::unordered_map<std::string, LogPlaces> entries;
};

// Above this many rows' places held over all logs (some 50 bytes each), the
// cache is emptied before a log not yet in it is walked.
constexpr size_t kPlacesLimit = size_t{1} << 21;

size_t places_held(const PlacesCache& cache) {
  size_t rows = 0;
  for (const auto& [log, places] : cache.entries) rows += places.at.size();
  return rows;
}

PlacesCache& places_cache() {
  static Lazy<PlacesCache> cache;
  return *cache;
}

// Steps over one record as skip_record does, noting where its ids and each
// column's values lie.
bool walk_record(LogReader& r, RecordPlaces& out, std::vector<uint64_t>& ids) {
  uint64_t k = 0;
  if (!r.read_le(k) || k >= kMaxRecordRows || 8 * k > r.remaining()) return false;
  ids.resize(k);
  if (!r.read_exact_within(ids.data(), 8 * k)) return false;
  std::string raw;
  for (int group = 0; group < 4; ++group) {
    uint32_t count = 0;
    if (!r.read_le(count)) return false;
    for (uint32_t c = 0; c < count; ++c) {
      if (!r.read_name(raw)) return false;
      out.columns.push_back(RecordColumn{utf8_lossy(raw), group, r.position()});
      if (!skip_values(r, group, k)) return false;
    }
  }
  out.rows = k;
  return true;
}

// Walks the records from `places.valid_end` up to the stamp's size.
void walk_from_end(int fd, LogPlaces& places) {
  LogReader r(fd, places.valid_end, places.stamp.size);
  std::vector<uint64_t> ids;
  while (r.remaining() > 0) {
    RecordPlaces record;
    if (!walk_record(r, record, ids)) break;
    if (places.records.empty() && !ids.empty()) places.head[0] = ids.size(), places.head[1] = ids.front();
    const auto number = static_cast<uint32_t>(places.records.size());
    for (const RecordColumn& c : record.columns) places.first_group.try_emplace(c.name, c.group);
    for (uint64_t i = 0; i < ids.size(); ++i) places.at[ids[i]] = {number, i};
    places.records.push_back(std::move(record));
    places.valid_end = r.position();
  }
}

bool same_head(int fd, const LogPlaces& places) {
  if (places.records.empty()) return true;
  uint64_t head[2] = {0, 0};
  LogReader r(fd, 0, places.valid_end);
  return r.read_le(head[0]) && r.read_le(head[1]) && head[0] == places.head[0] && head[1] == places.head[1];
}

// The cached places of the log the descriptor reads, brought up to `stamp`.
LogPlaces& places_of(PlacesCache& cache, const std::string& log, int fd, const LogStamp& stamp) {
  auto it = cache.entries.find(log);
  if (it != cache.entries.end() && it->second.stamp == stamp) return it->second;
  // Records are only ever appended to a log (a rewrite is a new file), so
  // a log that grew is walked on from where the last walk stopped.
  const bool grew = it != cache.entries.end() && it->second.stamp.same_file(stamp) &&
                    it->second.valid_end <= stamp.size &&
                    !mtime_before(stamp.mtime_sec, stamp.mtime_nsec, it->second.stamp.mtime_sec,
                                  it->second.stamp.mtime_nsec) &&
                    same_head(fd, it->second);
  if (!grew) {
    if (it == cache.entries.end() && (cache.entries.size() > kCacheLimit || places_held(cache) > kPlacesLimit))
      cache.entries.clear();
    it = cache.entries.insert_or_assign(log, LogPlaces{}).first;
  }
  it->second.stamp = stamp;
  walk_from_end(fd, it->second);
  return it->second;
}

// One row's value of a column read at its place into `column`.
bool read_value(LogReader& r, const RecordColumn& c, uint64_t row, ColumnData& column) {
  if (c.group == 0 || c.group == 1) {
    r.seek(c.values_at + 8 * row);
    uint64_t word = 0;
    if (!r.read_le(word)) return false;
    if (auto* ints = column.get_if<ColumnData::Int64>()) ints->values.push_back(static_cast<int64_t>(word));
    if (auto* floats = column.get_if<ColumnData::Float64>()) floats->values.push_back(std::bit_cast<double>(word));
    return true;
  }
  if (c.group == 3) {
    r.seek(c.values_at + row);
    uint8_t b = 0;
    if (!r.read_le(b)) return false;
    auto* bools = column.get_if<ColumnData::Bool>();
    if (bools->len % 8 == 0) bools->data.push_back(0);
    if (b) bools->data[bools->len / 8] |= static_cast<uint8_t>(1u << (bools->len % 8));
    ++bools->len;
    return true;
  }
  r.seek(c.values_at);
  uint32_t len = 0;
  for (uint64_t i = 0; i < row; ++i)
    if (!r.read_le(len) || !r.skip_within(len)) return false;
  if (!r.read_le(len)) return false;
  auto* strings = column.get_if<ColumnData::String>();
  const size_t at = strings->data.size();
  strings->data.resize(at + len);
  if (!r.read_exact_within(strings->data.data() + at, len)) return false;
  strings->offsets.push_back(strings->data.size());
  return true;
}

}  // namespace

Result<std::optional<PendingRows>> load_delta_rows(const std::string& table_path, std::span<const uint64_t> ids) {
  const std::string log = delta_file_path(table_path);
  auto opened = OpenFile::open_read_only(log);
  if (!opened.ok()) {
    if (opened.error().kind == ErrorKind::NotFound) return std::optional<PendingRows>();
    return opened.error();
  }
  const std::optional<LogStamp> stamp = log_stamp_of_fd(opened->fd());
  if (!stamp) return os_error("stat " + log, errno);
  // The places asked for are copied out: the values are read after the
  // cache is let go.
  struct Found {
    uint64_t id;
    uint64_t row;
    std::vector<RecordColumn> columns;
  };
  std::vector<Found> found;
  std::map<std::string, int> groups;
  uint64_t valid_end = 0;
  {
    PlacesCache& cache = places_cache();
    std::lock_guard lock(cache.mutex);
    const LogPlaces& places = places_of(cache, log, opened->fd(), *stamp);
    for (uint64_t id : ids) {
      auto it = places.at.find(id);
      if (it == places.at.end()) continue;
      found.push_back(Found{id, it->second.second, places.records[it->second.first].columns});
    }
    if (found.empty()) return std::optional<PendingRows>();
    groups = places.first_group;
    valid_end = places.valid_end;
  }
  PendingRows out;
  for (const auto& [name, group] : groups) out.columns.emplace(name, ColumnData::new_empty(kGroupCode[group]));
  LogReader r(opened->fd(), 0, valid_end);
  for (const Found& f : found) {
    const uint64_t row = out.ids.size();
    out.ids.push_back(f.id);
    for (const RecordColumn& c : f.columns) {
      // A value of another group than the column's first is skipped, and
      // the row reads the column as absent.
      if (groups.at(c.name) != c.group || out.columns.at(c.name).len() > row) continue;
      if (!read_value(r, c, f.row, out.columns.at(c.name)))
        return invalid_data("Pending-row log record truncated: {}", log);
    }
    for (auto& [name, column] : out.columns) pad_absent(out, name, row + 1);
  }
  for (auto& [name, flags] : out.absent) flags.resize(out.ids.size(), 0);
  return std::optional<PendingRows>(std::move(out));
}

Result<std::optional<std::map<std::string, PendingGroup>>> delta_file_columns(const std::string& table_path) {
  using Out = std::optional<std::map<std::string, PendingGroup>>;
  const std::string log = delta_file_path(table_path);
  auto opened = OpenFile::open_read_only(log);
  if (!opened.ok()) {
    if (opened.error().kind == ErrorKind::NotFound) return Out();
    return opened.error();
  }
  const std::optional<LogStamp> stamp = log_stamp_of_fd(opened->fd());
  if (!stamp) return os_error("stat " + log, errno);
  PlacesCache& cache = places_cache();
  std::lock_guard lock(cache.mutex);
  const LogPlaces& places = places_of(cache, log, opened->fd(), *stamp);
  if (places.at.empty()) return Out();
  static constexpr PendingGroup kGroups[4] = {PendingGroup::Int, PendingGroup::Float, PendingGroup::String,
                                              PendingGroup::Bool};
  std::map<std::string, PendingGroup> out;
  for (const auto& [name, group] : places.first_group) out.emplace(name, kGroups[group]);
  return Out(std::move(out));
}

namespace {

// Reads the record whose row count `k` was just read, after its ids.
bool read_record_columns(LogReader& r, uint64_t k, PendingColumns& out) {
  std::string raw;
  std::set<std::string> seen;
  for (int group = 0; group < 4; ++group) {
    uint32_t count = 0;
    if (!r.read_le(count)) return false;
    for (uint32_t c = 0; c < count; ++c) {
      if (!r.read_name(raw)) return false;
      std::string name = utf8_lossy(raw);
      const bool keep = seen.insert(name).second;
      if (group == 0 || group == 1) {
        std::vector<uint64_t> words(k);
        if (!r.read_exact_within(words.data(), 8 * k)) return false;
        if (!keep) continue;
        if (group == 0) {
          out.ints[name].assign(words.begin(), words.end());
        } else {
          std::vector<double>& v = out.floats[name];
          v.resize(k);
          std::memcpy(v.data(), words.data(), 8 * k);
        }
      } else if (group == 2) {
        std::vector<std::string> values(k);
        for (uint64_t i = 0; i < k; ++i) {
          uint32_t len = 0;
          if (!r.read_le(len) || len > r.remaining()) return false;
          values[i].resize(len);
          if (!r.read_exact_within(values[i].data(), len)) return false;
        }
        if (keep) out.strings[name] = std::move(values);
      } else {
        std::vector<uint8_t> values(k);
        if (!r.read_exact_within(values.data(), k)) return false;
        for (uint8_t& b : values) b = b != 0;
        if (keep) out.bools[name] = std::move(values);
      }
    }
  }
  return true;
}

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
  {
    std::lock_guard lock(places_cache().mutex);
    places_cache().entries.erase(log);
  }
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
