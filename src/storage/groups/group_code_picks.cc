#include "storage/groups/group_code_picks.h"

#include <bit>
#include <cstring>

#include "common/tasks/parallel.h"
#include "storage/file/format/byte_io.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/mmap_scan/row_group_walk.h"
#include "storage/groups/group_codes_tasks.h"
#include "storage/groups/group_column_values.h"

namespace zarn::storage {

namespace {

// One row group's picked rows in row order: their offsets in the group,
// their codes, and per value column their cells (8 bytes as stored) and
// NULL flags, column after column.
struct Picks {
  std::vector<uint32_t> at;
  std::vector<uint16_t> code;
  std::vector<uint64_t> cells;
  std::vector<uint8_t> nulls;
  Status status = ok_status();
  bool fits = true;  // false: a value column did not decode to its kind
};

// The rows of one group whose code is picked, live ones only: the codes of
// 64 rows tested at a time into a word with no branch, then its set bits
// listed (few rows are picked).
void find_picks(const uint16_t* codes, uint64_t rows, const uint8_t* wanted, const GroupBody* deletions,
                Picks& out) {
  auto add = [&](uint64_t base, uint64_t bits) {
    for (; bits != 0; bits &= bits - 1) {
      const uint64_t r = base + static_cast<uint64_t>(std::countr_zero(bits));
      if (deletions && deletions->is_deleted(r)) continue;
      out.at.push_back(static_cast<uint32_t>(r));
      out.code.push_back(codes[r]);
    }
  };
  uint64_t r = 0;
  for (; r + 64 <= rows; r += 64) {
    uint64_t bits = 0;
    for (uint64_t i = 0; i < 64; ++i) bits |= uint64_t{wanted[codes[r + i]]} << i;
    if (bits != 0) add(r, bits);
  }
  uint64_t bits = 0;
  for (uint64_t i = 0; r + i < rows; ++i) bits |= uint64_t{wanted[codes[r + i]]} << i;
  add(r, bits);
}

Status pick_group(Bytes map, const FileFooter& footer, const GroupTask& task, const uint16_t* codes,
                  const uint8_t* wanted, std::span<const size_t> columns, std::span<const uint8_t> floats, Picks& out) {
  const RowGroupMeta& g = footer.row_groups[task.group];
  // Positions among the codes are counted by the directory's row counts.
  if (g.row_count > UINT32_MAX) return invalid_data("group fold: row group of {} rows", g.row_count);
  std::optional<GroupBody> body;
  auto open = [&]() -> Status {
    ZARN_ASSIGN_OR_RETURN(Bytes block, row_group_block(map, g));
    ZARN_ASSIGN_OR_RETURN(GroupBody opened, open_group_body(block, g));
    if (opened.rows != g.row_count)
      return invalid_data("group fold: row group body holds {} of {} rows", opened.rows, g.row_count);
    body.emplace(std::move(opened));
    return ok_status();
  };
  const bool deletions = g.deleted_count != 0;
  if (deletions) ZARN_TRY(open());
  find_picks(codes + task.first_position, g.row_count, wanted, deletions ? &*body : nullptr, out);
  if (out.at.empty()) return ok_status();
  if (!body) ZARN_TRY(open());
  const size_t n = out.at.size(), width = columns.size();
  out.cells.assign(n * width, 0);
  out.nulls.assign(n * width, 0);
  GroupColumnValues values;
  for (size_t j = 0; j < width; ++j) {
    ZARN_ASSIGN_OR_RETURN(values, decode_group_column(*body, footer, task.group, columns[j], floats[j]));
    uint64_t* const cells = out.cells.data() + j * n;
    uint8_t* const nulls = out.nulls.data() + j * n;
    if (!values.present) {  // written before the column existed: NULL
      std::fill(nulls, nulls + n, uint8_t{1});
      continue;
    }
    if (!values.values) {
      out.fits = false;
      return ok_status();
    }
    for (size_t i = 0; i < n; ++i) cells[i] = load_le<uint64_t>(values.values + 8 * uint64_t{out.at[i]});
    if (!values.nulls.empty())
      for (size_t i = 0; i < n; ++i) nulls[i] = bit_at(values.nulls, out.at[i]) ? 1 : 0;
  }
  return ok_status();
}

}  // namespace

FastPath<GroupCodeFold> fold_picked_codes(OnDemandStorage& t, const GroupCodeFoldRequest& request,
                                          std::span<const uint16_t> picked) {
  if (!request.first || request.second || request.first_fill || !request.first_codes.empty() || request.filter ||
      !request.counted.empty() || request.where)
    return not_applicable;
  FastPath<SharedFooter> checked = fold_footer(t, request);
  if (!checked.applicable()) return not_applicable;
  if (!checked.ok()) return std::move(checked).error();
  const SharedFooter footer = std::move(checked).value();
  std::optional<FoldColumns> columns = fold_columns(footer->schema, request);
  if (!columns) return not_applicable;
  const size_t width = columns->values.size();
  const uint32_t slots = request.first_count;

  // Any 16-bit code indexes the table; only picked ones are set.
  std::vector<uint8_t> wanted(size_t{1} << 16, 0);
  for (uint16_t c : picked) {
    if (c >= slots) return not_applicable;
    wanted[c] = 1;
  }

  GroupCodeFold fold(slots, columns->floats, 0);
  if (picked.empty()) return fold;
  ZARN_ASSIGN_OR_RETURN(std::optional<MappedTable> mapped, MappedTable::lock(t));
  if (!mapped) return not_applicable;
  const Bytes map = mapped->bytes();
  const std::vector<GroupTask> tasks = group_tasks(*footer);
  const uint16_t* const codes = request.first->codes.data();
  std::vector<Picks> picks(tasks.size());
  const std::vector<uint8_t> floats(columns->floats.begin(), columns->floats.end());
  parallel::for_each(tasks.size(), [&](size_t i) {
    if (scan_cancelled()) return;
    picks[i].status = pick_group(map, *footer, tasks[i], codes, wanted.data(), columns->values, floats,
                                 picks[i]);
  });
  ZARN_TRY(check_cancelled());
  for (Picks& p : picks) {
    if (!p.status.ok()) return std::move(p.status).error();
    if (!p.fits) return not_applicable;
  }

  // Row order: group after group, each group's rows in order.
  const std::vector<bool>& sums = request.float_sums;
  for (size_t i = 0; i < tasks.size(); ++i) {
    const Picks& p = picks[i];
    const size_t n = p.at.size();
    for (size_t k = 0; k < n; ++k) {
      const uint16_t slot = p.code[k];
      if (fold.rows[slot]++ == 0) fold.first_position[slot] = tasks[i].first_position + p.at[k];
    }
    for (size_t j = 0; j < width; ++j) {
      const uint64_t* const cells = p.cells.data() + j * n;
      const uint8_t* const nulls = p.nulls.data() + j * n;
      GroupCodeAccumulator* const totals = fold.values.data() + j;
      const bool summed = j < sums.size() && sums[j];
      if (floats[j]) {
        for (size_t k = 0; k < n; ++k) {
          if (nulls[k]) continue;
          GroupCodeAccumulator& acc = totals[size_t{p.code[k]} * width];
          const double x = std::bit_cast<double>(cells[k]);
          add_float(acc, x);
          if (summed) acc.float_sum += x;
        }
      } else {
        for (size_t k = 0; k < n; ++k)
          if (!nulls[k]) add_int(totals[size_t{p.code[k]} * width], std::bit_cast<int64_t>(cells[k]));
      }
    }
  }
  return fold;
}

}  // namespace zarn::storage
