#include "query/executor/aggregation/aggregate_functions.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <algorithm>
#include <bit>
#include <span>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <functional>
#include <string>
#include <type_traits>

#include "common/arrow_support.h"
#include "common/tasks/bucket_offsets.h"
#include "common/tasks/parallel.h"
#include "query/executor/expressions/arrow_kernels.h"

namespace zarn::query {

namespace {

using ArrayPtr = std::shared_ptr<arrow::Array>;

// Calls f with the array as its concrete Arrow class; kinds outside the
// list fail with "{func} requires numeric column".
template <class F>
Result<ArrayPtr> with_typed(const arrow::Array& a, std::string_view func, F&& f) {
  using T = arrow::Type;
  switch (a.type_id()) {
#define ZARN_AGG_CASE(ID, CLS) \
  case T::ID: return f(static_cast<const arrow::CLS&>(a));
    ZARN_AGG_CASE(INT8, Int8Array)
    ZARN_AGG_CASE(INT16, Int16Array)
    ZARN_AGG_CASE(INT32, Int32Array)
    ZARN_AGG_CASE(INT64, Int64Array)
    ZARN_AGG_CASE(UINT8, UInt8Array)
    ZARN_AGG_CASE(UINT16, UInt16Array)
    ZARN_AGG_CASE(UINT32, UInt32Array)
    ZARN_AGG_CASE(UINT64, UInt64Array)
    ZARN_AGG_CASE(FLOAT, FloatArray)
    ZARN_AGG_CASE(DOUBLE, DoubleArray)
    ZARN_AGG_CASE(BOOL, BooleanArray)
    ZARN_AGG_CASE(DATE32, Date32Array)
    ZARN_AGG_CASE(DATE64, Date64Array)
    ZARN_AGG_CASE(TIMESTAMP, TimestampArray)
    ZARN_AGG_CASE(TIME32, Time32Array)
    ZARN_AGG_CASE(TIME64, Time64Array)
    ZARN_AGG_CASE(DURATION, DurationArray)
    ZARN_AGG_CASE(STRING, StringArray)
    ZARN_AGG_CASE(LARGE_STRING, LargeStringArray)
    ZARN_AGG_CASE(BINARY, BinaryArray)
    ZARN_AGG_CASE(LARGE_BINARY, LargeBinaryArray)
#undef ZARN_AGG_CASE
    default: return invalid_data("{} requires numeric column", func);
  }
}

template <class A> using TypeOf = typename A::TypeClass;
template <class T, class... Of> constexpr bool kOneOf = (std::is_same_v<T, Of> || ...);
template <class A>
constexpr bool kSigned = kOneOf<TypeOf<A>, arrow::Int8Type, arrow::Int16Type, arrow::Int32Type, arrow::Int64Type>;
template <class A>
constexpr bool kUnsigned = kOneOf<TypeOf<A>, arrow::UInt8Type, arrow::UInt16Type, arrow::UInt32Type, arrow::UInt64Type>;
template <class A> constexpr bool kFloat = kOneOf<TypeOf<A>, arrow::FloatType, arrow::DoubleType>;
template <class A> constexpr bool kBool = std::is_same_v<TypeOf<A>, arrow::BooleanType>;
template <class A>
constexpr bool kBytes = kOneOf<TypeOf<A>, arrow::StringType, arrow::LargeStringType, arrow::BinaryType,
                               arrow::LargeBinaryType>;

// Each row's (group, value) pair as one word, for integer values spanning
// fewer than 2^32 - 1 (the group above, the value's offset from the least
// below; NULL the one offset no value takes): one key to number instead of
// two, whose equal words are exactly the equal pairs. Null when the values
// are of another kind or span more.
template <class A>
ArrayPtr packed_integer_pairs(const A& values, const Groups& groups) {
  using C = typename A::value_type;
  const int64_t n = values.length();
  const C* v = values.raw_values();
  bool any = false;
  C lo = 0, hi = 0;
  for (int64_t r = 0; r < n; ++r) {
    if (values.IsNull(r)) continue;
    lo = any ? std::min(lo, v[r]) : v[r];
    hi = any ? std::max(hi, v[r]) : v[r];
    any = true;
  }
  constexpr uint64_t kNull = 0xFFFFFFFFu;
  if (static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) >= kNull) return nullptr;
  arrow::Int64Builder b;
  if (!b.Resize(n).ok()) return nullptr;
  const bool nulls = values.null_count() > 0;
  for (int64_t r = 0; r < n; ++r) {
    const uint64_t offset = nulls && values.IsNull(r) ? kNull : static_cast<uint64_t>(v[r]) - static_cast<uint64_t>(lo);
    b.UnsafeAppend(static_cast<int64_t>((uint64_t{groups.group_of_row[static_cast<size_t>(r)]} << 32) | offset));
  }
  std::shared_ptr<arrow::Array> out;
  if (!b.Finish(&out).ok()) return nullptr;
  return out;
}

ArrayPtr packed_pairs(const arrow::Array& values, const Groups& groups) {
  switch (values.type_id()) {
    case arrow::Type::INT32: return packed_integer_pairs(static_cast<const arrow::Int32Array&>(values), groups);
    case arrow::Type::INT64: return packed_integer_pairs(static_cast<const arrow::Int64Array&>(values), groups);
    default: return nullptr;
  }
}

// Which rows feed the aggregate: non-NULL cells, and with DISTINCT only the
// first row of each (group, value) pair.
Result<std::vector<uint8_t>> contributing_rows(const ArrayPtr& values, bool distinct, const Groups& groups,
                                               AggregationBudget* budget) {
  const int64_t n = values->length();
  std::vector<uint8_t> keep(static_cast<size_t>(n), 0);
  if (!distinct) {
    if (values->null_count() == 0) std::fill(keep.begin(), keep.end(), 1);
    else
      for (int64_t r = 0; r < n; ++r) keep[r] = !values->IsNull(r);
    return keep;
  }
  std::vector<ArrayPtr> keys;
  if (ArrayPtr words = packed_pairs(*values, groups)) {
    keys.push_back(std::move(words));
  } else {
    arrow::UInt32Builder b;
    std::shared_ptr<arrow::Array> ids;
    arrow::Status st = b.AppendValues(groups.group_of_row);
    if (st.ok()) st = b.Finish(&ids);
    if (!st.ok()) return invalid_data("{}", st.ToString());
    keys = {std::move(ids), values};
  }
  // The typed routes number the pairs as the general one does, and code
  // the group and the value as one word each instead of comparing cells.
  ZARN_ASSIGN_OR_RETURN(Groups pairs, assign_groups(keys, n, GroupRoute::Auto, budget));
  for (int64_t first : pairs.first_row) keep[first] = !values->IsNull(first);
  return keep;
}

template <class Builder, class V>
Result<ArrayPtr> finish_optional(std::shared_ptr<arrow::DataType> type, const std::vector<V>& v,
                                 const std::vector<uint8_t>& present) {
  Builder b(std::move(type), arrow::default_memory_pool());
  arrow::Status st = b.Reserve(static_cast<int64_t>(v.size()));
  if constexpr (std::is_arithmetic_v<V>) {
    // Numbers in one copy, one flag per group: one call per value cost as much as the fold.
    const bool all = std::find(present.begin(), present.end(), 0) == present.end();
    if (st.ok()) st = b.AppendValues(v.data(), static_cast<int64_t>(v.size()), all ? nullptr : present.data());
  } else {
    for (size_t g = 0; g < v.size() && st.ok(); ++g) st = present[g] ? b.Append(v[g]) : b.AppendNull();
  }
  std::shared_ptr<arrow::Array> out;
  if (st.ok()) st = b.Finish(&out);
  if (!st.ok()) return invalid_data("{}", st.ToString());
  return out;
}

// Calls each(r) for every row r, each group's rows in row order, so that
// every group's total is added exactly as by one serial pass. Over many
// groups and rows, the rows are first laid out by ranges of group numbers
// (counted, then placed, in parallel slices of rows) and each range walks
// only its own rows on its own thread, writing only its groups' slots: one
// pass over the rows in all, where every range reading every row cost as
// many passes as there were threads.
template <class Each>
void for_rows_by_group(const Groups& groups, Each&& each) {
  constexpr size_t kParallelGroups = 4096, kParallelRows = size_t{1} << 20, kParallelRunRows = size_t{1} << 16;
  const auto& gid = groups.group_of_row;
  const size_t n = gid.size(), ng = groups.count();
  const size_t workers = parallel::concurrency();
  // Groups in stretches of rows: a range of groups is a stretch of rows,
  // walked in order on one thread, with nothing laid out first.
  if (groups.in_runs && ng >= kParallelGroups && n >= kParallelRunRows && workers >= 2) {
    const size_t ranges = std::min(workers * 4, ng / 1024);
    parallel::for_each(ranges, [&](size_t k) {
      const size_t g0 = ng * k / ranges, g1 = ng * (k + 1) / ranges;
      const auto lo = static_cast<size_t>(groups.first_row[g0]);
      const size_t hi = g1 < ng ? static_cast<size_t>(groups.first_row[g1]) : n;
      for (size_t r = lo; r < hi; ++r) each(r);
    });
    return;
  }
  if (ng < kParallelGroups || n < kParallelRows || workers < 2 || n > std::numeric_limits<uint32_t>::max()) {
    for (size_t r = 0; r < n; ++r) each(r);
    return;
  }
  // Ranges of a power of two of groups: a shift finds a row's range.
  const int shift = std::bit_width((ng + workers - 1) / workers - 1);
  const size_t ranges = ((ng - 1) >> shift) + 1;
  const size_t slices = std::min(workers * 4, (n + 65535) / 65536), slice_rows = (n + slices - 1) / slices;
  // at[s * ranges + g]: the rows of slice s in range g, then where
  // they go: by range, and within a range by slice (row order).
  std::vector<size_t> at(slices * ranges, 0);
  parallel::for_each(slices, [&](size_t s) {
    size_t* c = at.data() + s * ranges;
    for (size_t r = s * slice_rows, hi = std::min(n, r + slice_rows); r < hi; ++r) ++c[gid[r] >> shift];
  });
  const std::vector<size_t> range_begin = parallel::bucket_offsets(at, slices, ranges);
  std::unique_ptr<uint32_t[]> order(new uint32_t[n]);
  parallel::for_each(slices, [&](size_t s) {
    size_t* to = at.data() + s * ranges;
    for (size_t r = s * slice_rows, hi = std::min(n, r + slice_rows); r < hi; ++r)
      order[to[gid[r] >> shift]++] = static_cast<uint32_t>(r);
  });
  parallel::for_each(ranges, [&](size_t g) {
    for (size_t i = range_begin[g]; i < range_begin[g + 1]; ++i) each(static_cast<size_t>(order[i]));
  });
}

Result<ArrayPtr> count_per_group(const ArrayPtr& values, const std::vector<uint8_t>* keep, const Groups& groups) {
  std::vector<int64_t> counts(groups.count(), 0);
  const auto& gid = groups.group_of_row;
  for_rows_by_group(groups, [&](size_t r) {
    if (!values || (*keep)[r]) ++counts[gid[r]];
  });
  std::vector<uint8_t> all(counts.size(), 1);
  return finish_optional<arrow::Int64Builder>(arrow::int64(), counts, all);
}

Result<ArrayPtr> sum_per_group(const arrow::Array& values, const std::vector<uint8_t>& keep, const Groups& groups,
                               std::string_view label) {
  const size_t ng = groups.count();
  std::vector<uint8_t> present(ng, 0);
  const auto& gid = groups.group_of_row;
  return with_typed(values, "SUM", [&](const auto& a) -> Result<ArrayPtr> {
    using A = std::decay_t<decltype(a)>;
    if constexpr (kFloat<A>) {
      std::vector<double> sums(ng, 0.0);
      if (ng == 1) {
        // One group (a whole table's sum): the total held in a register, not
        // stored back through memory after every row.
        double total = 0.0;
        bool any = false;
        for (size_t r = 0; r < gid.size(); ++r)
          if (keep[r]) total += static_cast<double>(a.Value(r)), any = true;
        sums[0] = total, present[0] = any;
      } else {
        for_rows_by_group(groups, [&](size_t r) {
          if (keep[r]) sums[gid[r]] += static_cast<double>(a.Value(r)), present[gid[r]] = 1;
        });
      }
      return finish_optional<arrow::DoubleBuilder>(arrow::float64(), sums, present);
    } else if constexpr (kUnsigned<A> || kSigned<A> || kBool<A>) {
      // Unsigned input sums as UInt64, signed and boolean as Int64. The sum
      // is exact in 128 bits (2^64 values of 64 bits cannot overflow it), so
      // only a total beyond the output type is an overflow, whatever the
      // order of the rows.
      using Sum = std::conditional_t<kUnsigned<A>, uint64_t, int64_t>;
      using Builder = std::conditional_t<kUnsigned<A>, arrow::UInt64Builder, arrow::Int64Builder>;
      std::vector<__int128> wide(ng, 0);
      for_rows_by_group(groups, [&](size_t r) {
        if (!keep[r]) return;
        wide[gid[r]] += static_cast<__int128>(a.Value(r));
        present[gid[r]] = 1;
      });
      std::vector<Sum> sums(ng, 0);
      for (size_t g = 0; g < ng; ++g) {
        if (wide[g] < static_cast<__int128>(std::numeric_limits<Sum>::min()) ||
            wide[g] > static_cast<__int128>(std::numeric_limits<Sum>::max()))
          return invalid_input("{}: integer overflow", label);
        sums[g] = static_cast<Sum>(wide[g]);
      }
      return finish_optional<Builder>(arrow::TypeTraits<typename Builder::TypeClass>::type_singleton(), sums, present);
    } else {
      return invalid_data("SUM requires numeric column");
    }
  });
}

Result<ArrayPtr> avg_per_group(const arrow::Array& values, const std::vector<uint8_t>& keep, const Groups& groups) {
  const size_t ng = groups.count();
  std::vector<uint8_t> present(ng, 0);
  std::vector<int64_t> counts(ng, 0);
  std::vector<double> avg(ng, 0.0);
  const auto& gid = groups.group_of_row;
  auto averages = [&](const auto& sums) {
    for (size_t g = 0; g < ng; ++g)
      if (counts[g] > 0) {
        present[g] = 1;
        avg[g] = static_cast<double>(static_cast<long double>(sums[g]) / counts[g]);
      }
    return finish_optional<arrow::DoubleBuilder>(arrow::float64(), avg, present);
  };
  return with_typed(values, "AVG", [&](const auto& a) -> Result<ArrayPtr> {
    using A = std::decay_t<decltype(a)>;
    if constexpr (kFloat<A>) {
      std::vector<double> sums(ng, 0.0);
      for_rows_by_group(groups, [&](size_t r) {
        if (keep[r]) sums[gid[r]] += static_cast<double>(a.Value(r)), ++counts[gid[r]];
      });
      return averages(sums);
    } else if constexpr (kUnsigned<A> || kSigned<A> || kBool<A>) {
      // 128-bit sums: 2^64 values of 64 bits cannot overflow them.
      std::vector<__int128> sums(ng, 0);
      for_rows_by_group(groups, [&](size_t r) {
        if (keep[r]) sums[gid[r]] += static_cast<__int128>(a.Value(r)), ++counts[gid[r]];
      });
      return averages(sums);
    } else {
      return invalid_data("AVG requires numeric column");
    }
  });
}

Result<ArrayPtr> extreme_per_group(const ArrayPtr& values, const std::vector<uint8_t>& keep, const Groups& groups,
                                   bool want_max) {
  std::vector<int64_t> best(groups.count(), -1);
  const auto& gid = groups.group_of_row;
  auto picked = with_typed(*values, want_max ? "MAX" : "MIN", [&](const auto& a) -> Result<ArrayPtr> {
    using A = std::decay_t<decltype(a)>;
    auto less = [&](int64_t x, int64_t y) {
      if constexpr (kBytes<A>) {
        return a.GetView(x) < a.GetView(y);
      } else if constexpr (kFloat<A>) {
        double u = a.Value(x), v = a.Value(y);
        return !std::isnan(u) && (std::isnan(v) || u < v);
      } else {
        return a.Value(x) < a.Value(y);
      }
    };
    // Ties keep the earliest row: each range walks the rows in order.
    for_rows_by_group(groups, [&](size_t r) {
      if (!keep[r]) return;
      int64_t& b = best[gid[r]];
      const auto row = static_cast<int64_t>(r);
      if (b < 0 || (want_max ? less(b, row) : less(row, b))) b = row;
    });
    return ArrayPtr();
  });
  if (!picked.ok()) return std::move(picked).error();
  std::vector<uint8_t> present(best.size());
  for (size_t g = 0; g < best.size(); ++g) present[g] = best[g] >= 0;
  ZARN_ASSIGN_OR_RETURN(auto indices, finish_optional<arrow::Int64Builder>(arrow::int64(), best, present));
  ZARN_TRY(ensure_arrow_compute());
  auto taken = arrow::compute::Take(values, indices);
  if (!taken.ok()) return invalid_data("{}", taken.status().ToString());
  return taken->make_array();
}

// Plain decimal, the fewest digits that read back as the same double.
void append_float_text(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
  } else {
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, r.ptr);
  }
}

Result<ArrayPtr> collect_per_group(const arrow::Array& values, const std::vector<uint8_t>& keep, const Groups& groups,
                                   bool as_set) {
  std::vector<std::string> texts(groups.count());
  std::vector<std::set<std::string>> seen(as_set ? groups.count() : 0);
  std::vector<uint8_t> started(groups.count(), 0);
  const auto& gid = groups.group_of_row;
  auto fold = with_typed(values, "COLLECT", [&](const auto& a) -> Result<ArrayPtr> {
    using A = std::decay_t<decltype(a)>;
    if constexpr (kBytes<A> || kBool<A> || kFloat<A> || kSigned<A> || kUnsigned<A>) {
      std::string cell;
      for (size_t r = 0; r < gid.size(); ++r) {
        if (!keep[r]) continue;
        cell.clear();
        if constexpr (kBytes<A>) cell = a.GetView(r);
        else if constexpr (kBool<A>) cell = a.Value(r) ? "true" : "false";
        else if constexpr (kFloat<A>) append_float_text(cell, static_cast<double>(a.Value(r)));
        else cell = std::to_string(a.Value(r));
        const uint32_t g = gid[r];
        if (as_set && !seen[g].insert(cell).second) continue;
        if (started[g]) texts[g] += '\0';
        started[g] = 1;
        texts[g] += cell;
      }
    }
    return ArrayPtr();
  });
  (void)fold;  // kinds outside the list contribute nothing
  std::vector<uint8_t> all(texts.size(), 1);
  return finish_optional<arrow::StringBuilder>(arrow::utf8(), texts, all);
}

// One array per fraction; each group's values are sorted once for all.
Result<std::vector<ArrayPtr>> percentiles_of_groups(const arrow::Array& values, const std::vector<uint8_t>& keep,
                                                    const Groups& groups, std::span<const double> fractions) {
  std::vector<std::vector<double>> per_group(groups.count());
  const auto& gid = groups.group_of_row;
  auto fold = with_typed(values, "PERCENTILE_APPROX", [&](const auto& a) -> Result<ArrayPtr> {
    using A = std::decay_t<decltype(a)>;
    if constexpr (kFloat<A> || kSigned<A> || kUnsigned<A>) {
      for (size_t r = 0; r < gid.size(); ++r)
        if (keep[r]) per_group[gid[r]].push_back(static_cast<double>(a.Value(r)));
      return ArrayPtr();
    } else {
      return invalid_data("PERCENTILE_APPROX requires numeric column");
    }
  });
  if (!fold.ok()) return std::move(fold).error();
  std::vector<std::vector<double>> out(fractions.size(), std::vector<double>(groups.count(), 0.0));
  std::vector<uint8_t> present(groups.count(), 0);
  // Each group is sorted on its own: the groups are shared out over the pool.
  parallel::for_range(per_group.size(), 256, [&](size_t begin, size_t end) {
    for (size_t g = begin; g < end; ++g) {
      auto& v = per_group[g];
      if (v.empty()) continue;
      std::sort(v.begin(), v.end(), [](double x, double y) { return !std::isnan(x) && (std::isnan(y) || x < y); });
      for (size_t f = 0; f < fractions.size(); ++f) {
        const double fraction = std::isnan(fractions[f]) ? 0.5 : std::clamp(fractions[f], 0.0, 1.0);
        out[f][g] = v[static_cast<size_t>(std::llround(static_cast<double>(v.size() - 1) * fraction))];
      }
      present[g] = 1;
    }
  });
  std::vector<ArrayPtr> arrays;
  for (const auto& column : out) {
    ZARN_ASSIGN_OR_RETURN(auto array, finish_optional<arrow::DoubleBuilder>(arrow::float64(), column, present));
    arrays.push_back(std::move(array));
  }
  return arrays;
}

Result<ArrayPtr> percentile_per_group(const arrow::Array& values, const std::vector<uint8_t>& keep,
                                      const Groups& groups, double fraction) {
  ZARN_ASSIGN_OR_RETURN(auto arrays, percentiles_of_groups(values, keep, groups, std::span(&fraction, 1)));
  return arrays.front();
}

}  // namespace

Result<ArrayPtr> aggregate_per_group(AggFunc func, bool distinct, const ArrayPtr& raw_values, const Groups& groups,
                                     std::string_view label, AggregationBudget* budget, double fraction) {
  if (!raw_values) return count_per_group(nullptr, nullptr, groups);
  ZARN_ASSIGN_OR_RETURN(ArrayPtr values, decode_dictionary(raw_values));
  ZARN_ASSIGN_OR_RETURN(auto keep, contributing_rows(values, distinct, groups, budget));
  switch (func) {
    case AggFunc::Count: return count_per_group(values, &keep, groups);
    case AggFunc::Sum: return sum_per_group(*values, keep, groups, label);
    case AggFunc::Avg: return avg_per_group(*values, keep, groups);
    case AggFunc::Min: return extreme_per_group(values, keep, groups, false);
    case AggFunc::Max: return extreme_per_group(values, keep, groups, true);
    case AggFunc::CollectList: return collect_per_group(*values, keep, groups, false);
    case AggFunc::CollectSet: return collect_per_group(*values, keep, groups, true);
    case AggFunc::Percentile: return percentile_per_group(*values, keep, groups, fraction);
  }
  return invalid_input("{}: unknown aggregate", label);
}

Result<std::vector<ArrayPtr>> percentiles_per_group(const ArrayPtr& raw_values, const Groups& groups,
                                                    std::span<const double> fractions, AggregationBudget* budget) {
  ZARN_ASSIGN_OR_RETURN(ArrayPtr values, decode_dictionary(raw_values));
  ZARN_ASSIGN_OR_RETURN(auto keep, contributing_rows(values, false, groups, budget));
  return percentiles_of_groups(*values, keep, groups, fractions);
}

}  // namespace zarn::query
