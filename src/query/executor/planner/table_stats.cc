/*
 * Writes a table's optimizer statistics as one binary record, reads them back, and judges whether
 * a record still describes its table. A lookup asks the slot kept with the table's derived parts
 * first and turns to the side file only when that slot has no answer yet. Whatever the file gives,
 * a missing or stale record included, is then noted in the slot. The slot's fields are read and
 * written under its mutex, while file access happens outside it.
 */
#include "query/executor/planner/table_stats.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "common/byte_codec.h"
#include "common/files/fs.h"
#include "storage/api/change_marks.h"
#include "storage/api/derived_state.h"

namespace zarn::query {

namespace {

namespace sfs = std::filesystem;

// Whole milliseconds, the unit of collected_at: 5 s and 1999999 ns give 5001. None when the file
// cannot be examined.
std::optional<int64_t> mtime_ms(const sfs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// A file that cannot be examined counts as 0 bytes, so an absent side file adds nothing to a sum.
uint64_t size_of(const sfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

sfs::path with_suffix(const sfs::path& p, const char* suffix) { return sfs::path(p.string() + suffix); }

// The record as this process knows it for one state of the table, kept
// with the table's derived parts.
struct KeptStats {
  std::mutex mutex;
  // Tells "not looked up yet" from "looked up, none there"; the second is known with null stats
  // and spares another read of the file.
  bool known = false;
  std::shared_ptr<const TableStats> stats;  // null: the table had none
};

// The record still describes the table: same data size when one was
// recorded, and none of the table's files modified after the collection.
bool stats_fresh(const sfs::path& table_path, const TableStats& stats) {
  if (stats.version != 1) return false;
  // A recorded size of 0 means no size was noted, and the modification times alone decide.
  if (stats.data_size != 0 && stats.data_size != table_data_bytes(table_path)) return false;
  for (const char* suffix : {"", ".delta", ".deltastore"}) {
    auto m = mtime_ms(with_suffix(table_path, suffix));
    // An absent file passes. With collected_at 5000, a file modified at 5000 still counts as
    // unchanged and one at 5001 does not.
    if (m && *m > int64_t(stats.collected_at)) return false;
  }
  return true;
}

}  // namespace

sfs::path table_stats_path(const sfs::path& table_path) { return with_suffix(table_path, ".cbo_stats"); }

// The order and width of the fields here are the file format; decode_table_stats must read them in
// exactly this order.
std::string encode_table_stats(const TableStats& stats) {
  std::string out;
  put_u32(out, stats.version);
  // Two zero words the decoder reads and drops; they hold the place of the fields behind them.
  put_u64(out, 0);
  put_u64(out, 0);
  put_u64(out, stats.row_count);
  put_u64(out, stats.columns.size());
  for (const auto& [name, c] : stats.columns) {
    put_text(out, name);
    put_u64(out, c.ndv);
    put_u64(out, c.null_count);
    put_text(out, c.min_value);
    put_text(out, c.max_value);
    // One presence byte per bound, followed by the number only when the byte is 1.
    for (const auto& bound : {c.numeric_min, c.numeric_max}) {
      out.push_back(bound ? 1 : 0);
      if (bound) put_f64(out, *bound);
    }
    put_u64(out, c.histogram.size());
    for (const auto& b : c.histogram) {
      put_f64(out, b.low);
      put_f64(out, b.high);
      put_u64(out, b.count);
    }
    put_u64(out, c.most_common.size());
    for (const auto& [text, n] : c.most_common) {
      put_text(out, text);
      put_u64(out, n);
    }
  }
  put_u64(out, stats.collected_at);
  put_u64(out, stats.data_size);
  return out;
}

Result<TableStats> decode_table_stats(std::string_view bytes) {
  ByteReader r{bytes};
  TableStats s;
  s.version = uint32_t(r.u(4));
  r.u64();
  r.u64();
  s.row_count = r.u64();
  const uint64_t columns = r.count(8 * 2 + 8 * 2 + 2 + 16);
  for (uint64_t i = 0; i < columns && !r.failed; ++i) {
    std::string name = r.text();
    ColumnStats c;
    c.ndv = r.u64();
    c.null_count = r.u64();
    c.min_value = r.text();
    c.max_value = r.text();
    for (auto* bound : {&c.numeric_min, &c.numeric_max}) {
      const uint64_t present = r.u(1);
      // A presence byte other than 0 or 1 means the reader is out of step, so the whole record
      // fails.
      if (present > 1) r.failed = true;
      if (present == 1) *bound = r.f64();
    }
    const uint64_t buckets = r.count(24);
    for (uint64_t b = 0; b < buckets && !r.failed; ++b) {
      HistogramBucket h;
      h.low = r.f64();
      h.high = r.f64();
      h.count = r.u64();
      c.histogram.push_back(h);
    }
    const uint64_t common = r.count(16);
    for (uint64_t m = 0; m < common && !r.failed; ++m) {
      std::string text = r.text();
      // The text is read in its own statement because C++ leaves the order of argument evaluation
      // open, and both reads move the reader.
      c.most_common.emplace_back(std::move(text), r.u64());
    }
    s.columns.insert_or_assign(std::move(name), std::move(c));
  }
  s.collected_at = r.u64();
  s.data_size = r.u64();
  // Tested once for all the reads above, so a partly filled record never reaches the caller.
  if (r.failed) return invalid_data("statistics record is truncated or malformed");
  return s;
}

uint64_t table_data_bytes(const sfs::path& table_path) {
  return size_of(table_path) + size_of(with_suffix(table_path, ".delta")) +
         size_of(with_suffix(table_path, ".deltastore"));
}

namespace {

std::shared_ptr<KeptStats> kept_stats(const sfs::path& table_path) {
  return storage::derived_parts(table_path.string())->get<KeptStats>();
}

}  // namespace

// `epoch` must be the counter of the state the statistics were collected from; on a mismatch the
// record is dropped without an error.
void cache_table_stats(const sfs::path& table_path, TableStats stats, uint64_t epoch) {
  std::shared_ptr<KeptStats> kept = kept_stats(table_path);
  if (storage::table_epoch(table_path) != epoch) return;  // a record of a state already gone
  std::lock_guard lock(kept->mutex);
  kept->known = true;
  kept->stats = std::make_shared<const TableStats>(std::move(stats));
}

std::shared_ptr<const TableStats> load_shared_table_stats(const sfs::path& table_path) {
  std::shared_ptr<KeptStats> kept = kept_stats(table_path);
  // The outer optional is empty when the slot is unknown; a null pointer inside it means known to
  // have none.
  std::optional<std::shared_ptr<const TableStats>> cached;
  {
    std::lock_guard lock(kept->mutex);
    if (kept->known) cached = kept->stats;
  }
  if (cached) {
    // A write that has not moved the counter yet still shows in the files.
    if (*cached && stats_fresh(table_path, **cached)) return *cached;
    return nullptr;
  }
  if (storage::is_memory_table_path(table_path)) return nullptr;
  std::shared_ptr<const TableStats> found;
  if (auto bytes = fs::read_file(table_stats_path(table_path).string()); bytes.ok()) {
    auto stats = decode_table_stats(*bytes);
    // A record that is malformed or out of date is treated like an absent one.
    if (stats.ok() && stats_fresh(table_path, *stats)) found = std::make_shared<const TableStats>(std::move(stats).value());
  }
  // The file is read once per state of the table, found or not; a record
  // ANALYZE kept meanwhile stays.
  std::lock_guard lock(kept->mutex);
  // Two threads may both read the file; the first to take the lock again settles the answer for
  // both.
  if (kept->known) return kept->stats;
  kept->known = true;
  kept->stats = found;
  return found;
}

std::optional<TableStats> load_table_stats(const sfs::path& table_path) {
  auto stats = load_shared_table_stats(table_path);
  if (!stats) return std::nullopt;
  return *stats;
}

}  // namespace zarn::query
