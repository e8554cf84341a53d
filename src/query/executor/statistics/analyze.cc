/*
 * Gathers per-column statistics of a table and answers them as one row per column. analyze_table
 * notes the table's change counter, reads the merged rows into one Arrow batch and passes it to
 * collect_table_stats, which picks one sampling step for the batch and runs collect_column on each
 * column. The counter is compared again after the scan: if it moved, neither the cache nor the
 * statistics file is updated, though the caller still gets the figures. The counter therefore has
 * to be read before the table is opened.
 */
#include "query/executor/statistics/analyze.h"

#include <arrow/api.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "common/files/fs.h"
#include "common/memory.h"
#include "query/executor/core/open_storage_cache.h"
#include "query/executor/dml/dml_table.h"
#include "storage/api/change_marks.h"
#include "storage/api/index_reads.h"
#include "storage/api/merged_reads.h"

namespace zarn::query {

namespace {

using data::Value;
using data::ValueKind;

// The bucket width is computed as the range times 0.03125, which is 1/32, so this count and that
// factor must change together.
constexpr int kBuckets = 32;
constexpr size_t kMostCommon = 16;
constexpr uint64_t kSampleTarget = 100000;

// A column holding only other kinds ends up without a numeric range or histogram. Integers beyond
// 2^53 may be rounded by the conversion.
std::optional<double> numeric(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Int64: return double(v.as_int64());
    case ValueKind::UInt64: return double(v.as_uint64());
    case ValueKind::Float64: return v.as_float64();
    default: return std::nullopt;
  }
}

// Two passes are needed because the histogram's bounds are known only after the first. Nulls and
// extremes come from every row; only the distinct and most common values depend on `step`, which
// must be at least 1 because it is a divisor.
ColumnStats collect_column(const arrow::Array& column, uint64_t n, uint64_t step) {
  ColumnStats c;
  std::unordered_map<std::string, uint64_t> counts;
  bool seen = false;
  for (uint64_t r = 0; r < n; ++r) {
    if (column.IsNull(int64_t(r))) {
      c.null_count += 1;
      continue;
    }
    const Value v = storage::arrow_value_at(column, int64_t(r));
    std::string t = v.fmt();
    if (auto x = numeric(v)) {
      // fmin and fmax return the other operand when one is NaN, so a NaN met first gives way to
      // the next number.
      c.numeric_min = c.numeric_min ? std::fmin(*c.numeric_min, *x) : *x;
      c.numeric_max = c.numeric_max ? std::fmax(*c.numeric_max, *x) : *x;
    }
    if (!seen) {
      c.min_value = c.max_value = t;
      seen = true;
    } else {
      // Texts are compared as strings, not as numbers: of 9 and 10, the smallest text is "10" and
      // the largest "9".
      if (t < c.min_value) c.min_value = t;
      if (t > c.max_value) c.max_value = t;
    }
    // The text may be moved out only here, after the comparisons have used it.
    if (r % step == 0) counts[std::move(t)] += 1;
  }
  const uint64_t distinct = counts.size();
  if (step == 1) {
    c.ndv = distinct;
  } else {
    // Rounded up to the number of rows at multiples of step. With 250,000 rows and step 2, 125,000
    // are sampled, so 1,000 distinct texts give an estimate of 2,000.
    const uint64_t sampled = std::max<uint64_t>(1, (n + step - 1) / step);
    c.ndv = std::min<uint64_t>(n, uint64_t(std::llround(double(n) * double(distinct) / double(sampled))));
  }
  for (auto& [text, k] : counts) {
    // Scales a sampled count back to the whole table (40 at step 2 becomes 80), stopping at the
    // largest value instead of wrapping.
    const uint64_t scaled = k > std::numeric_limits<uint64_t>::max() / step ? std::numeric_limits<uint64_t>::max()
                                                                            : k * step;
    c.most_common.emplace_back(text, scaled);
  }
  // Equal counts are ordered by text because the hash map's order is arbitrary; otherwise the cut
  // below could keep different values for the same data.
  std::sort(c.most_common.begin(), c.most_common.end(),
            [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });
  if (c.most_common.size() > kMostCommon) c.most_common.resize(kMostCommon);

  // Fails for a column with no numbers, only NaN or a single value, which would have a bucket
  // width of zero.
  if (c.numeric_min && c.numeric_max && *c.numeric_max > *c.numeric_min) {
    const double lo = *c.numeric_min;
    const double w = (*c.numeric_max - lo) * 0.03125;
    c.histogram.resize(kBuckets);
    for (int i = 0; i < kBuckets; ++i) {
      c.histogram[size_t(i)].low = lo + i * w;
      c.histogram[size_t(i)].high = i == kBuckets - 1 ? *c.numeric_max : lo + (i + 1) * w;
    }
    for (uint64_t r = 0; r < n; ++r) {
      if (column.IsNull(int64_t(r))) continue;
      auto x = numeric(storage::arrow_value_at(column, int64_t(r)));
      if (!x) continue;
      const double q = (*x - lo) / w;
      // Clamped while still a double, since converting NaN or an out-of-range double to int is
      // undefined. For a range of 0 to 64 the width is 2: value 5 gives 2.5 and bucket 2, while 64
      // gives 32 and lands in bucket 31.
      int b = (std::isnan(q) || q < 0) ? 0 : q > kBuckets - 1 ? kBuckets - 1 : int(q);
      c.histogram[size_t(b)].count += 1;
    }
  }
  return c;
}

uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch gives 0 instead of wrapping to a huge unsigned number.
  if (since.count() < 0) return 0;
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

Result<std::shared_ptr<arrow::Array>> text_array(const std::vector<std::string>& values) {
  arrow::StringBuilder b(memory::arrow_pool());
  for (const auto& v : values)
    if (auto st = b.Append(v); !st.ok()) return invalid_data("{}", st.ToString());
  std::shared_ptr<arrow::Array> out;
  if (auto st = b.Finish(&out); !st.ok()) return invalid_data("{}", st.ToString());
  return out;
}

Result<std::shared_ptr<arrow::Array>> int_array(const std::vector<int64_t>& values) {
  arrow::Int64Builder b(memory::arrow_pool());
  if (auto st = b.AppendValues(values); !st.ok()) return invalid_data("{}", st.ToString());
  std::shared_ptr<arrow::Array> out;
  if (auto st = b.Finish(&out); !st.ok()) return invalid_data("{}", st.ToString());
  return out;
}

}  // namespace

TableStats collect_table_stats(const arrow::RecordBatch& batch) {
  TableStats stats;
  const uint64_t n = uint64_t(batch.num_rows());
  // Integer division: 199,999 rows still give step 1, 200,000 give 2 and 350,000 give 3, so
  // sampling visits at least 100,000 rows.
  const uint64_t step = std::max<uint64_t>(1, n / kSampleTarget);
  stats.row_count = n;
  for (int c = 0; c < batch.num_columns(); ++c)
    stats.columns.insert_or_assign(batch.schema()->field(c)->name(), collect_column(*batch.column(c), n, step));
  return stats;
}

Result<ExecutionResult> analyze_table(const std::filesystem::path& table_path, const std::string& table_name) {
  ZARN_TRY(require_table(table_path, table_name));
  const uint64_t epoch = storage::table_epoch(table_path);
  ZARN_ASSIGN_OR_RETURN(auto table, get_or_open_table_storage(table_path));
  ZARN_ASSIGN_OR_RETURN(auto batch, storage::read_rows_to_arrow(*table, std::nullopt, 0, std::nullopt));
  TableStats stats = collect_table_stats(*batch);
  stats.collected_at = now_ms();
  const bool memory = storage::is_memory_table_path(table_path);
  stats.data_size = memory ? 0 : table_data_bytes(table_path);
  // Statistics of a table that changed while it was read would describe
  // neither state: they are kept only when the counter stood still.
  if (storage::table_epoch(table_path) == epoch) {
    // A failed write is ignored: the statistics still reach the cache and the caller.
    if (!memory) (void)fs::write_file_atomic(table_stats_path(table_path).string(), encode_table_stats(stats));
    cache_table_stats(table_path, stats, epoch);
  }

  std::vector<std::string> names, types, mins, maxs;
  std::vector<int64_t> rows, nulls, ndvs;
  for (int c = 0; c < batch->num_columns(); ++c) {
    const auto& field = batch->schema()->field(c);
    const ColumnStats& s = stats.columns.at(field->name());
    names.push_back(field->name());
    types.push_back(field->type()->ToString());
    rows.push_back(int64_t(stats.row_count));
    nulls.push_back(int64_t(s.null_count));
    ndvs.push_back(int64_t(s.ndv));
    mins.push_back(s.min_value);
    maxs.push_back(s.max_value);
  }
  auto schema = arrow::schema({arrow::field("column_name", arrow::utf8(), false),
                               arrow::field("column_type", arrow::utf8(), false),
                               arrow::field("row_count", arrow::int64(), false),
                               arrow::field("null_count", arrow::int64(), false),
                               arrow::field("ndv", arrow::int64(), false), arrow::field("min_value", arrow::utf8()),
                               arrow::field("max_value", arrow::utf8())});
  std::vector<std::shared_ptr<arrow::Array>> columns;
  ZARN_ASSIGN_OR_RETURN(auto a0, text_array(names));
  ZARN_ASSIGN_OR_RETURN(auto a1, text_array(types));
  ZARN_ASSIGN_OR_RETURN(auto a2, int_array(rows));
  ZARN_ASSIGN_OR_RETURN(auto a3, int_array(nulls));
  ZARN_ASSIGN_OR_RETURN(auto a4, int_array(ndvs));
  ZARN_ASSIGN_OR_RETURN(auto a5, text_array(mins));
  ZARN_ASSIGN_OR_RETURN(auto a6, text_array(maxs));
  // The arrays must follow the order of the schema's fields, each with one entry per table column.
  return ExecutionResult::of_batch(
      arrow::RecordBatch::Make(schema, int64_t(names.size()), {a0, a1, a2, a3, a4, a5, a6}));
}

}  // namespace zarn::query
