#include "query/executor/window/window_values.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

#include "common/tasks/cancel.h"
#include "common/arrow_support.h"
#include "common/tasks/parallel.h"
#include "query/executor/table_names.h"
#include "query/executor/window/partitions.h"

namespace zarn::query {

namespace {

bool is_integer_kind(arrow::Type::type t) {
  using T = arrow::Type;
  return t == T::INT8 || t == T::INT16 || t == T::INT32 || t == T::INT64 || t == T::UINT8 || t == T::UINT16 ||
         t == T::UINT32 || t == T::UINT64;
}

bool is_value_function(std::string_view n) {
  for (std::string_view v : {"LAG", "LEAD", "FIRST_VALUE", "LAST_VALUE", "NTH_VALUE", "SUM", "RUNNING_SUM", "AVG",
                             "MIN", "MAX"})
    if (n == v) return true;
  return false;
}

// The argument column as Int64 or Float64 (narrower kinds widened); null
// when it is absent or of another kind.
Result<std::shared_ptr<arrow::Array>> numeric_argument(const WindowCall& call, const arrow::RecordBatch& batch) {
  if (call.args.empty()) return std::shared_ptr<arrow::Array>();
  auto column = batch_column_by_name(batch, call.args[0]);
  if (!column) return std::shared_ptr<arrow::Array>();
  const auto t = column->type_id();
  if (t == arrow::Type::INT64 || t == arrow::Type::DOUBLE) return column;
  if (!is_integer_kind(t) && t != arrow::Type::FLOAT) return std::shared_ptr<arrow::Array>();
  ZARN_TRY(ensure_arrow_compute());
  auto cast = arrow::compute::Cast(*column, t == arrow::Type::FLOAT ? arrow::float64() : arrow::int64());
  if (!cast.ok()) return invalid_input("Window function {}: {}", call.name, cast.status().ToString());
  return *cast;
}

// "3" and "Int64(3)" both read 3.
std::string_view numeric_text(std::string_view s) {
  while (s.starts_with("Int64(")) s.remove_prefix(6);
  while (s.ends_with(')')) s.remove_suffix(1);
  return s;
}

// Argument i read as a decimal T with an optional '+' (a '-' only where T
// is signed); the fallback when absent, unreadable or out of range.
template <class T>
T integer_argument(const WindowCall& call, size_t i, T fallback) {
  if (call.args.size() <= i) return fallback;
  std::string_view s = numeric_text(call.args[i]);
  if (s.starts_with('+')) s.remove_prefix(1);
  T v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return fallback;
  return v;
}

// One value per input row; every entry NULL until written.
template <class T>
struct Values {
  std::vector<T> value;
  std::vector<uint8_t> valid;
  explicit Values(int64_t rows) : value(rows), valid(rows, 0) {}
  void set(int64_t row, T v) {
    value[row] = v;
    valid[row] = 1;
  }
};

template <class T>
Result<std::shared_ptr<arrow::Array>> finish(const Values<T>& v) {
  using Builder = std::conditional_t<std::is_same_v<T, double>, arrow::DoubleBuilder, arrow::Int64Builder>;
  Builder b;
  arrow::Status st = b.AppendValues(v.value.data(), static_cast<int64_t>(v.value.size()), v.valid.data());
  std::shared_ptr<arrow::Array> out;
  if (st.ok()) st = b.Finish(&out);
  if (!st.ok()) return invalid_data("{}", st.ToString());
  return out;
}

// body(partition) for every partition, on the pool. Each writes only its
// own rows' values.
template <class Body>
void for_each_partition(const Partitioning& p, Body body) {
  const size_t count = p.count();
  parallel::for_range(count, std::max<size_t>(1, count / (parallel::concurrency() * 8)), [&](size_t b, size_t e) {
    for (size_t k = b; k < e; ++k) body(p.partition(k));
  });
}

// Ranking functions: they read only positions and peers. The function is
// chosen once, outside the per-row loop.
template <class T>
void rank_values(const WindowCall& call, const Partitioning& p, Values<T>& out) {
  const std::string& f = call.name;
  const bool uses_peers = f == "RANK" || f == "DENSE_RANK" || f == "PERCENT_RANK";
  const bool dense_rank = f == "DENSE_RANK", percent = f == "PERCENT_RANK";
  const int64_t buckets = f == "NTILE" ? integer_argument<int64_t>(call, 0, 4) : 0;
  for_each_partition(p, [&](std::span<const int64_t> part) {
    const int64_t n = static_cast<int64_t>(part.size());
    if (f == "ROW_NUMBER" || f == "COUNT") {
      const bool count = f == "COUNT";
      for (int64_t i = 0; i < n; ++i) out.set(part[i], static_cast<T>(count ? n : i + 1));
    } else if (f == "NTILE") {
      for (int64_t i = 0; i < n; ++i) {
        // Wide product: a huge bucket count must not overflow.
        const auto bucket = static_cast<__int128>(i) * buckets / n + 1;
        out.set(part[i], static_cast<T>(std::min<__int128>(buckets, bucket)));
      }
    } else if (uses_peers) {
      int64_t rank = 1, dense = 1;
      for (int64_t i = 0; i < n; ++i) {
        if (i > 0 && !p.peers(part[i - 1], part[i])) {
          rank = i + 1;
          ++dense;
        }
        if (percent) out.set(part[i], n == 1 ? T(0) : static_cast<T>(double(rank - 1) / double(n - 1)));
        else out.set(part[i], static_cast<T>(dense_rank ? dense : rank));
      }
    } else if (f == "CUME_DIST") {
      for (int64_t i = 0; i < n;) {
        int64_t end = i + 1;
        while (end < n && p.peers(part[i], part[end])) ++end;
        for (int64_t k = i; k < end; ++k) out.set(part[k], static_cast<T>(double(end) / double(n)));
        i = end;
      }
    }
  });
}

// Value functions over a numeric column of element type T. False when an
// integer sum leaves the 64-bit range.
template <class T, class ArrayType>
bool value_function(const WindowCall& call, const Partitioning& p, const ArrayType* src, Values<T>& out) {
  const std::string& f = call.name;
  if (!src) return true;
  std::atomic<bool> fits = true;
  auto present = [&](int64_t row) { return src->IsValid(row); };
  auto copy = [&](int64_t to, int64_t from) {
    if (present(from)) out.set(to, static_cast<T>(src->Value(from)));
  };
  auto add = [&fits](T a, T b) {
    if constexpr (std::is_same_v<T, double>) {
      return a + b;
    } else {
      T r;
      if (__builtin_add_overflow(a, b, &r)) fits.store(false, std::memory_order_relaxed);
      return r;
    }
  };
  const uint64_t k = (f == "LAG" || f == "LEAD" || f == "NTH_VALUE") ? integer_argument<uint64_t>(call, 1, 1) : 0;
  for_each_partition(p, [&](std::span<const int64_t> part) {
    const uint64_t n = part.size();
    if (n == 0) return;
    if (f == "LAG" || f == "LEAD") {
      for (uint64_t i = 0; i < n; ++i) {
        if (f == "LAG" && i >= k) copy(part[i], part[i - k]);
        if (f == "LEAD" && k < n - i) copy(part[i], part[i + k]);
      }
    } else if (f == "FIRST_VALUE" || f == "LAST_VALUE" || f == "NTH_VALUE") {
      uint64_t at = f == "FIRST_VALUE" ? 0 : f == "LAST_VALUE" ? n - 1 : k - 1;
      if (f == "NTH_VALUE" && (k == 0 || k > n)) return;
      for (uint64_t i = 0; i < n; ++i) copy(part[i], part[at]);
    } else if (f == "RUNNING_SUM" || (f == "SUM" && call.ordered)) {
      T sum = 0;
      for (uint64_t i = 0; i < n; ++i) {
        if (present(part[i])) sum = add(sum, static_cast<T>(src->Value(part[i])));
        out.set(part[i], sum);
      }
    } else if (f == "SUM" || f == "AVG") {
      T sum = std::is_same_v<T, double> ? T(-0.0) : T(0);
      uint64_t count = 0;
      for (uint64_t i = 0; i < n; ++i)
        if (present(part[i])) {
          sum = add(sum, static_cast<T>(src->Value(part[i])));
          ++count;
        }
      for (uint64_t i = 0; i < n; ++i) {
        if (f == "SUM") out.set(part[i], sum);
        else out.set(part[i], count == 0 ? T(0) : static_cast<T>(double(sum) / double(count)));
      }
    } else if (f == "MIN" || f == "MAX") {
      std::optional<T> best;
      for (uint64_t i = 0; i < n; ++i) {
        if (!present(part[i])) continue;
        T v = static_cast<T>(src->Value(part[i]));
        if constexpr (std::is_same_v<T, double>) {
          if (std::isnan(v)) continue;
        }
        if (!best || (f == "MIN" ? v < *best : v > *best)) best = v;
      }
      if (best)
        for (uint64_t i = 0; i < n; ++i) out.set(part[i], *best);
    }
  });
  return fits.load();
}

}  // namespace

bool window_output_is_float(const WindowCall& call, const arrow::RecordBatch& batch) {
  const std::string& f = call.name;
  if (f == "PERCENT_RANK" || f == "CUME_DIST" || f == "AVG") return true;
  if (!is_value_function(f) || call.args.empty()) return false;
  auto column = batch_column_by_name(batch, call.args[0]);
  return column && (column->type_id() == arrow::Type::DOUBLE || column->type_id() == arrow::Type::FLOAT);
}

Result<std::shared_ptr<arrow::Array>> window_values(const WindowCall& call, const Partitioning& p,
                                                    const arrow::RecordBatch& batch) {
  ZARN_TRY(check_cancelled());
  const int64_t rows = batch.num_rows();
  std::shared_ptr<arrow::Array> source;
  if (is_value_function(call.name)) {
    ZARN_ASSIGN_OR_RETURN(source, numeric_argument(call, batch));
  }
  const bool as_float = window_output_is_float(call, batch);
  // An integer sum past 64 bits is the error a plain SUM gives, not a
  // wrapped number.
  auto overflow = [&] { return invalid_input("{}: integer overflow", call.name); };
  if (as_float) {
    Values<double> out(rows);
    if (!is_value_function(call.name)) rank_values(call, p, out);
    else if (source && source->type_id() == arrow::Type::DOUBLE)
      value_function(call, p, static_cast<const arrow::DoubleArray*>(source.get()), out);
    else if (source && !value_function(call, p, static_cast<const arrow::Int64Array*>(source.get()), out))
      return overflow();
    return finish(out);
  }
  Values<int64_t> out(rows);
  if (!is_value_function(call.name)) rank_values(call, p, out);
  else if (source && source->type_id() == arrow::Type::INT64 &&
           !value_function(call, p, static_cast<const arrow::Int64Array*>(source.get()), out))
    return overflow();
  return finish(out);
}

}  // namespace zarn::query
