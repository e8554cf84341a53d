// The numeric GROUP BY scan's first phase: one row group's rows read and
// folded on their own (see numeric_scan_parts.h).
#include "kernels/groups/numeric_scan_parts.h"

namespace zarn::storage::numeric_scan {

// True when a range's zone map shows that no row of the group passes it.
bool ruled_out(const FileFooter& footer, const ScanPlan& plan, uint64_t group) {
  for (const RangePlan& w : plan.where) {
    const ZoneMapEntry* e = footer.zone_entry(group, w.position);
    if (e && !e->is_float && (e->max_int() < w.low || e->min_int() > w.high)) return true;
  }
  if (plan.key_cutoff) {
    // (A group of NULL keys alone has no zone map.)
    const ZoneMapEntry* e = footer.zone_entry(group, plan.key_position);
    if (e && !e->is_float && e->min_int() > *plan.key_cutoff) return true;
  }
  return false;
}

// Whether the first rows of a row group hold mostly distinct keys, so that a
// fold of the group would find each key about once: its rows are then better
// handed to the parts ungrouped.
constexpr uint64_t kSampleRows = 4096;

bool mostly_distinct(std::span<const int64_t> keys, Bytes key_nulls, const std::vector<uint8_t>& kept,
                     int64_t modulus) {
  if (keys.size() < 2 * kSampleRows) return false;
  KeyIds seen(kSampleRows);
  const RemainderBy remainder(modulus > 0 ? modulus : 1);
  uint64_t sampled = 0, distinct = 0;
  for (uint64_t r = 0; r < keys.size() && sampled < kSampleRows; ++r) {
    if ((!kept.empty() && !kept[r]) || bit_at(key_nulls, r)) continue;
    ++sampled;
    bool fresh = false;
    seen.find_or_add(modulus > 0 ? remainder.of(keys[r]) : keys[r], static_cast<uint32_t>(distinct), fresh);
    distinct += fresh;
  }
  return sampled == kSampleRows && distinct * 2 > sampled;
}

bool quotient_key(const ScanPlan& plan) { return plan.divisor_position.has_value(); }

// The least and greatest non-NULL key; none without one.
std::optional<std::pair<int64_t, int64_t>> key_range(std::span<const int64_t> keys, Bytes key_nulls) {
  int64_t lo = INT64_MAX, hi = INT64_MIN;
  bool any = false;
  if (key_nulls.empty()) {
    for (int64_t k : keys) lo = std::min(lo, k), hi = std::max(hi, k);
    any = !keys.empty();
  } else {
    for (uint64_t r = 0; r < keys.size(); ++r) {
      if (bit_at(key_nulls, r)) continue;
      lo = std::min(lo, keys[r]), hi = std::max(hi, keys[r]);
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return std::pair{lo, hi};
}

// Decides on a small or wide dense range (else by hash) from the zone maps'
// range and the keys of the groups without a zone map, read here; a
// damaged group is an error.
Status settle_wide_range(Bytes map, const FileFooter& footer, ScanPlan& plan) {
  if (!plan.mapped_range) return ok_status();
  std::pair<int64_t, int64_t> range = *plan.mapped_range;
  std::vector<std::optional<std::pair<int64_t, int64_t>>> found(plan.unmapped.size());
  std::vector<Status> results(plan.unmapped.size(), ok_status());
  parallel::for_each(plan.unmapped.size(), [&](size_t i) {
    results[i] = [&]() -> Status {
      const RowGroupMeta& meta = footer.row_groups[plan.unmapped[i]];
      ZARN_ASSIGN_OR_RETURN(Bytes block, row_group_block(map, meta));
      ZARN_ASSIGN_OR_RETURN(GroupBody body, open_group_body(block, meta));
      const size_t columns[] = {plan.key_position};
      ZARN_ASSIGN_OR_RETURN(auto sections, sections_of(body, footer, plan.unmapped[i], columns));
      if (!sections[0]) return ok_status();  // only NULL keys
      // Bit-packed keys lie within their base and width: a bound is enough.
      const Bytes chunk = sections[0]->chunk;
      if (body.flags.encoded && !chunk.empty() && static_cast<ChunkEncoding>(chunk[0]) == ChunkEncoding::BitPackInt64) {
        const std::optional<BitPackHeader> h = complete_bitpack(chunk.subspan(1));
        if (h && h->width < 63) {
          const __int128 top = static_cast<__int128>(h->base) + ((__int128{1} << h->width) - 1);
          if (top <= INT64_MAX) {
            found[i] = std::pair{h->base, static_cast<int64_t>(top)};
            return ok_status();
          }
        }
      }
      std::vector<int64_t> keys;
      ZARN_TRY(numbers_into<int64_t>(*sections[0], plan.key_code, body.flags.encoded, body.rows, keys));
      found[i] = key_range(keys, set_bits_or_none(sections[0]->null_bitmap));
      return ok_status();
    }();
  });
  for (Status& status : results)
    if (!status.ok()) return std::move(status).error();
  for (const auto& f : found)
    if (f) range.first = std::min(range.first, f->first), range.second = std::max(range.second, f->second);
  if (range.first > range.second) return ok_status();  // only NULL keys
  const __int128 width = static_cast<__int128>(range.second) - range.first + 1;
  if (width <= static_cast<__int128>(kDenseSpan)) {
    plan.dense_base = range.first;
    plan.dense_span = static_cast<uint64_t>(width);
  } else if (width <= static_cast<__int128>(std::min<uint64_t>(kWideSpan, 4 * plan.stored_rows))) {
    plan.dense_base = range.first;
    plan.dense_span = static_cast<uint64_t>(width);
    plan.wide = true;
    plan.part_width = (plan.dense_span + (size_t{1} << kPartBits) - 1) >> kPartBits;
  }
  return ok_status();
}

// The kept rows of a row group handed to the parts by key (a column or its
// remainder), each part's in row order, with the columns the parts read.
Status scatter_rows(const ScanPlan& plan, const GroupBody& body,
                    const std::vector<std::optional<ColumnSection>>& sections, const std::vector<uint8_t>& kept,
                    Bytes key_nulls, Partial& out) {
  const auto& keys = out.key_values;
  const uint64_t rows = body.rows;
  const bool filtered = !kept.empty();
  const size_t parts = part_count(plan);
  std::vector<uint32_t>& start = out.part_start;
  start.assign(parts + 1, 0);
  // Each row's part (UINT8_MAX: refused), then the rows placed part by part.
  std::vector<uint8_t> part_at(rows, UINT8_MAX);
  const RemainderBy remainder(plan.modulus > 0 ? plan.modulus : 1);
  for (uint64_t r = 0; r < rows; ++r) {
    if (filtered && !kept[r]) continue;
    const bool null_key = bit_at(key_nulls, r);
    // A positive modulus never meets the one remainder that traps.
    const int64_t key = null_key ? 0 : plan.modulus > 0 ? remainder.of(keys[r]) : keys[r];
    // A wide range's parts hold only its keys.
    if (plan.wide && !null_key &&
        static_cast<uint64_t>(key) - static_cast<uint64_t>(*plan.dense_base) >= plan.dense_span) {
      out.out_of_range = true;
      return ok_status();
    }
    part_at[r] = static_cast<uint8_t>(part_of(plan, key, null_key));
    ++start[part_at[r] + 1];
  }
  for (size_t q = 0; q < parts; ++q) start[q + 1] += start[q];
  std::vector<uint32_t> fill(start.begin(), start.end() - 1);
  out.rows_by_part.resize(start[parts]);
  for (uint64_t r = 0; r < rows; ++r) {
    const uint8_t q = part_at[r];
    if (q == UINT8_MAX) continue;
    const bool null_key = bit_at(key_nulls, r);
    const int64_t key = null_key ? 0 : plan.modulus > 0 ? remainder.of(keys[r]) : keys[r];
    out.rows_by_part[fill[q]++] = ScatteredRow{key, static_cast<uint32_t>(r), null_key ? 1u : 0u};
  }
  out.key_nulls.assign(key_nulls.begin(), key_nulls.end());
  for (size_t v = 0; v < plan.values.size(); ++v) {
    const ValuePlan& vp = plan.values[v];
    const std::optional<ColumnSection>& section = sections[v + 1];
    if (!section) continue;  // every row NULL
    out.value_present[v] = 1;
    const Bytes nulls = set_bits_or_none(section->null_bitmap);
    out.value_nulls[v].assign(nulls.begin(), nulls.end());
    if (!vp.read_values) continue;
    if (vp.is_float) {
      ZARN_TRY(numbers_into<double>(*section, vp.code, body.flags.encoded, rows, out.float_values[v]));
    } else {
      ZARN_TRY(numbers_into<int64_t>(*section, vp.code, body.flags.encoded, rows, out.int_values[v]));
    }
  }
  return ok_status();
}

// The body of a task's row group.
Result<GroupBody> task_body(Bytes map, const FileFooter& footer, const RowGroupTask& task) {
  const RowGroupMeta& meta = footer.row_groups[task.group];
  ZARN_ASSIGN_OR_RETURN(Bytes block, row_group_block(map, meta));
  return open_group_body(block, meta);
}

// The schema positions a fold reads first: the key, then each value.
std::vector<size_t> key_and_value_positions(const ScanPlan& plan) {
  std::vector<size_t> positions{plan.key_position};
  for (const ValuePlan& v : plan.values) positions.push_back(v.position);
  return positions;
}

Status fold_group(Bytes map, const FileFooter& footer, const ScanPlan& plan, const RowGroupTask& task,
                  Partial& out) {
  if (ruled_out(footer, plan, task.group) || (plan.test && group_ruled_out(*plan.test, footer, task.group))) {
    sort_by_part(plan, out);
    return ok_status();
  }
  ZARN_ASSIGN_OR_RETURN(GroupBody body, task_body(map, footer, task));
  const uint64_t rows = body.rows;
  std::vector<size_t> positions = key_and_value_positions(plan);
  if (plan.divisor_position) positions.push_back(*plan.divisor_position);
  const size_t first_range = positions.size();
  for (const RangePlan& w : plan.where) positions.push_back(w.position);
  ZARN_ASSIGN_OR_RETURN(auto sections, sections_of(body, footer, task.group, positions));

  // The rows the ranges keep (none to test: every row).
  std::vector<uint8_t> kept;
  for (size_t w = 0; w < plan.where.size(); ++w) {
    const RangePlan& range = plan.where[w];
    const std::optional<ColumnSection>& section = sections[first_range + w];
    if (kept.empty()) kept.assign(rows, 1);
    if (!section) {  // every row NULL: none passes
      std::fill(kept.begin(), kept.end(), 0);
      continue;
    }
    ZARN_ASSIGN_OR_RETURN(auto numbers, decoded_numbers<int64_t>(*section, range.code, body.flags.encoded, rows));
    const Bytes nulls = set_bits_or_none(section->null_bitmap);
    for (uint64_t r = 0; r < rows; ++r)
      kept[r] &= static_cast<uint8_t>(numbers[r] >= range.low && numbers[r] <= range.high && !bit_at(nulls, r));
  }
  if (plan.test) {
    ZARN_ASSIGN_OR_RETURN(OpenGroup opened, open_group(map, footer, task.group, plan.test_columns));
    ZARN_ASSIGN_OR_RETURN(RowMask mask, evaluate_row_test(*plan.test, opened, footer.schema));
    if (kept.empty()) kept.assign(rows, 1);
    for (uint64_t r = 0; r < rows; ++r) kept[r] &= static_cast<uint8_t>((mask[r / 64] >> (r % 64)) & 1);
  }
  if (footer.row_groups[task.group].deleted_count != 0) {
    const Bytes deleted = body.deletion_vector();
    if (kept.empty()) kept.assign(rows, 1);
    for (uint64_t r = 0; r < rows; ++r) kept[r] &= static_cast<uint8_t>(!bit_at(deleted, r));
  }
  // A group written before the key column existed holds only NULL keys.
  memory::ScratchVector<int64_t>& keys = out.key_values;
  Bytes key_nulls;
  if (sections[0]) {
    ZARN_TRY(numbers_into<int64_t>(*sections[0], plan.key_code, body.flags.encoded, rows, keys));
    key_nulls = set_bits_or_none(sections[0]->null_bitmap);
  } else {
    keys.clear();
  }
  if (plan.key_cutoff && !keys.empty()) {
    if (kept.empty()) kept.assign(rows, 1);
    const int64_t cutoff = *plan.key_cutoff;
    for (uint64_t r = 0; r < rows; ++r) kept[r] &= static_cast<uint8_t>(keys[r] <= cutoff || bit_at(key_nulls, r));
  }
  const bool filtered = !kept.empty();
  const size_t nv = plan.values.size();
  std::vector<int64_t> divisors;
  Bytes divisor_nulls;
  // The divisor's section follows the values'.
  if (plan.divisor_position && sections[1 + nv]) {
    const ColumnSection& divisor = *sections[1 + nv];
    ZARN_ASSIGN_OR_RETURN(divisors, decoded_numbers<int64_t>(divisor, plan.divisor_code, body.flags.encoded, rows));
    divisor_nulls = set_bits_or_none(divisor.null_bitmap);
  }
  out.filtered = filtered;
  // (A wide range hands them to its parts as a hash would.)
  out.scatter = (!plan.dense_base || plan.wide) && !quotient_key(plan) &&
                mostly_distinct(keys, key_nulls, kept, plan.modulus);
  if (out.scatter) return scatter_rows(plan, body, sections, kept, key_nulls, out);
  // The keys' range in this group: the plan's, or of a wide range the
  // group's own zone map's (else by hash).
  std::optional<int64_t> dense_base = plan.dense_base;
  uint64_t dense_span = plan.dense_span;
  if (plan.wide) {
    dense_base.reset();
    if (const auto range = key_range(keys, key_nulls)) {
      const auto width = static_cast<uint64_t>(static_cast<__int128>(range->second) - range->first) + 1;
      if (width <= std::max<uint64_t>(kDenseSpan, 4 * rows)) dense_base = range->first, dense_span = width;
    }
  }
  GroupFinder& finder = out.finder;
  finder.reset(dense_base, dense_span);

  // The partial's own buffer, kept from use to use: every row's entry is
  // written below.
  memory::ScratchVector<uint32_t>& row_group = out.row_group;
  row_group.resize(rows);
  auto first_of = [&](uint64_t r) {
    FirstRow f;
    if (!keys.empty() && !bit_at(key_nulls, r)) f.value = keys[r], f.value_null = 0;
    if (!divisors.empty() && !bit_at(divisor_nulls, r)) f.divisor = divisors[r], f.divisor_null = 0;
    return f;
  };
  // Rows per group, counted apart from the wide group records.
  std::vector<uint64_t> counts;
  auto fresh_group = [&](int64_t key, bool is_null, uint64_t r) {
    const auto local = static_cast<uint32_t>(out.groups.size());
    counts.push_back(0);
    out.groups.push_back(LocalGroup{key, r, 0, first_of(r), local, static_cast<uint8_t>(is_null ? 1 : 0)});
    if (nv) out.totals.resize(out.totals.size() + nv);
  };
  const bool quotient = plan.divisor_position.has_value();
  const int64_t* const bounds = plan.bounds.data();
  const size_t bounds_count = plan.bounds.size();
  // A value's bucket: the number of bounds at or below it.
  auto bucket_of = [&](int64_t value) -> int64_t {
    if (bounds_count > 16) return std::upper_bound(bounds, bounds + bounds_count, value) - bounds;
    int64_t below = 0;
    for (size_t b = 0; b < bounds_count; ++b) below += bounds[b] <= value;
    return below;
  };
  const std::span<const int64_t> relabel = plan.relabel;
  auto relabelled = [&](int64_t value) -> int64_t {
    const uint64_t at = static_cast<uint64_t>(value) - static_cast<uint64_t>(plan.relabel_base);
    return at < relabel.size() ? relabel[at] : -1;
  };
  // Keys of a small known range that need no divisor: the loop below with
  // everything it reads per row held in locals.
  uint32_t* const ids = finder.dense_ids();
  const bool dense_loop = ids && !quotient && !keys.empty();
  if (dense_loop) {
    const uint64_t base = static_cast<uint64_t>(*dense_base), span = dense_span;
    const int64_t modulus = plan.modulus;
    const RemainderBy remainder(modulus > 0 ? modulus : 1);
    const int64_t* const key_values = keys.data();
    uint32_t* const groups = row_group.data();
    // Every row kept and no NULL key, the key the value or its remainder:
    // the rows' groups first, in a loop that holds nothing else, then the
    // counts from them.
    auto plain_ids = [&](auto key_of) -> bool {
      for (uint64_t r = 0; r < rows; ++r) {
        const int64_t key = key_of(key_values[r]);
        const uint64_t at = static_cast<uint64_t>(key) - base;
        if (at >= span) [[unlikely]] return false;
        uint32_t id = ids[at];
        if (id == kNoGroup) [[unlikely]] {
          id = ids[at] = static_cast<uint32_t>(out.groups.size());
          fresh_group(key, false, r);
        }
        groups[r] = id;
      }
      uint64_t* const per_group = counts.data();
      for (uint64_t r = 0; r < rows; ++r) ++per_group[groups[r]];
      return true;
    };
    const bool plain = !filtered && key_nulls.empty() && bounds_count == 0 && relabel.empty();
    if (plain) {
      const bool in_range = modulus > 0 ? plain_ids([remainder](int64_t v) { return remainder.of(v); })
                                        : plain_ids([](int64_t v) { return v; });
      if (!in_range) {
        out.out_of_range = true;
        return ok_status();
      }
    }
    for (uint64_t r = 0; r < (plain ? 0 : rows); ++r) {
      if (filtered && !kept[r]) {
        groups[r] = kNoGroup;
        continue;
      }
      const bool null_key = bit_at(key_nulls, r);
      uint32_t id;
      if (null_key && bounds_count == 0) {
        if (finder.null_group == kNoGroup) {
          finder.null_group = static_cast<uint32_t>(out.groups.size());
          fresh_group(0, true, r);
        }
        id = finder.null_group;
      } else {
        int64_t key;
        if (bounds_count != 0) {
          key = null_key ? static_cast<int64_t>(bounds_count) : bucket_of(key_values[r]);
        } else if (!relabel.empty()) {
          key = relabelled(key_values[r]);
        } else {
          key = modulus > 0 ? remainder.of(key_values[r]) : key_values[r];
        }
        const uint64_t at = static_cast<uint64_t>(key) - base;
        if (at >= span) {
          out.out_of_range = true;
          return ok_status();
        }
        id = ids[at];
        if (id == kNoGroup) {
          id = ids[at] = static_cast<uint32_t>(out.groups.size());
          fresh_group(key, false, r);
        }
      }
      ++counts[id];
      groups[r] = id;
    }
  } else {
    // Every other key: the same steps through the finder.
    const RemainderBy remainder(plan.modulus > 0 ? plan.modulus : 1);
    for (uint64_t r = 0; r < rows; ++r) {
      if (filtered && !kept[r]) {
        row_group[r] = kNoGroup;
        continue;
      }
      const uint32_t next = static_cast<uint32_t>(out.groups.size());
      uint32_t id;
      const bool null_key = keys.empty() || bit_at(key_nulls, r) ||
                            (quotient && (divisors.empty() || bit_at(divisor_nulls, r)));
      if (!plan.bounds.empty()) {
        // A NULL lies past every bound.
        const int64_t key = null_key ? static_cast<int64_t>(bounds_count) : bucket_of(keys[r]);
        bool fresh = false;
        if (!finder.find(key, next, id, fresh)) {
          out.out_of_range = true;
          return ok_status();
        }
        if (fresh) fresh_group(key, false, r);
      } else if (null_key) {
        if (finder.null_group == kNoGroup) {
          finder.null_group = next;
          fresh_group(0, true, r);
        }
        id = finder.null_group;
      } else {
        const int64_t value = keys[r];
        int64_t key = value;
        // A positive modulus never meets the one remainder that traps.
        if (plan.modulus > 0) key = remainder.of(value);
        if (!relabel.empty()) key = relabelled(value);
        if (quotient) {
          const int64_t d = divisors[r];
          if (d == 0 || (d == -1 && value == INT64_MIN)) {
            out.undefined = true;
            return ok_status();
          }
          key = value / d;
        }
        bool fresh = false;
        // A wide range's parts hold only its keys.
        const bool outside = plan.wide && static_cast<uint64_t>(key) - static_cast<uint64_t>(*plan.dense_base) >=
                                              plan.dense_span;
        if (outside || !finder.find(key, next, id, fresh)) {
          out.out_of_range = true;
          return ok_status();
        }
        if (fresh) fresh_group(key, false, r);
      }
      ++counts[id];
      row_group[r] = id;
    }
  }
  for (size_t g = 0; g < out.groups.size(); ++g) out.groups[g].rows = counts[g];
  if (plan.any_summed) {
    out.lane_of.resize(out.groups.size());
    for (size_t g = 0; g < out.groups.size(); ++g)
      out.lane_of[g] = lane_of_key(plan, out.groups[g].key, out.groups[g].key_null != 0);
  }

  for (size_t v = 0; v < nv; ++v) {
    const ValuePlan& vp = plan.values[v];
    const std::optional<ColumnSection>& section = sections[v + 1];
    if (!section) continue;  // every row NULL
    const Bytes nulls = set_bits_or_none(section->null_bitmap);
    auto totals = [&](uint64_t r) -> NumericGroupTotals& { return out.totals[size_t{row_group[r]} * nv + v]; };
    auto counted = [&](uint64_t r) { return !bit_at(nulls, r) && (!filtered || kept[r]); };
    // A column's non-NULL rows per group: the group's rows when it holds no
    // NULL, else counted row by row (a refused row has no group).
    auto count_non_null = [&] {
      std::vector<uint64_t> present;
      if (!nulls.empty()) {
        present.assign(counts.size(), 0);
        for (uint64_t r = 0; r < rows; ++r)
          if (row_group[r] != kNoGroup && !bit_at(nulls, r)) ++present[row_group[r]];
      }
      const std::vector<uint64_t>& per_group = nulls.empty() ? counts : present;
      for (size_t g = 0; g < per_group.size(); ++g) out.totals[g * nv + v].non_null += per_group[g];
    };
    if (!vp.read_values) {
      count_non_null();
    } else if (!vp.is_float) {
      memory::ScratchVector<int64_t>& numbers = out.int_values[v];
      ZARN_TRY(numbers_into<int64_t>(*section, vp.code, body.flags.encoded, rows, numbers));
      if (vp.extremes) {
        for (uint64_t r = 0; r < rows; ++r)
          if (counted(r)) add_int(totals(r), numbers[r]);
      } else {
        for (uint64_t r = 0; r < rows; ++r)
          if (counted(r)) {
            NumericGroupTotals& t = totals(r);
            ++t.non_null;
            t.int_sum += numbers[r];
          }
      }
    } else {
      ZARN_ASSIGN_OR_RETURN(const uint8_t* const x,
                            float_bytes(*section, vp.code, body.flags.encoded, rows, out.float_values[v]));
      if (vp.extremes) {
        for (uint64_t r = 0; r < rows; ++r)
          if (counted(r)) add_float(totals(r), double_at(x, r));
      } else {
        // Only the count here: the sum is added at the merge.
        count_non_null();
      }
      if (vp.summed && out.direct_sums) {
        const uint32_t* const groups = row_group.data();
        NumericGroupTotals* const group_totals = out.totals.data() + v;
        for (uint64_t r = 0; r < rows; ++r)
          if (groups[r] != kNoGroup && !bit_at(nulls, r)) group_totals[size_t{groups[r]} * nv].float_sum += double_at(x, r);
      } else if (vp.summed) {
        const uint32_t* const groups = row_group.data();
        const uint8_t* const lanes = out.lane_of.data();
        // Captured by value, so that the loops keep them in registers.
        auto group_of = [groups](uint64_t r) { return groups[r]; };
        auto lane_of = [lanes](uint32_t g) { return lanes[g]; };
        auto value_of = [x](uint64_t r) { return double_at(x, r); };
        // Each group's listed rows are its non-NULL values, counted above.
        const NumericGroupTotals* const group_totals = out.totals.data() + v;
        auto listed = [group_totals, nv](size_t g) { return static_cast<uint32_t>(group_totals[g * nv].non_null); };
        const size_t n = out.groups.size();
        if (!filtered && nulls.empty())
          out.summed[v].fill_counted(plan.lanes, n, listed, rows, group_of, lane_of, value_of,
                                     [](uint64_t) { return false; });
        else
          out.summed[v].fill_counted(plan.lanes, n, listed, rows, group_of, lane_of, value_of,
                                     [groups, nulls](uint64_t r) { return groups[r] == kNoGroup || bit_at(nulls, r); });
      }
    }
  }
  out.filtered = filtered;
  sort_by_part(plan, out);
  return ok_status();
}

}  // namespace zarn::storage::numeric_scan
