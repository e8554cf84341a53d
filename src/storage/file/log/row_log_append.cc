/*
 * Turns a batch of rows into one log record, appends it, and answers numeric range and text
 * equality scans over the logged rows without loading the log into columns. Two process-wide
 * caches keyed by log path carry the scans: one keeps finished answers per numeric range, the
 * other an index from column and text to ids. Both remember with a stamp how many bytes they
 * cover, so a grown log is parsed from there on and a replaced one from the start. An append feeds
 * its strings straight into the text index, while numeric answers catch up at their next scan.
 * Each cache has its own mutex, and the two are not held together.
 */
#include "storage/file/log/row_log_append.h"

#include "common/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "storage/durability/change_counter.h"
#include "storage/durability/table_lock.h"
#include "storage/file/io/file_access.h"
#include "storage/file/io/open_file.h"
#include "storage/file/on_demand_storage.h"
#include "storage/file/format/utf8_text.h"

namespace zarn::storage {

using data::Value;
using data::ValueKind;

namespace {

// Tested with "greater than" before an insert, so a cache can hold 129 logs; the next insert then
// clears the whole cache rather than evicting one entry.
constexpr size_t kMaxCachedLogs = 128;
constexpr size_t kMaxKeysPerLog = 32;
// Exceeded from 100000 rows on.
constexpr uint64_t kLargeAppendRows = 99999;
constexpr uint64_t kLargeLogBytes = 10485760;

// Whether `a` describes the file of `b` at the same time or later.
bool stamp_not_earlier(const LogStamp& a, const LogStamp& b) {
  // Times compare seconds first, then nanoseconds. How much of the log is covered is a separate
  // question, which callers settle by comparing the stamps' sizes.
  return a.same_file(b) && std::tie(a.mtime_sec, a.mtime_nsec) >= std::tie(b.mtime_sec, b.mtime_nsec);
}

LogStamp stamp_from(const struct stat& st) {
  return LogStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                  static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// An open log with the stamp of the file the descriptor reads (a stamp taken
// by path may name a log renamed away before the open).
struct OpenedLog {
  OpenFile file;
  LogStamp stamp;
};
// None when there is no log.
Result<std::optional<OpenedLog>> open_log(const std::string& log_path) {
  auto f = OpenFile::open_read_only(log_path);
  if (!f.ok()) {
    // A failed open counts as "no log" when nothing is at the path; a log that exists but cannot
    // be opened must surface as an error, or its rows would silently be missing from the answer.
    if (!::access(log_path.c_str(), F_OK)) return std::move(f).error();
    return std::optional<OpenedLog>();
  }
  struct stat st;
  if (::fstat(f->fd(), &st) != 0) return os_error("fstat", errno);
  return std::optional<OpenedLog>(OpenedLog{std::move(*f), stamp_from(st)});
}

// ---- the two process-wide caches ------------------------------------------

struct NumericKey {
  // The range bounds are kept as bit patterns because doubles do not order strictly once a NaN is
  // among them, which std::map requires. The price is that 0.0 and -0.0 make two keys with the
  // same answer.
  std::string column;
  uint64_t low_bits;
  uint64_t high_bits;
  bool operator<(const NumericKey& o) const {
    return std::tie(column, low_bits, high_bits) < std::tie(o.column, o.low_bits, o.high_bits);
  }
};
struct NumericAnswer {
  std::vector<uint64_t> ids;  // matches in log order, deleted ids included
  // The size is the number of log bytes the ids were gathered from, and it lies on a record
  // boundary, since an answer is stored after a parse that ended cleanly.
  LogStamp stamp;
};
struct NumericCache {
  // Lookups share the lock; storing or forgetting an answer takes it exclusively.
  std::shared_mutex mutex;
  std::unordered_map<std::string, std::map<NumericKey, NumericAnswer>> logs;
};
NumericCache& numeric_cache() {
  static Lazy<NumericCache> cache;
  return *cache;
}
void forget_numeric(const std::string& log_path) {
  auto& c = numeric_cache();
  // Takes the cache's lock itself, so the caller must not hold it.
  std::unique_lock lock(c.mutex);
  c.logs.erase(log_path);
}

// Per log: column -> text -> ids in log order, and how far the log is indexed.
struct StringEntry {
  // References to the inner maps stay valid while other columns are added, which index_log_strings
  // relies on.
  std::unordered_map<std::string, std::unordered_map<std::string, std::vector<uint64_t>>> columns;
  LogStamp scanned;  // size: bytes indexed; time: the log's time then
  uint64_t epoch = 0;
};
struct StringCache {
  std::mutex mutex;
  std::unordered_map<std::string, StringEntry> logs;
};
StringCache& string_cache() {
  static Lazy<StringCache> cache;
  return *cache;
}

uint64_t bits_of(double v) {
  uint64_t b;
  std::memcpy(&b, &v, 8);
  return b;
}

// The log's bytes from `offset` up to the size of its stamp.
Result<std::vector<uint8_t>> read_log_from(const OpenedLog& log, uint64_t offset) {
  const uint64_t size = log.stamp.size;
  // An offset at or past the end gives an empty buffer instead of wrapping below zero. Bytes
  // appended after the stamp was taken are left to a later scan.
  std::vector<uint8_t> out(offset < size ? size - offset : 0);
  ZARN_ASSIGN_OR_RETURN(size_t n, pread_full(log.file.fd(), out, offset));
  // A read that comes back short shrinks the buffer, so the callers can record how far they really
  // got.
  out.resize(n);
  return out;
}

// ---- record parsing ---------------------------------------------------------

struct GroupColumn {
  std::string name;
  Bytes values;  // fixed-width groups only
};

// Reads the id section of one record and answers the row count.
Result<uint64_t> read_record_ids(LogScanReader& r, Bytes& ids) {
  // `ids` is a view into the reader's bytes, not a copy, so that buffer must outlive it. The count
  // comes from the file, hence the overflow check before it is used as a length.
  ZARN_ASSIGN_OR_RETURN(uint64_t k, r.read_u64());
  uint64_t n;
  if (!mul_fits(k, 8, n)) return r.offset_overflow();
  ZARN_ASSIGN_OR_RETURN(ids, r.take(n));
  return k;
}

// Calls on_column(name, values) for each column of a fixed-width group.
template <class F>
Status read_fixed_group(LogScanReader& r, uint64_t k, uint64_t width, F&& on_column) {
  // Every group of a record has to be read, even when its values are of no interest, because
  // nothing in the record tells where the next group starts. Each column takes k * width value
  // bytes: 3 rows of width 8 give 24 bytes after the name.
  ZARN_ASSIGN_OR_RETURN(uint32_t count, r.read_u32());
  uint64_t n;
  if (!mul_fits(k, width, n)) return r.offset_overflow();
  for (uint32_t c = 0; c < count; ++c) {
    ZARN_ASSIGN_OR_RETURN(uint16_t len, r.read_u16());
    ZARN_ASSIGN_OR_RETURN(Bytes name, r.take(len));
    ZARN_ASSIGN_OR_RETURN(Bytes values, r.take(n));
    on_column(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()), values);
  }
  return ok_status();
}

// Calls on_value(column name, row, text bytes) for every string of the group.
template <class F>
Status read_string_group(LogScanReader& r, uint64_t k, F&& on_value) {
  // String values have no common width, so passing over the group still means reading the length
  // of every row.
  ZARN_ASSIGN_OR_RETURN(uint32_t count, r.read_u32());
  for (uint32_t c = 0; c < count; ++c) {
    ZARN_ASSIGN_OR_RETURN(uint16_t len, r.read_u16());
    ZARN_ASSIGN_OR_RETURN(Bytes name, r.take(len));
    const std::string_view name_view(reinterpret_cast<const char*>(name.data()), name.size());
    for (uint64_t i = 0; i < k; ++i) {
      ZARN_ASSIGN_OR_RETURN(uint32_t n, r.read_u32());
      ZARN_ASSIGN_OR_RETURN(Bytes text, r.take(n));
      on_value(name_view, i, text);
    }
  }
  return ok_status();
}

// Both bounds are inclusive, and a NaN value or bound matches nothing.
bool in_range(double v, double low, double high) { return low <= v && v <= high; }

// ---- conversion of rows -----------------------------------------------------

int64_t int_of(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Int64: return v.as_int64();
    case ValueKind::Timestamp: return v.as_timestamp();
    case ValueKind::Date: return v.as_date();
    // The record has no null information, so a value of another kind is stored as the default of
    // its group.
    default: return 0;
  }
}
double float_of(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Float64: return v.as_float64();
    case ValueKind::Int64: return static_cast<double>(v.as_int64());
    case ValueKind::Timestamp: return static_cast<double>(v.as_timestamp());
    case ValueKind::Date: return static_cast<double>(v.as_date());
    default: return 0.0;
  }
}
std::string string_of(const Value& v) { return v.kind() == ValueKind::String ? v.as_string() : std::string(); }
bool bool_of(const Value& v) { return v.kind() == ValueKind::Bool && v.as_bool(); }

int64_t int_of(const FieldValue& v) { return v.kind() == FieldKind::Int ? v.as_int() : 0; }
double float_of(const FieldValue& v) {
  if (v.kind() == FieldKind::Float) return v.as_float();
  if (v.kind() == FieldKind::Int) return static_cast<double>(v.as_int());
  return 0.0;
}
std::string string_of(const FieldValue& v) { return v.kind() == FieldKind::String ? v.bytes() : std::string(); }
bool bool_of(const FieldValue& v) { return v.kind() == FieldKind::Bool && v.as_bool(); }

// Pivots rows into one vector per schema column. The schema decides what is written: a key it does
// not name is dropped, and a column without a record group is passed over. Each vector gets
// exactly one value per row, as the record layout demands.
template <class Row>
PendingColumns rows_to_columns(const OnDemandStorage& t, std::span<const Row> rows) {
  using V = typename Row::mapped_type;
  PendingColumns out;
  auto schema = t.read_schema();
  // Stands in for a column the row lacks. It is static because value_of returns a reference that
  // must outlive the call.
  static const V missing{};
  for (const auto& [name, code] : schema->columns) {
    auto group = pending_group_of(code);
    if (!group) continue;
    auto value_of = [&](const Row& row) -> const V& {
      auto it = row.find(name);
      return it == row.end() ? missing : it->second;
    };
    switch (*group) {
      case PendingGroup::Int: {
        auto& v = out.ints[name];
        v.reserve(rows.size());
        for (const Row& row : rows) v.push_back(int_of(value_of(row)));
        break;
      }
      case PendingGroup::Float: {
        auto& v = out.floats[name];
        v.reserve(rows.size());
        for (const Row& row : rows) v.push_back(float_of(value_of(row)));
        break;
      }
      case PendingGroup::String: {
        auto& v = out.strings[name];
        v.reserve(rows.size());
        for (const Row& row : rows) v.push_back(string_of(value_of(row)));
        break;
      }
      case PendingGroup::Bool: {
        auto& v = out.bools[name];
        v.reserve(rows.size());
        for (const Row& row : rows) v.push_back(bool_of(value_of(row)) ? 1 : 0);
        break;
      }
    }
  }
  return out;
}

template <class Row>
Result<std::vector<uint64_t>> append_rows(OnDemandStorage& t, std::span<const Row> rows) {
  const std::string log_path = delta_file_path(t.path());
  PendingColumns columns = rows_to_columns(t, rows);
  std::vector<uint64_t> ids(rows.size());
  // Ids are taken before the write and are not handed back if it fails, so a failed append leaves
  // a gap in the numbering.
  for (uint64_t& id : ids) id = t.next_id_fetch_add(1);
  // The stamps come from the append itself: no look of our own at the path.
  AppendedLogStats stats;
  // An error leaves here, before the caches are touched: they must not list ids whose record is
  // not in the log.
  ZARN_TRY(DeltaFile::append(t, ids, columns, &stats));
  auto stamp = [](const std::optional<struct stat>& st) {
    return st ? std::optional<LogStamp>(stamp_from(*st)) : std::nullopt;
  };
  // Made once: every path made from the text splits it into components.
  const std::filesystem::path table_path = t.path();
  refresh_delta_caches_after_append(table_path, log_path, stamp(stats.before), stamp(stats.after), ids, ids.size(),
                                    columns.strings);
  if (mark_deferred_write(table_path)) {
    (void)table_epoch(table_path);
  } else {
    bump_table_epoch(table_path);
  }
  return ids;
}

// Adds one record's strings behind the ids already listed, which keeps every list in log order as
// long as records are indexed in the order they were appended.
void index_appended_strings(StringEntry& entry, std::span<const uint64_t> ids, uint64_t k,
                            const std::map<std::string, std::vector<std::string>>& strings) {
  for (const auto& [name, values] : strings) {
    auto& texts = entry.columns[name];
    for (uint64_t i = 0; i < k && i < values.size() && i < ids.size(); ++i) texts[values[i]].push_back(ids[i]);
  }
}

std::vector<uint64_t> without_deleted(const OnDemandStorage& t, std::vector<uint64_t> ids) {
  // The guard must live as long as `deleted`, which refers into the store. Filtering happens on
  // the way out, not in the cache, so a delete needs no change to stored answers.
  auto store = t.read_delta_store();
  const RowIdSet& deleted = store->deleted();
  if (deleted.empty()) return ids;
  std::erase_if(ids, [&](uint64_t id) { return deleted.contains(id); });
  return ids;
}

// Parses string groups from `entry.scanned.size` on; the bytes are the whole log.
Status index_log_strings(StringEntry& entry, Bytes log) {
  // Starts behind the bytes the entry already covers, which must be a record boundary. The entry's
  // stamp is not moved here; the caller does that on success and drops the entry on failure, since
  // some ids may have been added by then.
  LogScanReader r(log, entry.scanned.size, LogScanReader::Family::String);
  while (r.remaining() > 0) {
    if (r.remaining() < 8) return unexpected_eof("delta string scan truncated record count");
    Bytes id_bytes;
    ZARN_ASSIGN_OR_RETURN(uint64_t k, read_record_ids(r, id_bytes));
    auto skip = [](std::string_view, Bytes) {};
    // The integer and float groups are read just to move the reader to the strings.
    ZARN_TRY(read_fixed_group(r, k, 8, skip));
    ZARN_TRY(read_fixed_group(r, k, 8, skip));
    // Remembers the column last seen, so its map is looked up once per column and not once per
    // value. The comparison uses the raw name, the index the decoded one.
    std::string current_name;
    std::unordered_map<std::string, std::vector<uint64_t>>* texts = nullptr;
    ZARN_TRY(read_string_group(r, k, [&](std::string_view name, uint64_t row, Bytes text) {
      if (!texts || name != current_name) {
        current_name = std::string(name);
        texts = &entry.columns[utf8_lossy(name)];
      }
      const std::string value =
          utf8_lossy(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
      (*texts)[value].push_back(load_le<uint64_t>(id_bytes.data() + 8 * row));
    }));
    // The boolean group must be consumed too, or the next round would take its bytes for a row
    // count.
    ZARN_TRY(read_fixed_group(r, k, 1, skip));
  }
  return ok_status();
}

}  // namespace

// ---- bounded readers ----------------------------------------------------------

Error LogScanReader::offset_overflow() const {
  return invalid_data(family_ == Family::Numeric ? "delta numeric scan offset overflow"
                                                 : "delta string scan offset overflow");
}
Error LogScanReader::truncated() const {
  return unexpected_eof(family_ == Family::Numeric ? "delta numeric scan truncated" : "delta string scan truncated");
}

// Every read goes through here, so this is the one bounds check. On failure the position stays
// put: at position 10 of 16 bytes, a request for 8 would end at 18 and is reported as truncated.
// The result is a view into the reader's bytes.
Result<Bytes> LogScanReader::take(uint64_t n) {
  uint64_t end;
  if (!add_fits(pos_, n, end)) return offset_overflow();
  if (end > bytes_.size()) return truncated();
  Bytes out = bytes_.subspan(pos_, n);
  pos_ = end;
  return out;
}
Result<uint16_t> LogScanReader::read_u16() {
  ZARN_ASSIGN_OR_RETURN(Bytes b, take(2));
  return load_le<uint16_t>(b.data());
}
Result<uint32_t> LogScanReader::read_u32() {
  ZARN_ASSIGN_OR_RETURN(Bytes b, take(4));
  return load_le<uint32_t>(b.data());
}
Result<uint64_t> LogScanReader::read_u64() {
  ZARN_ASSIGN_OR_RETURN(Bytes b, take(8));
  return load_le<uint64_t>(b.data());
}

// ---- appends -------------------------------------------------------------------

std::optional<LogStamp> log_stamp(const std::string& log_path) {
  // Any failure of stat gives none, not just a missing log.
  struct stat st;
  if (::stat(log_path.c_str(), &st) != 0) return std::nullopt;
  return stamp_from(st);
}

std::optional<LogStamp> log_stamp_of_fd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return stamp_from(st);
}

void forget_delta_scans(const std::string& log_path) {
  // The numeric lock is taken and released inside this call before the string lock is acquired.
  forget_numeric(log_path);
  auto& c = string_cache();
  std::lock_guard lock(c.mutex);
  c.logs.erase(log_path);
}

Result<std::vector<uint64_t>> append_rows_to_log(OnDemandStorage& t, std::span<const ValueRow> rows) {
  return append_rows(t, rows);
}

Result<std::vector<uint64_t>> append_rows_to_log(OnDemandStorage& t, std::span<const FieldRow> rows) {
  if (rows.empty()) return std::vector<uint64_t>();
  return append_rows(t, rows);
}

void refresh_delta_caches_after_append(const std::filesystem::path& table_path, const std::string& log_path,
                                       const std::optional<LogStamp>& before, const std::optional<LogStamp>& now,
                                       std::span<const uint64_t> ids, uint64_t k,
                                       const std::map<std::string, std::vector<std::string>>& strings) {
  // Nothing was appended, so a missing `before` says nothing about the log and must not make the
  // caches forget it.
  if (k == 0) return;
  // The append created the log, so numeric answers kept under this path belong to an earlier one.
  // Otherwise they stay, and the next scan extends them from their own stamp.
  if (!before) forget_numeric(log_path);
  if (!now) return;
  const uint64_t epoch = table_epoch(table_path);
  auto& c = string_cache();
  std::lock_guard lock(c.mutex);
  if (c.logs.size() > kMaxCachedLogs) c.logs.clear();
  if (before) {
    auto it = c.logs.find(log_path);
    // The entry may take this record just when it covered the log exactly up to where the record
    // began. If it covers 400 bytes and the log was 400 before and 520 after, it moves to 520. If
    // the log was already 460, adding the record would skip 60 bytes for good, so the entry is
    // left at 400 for the next scan to catch up.
    if (it == c.logs.end() || it->second.scanned.size != before->size ||
        !stamp_not_earlier(it->second.scanned, *before)) {
      return;
    }
    index_appended_strings(it->second, ids, k, strings);
    it->second.scanned = *now;
    it->second.epoch = epoch;
    return;
  }
  // For a new log this record is the whole content, so the index is complete without reading the
  // file, and it replaces whatever was kept under the path.
  StringEntry entry;
  index_appended_strings(entry, ids, k, strings);
  entry.scanned = *now;
  entry.epoch = epoch;
  c.logs[log_path] = std::move(entry);
}

bool append_calls_for_save(const std::string& table_path, uint64_t k) {
  // Batches of at least 100000 rows and batches of at most one row are decided without looking at
  // the file. In between the log's size decides: it must exceed 10485760 bytes, and a missing log
  // gives false.
  if (k > kLargeAppendRows) return true;
  if (k <= 1) return false;
  auto stamp = log_stamp(delta_file_path(table_path));
  return stamp && stamp->size > kLargeLogBytes;
}

// ---- scans of the log ------------------------------------------------------------

namespace {

Result<std::vector<uint64_t>> numeric_scan_once(OnDemandStorage& t, std::string_view column, double low,
                                                double high) {
  const std::string log_path = delta_file_path(t.path());
  ZARN_ASSIGN_OR_RETURN(std::optional<OpenedLog> log, open_log(log_path));
  if (!log) {
    forget_numeric(log_path);
    return std::vector<uint64_t>();
  }
  // The lookup below declares its own `log`, which hides the opened one; the stamp stays reachable
  // through this pointer.
  const LogStamp* now = &log->stamp;
  const NumericKey key{std::string(column), bits_of(low), bits_of(high)};
  uint64_t start = 0;
  std::vector<uint64_t> found;
  {
    auto& c = numeric_cache();
    // Held for the lookup alone, not while the file is read. Two scans of the same range may
    // therefore both parse the log, and the later one to finish stores its answer.
    std::shared_lock lock(c.mutex);
    auto log = c.logs.find(log_path);
    if (log != c.logs.end()) {
      auto it = log->second.find(key);
      if (it != log->second.end()) {
        const NumericAnswer& a = it->second;
        // Same length and no newer write: the stored answer is complete, and setting `start` to
        // the end skips the read. When the log has grown instead, the ids found so far are kept
        // and parsing resumes behind them: an answer covering 400 bytes of a 520 byte log reads
        // the last 120. In every other case `start` stays 0 and the whole log is parsed.
        if (a.stamp.size == now->size && stamp_not_earlier(a.stamp, *now)) {
          found = a.ids;
          start = now->size;
        } else if (a.stamp.size < now->size && stamp_not_earlier(*now, a.stamp)) {
          found = a.ids;
          start = a.stamp.size;
        }
      }
    }
  }
  if (start < now->size) {
    ZARN_ASSIGN_OR_RETURN(auto bytes, read_log_from(*log, start));
    // The buffer begins at `start`, so the reader's offset is 0 here, unlike in the string scan,
    // which passes the whole log.
    LogScanReader r(bytes, 0, LogScanReader::Family::Numeric);
    while (r.remaining() > 0) {
      Bytes id_bytes;
      ZARN_ASSIGN_OR_RETURN(uint64_t k, read_record_ids(r, id_bytes));
      auto id_at = [&](uint64_t i) { return load_le<uint64_t>(id_bytes.data() + 8 * i); };
      // Integers are compared as doubles, which is exact up to 2^53 in magnitude.
      ZARN_TRY(read_fixed_group(r, k, 8, [&](std::string_view name, Bytes values) {
        if (name != column) return;
        for (uint64_t i = 0; i < k; ++i)
          if (in_range(static_cast<double>(load_le<int64_t>(values.data() + 8 * i)), low, high))
            found.push_back(id_at(i));
      }));
      ZARN_TRY(read_fixed_group(r, k, 8, [&](std::string_view name, Bytes values) {
        if (name != column) return;
        for (uint64_t i = 0; i < k; ++i)
          if (in_range(load_le<double>(values.data() + 8 * i), low, high)) found.push_back(id_at(i));
      }));
      ZARN_TRY(read_string_group(r, k, [](std::string_view, uint64_t, Bytes) {}));
      ZARN_TRY(read_fixed_group(r, k, 1, [](std::string_view, Bytes) {}));
    }
    auto& c = numeric_cache();
    std::unique_lock lock(c.mutex);
    if (c.logs.size() > kMaxCachedLogs) c.logs.clear();
    auto& keys = c.logs[log_path];
    // Refreshing a range already stored does not add a key, so it never clears the others.
    if (keys.size() > kMaxKeysPerLog && !keys.count(key)) keys.clear();
    LogStamp scanned = *now;
    // Records what was really read, not what the stamp promised: with `start` 400 and 120 bytes it
    // becomes 520. After a short read the answer then counts as covering less, and the next scan
    // resumes there.
    scanned.size = start + bytes.size();
    // Stored as a copy with deleted ids included, because `found` is moved into the filter below.
    keys[key] = NumericAnswer{found, scanned};
  }
  return without_deleted(t, std::move(found));
}

Result<std::vector<uint64_t>> string_scan_once(OnDemandStorage& t, std::string_view column,
                                               std::string_view text) {
  const std::string log_path = delta_file_path(t.path());
  ZARN_ASSIGN_OR_RETURN(std::optional<OpenedLog> log, open_log(log_path));
  if (!log) {
    auto& c = string_cache();
    std::lock_guard lock(c.mutex);
    c.logs.erase(log_path);
    return std::vector<uint64_t>();
  }
  const LogStamp* now = &log->stamp;
  const uint64_t epoch = table_epoch(t.path());
  auto& c = string_cache();
  // Held to the end, file read and parsing included, because `entry` refers into the map. String
  // scans of other logs wait meanwhile, as do appends refreshing the index.
  std::lock_guard lock(c.mutex);
  if (c.logs.size() > kMaxCachedLogs) c.logs.clear();
  StringEntry& entry = c.logs[log_path];
  const bool fresh = entry.scanned.size == now->size && stamp_not_earlier(entry.scanned, *now);
  // An entry that has indexed nothing is not resumable; it is built from the start like a replaced
  // one.
  const bool resumable =
      entry.scanned.size >= 1 && entry.scanned.size < now->size && stamp_not_earlier(*now, entry.scanned);
  if (!fresh && !resumable) entry = StringEntry();
  if (!fresh) {
    // Reads the whole log even when resuming, since index_log_strings takes its starting offset
    // from the entry and counts it from the beginning of the file.
    auto bytes = read_log_from(*log, 0);
    if (!bytes.ok()) return std::move(bytes).error();
    // A log shorter than what the entry indexed was replaced: index it anew.
    if (entry.scanned.size > bytes->size()) entry = StringEntry();
    Status parsed = index_log_strings(entry, *bytes);
    if (!parsed.ok()) {
      // Half-indexed: never fresh, never resumed.
      c.logs.erase(log_path);
      // The erase destroyed what `entry` refers to, so nothing after it may use the reference.
      return std::move(parsed).error();
    }
    entry.scanned = *now;
    // The size is what was indexed, which is less than the stamp's size if the read came back
    // short.
    entry.scanned.size = bytes->size();
  }
  entry.epoch = epoch;
  auto col = entry.columns.find(std::string(column));
  // A column or text that is not in the index is an empty answer, not an error.
  if (col == entry.columns.end()) return std::vector<uint64_t>();
  auto ids = col->second.find(std::string(text));
  if (ids == col->second.end()) return std::vector<uint64_t>();
  return ids->second;
}

}  // namespace

// Scans go without the table's lock, so one can meet the log while another
// session is appending a record: the bytes then end inside it. Such a scan
// runs once more under the shared lock, which waits for the append; a log
// still cut then is damaged.
Result<std::vector<uint64_t>> delta_file_numeric_scan(OnDemandStorage& t, std::string_view column, double low,
                                                      double high) {
  // May run the scan twice. A failed run returns before storing its answer, so the second starts
  // from the same cached state as the first.
  return read_when_settled(t.path(), [&] { return numeric_scan_once(t, column, low, high); });
}

Result<std::vector<uint64_t>> delta_file_string_scan(OnDemandStorage& t, std::string_view column,
                                                     std::string_view text) {
  // A run that fails while parsing drops the log's entry, so the second run indexes the log from
  // its beginning.
  return read_when_settled(t.path(), [&] { return string_scan_once(t, column, text); });
}

}  // namespace zarn::storage
