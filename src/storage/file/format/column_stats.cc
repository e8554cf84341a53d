/*
 * Folds the numeric columns of a table into count, sum, minimum and maximum, and keeps the results
 * in a small side file next to the table. Columns are cut into row stretches, the stretches are
 * folded in parallel, and their results are merged into one entry per column. The entries are then
 * encoded, written atomically and marked as not yet vouched for by resetting the file's
 * modification time. A failed write or reset leads to an attempt to remove the side file. The
 * decoder reads the same byte layout back and gives nothing when the bytes end early.
 */
#include "storage/file/format/column_stats.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/files/fs.h"
#include "common/tasks/parallel.h"
#include "storage/file/format/byte_io.h"

namespace zarn::storage {

std::string stats_sidecar_path(const std::string& table_path) { return table_path + ".stats"; }

std::vector<ColumnStatsEntry> column_stats_entries(const TableSchema& schema,
                                                   std::span<const ColumnData> columns,
                                                   std::span<const std::vector<uint8_t>> null_bitmaps) {
  const size_t n = std::min(schema.columns.size(), columns.size());
  // Integer columns are cut into stretches folded side by side (their sum
  // wraps, so the order of adding is free); a float column's sum is added in
  // row order, so it is one task.
  struct Stretch {
    size_t column;
    uint64_t first, end;
  };
  std::vector<Stretch> stretches;
  const uint64_t parts = std::max<uint64_t>(parallel::concurrency(), 1);
  constexpr uint64_t kMinStretch = 1 << 16;
  for (size_t i = 0; i < n; ++i) {
    const auto code = schema.columns[i].second;
    // The schema code and the in-memory kind must agree; a column where they differ gets no
    // stretch and therefore no entry.
    if (const auto* ints = columns[i].get_if<ColumnData::Int64>(); ints && is_int64_code(code)) {
      const uint64_t rows = ints->values.size();
      // One stretch per full 65536 rows, at least one and at most `parts`. With 200000 rows and 8
      // parts, k is 3 and the bounds are 0, 66666, 133333 and 200000; each end is the next start,
      // so no row is lost or counted twice.
      const uint64_t k = std::clamp<uint64_t>(rows / kMinStretch, 1, parts);
      for (uint64_t p = 0; p < k; ++p) stretches.push_back({i, rows * p / k, rows * (p + 1) / k});
    } else if (const auto* floats = columns[i].get_if<ColumnData::Float64>(); floats && is_float_code(code)) {
      stretches.push_back({i, 0, floats->values.size()});
    }
  }
  struct Fold {
    uint64_t count = 0;
    uint64_t int_sum = 0;  // wraps like a two's-complement 64-bit sum
    // The minimum starts at the largest value and the maximum at the smallest, so the first valid
    // row replaces both and a fold without valid rows changes nothing when merged.
    int64_t lo = std::numeric_limits<int64_t>::max();
    int64_t hi = std::numeric_limits<int64_t>::min();
    double sum = 0;
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();
  };
  std::vector<Fold> folds(stretches.size());
  // Each task writes only its own folds[s] and reads the shared columns and bitmaps, so no lock is
  // needed.
  parallel::for_each(stretches.size(), [&](size_t s) {
    const Stretch& st = stretches[s];
    Fold& f = folds[s];
    const std::vector<uint8_t>* nulls = st.column < null_bitmaps.size() ? &null_bitmaps[st.column] : nullptr;
    // A bitmap without a set bit is dropped, which lets integer stretches take the loop that has
    // no test per row.
    if (nulls && std::all_of(nulls->begin(), nulls->end(), [](uint8_t b) { return b == 0; })) nulls = nullptr;
    // Row 10 is NULL when bit 2 of byte 1 is set; a row past the end of the bitmap counts as
    // valid.
    auto valid = [&](uint64_t r) { return !nulls || !((r / 8 < nulls->size()) && (((*nulls)[r / 8] >> (r % 8)) & 1)); };
    if (const auto* ints = columns[st.column].get_if<ColumnData::Int64>()) {
      const int64_t* v = ints->values.data();
      if (!nulls) {
        for (uint64_t r = st.first; r < st.end; ++r) {
          f.int_sum += static_cast<uint64_t>(v[r]);
          f.lo = std::min(f.lo, v[r]);
          f.hi = std::max(f.hi, v[r]);
        }
        f.count = st.end - st.first;
        return;
      }
      for (uint64_t r = st.first; r < st.end; ++r) {
        if (!valid(r)) continue;
        ++f.count;
        f.int_sum += static_cast<uint64_t>(v[r]);
        f.lo = std::min(f.lo, v[r]);
        f.hi = std::max(f.hi, v[r]);
      }
      return;
    }
    const double* v = columns[st.column].get_if<ColumnData::Float64>()->values.data();
    // A NaN compares false and never becomes the minimum or maximum, so
    // the range does not depend on where a NaN stands.
    for (uint64_t r = st.first; r < st.end; ++r) {
      if (!valid(r)) continue;
      ++f.count;
      f.sum += v[r];
      if (v[r] < f.min) f.min = v[r];
      if (v[r] > f.max) f.max = v[r];
    }
  });
  std::vector<ColumnStatsEntry> entries;
  // Stretches were pushed column by column, so those of one column are neighbours. The integer
  // branch consumes the whole run, while a float column has exactly one stretch; both must advance
  // s or the loop would not end.
  for (size_t s = 0; s < stretches.size();) {
    const size_t column = stretches[s].column;
    ColumnStatsEntry e{schema.columns[column].first};
    if (columns[column].get_if<ColumnData::Int64>()) {
      uint64_t sum = 0;
      int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
      for (; s < stretches.size() && stretches[s].column == column; ++s) {
        e.count += folds[s].count;
        sum += folds[s].int_sum;
        lo = std::min(lo, folds[s].lo);
        hi = std::max(hi, folds[s].hi);
      }
      // The unsigned total is read back as signed: -1 and 3 add up as 2^64 - 1 + 3, which wraps to
      // 2.
      e.sum = static_cast<double>(static_cast<int64_t>(sum));
      e.min = static_cast<double>(lo);
      e.max = static_cast<double>(hi);
      e.integer_valued = true;
    } else {
      e.count = folds[s].count;
      e.sum = folds[s].sum;
      e.min = folds[s].min;
      e.max = folds[s].max;
      ++s;
    }
    // With a count of 0 the minimum and maximum still hold their starting extremes, so such a
    // column is left out.
    if (e.count > 0) entries.push_back(std::move(e));
  }
  return entries;
}

// The name length is narrowed to 16 bits here, so longer names must be dropped beforehand, as
// write_stats_sidecar does. An entry with a 5-byte name takes 2 + 5 + 33 = 40 bytes after the
// 12-byte header.
std::vector<uint8_t> encode_stats_sidecar(std::span<const ColumnStatsEntry> entries) {
  ByteCursor out;
  out.write(kStatsMagic.data(), kStatsMagic.size());
  out.write_u32(static_cast<uint32_t>(entries.size()));
  for (const auto& e : entries) {
    out.write_le(static_cast<uint16_t>(e.name.size()));
    out.write(e.name.data(), e.name.size());
    out.write_u64(e.count);
    out.write_le(e.sum);
    out.write_le(e.min);
    out.write_le(e.max);
    out.write_u8(e.integer_valued ? 1 : 0);
  }
  return out.take_buffer();
}

std::optional<std::vector<ColumnStatsEntry>> decode_stats_sidecar(std::span<const uint8_t> bytes) {
  // The header is 8 magic bytes and a 4-byte entry count; the size test comes first so that
  // neither read leaves the buffer.
  if (bytes.size() < 12 || !std::equal(kStatsMagic.begin(), kStatsMagic.end(), bytes.begin())) return std::nullopt;
  const uint32_t n = load_le<uint32_t>(bytes.data() + 8);
  std::vector<ColumnStatsEntry> entries;
  size_t at = 12;
  for (uint32_t i = 0; i < n; ++i) {
    // `at` never passes bytes.size(), because each advance is checked first, so this unsigned
    // subtraction cannot wrap.
    if (bytes.size() - at < 2) return std::nullopt;
    const size_t name_length = load_le<uint16_t>(bytes.data() + at);
    at += 2;
    // 33 is the fixed part after the name: an 8-byte count, three 8-byte doubles and one flag
    // byte.
    if (bytes.size() - at < name_length + 33) return std::nullopt;
    ColumnStatsEntry e{std::string(reinterpret_cast<const char*>(bytes.data() + at), name_length)};
    at += name_length;
    e.count = load_le<uint64_t>(bytes.data() + at);
    e.sum = load_le<double>(bytes.data() + at + 8);
    e.min = load_le<double>(bytes.data() + at + 16);
    e.max = load_le<double>(bytes.data() + at + 24);
    e.integer_valued = bytes[at + 32] != 0;
    at += 33;
    std::erase_if(entries, [&](const ColumnStatsEntry& old) { return old.name == e.name; });
    entries.push_back(std::move(e));
  }
  return entries;
}

void write_stats_sidecar(const std::string& table_path, const TableSchema& schema,
                         std::span<const ColumnData> columns,
                         std::span<const std::vector<uint8_t>> null_bitmaps) {
  write_stats_sidecar(table_path, column_stats_entries(schema, columns, null_bitmaps));
}

void write_stats_sidecar(const std::string& table_path, std::vector<ColumnStatsEntry> entries) {
  // A name too long for its u16 length field cannot be stored; the column
  // simply gets no entry (the schema has the same limit).
  std::erase_if(entries, [](const ColumnStatsEntry& e) {
    return e.name.size() > std::numeric_limits<uint16_t>::max();
  });
  if (!entries.empty()) {
    const std::vector<uint8_t> bytes = encode_stats_sidecar(entries);
    const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Only a successful write returns early; an empty entry list and a failed write both fall
    // through to the removal.
    if (fs::write_file_atomic(stats_sidecar_path(table_path), data, /*sync=*/false).ok()) {
      mark_stats_sidecar_unstamped(table_path);
      return;
    }
  }
  (void)remove_stats_sidecar(table_path);
}

void mark_stats_sidecar_unstamped(const std::string& table_path) {
  // The first element leaves the access time alone; the second sets the modification time to one
  // nanosecond after the epoch.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, 1}};
  if (::utimensat(AT_FDCWD, stats_sidecar_path(table_path).c_str(), times, 0) != 0)
    (void)remove_stats_sidecar(table_path);
}

Status remove_stats_sidecar(const std::string& table_path) {
  const std::string path = stats_sidecar_path(table_path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_error("remove " + path, errno);
  return ok_status();
}

}  // namespace zarn::storage
