#include "kernels/groups/ratio_group_fold.h"

#include <algorithm>
#include <atomic>
#include <bit>

#include "common/memory.h"
#include "common/tasks/cancel.h"
#include "common/tasks/parallel.h"
#include "storage/chunks/chunk_source.h"
#include "kernels/groups/group_code_counts.h"
#include "storage/api/group_codes.h"
#include "kernels/groups/lane_float_sums.h"
#include "kernels/groups/lane_pipeline.h"
#include "kernels/groups/read_ahead.h"

namespace zarn::storage {

namespace {

// Visits rows [0, rows) of plain 8-byte values that are live and not NULL.
template <class Visit>
void each_value(const GroupColumnValues& values, const GroupBody& body, bool deletions, Visit visit) {
  const bool nulls = !values.nulls.empty();
  if (!nulls && !deletions) {
    for (uint64_t r = 0; r < body.rows; ++r) visit(r);
    return;
  }
  for (uint64_t r = 0; r < body.rows; ++r)
    if (!(nulls && bit_at(values.nulls, r)) && !(deletions && body.is_deleted(r))) visit(r);
}

struct Plan {
  Bytes map;
  const FileFooter* footer = nullptr;
  size_t position = 0;
  bool floats = false;
  const uint16_t* codes = nullptr;
  uint16_t mask = 0;
};

// The body of task's row group, checked to hold the group's rows.
Result<GroupBody> group_body(const Plan& plan, const GroupTask& task) {
  const RowGroupMeta& g = plan.footer->row_groups[task.group];
  ZARN_ASSIGN_OR_RETURN(Bytes block, row_group_block(plan.map, g));
  ZARN_ASSIGN_OR_RETURN(GroupBody body, open_group_body(block, g));
  if (body.rows != g.row_count) return invalid_data("ratio fold: row group body holds {} of {} rows", body.rows, g.row_count);
  return body;
}

// Opens task's group and hands its values to `use`; a group written
// before the column existed holds only NULLs and is passed over.
template <class Use>
Status with_group(const Plan& plan, const GroupTask& task, bool& fits, Use use) {
  const RowGroupMeta& g = plan.footer->row_groups[task.group];
  ZARN_ASSIGN_OR_RETURN(GroupBody body, group_body(plan, task));
  ZARN_ASSIGN_OR_RETURN(GroupColumnValues values, decode_group_column(body, *plan.footer, task.group, plan.position, plan.floats));
  if (!values.present) return ok_status();
  if (!values.values) {
    fits = false;
    return ok_status();
  }
  use(values, body, g.deleted_count != 0, plan.codes + task.first_position);
  return ok_status();
}

// Integer quotients: runs of consecutive groups side by side, each into
// sums of its own, added at the end.
Status fold_integer_quotients(const Plan& plan, const std::vector<GroupTask>& tasks, int64_t n, uint32_t slots,
                              RatioSums& out, bool& fits) {
  struct Run {
    std::vector<__int128> sums;
    std::vector<int64_t> present;
    Status status = ok_status();
    bool fits = true;
  };
  const size_t run_count = std::min<size_t>(tasks.size(), parallel::concurrency());
  std::vector<Run> runs(run_count);
  parallel::for_each(run_count, [&](size_t p) {
    Run& run = runs[p];
    run.sums.assign(slots, 0);
    run.present.assign(slots, 0);
    const size_t begin = tasks.size() * p / run_count, end = tasks.size() * (p + 1) / run_count;
    for (size_t i = begin; i < end && run.status.ok() && run.fits; ++i) {
      if (scan_cancelled()) return;
      run.status = with_group(plan, tasks[i], run.fits,
                              [&](const GroupColumnValues& values, const GroupBody& body, bool deletions,
                                  const uint16_t* codes) {
                                each_value(values, body, deletions, [&](uint64_t r) {
                                  const uint16_t c = codes[r] & plan.mask;
                                  run.sums[c] += load_le<int64_t>(values.values + 8 * r) / n;
                                  ++run.present[c];
                                });
                              });
    }
  });
  ZARN_TRY(check_cancelled());
  for (Run& run : runs) {
    if (!run.status.ok()) return std::move(run.status).error();
    fits = fits && run.fits;
    for (uint32_t c = 0; c < out.present.size(); ++c) {
      out.int_sums[c] += run.sums[c];
      out.present[c] += run.present[c];
    }
  }
  return ok_status();
}

// A float-quotient column of the fold: its place in the schema, how its
// values are read and the number they are divided by.
struct FloatColumn {
  size_t position = 0;
  bool floats = false;
  double divisor = 1;
};

// The rows of a group that count, 64 a word: neither NULL nor deleted.
// Empty when every row counts.
std::vector<uint64_t> kept_rows(Bytes nulls, const GroupBody& body, bool deletions, uint64_t rows) {
  const uint64_t null_bytes = std::min<uint64_t>(nulls.size(), (rows + 7) / 8);
  const bool any_null = std::any_of(nulls.begin(), nulls.begin() + static_cast<ptrdiff_t>(null_bytes),
                                    [](uint8_t b) { return b != 0; });
  if (!any_null && !deletions) return {};
  const Bytes deleted = deletions ? body.deletion_vector() : Bytes();
  std::vector<uint64_t> kept((rows + 63) / 64);
  for (uint64_t w = 0; w < kept.size(); ++w)
    kept[w] = ~((any_null ? bitmap_word(nulls, 64 * w) : 0) | (deletions ? bitmap_word(deleted, 64 * w) : 0));
  if (rows % 64 != 0) kept.back() &= (uint64_t{1} << (rows % 64)) - 1;
  return kept;
}

// Whether rows 8-byte values at `values` lie in the map (else decoded).
bool in_map(const Plan& plan, const uint8_t* values, uint64_t rows) {
  const uint8_t* const map = plan.map.data();
  return values && values >= map && values + 8 * rows <= map + plan.map.size();
}

// A bit-packed Int64 chunk read where it lies: row r's value is base plus
// its `width`-bit field, as the decoder gives it.
struct PackedInts {
  const uint8_t* data = nullptr;  // none: not packed
  uint64_t bytes = 0;
  unsigned width = 0;
  int64_t base = 0;

  int64_t at(uint64_t r) const {
    const uint64_t bit = r * width, byte = bit / 8;
    uint64_t word = 0;
    if (byte + 8 <= bytes) word = load_le<uint64_t>(data + byte);
    else
      for (uint64_t i = 0; byte + i < bytes && i < 8; ++i) word |= uint64_t{data[byte + i]} << (8 * i);
    const uint64_t field = width == 0 ? 0 : (word >> (bit % 8)) & ((uint64_t{1} << width) - 1);
    return static_cast<int64_t>(static_cast<uint64_t>(base) + field);
  }
};

// The widest field one 8-byte load holds at any bit offset.
constexpr unsigned kMaxPackedWidth = 56;

// The column's chunk as packed integers lying in the map; none for another
// form, one in a decompressed body (which ends with its fold), or a short or
// damaged one (which the decoder reports).
PackedInts packed_ints(const Plan& plan, const ColumnSection& section, const GroupBody& body, uint64_t rows) {
  PackedInts out;
  const Bytes chunk = section.chunk;
  if (!body.flags.encoded || chunk.empty() || chunk[0] != static_cast<uint8_t>(ChunkEncoding::BitPackInt64))
    return out;
  const Bytes payload = chunk.subspan(1);
  const std::optional<BitPackHeader> h = complete_bitpack(payload);
  if (!h || h->rows < rows || h->width > kMaxPackedWidth) return out;
  const uint8_t* const map = plan.map.data();
  const uint8_t* const packed = payload.data() + kBitPackHeader;
  if (packed < map || packed + h->packed_bytes > map + plan.map.size()) return out;
  out.data = payload.data() + kBitPackHeader;
  out.bytes = h->packed_bytes;
  out.width = h->width;
  out.base = h->base;
  return out;
}

// One column of one row group as the lanes take it. Values read in place in
// the map are picked by each lane out of the codes; decoded ones are
// divided at once, while the caches hold them, and their quotients listed
// lane by lane in row order, so that each lane reads only its own.
struct PickedColumn {
  const uint8_t* values = nullptr;        // in the map; none: packed, listed, or no row counts
  PackedInts packed;                      // bit-packed integers read where they lie
  std::vector<uint64_t> kept;             // empty: every row counts
  memory::ScratchVector<double> listed;   // decoded values' quotients, lane after lane
  std::vector<uint32_t> lane_start;       // lane l's quotients from lane_start[l]
  bool is_listed = false;
};

// One row group of every float-quotient column.
struct PickedGroup {
  const uint16_t* codes = nullptr;
  uint64_t rows = 0;
  uint64_t first_position = 0;  // of its first row among the stored rows
  std::vector<uint64_t> live;   // rows not deleted, 64 a word; empty: every row
  std::vector<PickedColumn> columns;
  // One or two columns that hold values for every row, none deleted: one
  // walk of a lane's rows adds them and counts the rows.
  bool one_walk = false;
  bool fits = true;
};

double quotient(const FloatColumn& c, const uint8_t* x, uint64_t r) {
  return c.floats ? load_le<double>(x + 8 * r) / c.divisor
                  : static_cast<double>(load_le<int64_t>(x + 8 * r)) / c.divisor;
}

// Lists the quotients of decoded values lane by lane, each lane's in row
// order: the lane of row r is its code's low bits.
void list_by_lane(const FloatColumn& column, const uint8_t* x, const uint16_t* codes, uint64_t rows, size_t lanes,
                  PickedColumn& picked) {
  const auto low = static_cast<uint16_t>(lanes - 1);
  const uint64_t* const kept = picked.kept.empty() ? nullptr : picked.kept.data();
  auto counts = [&](uint64_t r) { return !kept || ((kept[r / 64] >> (r % 64)) & 1); };
  picked.lane_start.assign(lanes + 1, 0);
  for (uint64_t r = 0; r < rows; ++r)
    if (counts(r)) ++picked.lane_start[(codes[r] & low) + 1];
  for (size_t l = 0; l < lanes; ++l) picked.lane_start[l + 1] += picked.lane_start[l];
  picked.listed.resize(picked.lane_start[lanes]);
  uint32_t at[64];
  std::copy(picked.lane_start.begin(), picked.lane_start.begin() + static_cast<ptrdiff_t>(lanes), at);
  double* const out = picked.listed.data();
  for (uint64_t r = 0; r < rows; ++r)
    if (counts(r)) out[at[codes[r] & low]++] = quotient(column, x, r);
}

// Opens one row group and readies each column for the lanes.
Status pick_group(const Plan& plan, const std::vector<FloatColumn>& columns, const GroupTask& task, size_t lanes,
                  PickedGroup& part) {
  const RowGroupMeta& g = plan.footer->row_groups[task.group];
  ZARN_ASSIGN_OR_RETURN(GroupBody body, group_body(plan, task));
  const uint64_t rows = body.rows;
  const bool deletions = g.deleted_count != 0;
  part.codes = plan.codes + task.first_position;
  part.rows = rows;
  part.first_position = task.first_position;
  part.live = kept_rows(Bytes(), body, deletions, rows);
  part.columns.resize(columns.size());
  // One walk takes the group's live rows as they are: every column must
  // count exactly those (no NULL among them).
  part.one_walk = columns.size() <= 2;
  for (size_t c = 0; c < columns.size(); ++c) {
    PickedColumn& picked = part.columns[c];
    picked.values = nullptr;
    picked.packed = PackedInts{};
    picked.is_listed = false;
    picked.kept.clear();
    // Packed integers are read by the lanes where they lie: decoding and
    // listing them here cost more than the lanes' unpacking of their rows.
    if (!columns[c].floats) {
      ZARN_ASSIGN_OR_RETURN(std::optional<ColumnSection> section,
                            find_column_section(body, *plan.footer, task.group, columns[c].position));
      if (section) {
        // Only where they outlive this call: a compressed body's do not.
        picked.packed = packed_ints(plan, *section, body, rows);
        if (picked.packed.data) {
          picked.kept = kept_rows(section->null_bitmap, body, deletions, rows);
          part.one_walk = part.one_walk && picked.kept == part.live;
          continue;
        }
      }
    }
    ZARN_ASSIGN_OR_RETURN(GroupColumnValues values,
                          decode_group_column(body, *plan.footer, task.group, columns[c].position, columns[c].floats));
    // A group written before the column existed holds only NULLs of it.
    if (!values.present) {
      part.one_walk = false;
      continue;
    }
    if (!values.values) {
      part.fits = false;
      return ok_status();
    }
    picked.kept = kept_rows(values.nulls, body, deletions, rows);
    part.one_walk = part.one_walk && picked.kept == part.live;
    if (in_map(plan, values.values, rows)) {
      picked.values = values.values;
      continue;
    }
    picked.is_listed = true;
    list_by_lane(columns[c], values.values, part.codes, rows, lanes, picked);
  }
  return ok_status();
}

// Whether every column of task's row group is read in place in the map
// (the file's groups are mostly written alike).
Result<bool> values_in_place(const Plan& plan, const std::vector<FloatColumn>& columns, const GroupTask& task) {
  ZARN_ASSIGN_OR_RETURN(GroupBody body, group_body(plan, task));
  for (const FloatColumn& column : columns) {
    if (!column.floats) {
      ZARN_ASSIGN_OR_RETURN(std::optional<ColumnSection> section,
                            find_column_section(body, *plan.footer, task.group, column.position));
      if (section && packed_ints(plan, *section, body, body.rows).data) continue;
    }
    ZARN_ASSIGN_OR_RETURN(GroupColumnValues values,
                          decode_group_column(body, *plan.footer, task.group, column.position, column.floats));
    if (!in_map(plan, values.values, body.rows)) return false;
  }
  return true;
}

// One lane's sums: column c's slot k at c * per_lane + k; its slots' live
// rows and first live rows at k.
struct LaneSums {
  std::vector<double> sums;
  std::vector<int64_t> present;  // values counted column by column
  std::vector<uint64_t> rows;    // live rows of every group
  std::vector<uint64_t> side;    // live rows of the groups added column by column
  std::vector<uint64_t> first;   // first live row; UINT64_MAX for none
};

// Calls add_bits(r, bits) for r = 0, 64, ... below rows, bits holding the
// rows r.. whose codes' low bits (lane_bits) are `lane`.
template <class AddBits>
[[gnu::always_inline]] inline void each_lane_word(const uint16_t* codes, uint64_t rows, uint16_t lane_bits,
                                                  uint16_t lane, AddBits& add_bits) {
  uint64_t r = 0;
  for (; r + 64 <= rows; r += 64) add_bits(r, lane_rows(codes + r, lane_bits, lane));
  uint64_t tail = 0;
  for (uint64_t i = r; i < rows; ++i) tail |= uint64_t{(codes[i] & lane_bits) == lane} << (i - r);
  if (r < rows) add_bits(r, tail);
}

// Where a column's values of a group lie, read a page ahead of the lanes
// (each lane takes a row of most cache lines, so that no hardware stream
// forms): 64 bits a row in place, `bits` a row packed; none for values
// listed by lane.
struct ValueStream {
  const uint8_t* data = nullptr;
  unsigned bits = 0;

  // Asks for the lines of the 64 rows from r, a page on.
  [[gnu::always_inline]] void ahead(uint64_t r) const {
    if (!data) return;
    const uint8_t* const at = data + r * bits / 8;
    for (unsigned offset = 0; offset < 8 * bits; offset += 64) read_ahead(at + offset);
  }
};

ValueStream stream_of(const PickedColumn& picked) {
  if (picked.is_listed) return {};
  if (picked.packed.data) return {picked.packed.data, picked.packed.width};
  return {picked.values, 64};
}

// The lane's rows of one column of one group, in row order: each row's
// quotient (value_of(row) in place, else the column's next listed one)
// added to its sum at slot code >> shift. Kept out of line, one copy per
// way of reading the values, so that the loop holds no test of it.
template <class QuotientOf>
[[gnu::noinline]] void add_column(const uint16_t* codes, uint64_t rows, const uint64_t* kept, uint16_t lane_bits,
                                  uint16_t lane, uint16_t mask, unsigned shift, QuotientOf quotient_of,
                                  ValueStream stream, double* sums, int64_t* present) {
  auto add_bits = [&](uint64_t r, uint64_t bits) __attribute__((always_inline)) {
    stream.ahead(r);
    if (kept) bits &= kept[r / 64];
    for (; bits != 0; bits &= bits - 1) {
      const uint64_t at = r + static_cast<uint64_t>(std::countr_zero(bits));
      const uint32_t slot = static_cast<uint32_t>(codes[at] & mask) >> shift;
      sums[slot] += quotient_of(at);
      ++present[slot];
    }
  };
  each_lane_word(codes, rows, lane_bits, lane, add_bits);
}

// The lane's live rows of one group counted, and each slot's first (rows
// from `base` on), beside the groups' walks of add_column.
[[gnu::noinline]] void count_rows(const uint16_t* codes, uint64_t rows, const uint64_t* live, uint16_t lane_bits,
                                  uint16_t lane, uint16_t mask, unsigned shift, uint64_t base, LaneSums& out) {
  uint64_t* const counts = out.rows.data();
  uint64_t* const side = out.side.data();
  uint64_t* const first = out.first.data();
  auto add_bits = [&](uint64_t r, uint64_t bits) __attribute__((always_inline)) {
    if (live) bits &= live[r / 64];
    for (; bits != 0; bits &= bits - 1) {
      const uint64_t at = r + static_cast<uint64_t>(std::countr_zero(bits));
      const uint32_t slot = static_cast<uint32_t>(codes[at] & mask) >> shift;
      if (counts[slot]++ == 0) first[slot] = base + at;
      ++side[slot];
    }
  };
  each_lane_word(codes, rows, lane_bits, lane, add_bits);
}

// For one or two columns that count every live row (Two: two), one walk of
// the lane's live rows (`live` 64 a word; null: every row) adds their
// quotients and counts the rows, noting each slot's first (rows from
// `base` on): the rows a slot counts are then its values of each column too.
template <bool Two, class Quotient0, class Quotient1>
[[gnu::noinline]] void add_walk(const uint16_t* codes, uint64_t rows, const uint64_t* live, uint16_t lane_bits,
                                uint16_t lane, uint16_t mask, unsigned shift, uint64_t base, Quotient0 quotient0,
                                Quotient1 quotient1, ValueStream stream0, ValueStream stream1, double* sums0,
                                double* sums1, uint64_t* counts, uint64_t* first) {
  auto add_bits = [&](uint64_t r, uint64_t bits) __attribute__((always_inline)) {
    stream0.ahead(r);
    if constexpr (Two) stream1.ahead(r);
    if (live) bits &= live[r / 64];
    for (; bits != 0; bits &= bits - 1) {
      const uint64_t at = r + static_cast<uint64_t>(std::countr_zero(bits));
      const uint32_t slot = static_cast<uint32_t>(codes[at] & mask) >> shift;
      sums0[slot] += quotient0(at);
      if constexpr (Two) sums1[slot] += quotient1(at);
      if (counts[slot]++ == 0) first[slot] = base + at;
    }
  };
  each_lane_word(codes, rows, lane_bits, lane, add_bits);
}

// Calls use(quotient_of) with the reader of lane `lane`'s quotients of one
// column of a group: its listed ones in turn, or each row's value divided.
template <class Use>
void with_quotients(const PickedColumn& picked, const FloatColumn& column, uint16_t lane, Use use) {
  const double d = column.divisor;
  if (picked.is_listed) {
    const double* next = picked.listed.data() + picked.lane_start[lane];
    use([next](uint64_t) mutable { return *next++; });
  } else if (picked.packed.data) {
    const PackedInts packed = picked.packed;
    use([packed, d](uint64_t r) { return static_cast<double>(packed.at(r)) / d; });
  } else if (const uint8_t* const x = picked.values; x && column.floats) {
    use([x, d](uint64_t r) { return load_le<double>(x + 8 * r) / d; });
  } else if (x) {
    use([x, d](uint64_t r) { return static_cast<double>(load_le<int64_t>(x + 8 * r)) / d; });
  }
}

// Adds lane `lane`'s rows of one group (code & lane_bits == lane) in row
// order, and counts them: one or two columns of values for every row in
// one walk, else column after column beside a walk that counts.
void add_lane(const PickedGroup& p, const std::vector<FloatColumn>& columns, uint16_t lane_bits, uint16_t lane,
              uint16_t mask, unsigned shift, size_t per_lane, LaneSums& out) {
  double* const sums = out.sums.data();
  int64_t* const present = out.present.data();
  if (p.one_walk) {
    uint64_t* const counts = out.rows.data();
    uint64_t* const first = out.first.data();
    const uint64_t* const live = p.live.empty() ? nullptr : p.live.data();
    with_quotients(p.columns[0], columns[0], lane, [&](auto quotient0) {
      if (columns.size() == 1) {
        add_walk<false>(p.codes, p.rows, live, lane_bits, lane, mask, shift, p.first_position, quotient0, quotient0,
                        stream_of(p.columns[0]), ValueStream{}, sums, nullptr, counts, first);
        return;
      }
      with_quotients(p.columns[1], columns[1], lane, [&](auto quotient1) {
        add_walk<true>(p.codes, p.rows, live, lane_bits, lane, mask, shift, p.first_position, quotient0, quotient1,
                       stream_of(p.columns[0]), stream_of(p.columns[1]), sums, sums + per_lane, counts, first);
      });
    });
    return;
  }
  count_rows(p.codes, p.rows, p.live.empty() ? nullptr : p.live.data(), lane_bits, lane, mask, shift,
             p.first_position, out);
  for (size_t c = 0; c < columns.size(); ++c) {
    const PickedColumn& picked = p.columns[c];
    const uint64_t* const kept = picked.kept.empty() ? nullptr : picked.kept.data();
    with_quotients(picked, columns[c], lane, [&](auto quotient_of) {
      add_column(p.codes, p.rows, kept, lane_bits, lane, mask, shift, quotient_of, stream_of(picked),
                 sums + c * per_lane, present + c * per_lane);
    });
  }
}

// Float quotients of every column at once: each row group opened by
// whichever worker is free (values left where they lie, decoded ones
// divided and listed by lane), while the lanes pick their own groups' rows
// out of the codes of the groups opened before, still in the caches, and
// add them group after group, so that every sum is a serial fold's.
Status fold_float_quotients(const Plan& plan, const std::vector<FloatColumn>& columns,
                            const std::vector<GroupTask>& tasks, uint32_t slots, std::vector<RatioSums*>& out,
                            GroupCodeCounts& counts, bool& fits) {
  // Each lane reads every code: past a few lanes the reading costs more
  // than the adding they share, unless the lanes do the whole work (the
  // values lie in the map, opening a group costs nothing) and so may have
  // every worker. Never more lanes than slots, so that a lane's rows are
  // those of its slots.
  ZARN_ASSIGN_OR_RETURN(bool in_place, values_in_place(plan, columns, tasks.front()));
  const size_t lanes = std::min<size_t>(in_place ? float_sum_lanes() : picking_lanes(), slots);
  const auto low = static_cast<uint16_t>(lanes - 1);
  // Each lane's groups apart (group g at g / lanes of lane g % lanes): no
  // two lanes write to one cache line.
  const unsigned shift = static_cast<unsigned>(std::countr_zero(lanes));
  const size_t per_lane = (size_t{slots} + lanes - 1) / lanes;
  std::vector<LaneSums> lane_sums(lanes);
  for (LaneSums& l : lane_sums) {
    l.sums.assign(columns.size() * per_lane, 0.0);
    l.present.assign(columns.size() * per_lane, 0);
    l.rows.assign(per_lane, 0);
    l.side.assign(per_lane, 0);
    l.first.assign(per_lane, UINT64_MAX);
  }
  // Groups waiting for the lanes: a few per worker, so that they stay in
  // the caches.
  const size_t workers = parallel::concurrency();
  const size_t places = std::min(2 * workers, tasks.size());
  std::vector<PickedGroup> parts(places);
  std::vector<Status> failed(places, ok_status());
  std::atomic<bool> misfit{false};
  const bool ran = run_lane_pipeline(
      workers, tasks.size(), lanes, places,
      [&](size_t, size_t i) {
        PickedGroup& part = parts[i % places];
        part.fits = true;
        if (Status picked = pick_group(plan, columns, tasks[i], lanes, part); !picked.ok()) {
          failed[i % places] = std::move(picked);
          return false;
        }
        if (!part.fits) misfit.store(true, std::memory_order_relaxed);
        return part.fits;
      },
      [&](size_t l, size_t i) {
        add_lane(parts[i % places], columns, low, static_cast<uint16_t>(l), plan.mask, shift, per_lane, lane_sums[l]);
      },
      [] { return scan_cancelled(); });
  for (Status& status : failed)
    if (!status.ok()) return std::move(status).error();
  ZARN_TRY(check_cancelled());
  if (misfit.load()) {
    fits = false;
    return ok_status();
  }
  if (!ran) return invalid_data("ratio fold: a row group was not added");
  const uint32_t lane_low = static_cast<uint32_t>(low);
  // A slot's rows of the groups walked once hold a value of every column.
  for (size_t c = 0; c < columns.size(); ++c) {
    RatioSums& sums = *out[c];
    for (uint32_t k = 0; k < sums.present.size(); ++k) {
      const LaneSums& lane = lane_sums[k & lane_low];
      const size_t at = k >> shift;
      sums.float_sums[k] = lane.sums[c * per_lane + at];
      sums.present[k] = lane.present[c * per_lane + at] + static_cast<int64_t>(lane.rows[at] - lane.side[at]);
    }
  }
  for (uint32_t k = 0; k < counts.rows.size(); ++k) {
    const LaneSums& lane = lane_sums[k & lane_low];
    counts.rows[k] = lane.rows[k >> shift];
    counts.first_position[k] = lane.first[k >> shift];
  }
  return ok_status();
}

}  // namespace

FastPath<RatioFold> fold_ratio_groups(OnDemandStorage& t, const GroupCodes& codes, uint32_t code_count,
                                      std::span<const RatioColumn> columns) {
  if (code_count == 0 || code_count > 65536 || columns.empty()) return not_applicable;
  SharedFooter footer;
  std::vector<FileColumn> found;
  for (const RatioColumn& column : columns) {
    const RatioDivisor& divisor = column.divisor;
    if (divisor.integer ? divisor.int_value == 0 || divisor.int_value == -1 : divisor.float_value == 0.0)
      return not_applicable;
    FastPath<FileColumn> file = file_column(
        t, column.column, [](StorageTypeCode c) { return c == type_code::kInt64 || c == type_code::kFloat64; });
    if (!file.ok()) return std::move(file).without_value<RatioFold>();
    if (!footer) footer = file.value().footer;
    // Every column read from one version of the file.
    if (file.value().footer != footer) return not_applicable;
    found.push_back(std::move(file).value());
  }
  if (codes.codes.size() != stored_row_count(*footer)) return not_applicable;

  Plan plan;
  plan.footer = footer.get();
  plan.codes = codes.codes.data();
  // Codes index the record's values; a mask keeps any other in bounds (its
  // sums land in slots past the record's, never read).
  const uint32_t slots = std::bit_ceil(code_count);
  plan.mask = static_cast<uint16_t>(slots - 1);
  RatioFold fold;
  fold.sums.resize(columns.size());
  std::vector<RatioSums>& out = fold.sums;
  fold.counts.rows.assign(code_count, 0);
  fold.counts.first_position.assign(code_count, UINT64_MAX);
  std::vector<FloatColumn> float_columns;
  std::vector<RatioSums*> float_sums;
  for (size_t c = 0; c < columns.size(); ++c) {
    const bool floats = found[c].code == type_code::kFloat64;
    const RatioDivisor& divisor = columns[c].divisor;
    RatioSums& sums = out[c];
    sums.integer_quotients = !floats && divisor.integer;
    sums.present.assign(code_count, 0);
    if (sums.integer_quotients) {
      sums.int_sums.assign(code_count, 0);
      continue;
    }
    sums.float_sums.assign(code_count, 0.0);
    const double d = divisor.integer ? static_cast<double>(divisor.int_value) : divisor.float_value;
    float_columns.push_back({found[c].position, floats, d});
    float_sums.push_back(&sums);
  }

  const std::vector<GroupTask> tasks = group_tasks(*footer);
  if (tasks.empty()) return fold;
  bool fits = true;
  {
    ZARN_ASSIGN_OR_RETURN(MappedTable mapped, MappedTable::lock_or_fail(t, "File not open for ratio GROUP BY"));
    plan.map = mapped.bytes();
    for (size_t c = 0; c < columns.size() && fits; ++c) {
      if (!out[c].integer_quotients) continue;
      plan.position = found[c].position;
      plan.floats = false;
      ZARN_TRY(fold_integer_quotients(plan, tasks, columns[c].divisor.int_value, slots, out[c], fits));
    }
    if (fits && !float_columns.empty())
      ZARN_TRY(fold_float_quotients(plan, float_columns, tasks, slots, float_sums, fold.counts, fits));
  }
  if (!fits) return not_applicable;
  if (float_columns.empty()) {
    // No lanes walked the codes: the rows are counted in a pass of their own
    // (which maps the file itself, once this fold's hold is given back).
    FastPath<GroupCodeCounts> counted = count_group_codes(t, codes, code_count);
    if (!counted.ok()) return std::move(counted).without_value<RatioFold>();
    fold.counts = std::move(counted).value();
  }
  return fold;
}

}  // namespace zarn::storage
