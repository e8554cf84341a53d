#include "storage/groups/group_codes_fold.h"

#include <algorithm>
#include <cmath>

#include "common/parallel.h"
#include "storage/file/mmap_scan/column_walk.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/mmap_scan/row_group_walk.h"
#include "storage/groups/group_codes_tasks.h"

namespace zarn::storage {

namespace {

// What all workers' slot arrays may hold at once.
constexpr uint64_t kWorkerBytes = uint64_t{256} << 20;
constexpr uint64_t kMaxSlots = uint64_t{1} << 20;

bool float_less(double u, double v) { return !std::isnan(u) && (std::isnan(v) || u < v); }

// One column of one row group, decoded.
struct GroupColumnValues {
  ColumnData data;
  Bytes nulls;
  bool present = false;  // false: the group was written before the column existed
};

Result<GroupColumnValues> decode_group_column(const GroupBody& body, const FileFooter& footer, uint64_t group,
                                              size_t column) {
  GroupColumnValues out;
  ZARN_ASSIGN_OR_RETURN(std::optional<ColumnSection> section, find_column_section(body, footer, group, column));
  if (!section) return out;
  ZARN_ASSIGN_OR_RETURN(out.data,
                        decode_chunk(section->chunk, footer.schema.columns[column].second, body.flags.encoded, body.rows));
  if (out.data.len() < body.rows)
    return invalid_data("group fold: column chunk holds {} of {} rows", out.data.len(), body.rows);
  out.nulls = section->null_bitmap;
  out.present = true;
  return out;
}

struct Partial {
  std::vector<uint64_t> rows;
  std::vector<uint64_t> first_position;
  std::vector<GroupCodeAccumulator> values;
  Status status = ok_status();
  bool fits = true;
};

struct FoldPlan {
  const FileFooter* footer = nullptr;
  const GroupCodeFoldRequest* request = nullptr;
  std::vector<size_t> value_columns;  // schema positions
  std::vector<bool> floats;
  std::optional<size_t> filter_column;
  // Float values and whether each row adds its value, by row position, for
  // the in-order sums (one pair per float column; empty for integers).
  std::vector<std::vector<double>> float_cells;
  std::vector<std::vector<uint8_t>> float_keep;
};

Status fold_group(Bytes map, FoldPlan& plan, const GroupTask& task, Partial& out) {
  const FileFooter& footer = *plan.footer;
  const GroupCodeFoldRequest& request = *plan.request;
  const RowGroupMeta& g = footer.row_groups[task.group];
  ZARN_ASSIGN_OR_RETURN(Bytes block, row_group_block(map, g));
  ZARN_ASSIGN_OR_RETURN(GroupBody body, open_group_body(block, g));
  const uint64_t rows = body.rows;
  const bool deletions = g.deleted_count != 0;

  std::optional<GroupColumnValues> filter;
  const int64_t* filter_values = nullptr;
  if (plan.filter_column) {
    ZARN_ASSIGN_OR_RETURN(filter, decode_group_column(body, footer, task.group, *plan.filter_column));
    if (!filter->present) return ok_status();  // only NULLs: no row passes
    auto* ints = filter->data.get_if<ColumnData::Int64>();
    if (!ints) {
      out.fits = false;
      return ok_status();
    }
    filter_values = ints->values.data();
  }
  const size_t width = plan.value_columns.size();
  std::vector<GroupColumnValues> values(width);
  for (size_t j = 0; j < width; ++j) {
    ZARN_ASSIGN_OR_RETURN(values[j], decode_group_column(body, footer, task.group, plan.value_columns[j]));
    if (!values[j].present) continue;
    const bool fits = plan.floats[j] ? values[j].data.is<ColumnData::Float64>() : values[j].data.is<ColumnData::Int64>();
    if (!fits) {
      out.fits = false;
      return ok_status();
    }
  }

  // Per column: its values where they lie, and whether any row is NULL.
  struct Lane {
    const int64_t* ints = nullptr;
    const double* floats = nullptr;
    Bytes nulls;
    bool some_null = false;
    double* cells = nullptr;
    uint8_t* keep = nullptr;
  };
  std::vector<Lane> lanes(width);
  for (size_t j = 0; j < width; ++j) {
    Lane& lane = lanes[j];
    if (!values[j].present) continue;
    lane.nulls = values[j].nulls;
    lane.some_null = std::any_of(lane.nulls.begin(), lane.nulls.end(), [](uint8_t b) { return b != 0; });
    if (plan.floats[j]) {
      lane.floats = values[j].data.get_if<ColumnData::Float64>()->values.data();
      lane.cells = plan.float_cells[j].data() + task.first_position;
      lane.keep = plan.float_keep[j].data() + task.first_position;
    } else {
      lane.ints = values[j].data.get_if<ColumnData::Int64>()->values.data();
    }
  }

  const uint16_t* first = request.first->codes.data() + task.first_position;
  const uint16_t* second = request.second ? request.second->codes.data() + task.first_position : nullptr;
  const uint64_t k2 = request.second_count;
  const int64_t lo = request.filter ? request.filter->lo : 0, hi = request.filter ? request.filter->hi : 0;
  for (uint64_t r = 0; r < rows; ++r) {
    if (deletions && body.is_deleted(r)) continue;
    if (filter_values) {
      if (bit_at(filter->nulls, r)) continue;
      const int64_t v = filter_values[r];
      if (v < lo || v > hi) continue;
    }
    const uint64_t slot = uint64_t{first[r]} * k2 + (second ? second[r] : 0);
    if (out.rows[slot]++ == 0 && out.first_position[slot] == UINT64_MAX)
      out.first_position[slot] = task.first_position + r;
    GroupCodeAccumulator* accs = out.values.data() + slot * width;
    for (size_t j = 0; j < width; ++j) {
      const Lane& lane = lanes[j];
      if (!lane.ints && !lane.floats) continue;
      if (lane.some_null && bit_at(lane.nulls, r)) continue;
      GroupCodeAccumulator& acc = accs[j];
      const bool fresh = acc.non_null++ == 0;
      if (lane.floats) {
        const double v = lane.floats[r];
        lane.cells[r] = v;
        lane.keep[r] = 1;
        if (fresh || float_less(v, acc.float_min)) acc.float_min = v;
        if (fresh || float_less(acc.float_max, v)) acc.float_max = v;
      } else {
        const int64_t v = lane.ints[r];
        acc.int_sum += v;
        if (fresh || v < acc.int_min) acc.int_min = v;
        if (fresh || v > acc.int_max) acc.int_max = v;
      }
    }
  }
  return ok_status();
}

// Adds the totals of later rows; earlier rows win ties.
void add_later(GroupCodeAccumulator& g, const GroupCodeAccumulator& p) {
  if (p.non_null == 0) return;
  const bool first = g.non_null == 0;
  g.non_null += p.non_null;
  g.int_sum += p.int_sum;
  if (first || p.int_min < g.int_min) g.int_min = p.int_min;
  if (first || p.int_max > g.int_max) g.int_max = p.int_max;
  if (first || float_less(p.float_min, g.float_min)) g.float_min = p.float_min;
  if (first || float_less(g.float_max, p.float_max)) g.float_max = p.float_max;
}

}  // namespace

FastPath<GroupCodeFold> fold_group_codes(OnDemandStorage& t, const GroupCodeFoldRequest& request) {
  if (!request.first || request.first_count == 0 || request.second_count == 0) return not_applicable;
  const uint64_t slots = uint64_t{request.first_count} * request.second_count;
  if (slots > kMaxSlots) return not_applicable;
  ZARN_ASSIGN_OR_RETURN(SharedFooter footer, load_footer_cached(t));
  if (!footer) return not_applicable;
  const uint64_t stored = stored_row_count(*footer);
  if (request.first->codes.size() != stored || (request.second && request.second->codes.size() != stored))
    return not_applicable;

  FoldPlan plan;
  plan.footer = footer.get();
  plan.request = &request;
  for (const std::string& name : request.values) {
    const std::optional<size_t> position = footer->schema.column_index(name);
    if (!position) return not_applicable;
    const StorageTypeCode code = footer->schema.columns[*position].second;
    // Other kinds answer in their own types: the general road's.
    if (code != type_code::kInt64 && code != type_code::kFloat64) return not_applicable;
    const bool floats = code == type_code::kFloat64;
    plan.value_columns.push_back(*position);
    plan.floats.push_back(floats);
  }
  if (request.filter) {
    plan.filter_column = footer->schema.column_index(request.filter->column);
    if (!plan.filter_column) return not_applicable;
    const StorageTypeCode code = footer->schema.columns[*plan.filter_column].second;
    if (code != type_code::kInt64) return not_applicable;
  }
  const size_t width = plan.value_columns.size();
  plan.float_cells.resize(width);
  plan.float_keep.resize(width);
  for (size_t j = 0; j < width; ++j) {
    if (!plan.floats[j]) continue;
    plan.float_cells[j].resize(stored);
    plan.float_keep[j].assign(stored, 0);
  }

  ZARN_ASSIGN_OR_RETURN(std::optional<MappedTable> mapped, MappedTable::lock(t));
  if (!mapped) return not_applicable;
  const Bytes map = mapped->bytes();
  const std::vector<GroupTask> tasks = group_tasks(*footer);

  // Runs of consecutive groups, as many as the workers and their arrays'
  // memory allow.
  const uint64_t part_bytes = slots * (16 + width * sizeof(GroupCodeAccumulator)) + 1;
  const uint64_t most = std::max<uint64_t>(1, kWorkerBytes / part_bytes);
  const size_t runs = static_cast<size_t>(
      std::max<uint64_t>(1, std::min<uint64_t>({tasks.size(), 2 * uint64_t{parallel::concurrency()}, most})));
  std::vector<Partial> parts(runs);
  parallel::for_each(runs, [&](size_t p) {
    Partial& part = parts[p];
    part.rows.assign(slots, 0);
    part.first_position.assign(slots, UINT64_MAX);
    part.values.assign(slots * width, GroupCodeAccumulator{});
    const size_t begin = tasks.size() * p / runs, end = tasks.size() * (p + 1) / runs;
    for (size_t i = begin; i < end && part.status.ok() && part.fits; ++i) {
      if (scan_cancelled()) return;
      part.status = fold_group(map, plan, tasks[i], part);
    }
  });
  for (Partial& part : parts) {
    if (!part.status.ok()) return std::move(part.status).error();
    if (!part.fits) return not_applicable;
  }

  GroupCodeFold fold;
  fold.slots = slots;
  fold.float_values = plan.floats;
  fold.rows = std::move(parts[0].rows);
  fold.first_position = std::move(parts[0].first_position);
  fold.values = std::move(parts[0].values);
  for (size_t p = 1; p < runs; ++p) {
    const Partial& part = parts[p];
    for (uint64_t s = 0; s < slots; ++s) {
      if (part.rows[s] == 0) continue;
      if (fold.rows[s] == 0) fold.first_position[s] = part.first_position[s];
      fold.rows[s] += part.rows[s];
      for (size_t j = 0; j < width; ++j) add_later(fold.values[s * width + j], part.values[s * width + j]);
    }
  }
  // Float sums in row order, as a serial fold adds them.
  const uint16_t* first = request.first->codes.data();
  const uint16_t* second = request.second ? request.second->codes.data() : nullptr;
  for (size_t j = 0; j < width; ++j) {
    if (!plan.floats[j]) continue;
    const std::vector<double>& cells = plan.float_cells[j];
    const std::vector<uint8_t>& keep = plan.float_keep[j];
    for (uint64_t p = 0; p < stored; ++p) {
      if (!keep[p]) continue;
      const uint64_t slot = uint64_t{first[p]} * request.second_count + (second ? second[p] : 0);
      fold.values[slot * width + j].float_sum += cells[p];
    }
  }
  return fold;
}

}  // namespace zarn::storage
