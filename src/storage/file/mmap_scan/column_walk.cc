/*
 * Runs a filter over one column of a mapped file, a row group at a time, and returns the positions
 * of the matching rows or just their number. The footer first gives the list of groups worth
 * visiting, each with the position of its first row. Each visit then tries the zone map, opens the
 * group's body, finds the column's chunk and hands it to the filter's scan. Groups may run side by
 * side, but their results are joined in directory order, so that positions come out ascending. The
 * mapping has to stay locked for the whole walk.
 */
#include "storage/file/mmap_scan/column_walk.h"
#include "common/zero_bytes.h"

#include <algorithm>

#include "common/tasks/cancel.h"
#include "common/tasks/parallel.h"
#include "storage/file/format/chunk_encoding.h"
#include "storage/file/mmap_scan/row_group_walk.h"

namespace zarn::storage {

namespace {

// Below this many rows a pool task costs more than the group it scans.
constexpr uint64_t kParallelRows = 50000;

// Pruning needs only the footer, so it comes before the group's bytes are touched. A pruned group
// and one without the column both succeed and leave `out` as it was. `cap` bounds the size of
// `out`, not the rows this group adds: a caller passes either a shared list with the full cap or
// an empty list with what is left of it.
Status filter_group(Bytes map, const FileFooter& footer, size_t column, const RowGroupTask& task,
                    const GroupFilter& filter, uint64_t cap, std::vector<uint64_t>& out) {
  // A row group is the mapped scans' batch: a cancelled statement stops here.
  ZARN_TRY(check_cancelled());
  const RowGroupMeta& g = footer.row_groups[task.group];
  if (filter.prune) {
    const ZoneMapEntry* entry = footer.zone_entry(task.group, column);
    // Without a zone-map entry nothing is known about the group, so it is scanned.
    if (entry && filter.prune(*entry)) return ok_status();
  }
  ZARN_ASSIGN_OR_RETURN(Bytes block, row_group_block(map, g));
  ZARN_ASSIGN_OR_RETURN(GroupBody body, open_group_body(block, g));
  ZARN_ASSIGN_OR_RETURN(std::optional<ColumnSection> section, find_column_section(body, footer, task.group, column));
  if (!section) return ok_status();
  ColumnGroup group;
  group.first_position = task.first_position;
  group.rows = body.rows;
  group.code = footer.schema.columns[column].second;
  group.encoded = body.flags.encoded;
  group.chunk = section->chunk;
  // Left empty when the directory counts no deleted rows, which makes live() skip the deletion
  // test.
  if (g.deleted_count != 0) group.deletion_vector = body.deletion_vector();
  group.null_bitmap = section->null_bitmap;
  // The views in `group` point into the map or into the local `body`, so they hold only during
  // this call.
  return filter.scan(group, cap, out);
}

}  // namespace

// The index is used only for an uncompressed, encoded body; every other body is walked, and
// `found` stays empty when the walk never meets the column.
Result<std::optional<ColumnSection>> find_column_section(const GroupBody& body, const FileFooter& footer, uint64_t group,
                                                  size_t column) {
  const bool indexed = group < footer.chunk_index.size() && !footer.chunk_index[group].empty();
  if (body.flags.codec == block_codec::kNone && body.flags.encoded && indexed) {
    const std::vector<uint32_t>& index = footer.chunk_index[group];
    if (column >= index.size()) return std::optional<ColumnSection>();
    ZARN_ASSIGN_OR_RETURN(ColumnSection s, column_section_at(body, index[column]));
    return std::optional<ColumnSection>(s);
  }
  std::optional<ColumnSection> found;
  auto wanted = [&](size_t position) { return position == column; };
  auto visit = [&](size_t, const ColumnSection& s) -> Status {
    found = s;
    return ok_status();
  };
  ZARN_TRY(for_each_body_column(body, footer.schema, wanted, visit));
  return found;
}

// Looks at whole bytes, so a bit set past the last row also gives false; that costs the per-row
// test but changes no result.
bool ColumnGroup::all_live() const { return all_zero_bytes(deletion_vector) && all_zero_bytes(null_bitmap); }

// An empty encoded chunk has no encoding byte to look at and counts as not plain, while an
// unencoded chunk is returned as it is, even when empty.
std::optional<Bytes> ColumnGroup::plain_payload() const {
  if (!encoded) return chunk;
  if (chunk.empty() || chunk[0] != static_cast<uint8_t>(ChunkEncoding::Plain)) return std::nullopt;
  return chunk.subspan(1);
}

Result<ColumnData> ColumnGroup::decode() const { return decode_chunk(chunk, code, encoded, rows); }

std::vector<RowGroupTask> row_group_tasks(const FileFooter& footer) {
  std::vector<RowGroupTask> tasks;
  uint64_t first = 0;
  // `first` advances in the loop header, past groups that get no task too. With groups of 100 rows
  // (all deleted), 50 and 20, the tasks are group 1 at position 100 and group 2 at 150.
  for (uint64_t k = 0; k < footer.row_groups.size(); first += footer.row_groups[k].row_count, ++k) {
    const RowGroupMeta& g = footer.row_groups[k];
    if (g.row_count != 0 && g.deleted_count < g.row_count) tasks.push_back({k, first});
  }
  return tasks;
}

Result<std::vector<uint64_t>> filter_mapped_groups(Bytes map, const FileFooter& footer, size_t column,
                                                   std::span<const RowGroupTask> tasks, const GroupFilter& filter,
                                                   std::optional<uint64_t> limit, bool parallel) {
  std::vector<uint64_t> out;
  uint64_t rows = 0;
  for (const RowGroupTask& task : tasks) rows += footer.row_groups[task.group].row_count;
  const uint64_t cap = limit.value_or(kNoLimit);
  // `rows` includes deleted rows, so two groups of 30,000 rows run in parallel however few of them
  // are live.
  if (!parallel || tasks.size() < 2 || rows < kParallelRows) {
    for (const RowGroupTask& task : tasks) {
      if (out.size() >= cap) break;
      ZARN_TRY(filter_group(map, footer, column, task, filter, cap, out));
    }
    return out;
  }
  // Windows of groups side by side, each group filling its own list; joined
  // in directory order, they equal the serial walk's, and the first failing
  // group's error is its error. Without a limit the window is every group;
  // with one, the first window is one group (a limit met there reads no
  // more) and each next one holds the groups the rows found so far say the
  // limit still needs, and half as many again (at least the pool's width;
  // every group left when none was found).
  const size_t width = std::max<size_t>(1, parallel::concurrency());
  size_t window = limit ? 1 : tasks.size();
  size_t walked = 0;
  for (size_t begin = 0; begin < tasks.size() && out.size() < cap;) {
    const size_t n = std::min(window, tasks.size() - begin);
    // No group knows what the ones before it in the window will find, so each may collect all that
    // is left. Without a limit there is one window and `out` is still empty, so this stays exactly
    // kNoLimit, which collect_rows tests for.
    const uint64_t left = cap - out.size();
    std::vector<std::vector<uint64_t>> parts(n);
    std::vector<Status> results(n);
    // Each task writes only to its own slots of `results` and `parts`, so no lock is needed.
    auto one = [&](size_t i) { results[i] = filter_group(map, footer, column, tasks[begin + i], filter, left, parts[i]); };
    if (n == 1) one(0);
    else parallel::for_each(n, one);
    // Stops once the cap is met, before looking at later results: an error in a group the serial
    // walk would not have reached is not reported.
    for (size_t i = 0; i < n && out.size() < cap; ++i) {
      if (!results[i].ok()) return std::move(results[i]).error();
      const size_t take = static_cast<size_t>(std::min<uint64_t>(parts[i].size(), cap - out.size()));
      out.insert(out.end(), parts[i].begin(), parts[i].begin() + static_cast<ptrdiff_t>(take));
    }
    begin += n;
    walked += n;
    if (out.size() == 0) {
      window = tasks.size();
    } else if (out.size() < cap) {
      // With a limit of 100 and 10 rows found in the first group, this is 1.5 * 90 * 1 / 10 + 1 =
      // 14.5, so 14 groups come next, or the pool's width if that is more.
      const double needed = 1.5 * static_cast<double>(cap - out.size()) * static_cast<double>(walked) /
                            static_cast<double>(out.size()) + 1;
      // Compared as a double before the cast, since a very large limit can give a number that
      // size_t cannot hold.
      window = needed >= static_cast<double>(tasks.size()) ? tasks.size()
                                                           : std::max(width, static_cast<size_t>(needed));
    }
  }
  return out;
}

Result<std::vector<uint64_t>> filter_column_groups(OnDemandStorage& t, const FileFooter& footer, size_t column,
                                                   std::string_view not_open, const GroupFilter& filter,
                                                   std::optional<uint64_t> limit) {
  // `mapped` must outlive the walk, because the pool tasks read from its bytes.
  ZARN_ASSIGN_OR_RETURN(MappedTable mapped, MappedTable::lock_or_fail(t, not_open));
  const std::vector<RowGroupTask> tasks = row_group_tasks(footer);
  return filter_mapped_groups(mapped.bytes(), footer, column, tasks, filter, limit, true);
}

// Each task drops its list of positions when it ends and keeps only the size, so memory does not
// grow with the total number of matches.
Result<uint64_t> count_column_groups(OnDemandStorage& t, const FileFooter& footer, size_t column,
                                     std::string_view not_open, const GroupFilter& filter) {
  ZARN_ASSIGN_OR_RETURN(MappedTable mapped, MappedTable::lock_or_fail(t, not_open));
  const std::vector<RowGroupTask> tasks = row_group_tasks(footer);
  std::vector<uint64_t> counts(tasks.size(), 0);
  std::vector<Status> results(tasks.size());
  parallel::for_each(tasks.size(), [&](size_t i) {
    std::vector<uint64_t> rows;
    results[i] = filter_group(mapped.bytes(), footer, column, tasks[i], filter, kNoLimit, rows);
    counts[i] = rows.size();
  });
  uint64_t total = 0;
  // Every group has run by now; going through them in directory order makes the first failing
  // group's error the one returned, whichever task finished first.
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (!results[i].ok()) return std::move(results[i]).error();
    total += counts[i];
  }
  return total;
}

}  // namespace zarn::storage
