#include "storage/groups/ratio_group_fold.h"

#include <algorithm>
#include <bit>

#include "common/tasks/cancel.h"
#include "common/tasks/parallel.h"
#include "storage/file/format/byte_io.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/mmap_scan/row_group_walk.h"
#include "storage/groups/group_column_values.h"
#include "storage/groups/group_codes_tasks.h"
#include "storage/groups/lane_float_sums.h"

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

// Opens task's group and hands its values to `use`; a group written
// before the column existed holds only NULLs and is passed over.
template <class Use>
Status with_group(const Plan& plan, const GroupTask& task, bool& fits, Use use) {
  const RowGroupMeta& g = plan.footer->row_groups[task.group];
  ZARN_ASSIGN_OR_RETURN(Bytes block, row_group_block(plan.map, g));
  ZARN_ASSIGN_OR_RETURN(GroupBody body, open_group_body(block, g));
  if (body.rows != g.row_count) return invalid_data("ratio fold: row group body holds {} of {} rows", body.rows, g.row_count);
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

// One row group's values as the lanes take them. Values read in place in
// the map are picked by each lane out of the codes (nothing listed);
// decoded ones are listed by lane at once, while the caches hold them, so
// that no lane reads a decoded chunk again later.
struct PickedGroup {
  const uint8_t* values = nullptr;  // in the map; none: listed, or no row counts
  const uint16_t* codes = nullptr;
  uint64_t rows = 0;
  std::vector<uint64_t> kept;  // empty: every row counts
  LanePairs pairs;             // decoded values' quotients, lane by lane
  bool listed = false;
  Status status = ok_status();
  bool fits = true;
};

// Adds lane `lane`'s rows of one group (code & lane_bits == lane) in row
// order: each quotient of value_of(row) to sums[code >> shift].
template <class ValueOf>
[[gnu::noinline]] void pick_lane(const PickedGroup& p, uint16_t lane_bits, uint16_t lane, uint16_t mask,
                                 unsigned shift, ValueOf value_of, double* sums, int64_t* present) {
  const uint16_t* const codes = p.codes;
  const uint64_t* const kept = p.kept.empty() ? nullptr : p.kept.data();
  auto add_bits = [&](uint64_t r, uint64_t bits) {
    for (; bits != 0; bits &= bits - 1) {
      const uint64_t at = r + static_cast<uint64_t>(std::countr_zero(bits));
      const uint32_t slot = static_cast<uint32_t>(codes[at] & mask) >> shift;
      sums[slot] += value_of(p.values, at);
      ++present[slot];
    }
  };
  uint64_t r = 0;
  for (; r + 64 <= p.rows; r += 64) add_bits(r, lane_rows(codes + r, lane_bits, lane) & (kept ? kept[r / 64] : ~uint64_t{0}));
  uint64_t tail = 0;
  for (uint64_t i = r; i < p.rows; ++i) tail |= uint64_t{(codes[i] & lane_bits) == lane} << (i - r);
  if (r < p.rows) add_bits(r, tail & (kept ? kept[r / 64] : ~uint64_t{0}));
}

// Float quotients: a batch of groups at a time, each group opened on any
// worker (its values left where they lie), then each lane picks its own
// groups' rows out of the codes, divides and adds them group after group,
// so that every sum is a serial fold's and no quotient is listed.
Status fold_float_quotients(const Plan& plan, const std::vector<GroupTask>& tasks, double d, uint32_t slots,
                            RatioSums& out, bool& fits) {
  // Each lane reads every code: past a few lanes the reading costs more
  // than the adding they share. Never more lanes than slots, so that a
  // lane's rows are those of its slots.
  const size_t lanes = std::min<size_t>(picking_lanes(), slots);
  const auto low = static_cast<uint16_t>(lanes - 1);
  // Each lane's groups apart (group g at g / lanes of lane g % lanes): no
  // two lanes write to one cache line.
  const unsigned shift = static_cast<unsigned>(std::countr_zero(lanes));
  const size_t per_lane = (size_t{slots} + lanes - 1) / lanes;
  std::vector<std::vector<double>> sums(lanes, std::vector<double>(per_lane, 0.0));
  std::vector<std::vector<int64_t>> present(lanes, std::vector<int64_t>(per_lane, 0));
  const size_t batch = 4 * size_t{parallel::concurrency()};
  std::vector<PickedGroup> parts(std::min(batch, tasks.size()));
  for (size_t from = 0; from < tasks.size(); from += batch) {
    const size_t count = std::min(batch, tasks.size() - from);
    parallel::for_each(count, [&](size_t i) {
      if (scan_cancelled()) return;
      PickedGroup& part = parts[i];
      part.fits = true;
      part.values = nullptr;
      part.listed = false;
      part.status = with_group(plan, tasks[from + i], part.fits,
                               [&](const GroupColumnValues& values, const GroupBody& body, bool deletions,
                                   const uint16_t* codes) {
                                 const uint64_t rows = body.rows;
                                 const bool nulls = !values.nulls.empty();
                                 auto skip = [&](uint64_t r) {
                                   return (nulls && bit_at(values.nulls, r)) || (deletions && body.is_deleted(r));
                                 };
                                 const uint8_t* const map = plan.map.data();
                                 if (!(values.values >= map && values.values + 8 * rows <= map + plan.map.size())) {
                                   const uint8_t* const x = values.values;
                                   auto group_of = [&](uint64_t r) { return static_cast<uint32_t>(codes[r] & plan.mask); };
                                   auto lane_of = [&](uint32_t g) { return g & low; };
                                   part.listed = true;
                                   if (plan.floats)
                                     part.pairs.fill(lanes, rows, group_of, lane_of,
                                                     [&](uint64_t r) { return load_le<double>(x + 8 * r) / d; }, skip);
                                   else
                                     part.pairs.fill(lanes, rows, group_of, lane_of,
                                                     [&](uint64_t r) {
                                                       return static_cast<double>(load_le<int64_t>(x + 8 * r)) / d;
                                                     },
                                                     skip);
                                   return;
                                 }
                                 part.values = values.values;
                                 part.rows = rows;
                                 part.codes = codes;
                                 part.kept.clear();
                                 if (!nulls && !deletions) return;
                                 part.kept.assign((rows + 63) / 64, 0);
                                 for (uint64_t r = 0; r < rows; ++r)
                                   if (!skip(r)) part.kept[r / 64] |= uint64_t{1} << (r % 64);
                               });
    });
    ZARN_TRY(check_cancelled());
    for (size_t i = 0; i < count; ++i) {
      if (!parts[i].status.ok()) return std::move(parts[i].status).error();
      fits = fits && parts[i].fits;
    }
    if (!fits) return ok_status();
    parallel::for_each(lanes, [&](size_t l) {
      const auto lane = static_cast<uint16_t>(l);
      for (size_t i = 0; i < count; ++i) {
        const PickedGroup& part = parts[i];
        if (part.listed) {
          const LanePairs& pairs = part.pairs;
          for (uint32_t k = pairs.start[l]; k < pairs.start[l + 1]; ++k) {
            const uint32_t at = pairs.group[k] >> shift;
            sums[l][at] += pairs.value[k];
            ++present[l][at];
          }
          continue;
        }
        if (!part.values) continue;
        if (plan.floats)
          pick_lane(part, low, lane, plan.mask, shift,
                    [d](const uint8_t* x, uint64_t r) { return load_le<double>(x + 8 * r) / d; }, sums[l].data(),
                    present[l].data());
        else
          pick_lane(part, low, lane, plan.mask, shift,
                    [d](const uint8_t* x, uint64_t r) { return static_cast<double>(load_le<int64_t>(x + 8 * r)) / d; },
                    sums[l].data(), present[l].data());
      }
    });
  }
  const uint32_t lane_low = static_cast<uint32_t>(low);
  for (uint32_t c = 0; c < out.present.size(); ++c) {
    out.float_sums[c] = sums[c & lane_low][c >> shift];
    out.present[c] = present[c & lane_low][c >> shift];
  }
  return ok_status();
}

}  // namespace

FastPath<RatioSums> fold_ratio_groups(OnDemandStorage& t, const GroupCodes& codes, uint32_t code_count,
                                      std::string_view column, RatioDivisor divisor) {
  if (code_count == 0 || code_count > 65536) return not_applicable;
  if (divisor.integer ? divisor.int_value == 0 || divisor.int_value == -1 : divisor.float_value == 0.0)
    return not_applicable;
  FastPath<FileColumn> found = file_column(
      t, column, [](StorageTypeCode c) { return c == type_code::kInt64 || c == type_code::kFloat64; });
  if (!found.ok()) return std::move(found).without_value<RatioSums>();
  const SharedFooter& footer = found.value().footer;
  if (codes.codes.size() != stored_row_count(*footer)) return not_applicable;

  RatioSums out;
  Plan plan;
  plan.footer = footer.get();
  plan.position = found.value().position;
  plan.floats = found.value().code == type_code::kFloat64;
  plan.codes = codes.codes.data();
  out.integer_quotients = !plan.floats && divisor.integer;
  out.present.assign(code_count, 0);
  if (out.integer_quotients) out.int_sums.assign(code_count, 0);
  else out.float_sums.assign(code_count, 0.0);
  // Codes index the record's values; a mask keeps any other in bounds (its
  // sums land in slots past the record's, never read).
  const uint32_t slots = std::bit_ceil(code_count);
  plan.mask = static_cast<uint16_t>(slots - 1);

  const std::vector<GroupTask> tasks = group_tasks(*footer);
  if (tasks.empty()) return out;
  ZARN_ASSIGN_OR_RETURN(MappedTable mapped, MappedTable::lock_or_fail(t, "File not open for ratio GROUP BY"));
  plan.map = mapped.bytes();
  bool fits = true;
  if (out.integer_quotients) {
    ZARN_TRY(fold_integer_quotients(plan, tasks, divisor.int_value, slots, out, fits));
  } else {
    const double d = divisor.integer ? static_cast<double>(divisor.int_value) : divisor.float_value;
    ZARN_TRY(fold_float_quotients(plan, tasks, d, slots, out, fits));
  }
  if (!fits) return not_applicable;
  return out;
}

}  // namespace zarn::storage
