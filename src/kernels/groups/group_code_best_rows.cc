/*
 * Finds, for each group code, the row of the best value and the first NULL row in one Int64
 * column, without sorting. best_rows_per_code checks that codes and file fit together, splits the
 * row groups into runs and walks the runs in parallel. For each group, walk_group opens and
 * decodes the column and walk_rows compares the rows, writing only to the arrays of its own run,
 * so the workers need no locks. A serial merge in run order then builds the result, with
 * UINT64_MAX standing for "no row" throughout.
 */
#include "kernels/groups/group_code_best_rows.h"

#include <algorithm>
#include <bit>

#include "common/tasks/parallel.h"
#include "storage/chunks/chunk_source.h"
#include "storage/api/group_codes.h"

namespace zarn::storage {

namespace {

// One run of consecutive row groups: per code its best value and row, and
// its first NULL row.
struct Run {
  // Holds a value only where `best` of the same code is set; the 0 it starts with is never
  // compared.
  std::vector<int64_t> value;
  std::vector<uint64_t> best;
  std::vector<uint64_t> first_null;
  Status status = ok_status();
  bool fits = true;  // false: the column did not decode to 64-bit integers
};

// The direction is a template argument, so the comparison is settled outside the row loop. `codes`
// and `values` start at the group's first row, while `first` turns the row within the group into a
// position in the file.
template <bool kGreatest>
void walk_rows(const uint16_t* codes, uint16_t mask, const uint8_t* values, Bytes nulls, const GroupBody* deletions,
               uint64_t rows, uint64_t first, Run& run) {
  int64_t* const value = run.value.data();
  uint64_t* const best = run.best.data();
  for (uint64_t r = 0; r < rows; ++r) {
    if (deletions && deletions->is_deleted(r)) continue;
    const uint16_t c = codes[r] & mask;
    // NULL rows leave before the load, so the number stored under a NULL never competes as a
    // value.
    if (!nulls.empty() && bit_at(nulls, r)) {
      if (run.first_null[c] == UINT64_MAX) run.first_null[c] = first + r;
      continue;
    }
    const int64_t v = load_le<int64_t>(values + 8 * r);
    // Strictly better only: of equal values the earlier row stays.
    if (best[c] == UINT64_MAX || (kGreatest ? v > value[c] : v < value[c])) {
      value[c] = v;
      best[c] = first + r;
    }
  }
}

Status walk_group(Bytes map, const FileFooter& footer, const GroupTask& task, const uint16_t* codes, uint16_t mask,
                  size_t column, bool greatest, Run& run) {
  const RowGroupMeta& g = footer.row_groups[task.group];
  ZARN_ASSIGN_OR_RETURN(Bytes block, row_group_block(map, g));
  ZARN_ASSIGN_OR_RETURN(GroupBody body, open_group_body(block, g));
  // The loops below step by the footer's count through codes, values and deletion bits alike, so
  // the body has to hold exactly that many rows.
  if (body.rows != g.row_count)
    return invalid_data("best rows: row group body holds {} of {} rows", body.rows, g.row_count);
  ZARN_ASSIGN_OR_RETURN(GroupColumnValues values, decode_group_column(body, footer, task.group, column, false));
  const GroupBody* deletions = g.deleted_count != 0 ? &body : nullptr;
  const uint16_t* const at = codes + task.first_position;
  if (!values.present) {  // written before the column existed: NULL
    for (uint64_t r = 0; r < g.row_count; ++r) {
      if (deletions && deletions->is_deleted(r)) continue;
      uint64_t& null_row = run.first_null[at[r] & mask];
      if (null_row == UINT64_MAX) null_row = task.first_position + r;
    }
    return ok_status();
  }
  // Not an error: the run stops here and the whole call ends as not applicable.
  if (!values.values) {
    run.fits = false;
    return ok_status();
  }
  if (greatest)
    walk_rows<true>(at, mask, values.values, values.nulls, deletions, g.row_count, task.first_position, run);
  else
    walk_rows<false>(at, mask, values.values, values.nulls, deletions, g.row_count, task.first_position, run);
  return ok_status();
}

}  // namespace

FastPath<BestRowsPerCode> best_rows_per_code(OnDemandStorage& t, const GroupCodes& record, uint32_t code_count,
                                             const std::string& column, bool greatest) {
  if (code_count == 0 || code_count > 65536) return not_applicable;
  ZARN_ASSIGN_OR_RETURN(std::optional<ChunkSource> source, ChunkSource::open(t));
  if (!source) return not_applicable;
  const SharedFooter& footer = source->shared_footer();
  // Codes are read by row position with no further bounds check, so there must be one for each
  // stored row.
  if (record.codes.size() != stored_row_count(*footer)) return not_applicable;
  const std::optional<size_t> position = footer->schema.column_index(column);
  if (!position || footer->schema.columns[*position].second != type_code::kInt64) return not_applicable;
  // Codes index the record's values; a mask keeps any other in bounds.
  const uint32_t table_size = std::bit_ceil(code_count);
  // For 5 codes the table has 8 entries and the mask is 7; for 65536 codes the mask is 65535,
  // which still fits 16 bits.
  const auto mask = static_cast<uint16_t>(table_size - 1);

  BestRowsPerCode out{std::vector<uint64_t>(code_count, UINT64_MAX), std::vector<uint64_t>(code_count, UINT64_MAX)};
  const std::vector<GroupTask> tasks = group_tasks(*footer);
  if (tasks.empty()) return out;
  ZARN_ASSIGN_OR_RETURN(bool held, source->hold());
  if (!held) return not_applicable;
  const Bytes map = source->map();

  // Runs of consecutive groups, a few per worker while their arrays are
  // small (three of 8 bytes per code each).
  const size_t per_worker = table_size <= 4096 ? 4 : 1;
  const size_t run_count = std::min<size_t>(tasks.size(), per_worker * parallel::concurrency());
  std::vector<Run> runs(run_count);
  parallel::for_each(run_count, [&](size_t p) {
    Run& run = runs[p];
    run.value.assign(table_size, 0);
    run.best.assign(table_size, UINT64_MAX);
    run.first_null.assign(table_size, UINT64_MAX);
    // Integer division spreads the remainder without gaps or overlaps: 10 groups in 4 runs give
    // 0-2, 2-5, 5-7 and 7-10, ends excluded.
    const size_t begin = tasks.size() * p / run_count, end = tasks.size() * (p + 1) / run_count;
    for (size_t i = begin; i < end && run.status.ok() && run.fits; ++i) {
      // Leaves this run's arrays incomplete; the check after the loop returns before they are
      // merged.
      if (scan_cancelled()) return;
      run.status = walk_group(map, *footer, tasks[i], record.codes.data(), mask, *position, greatest, run);
    }
  });
  ZARN_TRY(check_cancelled());
  for (Run& run : runs) {
    if (!run.status.ok()) return std::move(run.status).error();
    if (!run.fits) return not_applicable;
  }
  // Runs in row order: a later run's value replaces only a strictly better one.
  std::vector<int64_t> value(code_count, 0);
  for (const Run& run : runs) {
    // Entries from code_count up to the table's size are padding and are not merged.
    for (uint32_t c = 0; c < code_count; ++c) {
      if (run.first_null[c] != UINT64_MAX && out.first_null[c] == UINT64_MAX) out.first_null[c] = run.first_null[c];
      if (run.best[c] == UINT64_MAX) continue;
      const int64_t v = run.value[c];
      if (out.best[c] == UINT64_MAX || (greatest ? v > value[c] : v < value[c])) {
        value[c] = v;
        out.best[c] = run.best[c];
      }
    }
  }
  return out;
}

}  // namespace zarn::storage
