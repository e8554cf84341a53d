// Reads of the pending-row log's rows: the whole log decoded into rows
// (a later record of an id replacing an earlier one), and rows read where
// they lie through an index of their places, kept per log under its stamp
// and carried on over the records appended since; the log's columns from
// the same index.
#include "storage/file/log/row_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "common/registry.h"
#include "storage/file/log/row_log_append.h"
#include "storage/file/log/row_log_records.h"
#include "storage/file/format/utf8_text.h"

namespace zarn::storage {

using log_records::kCacheLimit;
using log_records::kMaxRecordRows;
using log_records::LogReader;
using log_records::mtime_before;
using log_records::skip_values;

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

namespace log_records {

void forget_log_places(const std::string& log) {
  std::lock_guard lock(places_cache().mutex);
  places_cache().entries.erase(log);
}

}  // namespace log_records

}  // namespace zarn::storage
