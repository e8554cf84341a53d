// The numeric GROUP BY scan's second phase: the row groups' folds merged
// by key part, and the scans that run both phases (see numeric_scan_parts.h).
#include "kernels/groups/numeric_scan_parts.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zarn::storage::numeric_scan {

// Groups a partial's scattered rows of part q into the part, in row order:
// float sums are added here, as a serial fold adds them.
void merge_scattered(const ScanPlan& plan, const Partial& p, uint64_t first_position, size_t q, Part& part) {
  const size_t nv = plan.values.size();
  std::vector<Bytes> nulls(nv);
  for (size_t v = 0; v < nv; ++v) nulls[v] = Bytes(p.value_nulls[v].data(), p.value_nulls[v].size());
  // A plain key is its own first row: the row's columns are not read.
  const bool plain = plan.modulus == 0 && plan.bounds.empty() && plan.relabel.empty();
  for (uint32_t at = p.part_start[q]; at < p.part_start[q + 1]; ++at) {
    const ScatteredRow& e = p.rows_by_part[at];
    auto first = [&] {
      if (!plain) return p.first_of(e.row);
      FirstRow f;
      if (!e.is_null) f.value = e.key, f.value_null = 0;
      return f;
    };
    const uint32_t id = part.group_of(e.is_null, e.key, first, first_position + e.row, nv);
    ++part.rows[id];
    for (size_t v = 0; v < nv; ++v) {
      if (!p.value_present[v] || bit_at(nulls[v], e.row)) continue;
      const ValuePlan& vp = plan.values[v];
      NumericGroupTotals& t = part.totals[size_t{id} * nv + v];
      if (!vp.read_values) {
        ++t.non_null;
      } else if (!vp.is_float) {
        const int64_t x = p.int_values[v][e.row];
        if (vp.extremes) {
          add_int(t, x);
        } else {
          ++t.non_null;
          t.int_sum += x;
        }
      } else {
        const double x = p.float_values[v][e.row];
        if (vp.extremes) add_float(t, x);
        else ++t.non_null;
        if (vp.summed) part.float_sum(id, v) += x;
      }
    }
  }
}

// The float sums a run of folded partials still owes the merged groups:
// per partial and value, each local group's merged sum.
struct LaneAdds {
  std::span<Partial> run;
  std::vector<std::vector<double*>> target;  // partial * values + value

  bool empty() const { return run.empty(); }
  // Adds lane `lane`'s pairs of every partial, partial after partial, each
  // group's in row order; the lanes may run side by side.
  void add_lane(size_t nv, size_t lane) const {
    for (size_t t = 0; t < run.size(); ++t) {
      for (size_t v = 0; v < nv; ++v) {
        if (target[t * nv + v].empty()) continue;
        double* const* const to = target[t * nv + v].data();
        run[t].summed[v].add_lane(lane, [&](uint32_t g) -> double& { return *to[g]; });
      }
    }
  }
};

// Adds a run of partials, in file order, to the parts: each part on its
// own worker. The float sums of the run's folded rows are left to the
// answer, to be added lane by lane before any later row's (scattered rows
// add theirs as their parts group them; a run holds one kind of partial,
// so that no sum is added ahead of an earlier row's).
LaneAdds merge_run_groups(const ScanPlan& plan, std::span<Partial> wave, std::span<const RowGroupTask> tasks,
                          std::vector<Part>& parts) {
  const size_t nv = plan.values.size();
  for (Partial& p : wave) {
    p.merged_at.resize(p.groups.size());
  }
  parallel::for_each(parts.size(), [&](size_t q) {
    Part& part = parts[q];
    for (size_t t = 0; t < wave.size(); ++t) {
      Partial& p = wave[t];
      if (p.scatter) {
        merge_scattered(plan, p, tasks[t].first_position, q, part);
        continue;
      }
      for (uint32_t at = p.part_start[q]; at < p.part_start[q + 1]; ++at) {
        const LocalGroup& lg = p.by_part[at];
        const uint32_t id =
            part.group_of(lg.key_null, lg.key, [&] { return lg.first; }, tasks[t].first_position + lg.first_row, nv);
        part.rows[id] += lg.rows;
        for (size_t v = 0; v < nv; ++v) {
          const NumericGroupTotals& local = p.totals[size_t{lg.local} * nv + v];
          add_later(part.totals[size_t{id} * nv + v], local);
          if (p.direct_sums && plan.values[v].summed) part.float_sum(id, v) += local.float_sum;
        }
        p.merged_at[at] = id;
      }
    }
  });
  LaneAdds adds;
  if (!plan.any_summed || wave.empty() || wave[0].scatter) return adds;  // scattered sums are added
  // Each merged group's sum is added by its key's lane alone, partial after
  // partial, its pairs in row order. (The pointers hold until the parts
  // next take a group.)
  adds.run = wave;
  adds.target.resize(wave.size() * nv);
  for (size_t t = 0; t < wave.size(); ++t) {
    const Partial& p = wave[t];
    for (size_t v = 0; v < nv; ++v) {
      if (!plan.values[v].summed || p.summed[v].start.empty()) continue;
      std::vector<double*>& to = adds.target[t * nv + v];
      to.resize(p.groups.size());
      for (size_t q = 0; q < parts.size(); ++q)
        for (uint32_t at = p.part_start[q]; at < p.part_start[q + 1]; ++at)
          to[p.by_part[at].local] = &parts[q].float_sum(p.merged_at[at], v);
    }
  }
  return adds;
}

void add_all_lanes(const ScanPlan& plan, const LaneAdds& adds) {
  if (adds.empty()) return;
  parallel::for_each(plan.lanes, [&](size_t lane) { adds.add_lane(plan.values.size(), lane); });
}

// Adds a wave of partials to the parts, run after run of one kind; the
// float sums of the last run, when folded, are left to the answer.
LaneAdds merge_wave(const ScanPlan& plan, std::span<Partial> wave, std::span<const RowGroupTask> tasks,
                    std::vector<Part>& parts) {
  LaneAdds last;
  for (size_t begin = 0, end = 0; begin < wave.size(); begin = end) {
    for (end = begin + 1; end < wave.size() && wave[end].scatter == wave[begin].scatter;) ++end;
    add_all_lanes(plan, last);
    last = merge_run_groups(plan, wave.subspan(begin, end - begin), tasks.subspan(begin, end - begin), parts);
  }
  return last;
}

// The parts' groups joined in order of first appearance, copied to their
// places in parallel where they are many (copied one by one, a million
// groups cost more in cache misses than the merge).
NumericGroups joined(const ScanPlan& plan, std::vector<Part>& parts) {
  const size_t nv = plan.values.size();
  NumericGroups out;
  out.key_code = plan.key_code;
  for (const ValuePlan& v : plan.values) out.float_values.push_back(v.is_float ? 1 : 0);
  std::vector<uint32_t> part_base(parts.size() + 1, 0);
  for (size_t q = 0; q < parts.size(); ++q) part_base[q + 1] = part_base[q] + parts[q].rows.size();
  const size_t total = part_base.back();
  // The columns' fresh pages are taken side by side: of a million groups,
  // one thread filling them all took as long as the copies below.
  parallel::for_each(8, [&](size_t c) {
    switch (c) {
      case 0: out.keys.resize(total); break;
      case 1: out.key_null.resize(total); break;
      case 2: out.first_key_value.resize(total); break;
      case 3: out.first_key_null.resize(total); break;
      case 4: out.first_divisor_value.resize(total); break;
      case 5: out.first_divisor_null.resize(total); break;
      case 6: out.rows.resize(total); break;
      default: out.totals.resize(total * nv); break;
    }
  });
  auto put = [&](size_t i, uint32_t flat) {
    const size_t q = std::upper_bound(part_base.begin(), part_base.end(), flat) - part_base.begin() - 1;
    Part& part = parts[q];
    const size_t g = flat - part_base[q];
    out.keys[i] = part.keys[g];
    out.key_null[i] = part.key_null[g];
    const FirstRow& f = part.first_values[g];
    out.first_key_value[i] = f.value;
    out.first_key_null[i] = f.value_null;
    out.first_divisor_value[i] = f.divisor;
    out.first_divisor_null[i] = f.divisor_null;
    out.rows[i] = part.rows[g];
    std::copy(part.totals.begin() + g * nv, part.totals.begin() + (g + 1) * nv, out.totals.begin() + i * nv);
    if (!part.lane_sums.empty())
      for (size_t v = 0; v < nv; ++v) out.totals[i * nv + v].float_sum = part.float_sum(static_cast<uint32_t>(g), v);
  };
  // Each part lists its groups in order of first appearance already: the
  // order is theirs merged by first position (distinct row positions).
  uint64_t rows = 0;
  for (const Part& part : parts)
    if (!part.first_position.empty()) rows = std::max(rows, part.first_position.back() + 1);
  if (parts.size() == 1) {
    for (uint32_t g = 0; g < total; ++g) put(g, g);
  } else if (rows <= uint64_t{total} * 16) {
    // Many groups against the rows: the positions cut in stretches, each
    // taking from every part its groups that start there (a part's groups
    // are in position order: one cut per stretch), sorted by position and
    // copied to their places, the stretches side by side.
    constexpr uint64_t kStretch = 1 << 16;
    const size_t stretches = (rows + kStretch - 1) / kStretch;
    // cut[c * parts + q]: part q's first group at or after stretch c.
    const size_t np = parts.size();
    std::vector<uint32_t> cut((stretches + 1) * np);
    parallel::for_each(np, [&](size_t q) {
      const std::vector<uint64_t>& first = parts[q].first_position;
      for (size_t c = 0; c <= stretches; ++c)
        cut[c * np + q] = static_cast<uint32_t>(
            std::lower_bound(first.begin(), first.end(), std::min(rows, c * kStretch)) - first.begin());
    });
    std::vector<size_t> before(stretches + 1, 0);
    for (size_t c = 0; c < stretches; ++c) {
      size_t here = 0;
      for (size_t q = 0; q < np; ++q) here += cut[(c + 1) * np + q] - cut[c * np + q];
      before[c + 1] = before[c] + here;
    }
    parallel::for_each(stretches, [&](size_t c) {
      // (offset in the stretch) << 32 | flat group number.
      std::vector<uint64_t> order;
      order.reserve(before[c + 1] - before[c]);
      for (size_t q = 0; q < np; ++q) {
        const std::vector<uint64_t>& first = parts[q].first_position;
        for (uint32_t g = cut[c * np + q]; g < cut[(c + 1) * np + q]; ++g)
          order.push_back((first[g] - c * kStretch) << 32 | (part_base[q] + g));
      }
      std::sort(order.begin(), order.end());
      size_t i = before[c];
      for (uint64_t o : order) put(i++, static_cast<uint32_t>(o));
    });
  } else {
    using Head = std::pair<uint64_t, size_t>;  // first position, part
    std::vector<Head> heap;
    std::vector<size_t> at(parts.size(), 0);
    for (size_t q = 0; q < parts.size(); ++q)
      if (!parts[q].rows.empty()) heap.emplace_back(parts[q].first_position[0], q);
    auto later = [](const Head& a, const Head& b) { return a.first > b.first; };
    std::make_heap(heap.begin(), heap.end(), later);
    for (size_t i = 0; !heap.empty(); ++i) {
      std::pop_heap(heap.begin(), heap.end(), later);
      const size_t q = heap.back().second;
      heap.pop_back();
      put(i, part_base[q] + static_cast<uint32_t>(at[q]++));
      if (at[q] < parts[q].rows.size()) {
        heap.emplace_back(parts[q].first_position[at[q]], q);
        std::push_heap(heap.begin(), heap.end(), later);
      }
    }
  }
  return out;
}

// The `want` least keys among those it was shown, each once (the merged
// groups' keys are distinct): the greatest of them bounds the keys whose
// rows still matter, once `want` are known.
class LeastKeys {
 public:
  explicit LeastKeys(uint64_t want) : want_(want) {}
  void see(int64_t key) {
    if (heap_.size() < want_) {
      heap_.push_back(key);
      std::push_heap(heap_.begin(), heap_.end());
    } else if (key < heap_.front()) {
      std::pop_heap(heap_.begin(), heap_.end());
      heap_.back() = key;
      std::push_heap(heap_.begin(), heap_.end());
    }
  }
  std::optional<int64_t> bound() const {
    return heap_.size() == want_ ? std::optional<int64_t>(heap_.front()) : std::nullopt;
  }

 private:
  uint64_t want_;
  std::vector<int64_t> heap_;  // a max-heap
};

// The scan with the plan's finder; not applicable when a dense key fell
// outside its range.
FastPath<NumericGroups> run_scan(OnDemandStorage& t, const FileFooter& footer, ScanPlan plan,
                                 const GroupCountCharge& charge) {
  ZARN_ASSIGN_OR_RETURN(MappedTable mapped, MappedTable::lock_or_fail(t, "File not open for numeric GROUP BY"));
  const Bytes map = mapped.bytes();
  ZARN_TRY(settle_wide_range(map, footer, plan));
  // Under an ORDER BY of a plain key with a LIMIT, once the merged groups
  // hold that many keys, later waves pass over the rows of greater keys: a
  // key they leave out is greater than every one the answer can hold (the
  // bound only falls).
  const bool bounded = plan.least > 0 && plan.modulus == 0 && plan.bounds.empty() && plan.relabel.empty() &&
                       !plan.divisor_position;
  LeastKeys least(plan.least);
  const std::vector<RowGroupTask> tasks = row_group_tasks(footer);
  std::vector<Part> parts;
  for (size_t q = 0; q < part_count(plan); ++q) parts.emplace_back(plan, q);
  // Groups are folded a wave at a time, so that the partials held at once
  // stay a few per worker however many groups the file has.
  const size_t wave = std::max<size_t>(4, 2 * parallel::concurrency());
  // Partials are kept from wave to wave: their memory is touched once. The
  // float sums a wave's folded partials owe are added while the next wave
  // folds (on a second set of partials), not in a step of their own that
  // would leave most workers waiting on a few lanes.
  std::vector<Partial> sets[2];
  size_t current = 0;
  LaneAdds pending;
  for (size_t start = 0; start < tasks.size(); start += wave) {
    ZARN_TRY(check_cancelled());
    const size_t n = std::min(wave, tasks.size() - start);
    if (!pending.empty() && pending.run.data() == sets[current].data()) current ^= 1;
    std::vector<Partial>& partials = sets[current];
    partials.resize(std::max(partials.size(), n));
    std::vector<Status> results(n);
    std::atomic<bool> stop{false};
    const size_t lanes = pending.empty() ? 0 : plan.lanes;
    parallel::for_each(n + lanes, [&](size_t i) {
      if (i >= n) return pending.add_lane(plan.values.size(), i - n);
      if (stop.load(std::memory_order_relaxed)) return;
      partials[i].reset(plan.values.size());
      partials[i].direct_sums = start + i == 0;
      results[i] = fold_group(map, footer, plan, tasks[start + i], partials[i]);
      if (!results[i].ok() || partials[i].out_of_range || partials[i].undefined)
        stop.store(true, std::memory_order_relaxed);
    });
    pending = LaneAdds{};
    // Only a failure, a key out of range or an undefined quotient stops a
    // wave early.
    for (size_t i = 0; i < n; ++i)
      if (!results[i].ok()) return std::move(results[i]).error();
    for (size_t i = 0; i < n; ++i)
      if (partials[i].out_of_range || partials[i].undefined) return not_applicable;
    pending = merge_wave(plan, std::span<Partial>(partials).first(n),
                         std::span<const RowGroupTask>(tasks).subspan(start, n), parts);
    if (bounded) {
      for (Part& part : parts) {
        for (size_t g = part.keys_seen; g < part.keys.size(); ++g)
          if (!part.key_null[g]) least.see(part.keys[g]);
        part.keys_seen = part.keys.size();
      }
      plan.key_cutoff = least.bound();
    }
    if (charge) {
      uint64_t groups = 0;
      for (const Part& part : parts) groups += part.rows.size();
      ZARN_TRY(charge(groups));
    }
  }
  add_all_lanes(plan, pending);
  return joined(plan, parts);
}
// Keys of a small known range (no divisor, no WHERE) folded through each
// row's slot in that range by the group-code fold, which makes a row
// group's slots as it reaches the group (they never all lie in memory at
// once) and whose lanes add the float sums in row order, with no partial
// groups to merge; groups come out by their first
// rows. Not applicable: another key or value shape, Int64 and Float64
// values only, a key outside the range (the hashed scan then answers).
constexpr uint64_t kMostFewSlots = 4096;
// Beyond that, up to every two-byte slot while the rows are many to a slot:
// the fold's cost per slot (its arrays, the pass over them) is then small
// beside its gain per row, even where few slots are used (measured at
// 1,000,000 to 10,000,000 rows, 5,000 to 60,000 slots, dense and sparse).
constexpr uint64_t kMostSlots = uint64_t{1} << 16;
constexpr uint64_t kLeastRowsPerSlot = 128;

// Rows above which a least-keys bound leaves a small key range to the scan.
constexpr uint64_t kMostRowsUnderLeastBound = uint64_t{1} << 23;

FastPath<NumericGroups> few_slot_scan(OnDemandStorage& t, const FileFooter& footer, ScanPlan plan,
                                      const GroupCountCharge& charge) {
  // (Not CASE buckets: a few large groups fold faster in the scan's own
  // lanes. Under a least-keys bound every group is kept, as the bound
  // allows: over a small table the fold reads the rows at about the cost of
  // the scan's test of each row against it, but over a large one the scan
  // passes over most later row groups by the bound, which a pass over
  // every row's slot cannot.)
  // A row test only where its failing rows can join the -1 label, which
  // the caller drops unsummed (a dimension's keys by label).
  const bool tested = plan.test.has_value();
  if ((!plan.dense_base && !plan.mapped_range) || plan.divisor_position || !plan.where.empty() ||
      (tested && (!plan.unmapped_unsummed || plan.relabel.empty())) || !plan.bounds.empty())
    return not_applicable;
  if (plan.least != 0) {
    uint64_t rows = 0;
    for (const RowGroupMeta& g : footer.row_groups) rows += g.row_count;
    if (rows > kMostRowsUnderLeastBound) return not_applicable;
  }
  for (const ValuePlan& v : plan.values)
    if (v.code != type_code::kInt64 && v.code != type_code::kFloat64) return not_applicable;
  const std::vector<RowGroupTask> tasks = row_group_tasks(footer);
  uint64_t stored = 0;
  for (const RowGroupMeta& g : footer.row_groups) stored += g.row_count;
  for (const RowGroupTask& task : tasks)
    if (task.first_position + footer.row_groups[task.group].row_count > stored) return not_applicable;
  // The map is locked for each pass of its own: the fold locks it itself.
  std::optional<MappedTable> mapped;
  auto lock = [&]() -> Status {
    mapped.reset();
    Result<MappedTable> locked = MappedTable::lock_or_fail(t, "File not open for numeric GROUP BY");
    if (!locked.ok()) return std::move(locked).error();
    mapped.emplace(std::move(locked).value());
    return ok_status();
  };
  ZARN_TRY(lock());
  Bytes map = mapped->bytes();
  ZARN_TRY(settle_wide_range(map, footer, plan));
  if (!plan.dense_base || plan.wide) return not_applicable;
  const uint64_t slot_count = plan.dense_span + 1;
  if (slot_count > kMostFewSlots && (slot_count > kMostSlots || stored < kLeastRowsPerSlot * slot_count))
    return not_applicable;
  const uint64_t base = static_cast<uint64_t>(*plan.dense_base), span = plan.dense_span;
  const auto null_slot = static_cast<uint16_t>(span);
  const size_t bounds_count = plan.bounds.size();
  const RemainderBy remainder(plan.modulus > 0 ? plan.modulus : 1);
  // The slot of a non-NULL key value; span: outside the range.
  auto slot_of = [&](int64_t value) -> uint64_t {
    int64_t key = value;
    if (bounds_count != 0) {
      key = std::upper_bound(plan.bounds.begin(), plan.bounds.end(), value) - plan.bounds.begin();
    } else if (!plan.relabel.empty()) {
      const uint64_t at = static_cast<uint64_t>(value) - static_cast<uint64_t>(plan.relabel_base);
      key = at < plan.relabel.size() ? plan.relabel[at] : -1;
    } else if (plan.modulus > 0) {
      key = remainder.of(value);
    }
    const uint64_t at = static_cast<uint64_t>(key) - base;
    return at < span ? at : span;
  };
  // A NULL key: the last bucket of bounds, else a group of its own.
  const uint16_t null_key_slot = bounds_count != 0 ? static_cast<uint16_t>(bounds_count) : null_slot;
  const bool plain = bounds_count == 0 && plan.relabel.empty() && plan.modulus == 0;
  // A relabelled key's slot by table, two bytes a value, so that the
  // lookup of each row stays in the caches.
  std::vector<uint16_t> relabel_slots(plan.relabel.size());
  for (size_t at = 0; at < plan.relabel.size(); ++at)
    relabel_slots[at] = static_cast<uint16_t>(static_cast<uint64_t>(plan.relabel[at]) - base);
  const auto outside_slot = static_cast<uint16_t>(uint64_t{0} - 1 - base);  // of the -1 label
  std::atomic<bool> wide_values = false;
  // Each row group's slots, made as the fold reaches the group (a key
  // outside the range: not applicable).
  auto fill_keys = [&](Bytes in, uint64_t group, uint64_t count, uint16_t* out) -> Result<bool> {
    const RowGroupMeta& meta = footer.row_groups[group];
    ZARN_ASSIGN_OR_RETURN(Bytes block, row_group_block(in, meta));
    ZARN_ASSIGN_OR_RETURN(GroupBody body, open_group_body(block, meta));
    const uint64_t rows = std::min<uint64_t>(body.rows, count);
    const size_t columns[] = {plan.key_position};
    ZARN_ASSIGN_OR_RETURN(auto sections, sections_of(body, footer, group, columns));
    if (!sections[0]) {  // written before the key column existed
      std::fill(out, out + count, null_key_slot);
      return true;
    }
    const Bytes nulls = set_bits_or_none(sections[0]->null_bitmap);
    if (plain && nulls.empty()) {
      const std::optional<bool> unpacked =
          packed_slots(*sections[0], plan.key_code, body.flags.encoded, rows, base, span, out);
      if (unpacked) {
        std::fill(out + rows, out + count, null_key_slot);
        return *unpacked;
      }
    }
    memory::ScratchVector<int64_t> keys;
    ZARN_TRY(numbers_into<int64_t>(*sections[0], plan.key_code, body.flags.encoded, rows, keys));
    uint64_t beyond = 0;
    if (plain && nulls.empty()) {
      for (uint64_t r = 0; r < rows; ++r) {
        const uint64_t at = static_cast<uint64_t>(keys[r]) - base;
        beyond |= at >= span;
        out[r] = static_cast<uint16_t>(at);
      }
    } else if (nulls.empty() && bounds_count == 0 && plan.relabel.empty()) {
      // A remainder of every row: of small non-negative values in a batch
      // (once a row group has a value beyond them, the rest skip straight
      // to) a loop of its own, the divider held in registers.
      // (The slots of remainders 0 .. modulus - 1 all lie in the range.)
      const uint64_t lift = uint64_t{0} - base;
      const bool small = lift < span && static_cast<uint64_t>(plan.modulus) <= span - lift &&
                         !wide_values.load(std::memory_order_relaxed) &&
                         remainder.small_into(keys.data(), rows, static_cast<uint32_t>(lift), out);
      if (!small) wide_values.store(true, std::memory_order_relaxed);
      const RemainderBy by = remainder;
      for (uint64_t r = 0; r < (small ? 0 : rows); ++r) {
        const uint64_t at = static_cast<uint64_t>(by.of(keys[r])) - base;
        beyond |= at >= span;
        out[r] = static_cast<uint16_t>(at);
      }
    } else if (!relabel_slots.empty()) {
      const uint16_t* const table = relabel_slots.data();
      const uint64_t size = relabel_slots.size(), from = static_cast<uint64_t>(plan.relabel_base);
      for (uint64_t r = 0; r < rows; ++r) {
        const uint64_t at = static_cast<uint64_t>(keys[r]) - from;
        out[r] = at < size ? table[at] : outside_slot;
      }
      if (!nulls.empty())
        for (uint64_t r = 0; r < rows; ++r)
          if (bit_at(nulls, r)) out[r] = null_key_slot;
    } else {
      for (uint64_t r = 0; r < rows; ++r) {
        if (bit_at(nulls, r)) {
          out[r] = null_key_slot;
          continue;
        }
        const uint64_t at = slot_of(keys[r]);
        beyond |= at >= span;
        out[r] = static_cast<uint16_t>(at);
      }
    }
    std::fill(out + rows, out + count, null_key_slot);
    return beyond == 0;
  };
  // Rows the test refuses go to the -1 label's slot.
  auto fill = [&](Bytes in, uint64_t group, uint64_t count, uint16_t* out) -> Result<bool> {
    ZARN_ASSIGN_OR_RETURN(bool inside, fill_keys(in, group, count, out));
    if (!tested || !inside) return inside;
    if (group_ruled_out(*plan.test, footer, group)) {
      std::fill(out, out + count, outside_slot);
      return true;
    }
    ZARN_ASSIGN_OR_RETURN(OpenGroup opened, open_group(in, footer, group, plan.test_columns));
    ZARN_ASSIGN_OR_RETURN(RowMask mask, evaluate_row_test(*plan.test, opened, footer.schema));
    const uint64_t rows = std::min<uint64_t>(footer.row_groups[group].row_count, count);
    // Without a branch per row: a test that keeps about half the rows
    // would mispredict every other one.
    const uint16_t outside = outside_slot;
    for (uint64_t word = 0; word * 64 < rows; ++word) {
      const uint64_t bits = mask[word];
      if (bits == ~uint64_t{0}) continue;
      uint16_t* const at = out + word * 64;
      const uint64_t in_word = std::min<uint64_t>(64, rows - word * 64);
      uint64_t r = 0;
#if defined(__SSE2__)
      // Eight rows a step: a mask byte spread over eight 16-bit lanes (all
      // ones where the row is kept) picks the code or the outside slot
      // (one row at a time this was most of the code making's extra cost
      // under a WHERE keeping half the rows).
      const __m128i lane_bit = _mm_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128);
      const __m128i outside_codes = _mm_set1_epi16(static_cast<short>(outside));
      for (; r + 8 <= in_word; r += 8) {
        const __m128i byte = _mm_set1_epi16(static_cast<short>((bits >> r) & 0xFF));
        const __m128i keep = _mm_cmpeq_epi16(_mm_and_si128(byte, lane_bit), lane_bit);
        auto* const place = reinterpret_cast<__m128i*>(at + r);
        const __m128i codes = _mm_loadu_si128(place);
        _mm_storeu_si128(place, _mm_or_si128(_mm_and_si128(keep, codes), _mm_andnot_si128(keep, outside_codes)));
      }
#endif
      for (; r < in_word; ++r) {
        const auto kept = static_cast<uint16_t>(0 - static_cast<uint16_t>((bits >> r) & 1));
        at[r] = static_cast<uint16_t>((at[r] & kept) | (outside & ~kept));
      }
    }
    return true;
  };

  GroupCodeFoldRequest request;
  // A small table's codes of many slots (or under a least-keys bound) all
  // first, in parallel, the fold's lanes then picking their rows out of
  // them; others as the fold goes. Codes made as the fold goes are picked
  // too, however few the slots: they wait in the lanes' places, in the
  // caches, with the values just read, where lists would write and read
  // every value once more, each row chained on its lane's cursor (GROUP BY
  // v % 10 over 5,000,000 rows with a float SUM: 16-24 -> 9-10 ms).
  memory::ScratchVector<uint16_t> codes;
  if (stored <= kPickingRows && (span + 1 > kOneSlotLanes || plan.least != 0)) {
    codes.resize(stored);
    std::vector<Result<bool>> made(tasks.size(), true);
    parallel::for_each(tasks.size(), [&](size_t i) {
      if (cancel_requested()) return;
      const uint64_t count = footer.row_groups[tasks[i].group].row_count;
      made[i] = fill(map, tasks[i].group, count, codes.data() + tasks[i].first_position);
    });
    ZARN_TRY(check_cancelled());
    for (Result<bool>& one : made)
      if (!one.ok()) return std::move(one).error();
    for (const Result<bool>& one : made)
      if (!one.value()) return not_applicable;
    request.first_codes = std::span<const uint16_t>(codes.data(), codes.size());
  } else {
    request.first_fill = fill;
  }
  request.first_count = static_cast<uint32_t>(span + 1);
  if (plan.unmapped_unsummed && !relabel_slots.empty()) request.unsummed_first = outside_slot;
  for (const ValuePlan& v : plan.values) {
    request.values.push_back(footer.schema.columns[v.position].first);
    request.float_sums.push_back(v.summed);
    request.extremes.push_back(v.extremes);
  }
  mapped.reset();
  FastPath<GroupCodeFold> folded = fold_group_codes(t, request);
  if (!folded.ok()) return std::move(folded).without_value<NumericGroups>();
  const GroupCodeFold& fold = folded.value();

  std::vector<uint64_t> slots;
  for (uint64_t slot = 0; slot < fold.slots; ++slot)
    if (fold.rows[slot] != 0) slots.push_back(slot);
  std::sort(slots.begin(), slots.end(),
            [&](uint64_t a, uint64_t b) { return fold.first_position[a] < fold.first_position[b]; });
  if (charge) ZARN_TRY(charge(slots.size()));
  const size_t nv = plan.values.size();
  NumericGroups out;
  out.key_code = plan.key_code;
  for (const ValuePlan& v : plan.values) out.float_values.push_back(v.is_float ? 1 : 0);
  // The key column at a group's first row: the key itself for a plain key,
  // else read back from its row group (a group's first rows lie in few).
  std::optional<size_t> decoded_task;
  memory::ScratchVector<int64_t> decoded;
  std::vector<uint8_t> decoded_nulls;
  auto first_value = [&](uint64_t position, int64_t& value, uint8_t& is_null) -> Status {
    const size_t i = static_cast<size_t>(
        std::upper_bound(tasks.begin(), tasks.end(), position,
                         [](uint64_t p, const RowGroupTask& task) { return p < task.first_position; }) -
        tasks.begin() - 1);
    if (decoded_task != i) {
      const RowGroupMeta& meta = footer.row_groups[tasks[i].group];
      ZARN_ASSIGN_OR_RETURN(Bytes block, row_group_block(map, meta));
      ZARN_ASSIGN_OR_RETURN(GroupBody body, open_group_body(block, meta));
      const size_t columns[] = {plan.key_position};
      ZARN_ASSIGN_OR_RETURN(auto sections, sections_of(body, footer, tasks[i].group, columns));
      decoded.clear();
      decoded_nulls.clear();
      if (sections[0]) {
        ZARN_TRY(numbers_into<int64_t>(*sections[0], plan.key_code, body.flags.encoded, body.rows, decoded));
        const Bytes nulls = set_bits_or_none(sections[0]->null_bitmap);
        decoded_nulls.assign(nulls.begin(), nulls.end());
      }
      decoded_task = i;
    }
    const uint64_t r = position - tasks[i].first_position;
    is_null = r >= decoded.size() || bit_at(Bytes(decoded_nulls.data(), decoded_nulls.size()), r) ? 1 : 0;
    value = is_null ? 0 : decoded[r];
    return ok_status();
  };
  if (!plain) {
    ZARN_TRY(lock());
    map = mapped->bytes();
  }
  for (uint64_t slot : slots) {
    const bool is_null = slot == null_slot;
    const int64_t key = is_null ? 0 : static_cast<int64_t>(base + slot);
    out.keys.push_back(key);
    out.key_null.push_back(is_null ? 1 : 0);
    int64_t value = key;
    uint8_t value_null = is_null ? 1 : 0;
    if (!plain) ZARN_TRY(first_value(fold.first_position[slot], value, value_null));
    out.first_key_value.push_back(value);
    out.first_key_null.push_back(value_null);
    out.first_divisor_value.push_back(0);
    out.first_divisor_null.push_back(1);
    out.rows.push_back(fold.rows[slot]);
    for (size_t v = 0; v < nv; ++v) out.totals.push_back(fold.at(slot, v));
  }
  return out;
}


}  // namespace zarn::storage::numeric_scan
