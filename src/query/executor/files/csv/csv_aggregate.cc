/*
 * Computes one row of aggregates over a CSV file from per-piece partial results. The needed
 * columns are settled first, then the scan calls visit for the records, and each piece fills its
 * own ColumnState entries. Afterwards the pieces are folded in file order and one single-value
 * array is built per requested item. Whatever this path cannot answer exactly ends in
 * not_applicable, at the latest while the SUM arrays are built, so no partial answer leaves the
 * function.
 */
#include "query/executor/files/csv/csv_aggregate.h"

#include <cmath>

#include "common/arrow_support.h"
#include "common/memory.h"
#include "query/executor/files/csv/csv_piece_scan.h"
#include "kernels/group_kernels.h"

namespace zarn::query::files {

namespace {

using Batch = std::shared_ptr<arrow::RecordBatch>;
using Func = sql::AggregateFunction;

// One needed column of one piece.
struct ColumnState {
  // is_int decides which of the members below are in use: sums, prefixes and int_min/int_max for
  // integers, floats and dbl_min/dbl_max otherwise. An empty minimum or maximum means no value was
  // seen.
  bool is_int = false;
  int64_t count = 0;
  // The prefixes are the lowest and highest running sum within the piece, counted from 0. The
  // values -10, 20 give sum 10, low_prefix -10 and high_prefix 10.
  __int128 sum = 0, low_prefix = 0, high_prefix = 0;  // integer sums and their prefix extremes
  std::vector<double> floats;                          // values in file order, for float sums
  std::optional<int64_t> int_min, int_max;
  std::optional<double> dbl_min, dbl_max;
};

struct PieceResult {
  int64_t rows = 0;
  std::vector<ColumnState> columns;
};

using storage::float_less;

// next must come from later in the file than c. The comparisons are strict, so of two values that
// compare equal the earlier one stays.
void fold_min_max(ColumnState& c, const ColumnState& next) {
  if (c.is_int) {
    if (next.int_min && (!c.int_min || *next.int_min < *c.int_min)) c.int_min = next.int_min;
    if (next.int_max && (!c.int_max || *c.int_max < *next.int_max)) c.int_max = next.int_max;
  } else {
    if (next.dbl_min && (!c.dbl_min || float_less(*next.dbl_min, *c.dbl_min))) c.dbl_min = next.dbl_min;
    if (next.dbl_max && (!c.dbl_max || float_less(*c.dbl_max, *next.dbl_max))) c.dbl_max = next.dbl_max;
  }
}

bool passes(const NumericRowFilter& f, bool is_int, int64_t i, double d) {
  return is_int ? filter_passes_int(f, i) : filter_passes_double(f, d);
}

}  // namespace

FastPath<ExecutionResult> csv_scalar_aggregates(const std::string& path, const CopyOptions& options,
                                                const std::vector<CsvAggregateItem>& items,
                                                const std::vector<NumericRowFilter>& filters) {
  auto opened = CsvPieceScan::open(path, options);
  if (!opened.applicable()) return not_applicable;
  if (!opened.ok()) return std::move(opened).error();
  const CsvPieceScan scan = std::move(opened).value();
  const arrow::Schema& schema = scan.schema();

  // Needed columns: the aggregated ones, then the filtered ones.
  std::vector<int> fields;  // schema position per needed column
  // Gives the position of a column in fields, adding it on first use, so that an aggregate and a
  // filter on one column share a single parse. GetFieldIndex is -1 for a missing name and also for
  // a repeated one.
  auto need = [&](const std::string& name) -> std::optional<size_t> {
    int at = schema.GetFieldIndex(name);
    if (at < 0) return std::nullopt;
    auto id = schema.field(at)->type()->id();
    if (id != arrow::Type::INT64 && id != arrow::Type::DOUBLE) return std::nullopt;
    for (size_t k = 0; k < fields.size(); ++k)
      if (fields[k] == at) return k;
    fields.push_back(at);
    return fields.size() - 1;
  };
  std::vector<std::optional<size_t>> item_column;
  for (const auto& item : items) {
    if (!item.column) {
      if (item.func != Func::Count) return not_applicable;
      item_column.push_back(std::nullopt);
      continue;
    }
    auto k = need(*item.column);
    if (!k) return not_applicable;
    item_column.push_back(k);
  }
  std::vector<size_t> filter_column;
  for (const auto& f : filters) {
    auto k = need(f.column);
    if (!k) return not_applicable;
    if (schema.field(fields[*k])->type()->id() == arrow::Type::INT64 && !f.int_literal) return not_applicable;
    filter_column.push_back(*k);
  }
  std::vector<bool> is_int(fields.size());
  for (size_t k = 0; k < fields.size(); ++k) is_int[k] = schema.field(fields[k])->type()->id() == arrow::Type::INT64;
  if (scan.no_records()) return not_applicable;

  std::vector<PieceResult> results;
  // Per piece: the parsed values of the record at hand.
  struct Scratch {
    std::vector<int64_t> ints;
    std::vector<double> dbls;
    std::vector<bool> present;
  };
  std::vector<Scratch> scratch;
  // Has to run before the first visit, which indexes both vectors by piece. As a piece touches
  // just its own elements, no lock is needed.
  auto start = [&](size_t pieces) {
    results.assign(pieces, PieceResult{});
    scratch.assign(pieces, Scratch{std::vector<int64_t>(fields.size()), std::vector<double>(fields.size()),
                                   std::vector<bool>(fields.size())});
    for (PieceResult& r : results) {
      r.columns.resize(fields.size());
      for (size_t k = 0; k < fields.size(); ++k) r.columns[k].is_int = is_int[k];
    }
  };
  // Returns false when a value does not fit its column's type; a row the filters drop still
  // returns true.
  auto visit = [&](size_t p, const std::vector<CsvField>& record) {
    PieceResult& out = results[p];
    auto& [ints, dbls, present] = scratch[p];
    // Every needed value is parsed, also on rows the filters drop: a value
    // that does not fit would change the column's type on the general road.
    for (size_t k = 0; k < fields.size(); ++k) {
      const CsvField& field = record[size_t(fields[k])];
      present[k] = !csv_numeric_null(field);
      if (!present[k]) continue;
      if (is_int[k]) {
        auto i = parse_csv_int(field.text);
        if (!i) return false;
        ints[k] = *i;
      } else {
        auto d = parse_csv_float(field.text);
        if (!d) return false;
        dbls[k] = *d;
      }
    }
    for (size_t f = 0; f < filters.size(); ++f) {
      const size_t k = filter_column[f];
      // present is tested first because ints and dbls keep the previous record's value when a
      // field is NULL. A NULL therefore drops the row.
      if (!present[k] || !passes(filters[f], is_int[k], ints[k], dbls[k])) return true;
    }
    ++out.rows;
    for (size_t k = 0; k < fields.size(); ++k) {
      if (!present[k]) continue;
      ColumnState& c = out.columns[k];
      ++c.count;
      if (is_int[k]) {
        // The sum is updated before the prefixes, so they cover the piece's final sum as well.
        c.sum += ints[k];
        c.low_prefix = std::min(c.low_prefix, c.sum);
        c.high_prefix = std::max(c.high_prefix, c.sum);
        if (!c.int_min || ints[k] < *c.int_min) c.int_min = ints[k];
        if (!c.int_max || *c.int_max < ints[k]) c.int_max = ints[k];
      } else {
        c.floats.push_back(dbls[k]);
        if (!c.dbl_min || float_less(dbls[k], *c.dbl_min)) c.dbl_min = dbls[k];
        if (!c.dbl_max || float_less(*c.dbl_max, dbls[k])) c.dbl_max = dbls[k];
      }
    }
    return true;
  };
  const bool ran = scan.run(start, visit);
  // Stands before the test of ran, so that a failed check is returned as an error even when the
  // scan gave up.
  ZARN_TRY(scan.check_unchanged());
  if (!ran) return not_applicable;

  // Pieces in file order.
  int64_t rows = 0;
  std::vector<ColumnState> total(fields.size());
  std::vector<double> float_sums(fields.size(), 0.0);
  std::vector<bool> int_overflow(fields.size(), false);
  for (size_t k = 0; k < fields.size(); ++k) total[k].is_int = is_int[k];
  for (const PieceResult& p : results) {
    rows += p.rows;
    for (size_t k = 0; k < fields.size(); ++k) {
      const ColumnState& c = p.columns[k];
      ColumnState& t = total[k];
      if (is_int[k]) {
        // Shifting the piece's prefixes by the sum so far gives the extremes the running sum would
        // reach in one pass. With INT64_MAX in the first piece and 1, -1 in the second, hi is
        // INT64_MAX + 1 and the column is marked, though the final sum would fit.
        const __int128 lo = t.sum + c.low_prefix, hi = t.sum + c.high_prefix;
        if (lo < INT64_MIN || hi > INT64_MAX) int_overflow[k] = true;
        t.sum += c.sum;
      } else {
        // Adding up per-piece subtotals would round differently: (0.1 + 0.2) + 0.3 is not the same
        // double as 0.1 + (0.2 + 0.3).
        for (double v : c.floats) float_sums[k] += v;
      }
      t.count += c.count;
      fold_min_max(t, c);
    }
  }

  arrow::FieldVector out_fields;
  arrow::ArrayVector arrays;
  for (size_t i = 0; i < items.size(); ++i) {
    const CsvAggregateItem& item = items[i];
    std::shared_ptr<arrow::Array> array;
    auto int_array = [&](std::optional<int64_t> v) {
      arrow::Int64Builder b(memory::arrow_pool());
      (void)(v ? b.Append(*v) : b.AppendNull());
      (void)b.Finish(&array);
    };
    auto dbl_array = [&](std::optional<double> v) {
      arrow::DoubleBuilder b(memory::arrow_pool());
      (void)(v ? b.Append(*v) : b.AppendNull());
      (void)b.Finish(&array);
    };
    if (!item_column[i]) {
      // COUNT(*) takes the rows that passed the filters, NULLs or not, while COUNT of a column
      // takes t.count.
      int_array(rows);
    } else {
      const size_t k = *item_column[i];
      const ColumnState& t = total[k];
      switch (item.func) {
        case Func::Count: int_array(t.count); break;
        case Func::Sum:
          if (is_int[k]) {
            // The overflow mark matters to SUM alone; AVG, MIN, MAX and COUNT over the same column
            // are still answered.
            if (int_overflow[k]) return not_applicable;
            // Without values SUM is NULL, not 0. The cast loses nothing, since the prefix test
            // above includes the final sum.
            int_array(t.count ? std::optional<int64_t>(int64_t(t.sum)) : std::nullopt);
          } else {
            dbl_array(t.count ? std::optional<double>(float_sums[k]) : std::nullopt);
          }
          break;
        case Func::Avg: {
          std::optional<double> avg;
          // AVG divides the wide sum as a long double and rounds to double at the end, so 1 and 2
          // give 1.5. No values leave avg empty, which becomes NULL.
          if (t.count)
            avg = is_int[k] ? double(static_cast<long double>(t.sum) / t.count)
                            : double(static_cast<long double>(float_sums[k]) / t.count);
          dbl_array(avg);
          break;
        }
        case Func::Min:
          if (is_int[k]) int_array(t.int_min);
          else dbl_array(t.dbl_min);
          break;
        case Func::Max:
          if (is_int[k]) int_array(t.int_max);
          else dbl_array(t.dbl_max);
          break;
      }
    }
    if (!array) return arrow_invalid_data(arrow::Status::Invalid("aggregate column"));
    out_fields.push_back(arrow::field(item.label, array->type(), true));
    arrays.push_back(std::move(array));
  }
  return ExecutionResult::of_batch(arrow::RecordBatch::Make(arrow::schema(out_fields), 1, std::move(arrays)));
}

}  // namespace zarn::query::files
