#include "query/executor/window/window_values.h"

#include "common/memory.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <functional>
#include <optional>
#include <string_view>

#include "common/arrow_support.h"
#include "common/memory.h"
#include "common/tasks/cancel.h"
#include "common/tasks/parallel.h"
#include "query/executor/core/table_names.h"
#include "query/executor/select/projection.h"
#include "query/executor/window/frames.h"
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

// The functions whose value depends on the row's frame.
bool reads_frame(std::string_view n) {
  for (std::string_view v : {"FIRST_VALUE", "LAST_VALUE", "NTH_VALUE", "SUM", "AVG", "COUNT", "MIN", "MAX"})
    if (n == v) return true;
  return false;
}

// The functions that add values up; the others only pick or compare them.
bool sums(std::string_view n) { return n == "SUM" || n == "AVG" || n == "RUNNING_SUM"; }

// The argument column as Int64 or Float64 (narrower kinds widened, and
// booleans as 0 and 1 for the sums, as plain SUM and AVG read them); null
// when it is absent or of another kind.
Result<std::shared_ptr<arrow::Array>> numeric_argument(const WindowCall& call, const arrow::RecordBatch& batch) {
  if (call.args.empty()) return std::shared_ptr<arrow::Array>();
  auto column = batch_column_by_name(batch, call.args[0]);
  if (!column) return std::shared_ptr<arrow::Array>();
  const auto t = column->type_id();
  if (t == arrow::Type::INT64 || t == arrow::Type::DOUBLE) return column;
  const bool counted_bool = t == arrow::Type::BOOL && sums(call.name);
  if (!is_integer_kind(t) && t != arrow::Type::FLOAT && !counted_bool) return std::shared_ptr<arrow::Array>();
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
  // Scratch memory: a large window's buffers reuse the pages of the last
  // query's instead of faulting in fresh ones.
  memory::ScratchVector<T> value;
  memory::ScratchVector<uint8_t> valid;
  explicit Values(int64_t rows) : value(rows, T{}), valid(rows, 0) {}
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
  const bool row_number = f == "ROW_NUMBER", ntile = f == "NTILE";
  for_each_partition(p, [&](std::span<const int64_t> part) {
    const int64_t n = static_cast<int64_t>(part.size());
    // A large partition is cut into stretches on the pool; each row writes
    // only its own value.
    const int64_t stretch = 16384;
    const size_t stretches = n >= 4 * stretch ? static_cast<size_t>((n + stretch - 1) / stretch) : 1;
    auto bounds = [&](size_t s) {
      return std::pair<int64_t, int64_t>(static_cast<int64_t>(s) * n / static_cast<int64_t>(stretches),
                                         static_cast<int64_t>(s + 1) * n / static_cast<int64_t>(stretches));
    };
    auto each_stretch = [&](const std::function<void(size_t)>& body) {
      if (stretches == 1) body(0);
      else parallel::for_each(stretches, body);
    };
    if (row_number) {
      each_stretch([&](size_t s) {
        const auto [b, e] = bounds(s);
        for (int64_t i = b; i < e; ++i) out.set(part[i], static_cast<T>(i + 1));
      });
    } else if (ntile) {
      each_stretch([&](size_t s) {
        const auto [b, e] = bounds(s);
        // The first n % buckets buckets hold one row more than the others;
        // with more buckets than rows each row is a bucket of its own.
        const int64_t per = buckets >= n ? 0 : n / buckets, extra = buckets >= n ? n : n % buckets;
        const int64_t wide = extra * (per + 1);
        for (int64_t i = b; i < e; ++i) {
          const int64_t bucket = i < wide ? i / (per + 1) + 1 : extra + (i - wide) / per + 1;
          out.set(part[i], static_cast<T>(bucket));
        }
      });
    } else if (uses_peers) {
      // A peer run starts at the first row and at each row not tied to the
      // one before. RANK is one past the place of the row's run start,
      // DENSE_RANK the number of run starts up to the row: each stretch
      // learns both from the stretches before it.
      auto starts_run = [&](int64_t i) { return i == 0 || !p.tied_to_previous(&part[i]); };
      std::vector<int64_t> last_start(stretches, -1), run_starts(stretches, 0);
      if (stretches > 1)
        each_stretch([&](size_t s) {
          const auto [b, e] = bounds(s);
          for (int64_t i = b; i < e; ++i)
            if (starts_run(i)) {
              last_start[s] = i;
              ++run_starts[s];
            }
        });
      std::vector<int64_t> start_before(stretches, 0), dense_before(stretches, 0);
      for (size_t s = 1; s < stretches; ++s) {
        start_before[s] = last_start[s - 1] >= 0 ? last_start[s - 1] : start_before[s - 1];
        dense_before[s] = dense_before[s - 1] + run_starts[s - 1];
      }
      each_stretch([&](size_t s) {
        const auto [b, e] = bounds(s);
        int64_t start = start_before[s], dense = dense_before[s];
        for (int64_t i = b; i < e; ++i) {
          if (starts_run(i)) {
            start = i;
            ++dense;
          }
          const int64_t rank = start + 1;
          if (percent) out.set(part[i], n == 1 ? T(0) : static_cast<T>(double(rank - 1) / double(n - 1)));
          else out.set(part[i], static_cast<T>(dense_rank ? dense : rank));
        }
      });
    } else if (f == "CUME_DIST") {
      for (int64_t i = 0; i < n;) {
        int64_t end = i + 1;
        while (end < n && p.tied_to_previous(&part[end])) ++end;
        for (int64_t k = i; k < end; ++k) out.set(part[k], static_cast<T>(double(end) / double(n)));
        i = end;
      }
    }
  });
}

// Folds of a frame's values that skip NULLs. Integer sums are exact in
// 128 bits; only a frame total outside 64 bits is an overflow.
template <class T>
struct SumFold {
  using Sum = std::conditional_t<std::is_same_v<T, double>, double, __int128>;
  Sum sum = 0;
  int64_t count = 0;  // values in the fold; 0: the empty fold
  static SumFold of(T v) { return {static_cast<Sum>(v), 1}; }
  static SumFold combine(const SumFold& a, const SumFold& b) {
    if (a.count == 0) return b;
    if (b.count == 0) return a;
    return {a.sum + b.sum, a.count + b.count};
  }
};

template <class T, bool Greatest>
struct ExtremeFold {
  T best{};
  bool has = false;
  static ExtremeFold of(T v) {
    if constexpr (std::is_same_v<T, double>) {
      if (std::isnan(v)) return {};  // MIN and MAX pass over NaN
    }
    return {v, true};
  }
  static ExtremeFold combine(const ExtremeFold& a, const ExtremeFold& b) {
    if (!a.has) return b;
    if (!b.has) return a;
    return (Greatest ? b.best > a.best : b.best < a.best) ? b : a;
  }
};

// The fold of a window whose ends only move forwards: a stack of pushed
// values with their running fold, and a front stack whose entries hold the
// fold from themselves to the front's end, refilled from the pushed ones
// when empty. Each row costs O(1) amortised and nothing is ever taken back
// out of a sum (no cancellation, infinities and NaN stay exact).
template <class Fold>
class SlidingFold {
 public:
  void push(const Fold& f) {
    back_.push_back(f);
    back_fold_ = Fold::combine(back_fold_, f);
  }
  void pop() {
    if (front_.empty()) {
      for (size_t k = back_.size(); k-- > 0;)
        front_.push_back(front_.empty() ? back_[k] : Fold::combine(back_[k], front_.back()));
      back_.clear();
      back_fold_ = Fold{};
    }
    front_.pop_back();
  }
  Fold fold() const { return front_.empty() ? back_fold_ : Fold::combine(front_.back(), back_fold_); }
  void clear() {
    front_.clear();
    back_.clear();
    back_fold_ = Fold{};
  }

 private:
  std::vector<Fold> front_, back_;
  Fold back_fold_{};
};

// emit(i, fold of row i's frame) for every row of the partition.
template <class Fold, class Of, class Emit>
void slide(const FrameBounds& frames, std::span<const int64_t> part, Of of, Emit emit) {
  SlidingFold<Fold> window;
  int64_t lo = 0, hi = 0;  // the rows in `window`
  for (size_t i = 0; i < part.size(); ++i) {
    const int64_t s = frames.start[i], e = std::max(frames.end[i], s);
    if (s >= hi) {
      window.clear();
      lo = hi = s;
    }
    while (hi < e) window.push(of(part[hi++]));
    for (; lo < s; ++lo) window.pop();
    emit(part[i], window.fold());
  }
}

// Value functions over a numeric column of element type T. False when an
// integer sum leaves the 64-bit range.
template <class T, class ArrayType>
bool value_function(const WindowCall& call, const Partitioning& p, const ArrayType* src, const arrow::Array* key,
                    Values<T>& out) {
  const std::string& f = call.name;
  if (!src) return true;
  std::atomic<bool> fits = true;
  auto present = [&](int64_t row) { return src->IsValid(row); };
  auto copy = [&](int64_t to, int64_t from) {
    if (present(from)) out.set(to, static_cast<T>(src->Value(from)));
  };
  const sql::WindowFrame frame = effective_frame(call.frame, call.ordered);
  const uint64_t k = (f == "LAG" || f == "LEAD" || f == "NTH_VALUE") ? integer_argument<uint64_t>(call, 1, 1) : 0;
  const bool lag = f == "LAG", lead = f == "LEAD";
  for_each_partition(p, [&](std::span<const int64_t> part) {
    const uint64_t n = part.size();
    if (n == 0) return;
    if (lag || lead) {
      // Each row reads one other row and writes its own: a large partition
      // is cut into stretches on the pool.
      // The rows come in the window's order, scattered over the column: the
      // cells a few rows ahead are fetched while this row's are copied.
      constexpr uint64_t kAhead = 16;
      const auto* const ahead_values = src->raw_values();
      auto shift = [&](size_t b, size_t e) {
        for (uint64_t i = b; i < e; ++i) {
          if (i + kAhead < e) {
            const int64_t later = part[i + kAhead];
            __builtin_prefetch(ahead_values + later);
            __builtin_prefetch(out.value.data() + later, 1);
            __builtin_prefetch(out.valid.data() + later, 1);
          }
          if (lag && i >= k) copy(part[i], part[i - k]);
          if (lead && k < n - i) copy(part[i], part[i + k]);
        }
      };
      if (n >= 65536) parallel::for_range(n, 16384, shift);
      else shift(0, n);
      return;
    }
    if (f == "RUNNING_SUM") {
      T sum = 0;
      for (uint64_t i = 0; i < n; ++i) {
        if (present(part[i])) {
          const T v = static_cast<T>(src->Value(part[i]));
          if constexpr (std::is_same_v<T, double>) sum += v;
          else if (__builtin_add_overflow(sum, v, &sum)) fits.store(false, std::memory_order_relaxed);
        }
        out.set(part[i], sum);
      }
      return;
    }
    const FrameBounds frames = frame_bounds(frame, p, part, key);
    if (f == "FIRST_VALUE" || f == "LAST_VALUE" || f == "NTH_VALUE") {
      for (uint64_t i = 0; i < n; ++i) {
        const int64_t s = frames.start[i], e = frames.end[i];
        if (s >= e) continue;
        if (f == "FIRST_VALUE") copy(part[i], part[s]);
        else if (f == "LAST_VALUE") copy(part[i], part[e - 1]);
        else if (k >= 1 && k <= static_cast<uint64_t>(e - s)) copy(part[i], part[s + static_cast<int64_t>(k) - 1]);
      }
      return;
    }
    if (f == "SUM" || f == "AVG") {
      const bool avg = f == "AVG";
      using Fold = SumFold<T>;
      auto of = [&](int64_t row) { return present(row) ? Fold::of(static_cast<T>(src->Value(row))) : Fold{}; };
      slide<Fold>(frames, part, of, [&](int64_t row, const Fold& v) {
        if (v.count == 0) return;
        if (avg) {
          out.set(row, static_cast<T>(static_cast<double>(v.sum) / static_cast<double>(v.count)));
        } else if constexpr (std::is_same_v<T, double>) {
          out.set(row, v.sum);
        } else if ((v.sum) < INT64_MIN || v.sum > INT64_MAX) {  // parenthesised: not read as a template
          fits.store(false, std::memory_order_relaxed);
        } else {
          out.set(row, static_cast<T>(v.sum));
        }
      });
      return;
    }
    auto extreme = [&]<bool Greatest>() {
      using Fold = ExtremeFold<T, Greatest>;
      auto of = [&](int64_t row) { return present(row) ? Fold::of(static_cast<T>(src->Value(row))) : Fold{}; };
      slide<Fold>(frames, part, of, [&](int64_t row, const Fold& v) {
        if (v.has) out.set(row, v.best);
      });
    };
    if (f == "MIN") extreme.template operator()<false>();
    else if (f == "MAX") extreme.template operator()<true>();
  });
  return fits.load();
}

// COUNT over each row's frame: its rows, or with a column argument the
// rows where that column is not NULL (a column of any kind).
void count_values(const WindowCall& call, const Partitioning& p, const arrow::RecordBatch& batch,
                  const arrow::Array* key, Values<int64_t>& out) {
  std::shared_ptr<arrow::Array> column = call.args.empty() ? nullptr : batch_column_by_name(batch, call.args[0]);
  const sql::WindowFrame frame = effective_frame(call.frame, call.ordered);
  for_each_partition(p, [&](std::span<const int64_t> part) {
    const FrameBounds frames = frame_bounds(frame, p, part, key);
    // before[i]: the counted rows at positions below i.
    std::vector<int64_t> before(part.size() + 1, 0);
    for (size_t i = 0; i < part.size(); ++i) before[i + 1] = before[i] + (!column || column->IsValid(part[i]));
    for (size_t i = 0; i < part.size(); ++i) {
      const int64_t s = frames.start[i], e = frames.end[i];
      out.set(part[i], s < e ? before[e] - before[s] : 0);
    }
  });
}

// A column of another kind (text, dates, timestamps, booleans) as the
// dense rank of each value in the order plain MIN and MAX compare (bytes
// for text), NULL where the value is NULL, and one row holding each rank:
// the numeric value functions then pick and compare ranks, and each
// picked rank reads back as its row's own value.
struct RankedColumn {
  std::shared_ptr<arrow::Array> values, ranks;
  std::vector<int64_t> row_of_rank;

  static Result<RankedColumn> of(const WindowCall& call, std::shared_ptr<arrow::Array> column) {
    column = decode_dictionary_column(column);
    ZARN_TRY(ensure_arrow_compute());
    const arrow::compute::RankOptions options(arrow::compute::SortOrder::Ascending,
                                              arrow::compute::RankOptions::Dense);
    auto ranked = arrow::compute::CallFunction("rank", {column}, &options);
    if (!ranked.ok())
      return invalid_input("Window function {}: cannot order a {} column", call.name, column->type()->ToString());
    const auto& dense = static_cast<const arrow::UInt64Array&>(*ranked->make_array());
    RankedColumn out{column, nullptr, std::vector<int64_t>(column->length() + 1, 0)};
    arrow::Int64Builder b;
    arrow::Status st = b.Reserve(column->length());
    for (int64_t row = 0; st.ok() && row < column->length(); ++row) {
      if (column->IsNull(row)) {
        b.UnsafeAppendNull();
        continue;
      }
      const auto rank = static_cast<int64_t>(dense.Value(row));
      out.row_of_rank[rank] = row;
      b.UnsafeAppend(rank);
    }
    if (st.ok()) st = b.Finish(&out.ranks);
    if (!st.ok()) return invalid_data("{}", st.ToString());
    return out;
  }

  // The column's values at the given ranks, in the column's own kind.
  Result<std::shared_ptr<arrow::Array>> values_at(const Values<int64_t>& picked) const {
    Values<int64_t> rows(static_cast<int64_t>(picked.value.size()));
    for (size_t i = 0; i < picked.value.size(); ++i)
      if (picked.valid[i]) rows.set(static_cast<int64_t>(i), row_of_rank[picked.value[i]]);
    ZARN_ASSIGN_OR_RETURN(auto indices, finish(rows));
    auto taken = arrow::compute::Take(*values, *indices);
    if (!taken.ok()) return invalid_data("{}", taken.status().ToString());
    return *taken;
  }
};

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
  if (call.name == "NTILE" && integer_argument<int64_t>(call, 0, 1) <= 0)
    return invalid_input("argument of NTILE must be greater than zero");
  const int64_t rows = batch.num_rows();
  std::shared_ptr<arrow::Array> source;
  if (is_value_function(call.name)) {
    ZARN_ASSIGN_OR_RETURN(source, numeric_argument(call, batch));
  }
  std::shared_ptr<arrow::Array> key;
  if (call.frame && reads_frame(call.name)) {
    ZARN_ASSIGN_OR_RETURN(key, range_offset_key(*call.frame, p, call.name));
  }
  std::shared_ptr<arrow::Array> other = is_value_function(call.name) && !source && !call.args.empty()
                                            ? batch_column_by_name(batch, call.args[0])
                                            : nullptr;
  if (other) {
    // The error plain SUM and AVG give over such a column.
    if (sums(call.name)) return invalid_data("{} requires numeric column", call.name == "AVG" ? "AVG" : "SUM");
    ZARN_ASSIGN_OR_RETURN(RankedColumn ranked, RankedColumn::of(call, std::move(other)));
    Values<int64_t> picked(rows);
    value_function(call, p, static_cast<const arrow::Int64Array*>(ranked.ranks.get()), key.get(), picked);
    return ranked.values_at(picked);
  }
  const bool as_float = window_output_is_float(call, batch);
  // An integer sum past 64 bits is the error a plain SUM gives, not a
  // wrapped number.
  auto overflow = [&] { return invalid_input("{}: integer overflow", call.name); };
  if (as_float) {
    Values<double> out(rows);
    if (!is_value_function(call.name)) rank_values(call, p, out);
    else if (source && source->type_id() == arrow::Type::DOUBLE)
      value_function(call, p, static_cast<const arrow::DoubleArray*>(source.get()), key.get(), out);
    else if (source && !value_function(call, p, static_cast<const arrow::Int64Array*>(source.get()), key.get(), out))
      return overflow();
    return finish(out);
  }
  Values<int64_t> out(rows);
  if (call.name == "COUNT") count_values(call, p, batch, key.get(), out);
  else if (!is_value_function(call.name)) rank_values(call, p, out);
  else if (source && source->type_id() == arrow::Type::INT64 &&
           !value_function(call, p, static_cast<const arrow::Int64Array*>(source.get()), key.get(), out))
    return overflow();
  return finish(out);
}

}  // namespace zarn::query
