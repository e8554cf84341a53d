#include "kernels/groups/group_code_picks.h"

#include <bit>
#include <cstring>
#include <immintrin.h>

#include "common/bit_deposit.h"
#include "common/tasks/parallel.h"
#include "storage/chunks/chunk_source.h"
#include "storage/api/group_codes.h"

namespace zarn::storage {

namespace {

// One row group's picked rows in row order (their offsets in the group and
// their codes) and its totals per picked code: live rows, the first such
// row, and the totals of every value column whose fold does not hang on
// row order. Float sums do (their additions round): their cells (8 bytes
// as stored) and NULL flags are listed, column after column, and added in
// row order after the groups.
struct Picks {
  std::vector<uint32_t> at;
  std::vector<uint16_t> code;
  // The picked codes the group meets (places among the picked codes), in
  // order of their first rows: their live rows, first row in the group and
  // totals (met code x value columns + column). Per listed row, the place
  // of its code among the met ones.
  std::vector<uint32_t> met;
  std::vector<uint64_t> rows;
  std::vector<uint32_t> first;
  std::vector<GroupTotals> totals;
  std::vector<uint32_t> local;
  std::vector<uint64_t> cells;   // listed rows x summed float columns
  std::vector<uint8_t> nulls;
  Status status = ok_status();
  bool fits = true;  // false: a value column did not decode to its kind
};

// The value columns of a fold and which of them add floats in row order.
struct PickColumns {
  std::span<const size_t> columns;
  std::vector<uint8_t> floats;
  std::vector<uint8_t> in_order;  // a float column SUM or AVG reads
  size_t listed = 0;              // how many are in_order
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
  return __builtin_cpu_supports("avx2") && fast_bit_deposit();
}();

// The bits of the picked codes among up to 64 codes, by the table.
uint64_t picked_word(const uint16_t* codes, uint64_t count, const uint8_t* wanted) {
  uint64_t bits = 0;
  for (uint64_t i = 0; i < count; ++i) bits |= uint64_t{wanted[codes[i]]} << i;
  return bits;
}

// The same over 64 codes, four read in one load: a loop of fixed length,
// unrolled whole.
uint64_t picked_word_of_64(const uint16_t* codes, const uint8_t* wanted) {
  uint64_t bits = 0;
  for (unsigned i = 0; i < 64; i += 4) {
    const uint64_t four = load_le<uint64_t>(reinterpret_cast<const uint8_t*>(codes + i));
    bits |= (uint64_t{wanted[four & 0xFFFF]} | uint64_t{wanted[(four >> 16) & 0xFFFF]} << 1 |
             uint64_t{wanted[(four >> 32) & 0xFFFF]} << 2 | uint64_t{wanted[four >> 48]} << 3)
            << i;
  }
  return bits;
}

// The rows of one group whose code is picked, live ones only: the codes of
// 64 rows tested at a time into a word with no branch (in lanes, or by the
// table), the deleted rows' bits cleared a word at a time, then the set
// bits listed (few rows are picked) into lists sized once.
void find_picks(const uint16_t* codes, uint64_t rows, const CodeTest& test, const GroupBody* deletions,
                Picks& out, std::vector<uint64_t>& words) {
  const uint64_t full = rows / 64;
  words.resize(full + 1);
  if (!test.few.empty()) {
    picked_words_in_lanes(codes, full, test.few, words.data());
  } else {
    for (uint64_t w = 0; w < full; ++w) words[w] = picked_word_of_64(codes + 64 * w, test.wanted);
  }
  words[full] = picked_word(codes + 64 * full, rows - 64 * full, test.wanted);
  if (deletions) {
    const Bytes dv = deletions->deletion_vector();
    for (uint64_t w = 0; w <= full && 8 * w < dv.size(); ++w) words[w] &= ~bitmap_word(dv, 64 * w);
  }
  uint64_t n = 0;
  for (uint64_t bits : words) n += static_cast<uint64_t>(std::popcount(bits));
  out.at.resize(n);
  out.code.resize(n);
  uint64_t k = 0;
  for (uint64_t w = 0; w <= full; ++w)
    for (uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
      const uint64_t r = 64 * w + static_cast<uint64_t>(std::countr_zero(bits));
      out.at[k] = static_cast<uint32_t>(r);
      out.code[k++] = codes[r];
    }
}

// The totals of the listed rows of one column, all of one code: kept in
// registers, not in memory that each row would load and store again.
GroupTotals one_code_totals(const GroupColumnValues& values, std::span<const uint32_t> at, bool floats) {
  GroupTotals acc;
  const uint8_t* const cells = values.values;
  const size_t n = at.size();
  if (values.nulls.empty()) {
    if (floats)
      for (size_t i = 0; i < n; ++i) add_float(acc, load_le<double>(cells + 8 * i));
    else
      for (size_t i = 0; i < n; ++i) add_int(acc, load_le<int64_t>(cells + 8 * i));
    return acc;
  }
  for (size_t i = 0; i < n; ++i) {
    if (bit_at(values.nulls, at[i])) continue;
    if (floats) add_float(acc, load_le<double>(cells + 8 * i));
    else add_int(acc, load_le<int64_t>(cells + 8 * i));
  }
  return acc;
}

// The same per met code: row i adds to totals[local[i] * stride].
void fold_by_code(const GroupColumnValues& values, std::span<const uint32_t> at, std::span<const uint32_t> local,
                  bool floats, GroupTotals* totals, size_t stride) {
  const uint8_t* const cells = values.values;
  for (size_t i = 0; i < at.size(); ++i) {
    if (!values.nulls.empty() && bit_at(values.nulls, at[i])) continue;
    GroupTotals& acc = totals[size_t{local[i]} * stride];
    if (floats) add_float(acc, load_le<double>(cells + 8 * i));
    else add_int(acc, load_le<int64_t>(cells + 8 * i));
  }
}

// `index`: per code, its place among the picked codes.
Status pick_group(Bytes map, const FileFooter& footer, const GroupTask& task, const uint16_t* codes,
                  const CodeTest& test, const PickColumns& wanted, std::span<const uint32_t> index, size_t picked,
                  Picks& out) {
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
  const size_t n = out.at.size(), width = wanted.columns.size();
  if (picked == 1) {
    // One place (one code, or the codes folded as one): no row to sort.
    out.met.assign(1, 0);
    out.rows.assign(1, n);
    out.first.assign(1, out.at[0]);
  } else {
    // Sized by the codes met, not by those picked: many may be picked.
    std::vector<uint32_t> place(picked, UINT32_MAX);
    out.local.resize(n);
    const uint16_t* const code = out.code.data();
    uint32_t* const local = out.local.data();
    for (size_t i = 0; i < n; ++i) {
      uint32_t& p = place[index[code[i]]];
      if (p == UINT32_MAX) {
        p = static_cast<uint32_t>(out.met.size());
        out.met.push_back(index[code[i]]);
        out.rows.push_back(0);
        out.first.push_back(out.at[i]);
      }
      local[i] = p;
    }
    for (size_t i = 0; i < n; ++i) ++out.rows[local[i]];
  }
  out.totals.assign(out.met.size() * width, GroupTotals{});
  out.cells.resize(n * wanted.listed);
  out.nulls.assign(n * wanted.listed, 0);
  size_t listed = 0;
  GroupColumnValues values;
  for (size_t j = 0; j < width; ++j) {
    // Only the picked rows' cells are read: a small share of the column.
    ZARN_ASSIGN_OR_RETURN(values, group_column_rows(*body, footer, task.group, wanted.columns[j], wanted.floats[j],
                                                    out.at));
    if (!values.present) {  // written before the column existed: NULL
      if (wanted.in_order[j]) std::fill_n(out.nulls.data() + listed++ * n, n, uint8_t{1});
      continue;
    }
    if (!values.values) {
      out.fits = false;
      return ok_status();
    }
    auto is_null = [&](size_t i) { return !values.nulls.empty() && bit_at(values.nulls, out.at[i]); };
    if (wanted.in_order[j]) {
      uint64_t* const cells = out.cells.data() + listed * n;
      uint8_t* const nulls = out.nulls.data() + listed * n;
      ++listed;
      for (size_t i = 0; i < n; ++i) cells[i] = load_le<uint64_t>(values.values + 8 * i);
      if (!values.nulls.empty())
        for (size_t i = 0; i < n; ++i) nulls[i] = is_null(i) ? 1 : 0;
      continue;
    }
    // Counts, integer sums and extremes (the earlier row's on a tie) folded
    // here in row order; the groups' totals join in their order.
    if (out.met.size() == 1)
      out.totals[j] = one_code_totals(values, out.at, wanted.floats[j]);
    else
      fold_by_code(values, out.at, out.local, wanted.floats[j], out.totals.data() + j, width);
  }
  return ok_status();
}

}  // namespace

FastPath<GroupCodeFold> fold_picked_codes(OnDemandStorage& t, const GroupCodeFoldRequest& request,
                                          std::span<const uint16_t> picked, bool as_one) {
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

  // Any 16-bit code indexes the table; only picked ones are set. The
  // distinct picked codes, each with its place among them.
  std::vector<uint8_t> wanted(size_t{1} << 16, 0);
  std::vector<uint16_t> distinct;
  std::vector<uint32_t> index(slots, 0);
  for (uint16_t c : picked) {
    if (c >= slots) return not_applicable;
    if (wanted[c]) continue;
    wanted[c] = 1;
    index[c] = as_one ? 0 : static_cast<uint32_t>(distinct.size());
    distinct.push_back(c);
  }
  CodeTest test{wanted.data(), {}};
  if (kLanesHere && distinct.size() <= kMostLanePicks) test.few = distinct;
  const size_t places = as_one ? 1 : distinct.size();
  // The slot a picked code's rows add to.
  auto slot_of = [&](uint16_t code) -> uint64_t { return as_one ? 0 : code; };

  GroupCodeFold fold(as_one ? 1 : slots, columns->floats, 0);
  if (picked.empty()) return fold;
  PickColumns pick{columns->values, {columns->floats.begin(), columns->floats.end()}, {}, 0};
  const std::vector<bool>& sums = request.float_sums;
  for (size_t j = 0; j < width; ++j) {
    pick.in_order.push_back(pick.floats[j] && j < sums.size() && sums[j]);
    pick.listed += pick.in_order.back();
  }
  ZARN_ASSIGN_OR_RETURN(std::optional<MappedTable> mapped, MappedTable::lock(t));
  if (!mapped) return not_applicable;
  const Bytes map = mapped->bytes();
  const std::vector<GroupTask> tasks = group_tasks(*footer);
  const uint16_t* const codes = request.first->codes.data();
  std::vector<Picks> picks(tasks.size());
  parallel::for_each(tasks.size(), [&](size_t i) {
    if (scan_cancelled()) return;
    picks[i].status = pick_group(map, *footer, tasks[i], codes, test, pick, index, places, picks[i]);
  });
  ZARN_TRY(check_cancelled());
  for (Picks& p : picks) {
    if (!p.status.ok()) return std::move(p.status).error();
    if (!p.fits) return not_applicable;
  }

  // Group after group: each group's totals join those of the rows before
  // it; float sums are added row by row, in row order.
  for (size_t i = 0; i < tasks.size(); ++i) {
    const Picks& p = picks[i];
    const size_t n = p.at.size();
    if (n == 0) continue;
    for (size_t m = 0; m < p.met.size(); ++m) {
      const uint64_t slot = as_one ? 0 : distinct[p.met[m]];
      if (fold.rows[slot] == 0) fold.first_position[slot] = tasks[i].first_position + p.first[m];
      fold.rows[slot] += p.rows[m];
      for (size_t j = 0; j < width; ++j)
        if (!pick.in_order[j]) add_later(fold.values[slot * width + j], p.totals[m * width + j]);
    }
    size_t listed = 0;
    for (size_t j = 0; j < width; ++j) {
      if (!pick.in_order[j]) continue;
      const uint64_t* const cells = p.cells.data() + listed * n;
      const uint8_t* const nulls = p.nulls.data() + listed * n;
      ++listed;
      GroupCodeAccumulator* const totals = fold.values.data() + j;
      for (size_t k = 0; k < n; ++k) {
        if (nulls[k]) continue;
        GroupCodeAccumulator& acc = totals[slot_of(p.code[k]) * width];
        const double x = std::bit_cast<double>(cells[k]);
        add_float(acc, x);
        acc.float_sum += x;
      }
    }
  }
  return fold;
}

}  // namespace zarn::storage
