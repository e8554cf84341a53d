#include "storage/groups/group_code_picks.h"

#include <bit>
#include <cstring>
#include <immintrin.h>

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

// The most picked codes compared lane by lane.
constexpr size_t kMostLanePicks = 16;

// What a row's code is tested against: a byte per code, and the picked
// codes themselves when few enough to be compared in lanes.
struct CodeTest {
  const uint8_t* wanted = nullptr;  // 1 for a picked code; any 16-bit code indexes it
  std::span<const uint16_t> few;     // empty: the table alone
};

// For each of `words` runs of 64 codes, the bits of the picked ones: 16
// codes compared with each picked code at a time, one bit kept per code of
// the comparisons' byte mask.
__attribute__((target("avx2,bmi2"))) void picked_words_in_lanes(const uint16_t* codes, uint64_t words,
                                                                  std::span<const uint16_t> few, uint64_t* out) {
  __m256i want[kMostLanePicks];
  for (size_t q = 0; q < few.size(); ++q) want[q] = _mm256_set1_epi16(static_cast<short>(few[q]));
  for (uint64_t w = 0; w < words; ++w) {
    uint64_t bits = 0;
    for (unsigned j = 0; j < 4; ++j) {
      const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + 64 * w + 16 * j));
      __m256i hit = _mm256_cmpeq_epi16(c, want[0]);
      for (size_t q = 1; q < few.size(); ++q) hit = _mm256_or_si256(hit, _mm256_cmpeq_epi16(c, want[q]));
      bits |= uint64_t{_pext_u32(static_cast<uint32_t>(_mm256_movemask_epi8(hit)), 0x55555555u)} << (16 * j);
    }
    out[w] = bits;
  }
}

const bool kLanesHere = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
}();

// The bits of the picked codes among up to 64 codes, by the table.
uint64_t picked_word(const uint16_t* codes, uint64_t count, const uint8_t* wanted) {
  uint64_t bits = 0;
  for (uint64_t i = 0; i < count; ++i) bits |= uint64_t{wanted[codes[i]]} << i;
  return bits;
}

// The rows of one group whose code is picked, live ones only: the codes of
// 64 rows tested at a time into a word with no branch (in lanes, or by the
// table), then its set bits listed (few rows are picked).
void find_picks(const uint16_t* codes, uint64_t rows, const CodeTest& test, const GroupBody* deletions,
                Picks& out, std::vector<uint64_t>& words) {
  auto add = [&](uint64_t base, uint64_t bits) {
    for (; bits != 0; bits &= bits - 1) {
      const uint64_t r = base + static_cast<uint64_t>(std::countr_zero(bits));
      if (deletions && deletions->is_deleted(r)) continue;
      out.at.push_back(static_cast<uint32_t>(r));
      out.code.push_back(codes[r]);
    }
  };
  const uint64_t full = rows / 64;
  if (!test.few.empty()) {
    words.resize(full);
    picked_words_in_lanes(codes, full, test.few, words.data());
    for (uint64_t w = 0; w < full; ++w)
      if (words[w] != 0) add(64 * w, words[w]);
  } else {
    for (uint64_t w = 0; w < full; ++w)
      if (const uint64_t bits = picked_word(codes + 64 * w, 64, test.wanted); bits != 0) add(64 * w, bits);
  }
  add(64 * full, picked_word(codes + 64 * full, rows - 64 * full, test.wanted));
}

Status pick_group(Bytes map, const FileFooter& footer, const GroupTask& task, const uint16_t* codes,
                  const CodeTest& test, std::span<const size_t> columns, std::span<const uint8_t> floats, Picks& out) {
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
  std::vector<uint64_t> words;
  find_picks(codes + task.first_position, g.row_count, test, deletions ? &*body : nullptr, out, words);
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
  std::vector<uint16_t> few;
  for (uint16_t c : picked) {
    if (c >= slots) return not_applicable;
    if (!wanted[c]) few.push_back(c);
    wanted[c] = 1;
  }
  CodeTest test{wanted.data(), {}};
  if (kLanesHere && few.size() <= kMostLanePicks) test.few = few;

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
    picks[i].status = pick_group(map, *footer, tasks[i], codes, test, columns->values, floats, picks[i]);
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
