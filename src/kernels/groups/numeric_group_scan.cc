#include "kernels/groups/numeric_group_scan.h"

#include "kernels/groups/numeric_scan_parts.h"

namespace zarn::storage {

using namespace numeric_scan;

namespace {

// ---- keys that never fall through the file ----

// Whether the zone maps show every row group's keys at or above the ones
// before it, in file order (groups without one are not judged): then each
// key's rows may lie in one stretch, which the fold checks row by row and
// row group against row group.
bool zones_in_key_order(const FileFooter& footer, const ScanPlan& plan, std::span<const RowGroupTask> tasks) {
  std::optional<int64_t> before;
  uint64_t position = 0;
  for (const RowGroupTask& task : tasks) {
    const ZoneMapEntry* entry = footer.zone_entry(task.group, plan.key_position);
    if (task.first_position < position || (entry && entry->is_float)) return false;
    position = task.first_position;
    if (!entry) continue;
    if (before && entry->min_int() < *before) return false;
    before = entry->max_int();
  }
  return true;
}

// One row group's groups, each a run of one key. Its first run may go on
// the group the row group before ended with, and its last run into the next
// row group: both are kept whatever the caller's test says, and the first
// run's float values of summed columns are kept in row order, so that the
// group's sum can be added on from the earlier rows' as a serial fold adds
// it. The runs between are final, and only those the test keeps are kept.
struct RunPartial {
  std::vector<int64_t> keys;
  std::vector<uint64_t> rows;
  std::vector<NumericGroupTotals> totals;        // group * values + value
  std::vector<std::vector<double>> head_values;  // per value
  bool declined = false;                         // a NULL key, or a key below the one before
};

Status fold_runs(Bytes map, const FileFooter& footer, const ScanPlan& plan, const RowGroupTask& task,
                 const GroupKeep& keep, RunPartial& out) {
  ZARN_ASSIGN_OR_RETURN(GroupBody body, task_body(map, footer, task));
  const uint64_t rows = body.rows;
  std::vector<size_t> positions = key_and_value_positions(plan);
  ZARN_ASSIGN_OR_RETURN(auto sections, sections_of(body, footer, task.group, positions));
  const size_t nv = plan.values.size();
  out.head_values.assign(nv, {});
  std::vector<uint8_t> float_values;
  for (const ValuePlan& v : plan.values) float_values.push_back(v.is_float ? 1 : 0);
  if (rows == 0) return ok_status();
  if (!sections[0] || !set_bits_or_none(sections[0]->null_bitmap).empty()) {
    out.declined = true;
    return ok_status();
  }
  memory::ScratchVector<int64_t> keys;
  ZARN_TRY(numbers_into<int64_t>(*sections[0], plan.key_code, body.flags.encoded, rows, keys));
  // The first row of each run, and the end.
  std::vector<uint32_t> starts(rows + 1);
  size_t runs = 1;
  {
    const int64_t* const k = keys.data();
    uint32_t* const at = starts.data();
    bool fell = false;
    for (uint64_t r = 1; r < rows; ++r) {
      fell |= k[r] < k[r - 1];
      at[runs] = static_cast<uint32_t>(r);
      runs += k[r] != k[r - 1];
    }
    if (fell) {
      out.declined = true;
      return ok_status();
    }
  }
  starts.resize(runs + 1);
  starts[runs] = static_cast<uint32_t>(rows);
  // Every run's totals, value by value; the runs the test drops leave after.
  std::vector<NumericGroupTotals> totals(runs * nv);
  for (size_t v = 0; v < nv; ++v) {
    const ValuePlan& vp = plan.values[v];
    const std::optional<ColumnSection>& section = sections[1 + v];
    if (!section) continue;  // every value NULL
    const Bytes nulls = set_bits_or_none(section->null_bitmap);
    if (!vp.read_values) {
      for (size_t g = 0; g < runs; ++g) {
        uint64_t present = starts[g + 1] - starts[g];
        if (!nulls.empty())
          for (uint32_t r = starts[g]; r < starts[g + 1]; ++r) present -= bit_at(nulls, r);
        totals[g * nv + v].non_null = present;
      }
    } else if (!vp.is_float) {
      memory::ScratchVector<int64_t> numbers;
      ZARN_TRY(numbers_into<int64_t>(*section, vp.code, body.flags.encoded, rows, numbers));
      for (size_t g = 0; g < runs; ++g) {
        NumericGroupTotals& t = totals[g * nv + v];
        for (uint32_t r = starts[g]; r < starts[g + 1]; ++r) {
          if (bit_at(nulls, r)) continue;
          if (vp.extremes) {
            add_int(t, numbers[r]);
          } else {
            ++t.non_null;
            t.int_sum += numbers[r];
          }
        }
      }
    } else {
      memory::ScratchVector<double> scratch;
      ZARN_ASSIGN_OR_RETURN(const uint8_t* const x, float_bytes(*section, vp.code, body.flags.encoded, rows, scratch));
      const bool summed = vp.summed;
      // The first run's values are kept too (see RunPartial).
      for (uint32_t r = starts[0]; summed && r < starts[1]; ++r)
        if (!bit_at(nulls, r)) out.head_values[v].push_back(double_at(x, r));
      // Each run's sum in row order, from 0.0 as a serial fold's.
      auto fold = [&](auto with_nulls, auto extremes) {
        for (size_t g = 0; g < runs; ++g) {
          NumericGroupTotals& t = totals[g * nv + v];
          double sum = 0.0;
          uint64_t present = 0;
          for (uint32_t r = starts[g], end = starts[g + 1]; r < end; ++r) {
            if (with_nulls && bit_at(nulls, r)) continue;
            const double value = double_at(x, r);
            if (extremes) add_float(t, value);
            ++present;
            sum += value;
          }
          if (!extremes) t.non_null = present;
          if (summed) t.float_sum = sum;
        }
      };
      if (nulls.empty() && vp.extremes) fold(std::false_type{}, std::true_type{});
      else if (nulls.empty()) fold(std::false_type{}, std::false_type{});
      else if (vp.extremes) fold(std::true_type{}, std::true_type{});
      else fold(std::true_type{}, std::false_type{});
    }
  }
  for (size_t g = 0; g < runs; ++g) {
    const uint64_t n = starts[g + 1] - starts[g];
    const std::span<const NumericGroupTotals> own(totals.data() + g * nv, nv);
    if (g != 0 && g + 1 != runs && keep && !keep(n, own, float_values)) continue;
    out.keys.push_back(keys[starts[g]]);
    out.rows.push_back(n);
    out.totals.insert(out.totals.end(), own.begin(), own.end());
  }
  return ok_status();
}

// The groups of a file whose keys never fall from row to row (no NULL key),
// row groups folded side by side and their runs joined in file order; not
// applicable when a key falls or is NULL.
FastPath<NumericGroups> run_sorted_scan(OnDemandStorage& t, const FileFooter& footer, const ScanPlan& plan,
                                        std::span<const RowGroupTask> tasks, const GroupKeep& keep,
                                        const GroupCountCharge& charge) {
  ZARN_ASSIGN_OR_RETURN(MappedTable mapped, MappedTable::lock_or_fail(t, "File not open for numeric GROUP BY"));
  const Bytes map = mapped.bytes();
  ZARN_TRY(check_cancelled());
  std::vector<RunPartial> partials(tasks.size());
  std::vector<Status> results(tasks.size(), ok_status());
  parallel::for_each(tasks.size(), [&](size_t i) { results[i] = fold_runs(map, footer, plan, tasks[i], keep, partials[i]); });
  for (Status& status : results)
    if (!status.ok()) return std::move(status).error();
  for (const RunPartial& p : partials)
    if (p.declined) return not_applicable;
  const size_t nv = plan.values.size();
  NumericGroups out;
  out.key_code = plan.key_code;
  for (const ValuePlan& v : plan.values) out.float_values.push_back(v.is_float ? 1 : 0);
  // The group still open: it may go on in the next row group.
  bool open = false;
  int64_t open_key = 0;
  uint64_t open_rows = 0;
  std::vector<NumericGroupTotals> open_totals(nv);
  // The first group is kept whatever the test says (see GroupKeep).
  auto close = [&] {
    if (!open) return;
    open = false;
    if (!out.keys.empty() && keep && !keep(open_rows, open_totals, out.float_values)) return;
    out.keys.push_back(open_key);
    out.rows.push_back(open_rows);
    out.totals.insert(out.totals.end(), open_totals.begin(), open_totals.end());
  };
  auto take = [&](const RunPartial& p, size_t g) {
    open = true;
    open_key = p.keys[g];
    open_rows = p.rows[g];
    std::copy(p.totals.begin() + g * nv, p.totals.begin() + (g + 1) * nv, open_totals.begin());
  };
  for (const RunPartial& p : partials) {
    const size_t m = p.keys.size();
    if (m == 0) continue;
    if (open && p.keys[0] < open_key) return not_applicable;
    if (open && p.keys[0] == open_key) {
      open_rows += p.rows[0];
      for (size_t v = 0; v < nv; ++v) {
        for (double x : p.head_values[v]) open_totals[v].float_sum += x;
        add_later(open_totals[v], p.totals[v]);
      }
    } else {
      close();
      take(p, 0);
    }
    if (m == 1) continue;
    close();
    for (size_t g = 1; g + 1 < m; ++g) {
      out.keys.push_back(p.keys[g]);
      out.rows.push_back(p.rows[g]);
      out.totals.insert(out.totals.end(), p.totals.begin() + g * nv, p.totals.begin() + (g + 1) * nv);
    }
    take(p, m - 1);
  }
  close();
  const size_t n = out.keys.size();
  out.key_null.assign(n, 0);
  out.first_key_value = out.keys;
  out.first_key_null.assign(n, 0);
  out.first_divisor_value.assign(n, 0);
  out.first_divisor_null.assign(n, 1);
  if (charge) ZARN_TRY(charge(n));
  return out;
}

// Leaves out the groups after the first that `keep` refuses.
void keep_groups(NumericGroups& groups, const GroupKeep& keep) {
  const size_t n = groups.size(), nv = groups.float_values.size();
  std::vector<uint32_t> kept;
  for (size_t g = 0; g < n; ++g)
    if (g == 0 || keep(groups.rows[g], std::span<const NumericGroupTotals>(groups.totals.data() + g * nv, nv),
                       groups.float_values))
      kept.push_back(static_cast<uint32_t>(g));
  if (kept.size() == n) return;
  auto compact = [&](auto& v, size_t width) {
    if (v.size() != n * width) return;
    size_t out = 0;
    for (uint32_t g : kept)
      for (size_t k = 0; k < width; ++k) v[out++] = v[g * width + k];
    v.resize(out);
  };
  compact(groups.keys, 1);
  compact(groups.key_null, 1);
  compact(groups.first_key_value, 1);
  compact(groups.first_key_null, 1);
  compact(groups.first_divisor_value, 1);
  compact(groups.first_divisor_null, 1);
  compact(groups.rows, 1);
  compact(groups.totals, nv);
}

bool numeric_value_code(StorageTypeCode code) {
  return (is_integer_code(code) && code != type_code::kUInt64) || is_float_code(code);
}

}  // namespace

FastPath<NumericGroups> numeric_group_scan(TableStorage& table, const NumericGroupKey& key,
                                           std::span<const NumericGroupValue> values,
                                           const GroupCountCharge& charge, std::span<const NumericRowRange> where,
                                           const ScanFilter* row_filter, const GroupKeep& keep) {
  if (!settled_file_stamp(table)) return not_applicable;
  OnDemandStorage& t = table.file_object();
  auto loaded = load_footer_cached(t);
  if (!loaded.ok()) return std::move(loaded).error();
  if (!*loaded) return not_applicable;
  const FileFooter& footer = **loaded;

  ScanPlan plan;
  auto key_position = footer.schema.column_index(key.column);
  if (!key_position) return not_applicable;
  plan.key_position = *key_position;
  plan.key_code = footer.schema.columns[*key_position].second;
  if (!is_int64_code(plan.key_code) || plan.key_code == type_code::kUInt64) return not_applicable;
  if (key.modulus < 0 || (key.modulus > 0 && !is_integer_code(plan.key_code))) return not_applicable;
  plan.modulus = key.modulus;
  plan.bounds = key.bounds;
  if (!plan.bounds.empty() && (key.modulus != 0 || !key.divisor.empty() || !is_integer_code(plan.key_code) ||
                               !std::is_sorted(plan.bounds.begin(), plan.bounds.end(), std::less_equal<>())))
    return not_applicable;
  if (!key.relabel.empty()) {
    if (key.modulus != 0 || !key.bounds.empty() || !key.divisor.empty() || !is_integer_code(plan.key_code) ||
        *std::min_element(key.relabel.begin(), key.relabel.end()) < -1)
      return not_applicable;
    plan.relabel = key.relabel;
    plan.relabel_base = key.relabel_base;
    plan.unmapped_unsummed = key.unmapped_unsummed;
  }
  if (!key.divisor.empty()) {
    plan.divisor_position = footer.schema.column_index(key.divisor);
    if (!plan.divisor_position || key.modulus > 0 || !is_integer_code(plan.key_code)) return not_applicable;
    plan.divisor_code = footer.schema.columns[*plan.divisor_position].second;
    if (!is_integer_code(plan.divisor_code) || plan.divisor_code == type_code::kUInt64) return not_applicable;
  }
  for (const NumericGroupValue& v : values) {
    auto position = footer.schema.column_index(v.column);
    if (!position) return not_applicable;
    ValuePlan vp;
    vp.position = *position;
    vp.code = footer.schema.columns[*position].second;
    vp.read_values = v.read_values;
    if (vp.read_values && !numeric_value_code(vp.code)) return not_applicable;
    vp.is_float = vp.read_values && is_float_code(vp.code);
    vp.summed = vp.is_float && v.summed;
    vp.extremes = v.extremes;
    plan.any_summed = plan.any_summed || vp.summed;
    plan.values.push_back(vp);
  }
  plan.lanes = float_sum_lanes();
  for (const NumericRowRange& w : where) {
    auto position = footer.schema.column_index(w.column);
    if (!position) return not_applicable;
    const StorageTypeCode code = footer.schema.columns[*position].second;
    if (!is_integer_code(code) || code == type_code::kUInt64) return not_applicable;
    plan.where.push_back(RangePlan{*position, code, w.low, w.high});
  }
  if (row_filter) {
    plan.test = compile_row_test(*row_filter, footer.schema);
    if (!plan.test) return not_applicable;
    row_test_columns(*plan.test, plan.test_columns);
  }
  for (const RowGroupMeta& g : footer.row_groups) plan.deletions = plan.deletions || g.deleted_count != 0;

  // A small key range is found by index: a remainder lies in (-m, m); a
  // column's keys within its zone maps' bounds.
  if (!plan.bounds.empty()) {
    plan.dense_base = 0;
    plan.dense_span = plan.bounds.size() + 1;
  } else if (!plan.relabel.empty()) {
    // The caller's numbers, and -1.
    const int64_t top = *std::max_element(plan.relabel.begin(), plan.relabel.end());
    if (top >= static_cast<int64_t>(kDenseSpan)) return not_applicable;
    plan.dense_base = -1;
    plan.dense_span = static_cast<uint64_t>(top) + 2;
  } else if (plan.divisor_position) {
    // A quotient's range is not known ahead: by hash.
  } else if (plan.modulus > 0) {
    if (plan.modulus <= kDenseModulus) {
      plan.dense_base = 1 - plan.modulus;
      plan.dense_span = static_cast<uint64_t>(2 * plan.modulus - 1);
    }
  } else {
    // Groups without a zone map have their keys read first, when the range
    // of the others is not too wide already.
    std::optional<int64_t> lo, hi;
    bool bounded = true;
    std::vector<uint64_t> unmapped;
    for (const RowGroupTask& task : row_group_tasks(footer)) {
      const ZoneMapEntry* entry = footer.zone_entry(task.group, plan.key_position);
      if (!entry) {
        unmapped.push_back(task.group);
        continue;
      }
      if (entry->is_float) {
        bounded = false;
        break;
      }
      lo = std::min(lo.value_or(entry->min_int()), entry->min_int());
      hi = std::max(hi.value_or(entry->max_int()), entry->max_int());
    }
    const __int128 width = bounded && lo ? static_cast<__int128>(*hi) - *lo + 1 : 0;
    for (const RowGroupMeta& g : footer.row_groups) plan.stored_rows += g.row_count;
    if (width > 0 && width <= static_cast<__int128>(kDenseSpan) && unmapped.empty()) {
      plan.dense_base = *lo;
      plan.dense_span = static_cast<uint64_t>(width);
    } else if (bounded && width <= static_cast<__int128>(std::min<uint64_t>(kWideSpan, 4 * plan.stored_rows))) {
      plan.mapped_range = lo ? std::pair{*lo, *hi} : std::pair{INT64_MAX, INT64_MIN};
      plan.unmapped = std::move(unmapped);
    }
  }
  plan.least = key.least;
  // A plain key whose rows lie in runs through the file, as a table written
  // in key order holds it: each run is a group, found without a merge.
  if (key.runs && plan.modulus == 0 && plan.bounds.empty() && plan.relabel.empty() &&
      !plan.divisor_position && plan.least == 0 && plan.where.empty() && !plan.test && !plan.deletions) {
    const std::vector<RowGroupTask> tasks = row_group_tasks(footer);
    if (zones_in_key_order(footer, plan, tasks)) {
      FastPath<NumericGroups> sorted = run_sorted_scan(t, footer, plan, tasks, keep, charge);
      if (sorted.applicable()) return sorted;
    }
  }
  // A few large buckets: their float sums' chains start with the first row
  // group and run beside the folds.
  if (!plan.bounds.empty() && plan.where.empty() && !plan.test) {
    std::vector<BucketValue> bucket_values;
    for (const ValuePlan& v : plan.values)
      bucket_values.push_back({v.position, v.code, v.read_values, v.is_float, v.summed, v.extremes});
    FastPath<NumericGroups> buckets =
        bucket_group_scan(t, footer, BucketScan{plan.key_position, plan.key_code, plan.bounds, bucket_values}, charge);
    if (buckets.ok() && keep) keep_groups(buckets.value(), keep);
    if (buckets.applicable()) return buckets;
  }
  FastPath<NumericGroups> few = few_slot_scan(t, footer, plan, charge);
  if (few.applicable()) return few;
  FastPath<NumericGroups> scanned = run_scan(t, footer, plan, charge);
  // (Relabelled keys never leave their range.)
  if (!scanned.applicable() && (plan.dense_base || plan.mapped_range) && plan.relabel.empty()) {
    plan.dense_base.reset();
    plan.mapped_range.reset();
    scanned = run_scan(t, footer, plan, charge);
  }
  if (scanned.ok() && keep) keep_groups(scanned.value(), keep);
  return scanned;
}

}  // namespace zarn::storage
