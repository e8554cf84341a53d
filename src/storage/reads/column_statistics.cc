#include "storage/reads/column_statistics.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <time.h>

#include "common/files/fs.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/reads/batched_scan.h"
#include "storage/reads/projected_reads.h"

namespace zarn::storage {

namespace {

std::optional<struct stat> stat_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

}  // namespace

std::optional<FileStamp> settled_file_stamp(TableStorage& table) {
  OnDemandStorage& t = table.file_object();
  if (t.is_memory()) return std::nullopt;
  const PendingStateSummary pending = pending_state_summary(table);
  if (pending.delta_file || pending.pending_overlays || pending.pending_rows || pending.buffered_rows)
    return std::nullopt;
  // The stamp is taken before the footer is read: a change after it moves
  // the stamp, so the footer seen is never newer than the stamp.
  const auto st = stat_of(t.path());
  if (!st) return std::nullopt;
  auto footer = load_footer_cached(t);
  if (!footer.ok() || !*footer) return std::nullopt;
  // Rows deleted from the file stay in its groups, marked: the live rows
  // are what the table holds.
  uint64_t rows = 0;
  for (const auto& group : (*footer)->row_groups)
    rows += group.deleted_count < group.row_count ? group.row_count - group.deleted_count : 0;
  if (rows != table.active_row_count() || !table_rows_in_file(table)) return std::nullopt;
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return FileStamp{static_cast<uint64_t>(st->st_dev),  static_cast<uint64_t>(st->st_ino),
                   static_cast<uint64_t>(st->st_size), st->st_mtim.tv_sec,
                   st->st_mtim.tv_nsec,                now.tv_sec * 1'000'000'000LL + now.tv_nsec};
}

std::optional<std::vector<ColumnStatsEntry>> current_column_stats(TableStorage& table) {
  const auto stamp = settled_file_stamp(table);
  if (!stamp) return std::nullopt;
  const std::string path = stats_sidecar_path(table.file_object().path());
  const auto side = stat_of(path);
  if (!side || side->st_mtim.tv_sec != stamp->mtime_seconds || side->st_mtim.tv_nsec != stamp->mtime_nanoseconds)
    return std::nullopt;
  auto bytes = fs::read_file(path);
  if (!bytes.ok()) return std::nullopt;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes->data());
  auto entries = decode_stats_sidecar(std::span<const uint8_t>(data, bytes->size()));
  // The file must not have changed while the side file was read.
  const auto after = settled_file_stamp(table);
  if (!after || !after->same_file(*stamp)) return std::nullopt;
  return entries;
}

void record_column_stats(TableStorage& table, const FileStamp& before, std::vector<ColumnStatsEntry> entries) {
  // A file changed just before the look could change again without moving
  // its modification time (the clock behind it ticks coarsely).
  constexpr int64_t kSettledNanoseconds = 50'000'000;
  if (before.taken_at - (before.mtime_seconds * 1'000'000'000LL + before.mtime_nanoseconds) < kSettledNanoseconds)
    return;
  const auto now = settled_file_stamp(table);
  if (!now || !now->same_file(before) || entries.empty()) return;
  if (auto kept = current_column_stats(table)) {
    for (auto& old : *kept) {
      bool replaced = false;
      for (const auto& e : entries) replaced = replaced || e.name == old.name;
      if (!replaced) entries.push_back(std::move(old));
    }
  }
  const std::string table_path = table.file_object().path();
  const std::string path = stats_sidecar_path(table_path);
  const std::vector<uint8_t> bytes = encode_stats_sidecar(entries);
  if (!fs::write_file_atomic(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                             /*sync=*/false)
           .ok())
    return;
  const struct timespec times[2] = {{0, UTIME_OMIT}, {before.mtime_seconds, before.mtime_nanoseconds}};
  const bool stamped = ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
  const auto after = settled_file_stamp(table);
  // Never leave a stamped side file for another file.
  if (!stamped || !after || !after->same_file(before)) (void)remove_stats_sidecar(table_path);
}

}  // namespace zarn::storage
