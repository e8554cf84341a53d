/*
 * Computes COUNT, SUM, AVG, MIN and MAX over a whole CSV file, with optional numeric row filters,
 * without building columns for the file's rows. The needed columns are resolved against the
 * inferred schema, the data is cut into pieces at record ends, and scan fills one PieceResult per
 * piece in parallel. The pieces are then folded in file order into one total per column, from
 * which a one-row batch is built. Whatever this path cannot answer exactly as the general road
 * would ends in not_applicable, and partial results are dropped.
 */
#include "query/executor/files/csv_aggregate.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "common/arrow_support.h"
#include "common/memory.h"
#include "common/parallel.h"
#include "data/utf8.h"
#include "query/executor/files/csv_reader.h"
#include "query/executor/files/csv_records.h"
#include "query/executor/files/file_bytes.h"

namespace zarn::query::files {

namespace {

using Batch = std::shared_ptr<arrow::RecordBatch>;
using Func = sql::AggregateFunction;

// One needed column of one piece.
struct ColumnState {
  bool is_int = false;
  // Counts present values on kept rows: the answer of COUNT on a column and the divisor of AVG.
  int64_t count = 0;
  // The prefixes start at 0, the sum before any value, so low_prefix <= 0 <= high_prefix holds.
  // They let the fold see whether the running sum left the 64-bit range inside a piece.
  __int128 sum = 0, low_prefix = 0, high_prefix = 0;  // integer sums and their prefix extremes
  // Kept one by one because floating-point addition depends on grouping: (0.1 + 0.2) + 0.3 differs
  // from 0.1 + (0.2 + 0.3) in the last digit. Sums per piece would make the result vary with the
  // cuts.
  std::vector<double> floats;                          // values in file order, for float sums
  std::optional<int64_t> int_min, int_max;
  std::optional<double> dbl_min, dbl_max;
};

struct PieceResult {
  int64_t rows = 0;
  std::vector<ColumnState> columns;
};

// The general road's order of floats for MIN and MAX: NaN above every
// number, the first of equals kept.
bool float_less(double u, double v) { return !std::isnan(u) && (std::isnan(v) || u < v); }

// Expects next to come later in the file than c. The tests are strict, so of two equal values,
// such as 0.0 and -0.0, the earlier one stays.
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
  auto bytes_r = read_file_bytes(path, "CSV");
  if (!bytes_r.ok()) return std::move(bytes_r).error();
  const FileBytes bytes = std::move(bytes_r).value();
  const std::string_view text = strip_bom(bytes.view());
  auto dialect_r = csv_dialect(text, options);
  if (!dialect_r.ok()) return std::move(dialect_r).error();
  const CsvDialect dialect = *dialect_r;
  // Rows with a wrong field count are dropped below without a word, so a dialect that wants
  // warnings is left to the general road.
  if (dialect.on_bad_lines == OnBadLines::Warn) return not_applicable;
  if (text.empty() || lines_end_with_cr_only(text)) return not_applicable;
  const auto schema = infer_csv_schema(text, dialect.header, dialect.delimiter);
  const size_t ncols = size_t(schema->num_fields());

  // Needed columns: the aggregated ones, then the filtered ones.
  std::vector<int> fields;  // schema position per needed column
  // Answers the column's place in fields, adding it on first use, so an item and a filter on one
  // column share a single parse. Arrow answers -1 for an unknown name and also for a name that
  // several columns carry; both decline.
  auto need = [&](const std::string& name) -> std::optional<size_t> {
    int at = schema->GetFieldIndex(name);
    if (at < 0) return std::nullopt;
    auto id = schema->field(at)->type()->id();
    if (id != arrow::Type::INT64 && id != arrow::Type::DOUBLE) return std::nullopt;
    for (size_t k = 0; k < fields.size(); ++k)
      if (fields[k] == at) return k;
    fields.push_back(at);
    return fields.size() - 1;
  };
  std::vector<std::optional<size_t>> item_column;
  for (const auto& item : items) {
    // An item without a column counts rows, which makes sense for COUNT alone.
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
    // An integer column is compared as integers, so a filter without an integer literal cannot be
    // applied to it.
    if (schema->field(fields[*k])->type()->id() == arrow::Type::INT64 && !f.int_literal) return not_applicable;
    filter_column.push_back(*k);
  }
  std::vector<bool> is_int(fields.size());
  for (size_t k = 0; k < fields.size(); ++k) is_int[k] = schema->field(fields[k])->type()->id() == arrow::Type::INT64;

  const size_t data_start = dialect.header ? after_first_record(text, dialect.delimiter) : 0;
  const std::string_view data = text.substr(std::min(data_start, text.size()));
  if (data.empty()) return not_applicable;
  std::vector<size_t> offsets = record_chunk_offsets(data, csv_chunk_count(), dialect.delimiter);
  std::vector<PieceResult> results;
  std::atomic<bool> declined{false};
  std::atomic<bool> stray_quote{false};
  const char delim = dialect.delimiter;
  auto scan = [&](size_t p) {
    std::string_view piece = data.substr(offsets[p], offsets[p + 1] - offsets[p]);
    // Cuts fall right after line feeds, and that byte never occurs inside a multi-byte UTF-8
    // character, so each piece can be checked by itself.
    if (!data::is_valid_utf8(piece)) {
      declined = true;
      return;
    }
    PieceResult& out = results[p];
    out.columns.resize(fields.size());
    for (size_t k = 0; k < fields.size(); ++k) out.columns[k].is_int = is_int[k];
    std::vector<CsvField> values(fields.size());
    std::vector<int64_t> ints(fields.size());
    std::vector<double> dbls(fields.size());
    std::vector<bool> present(fields.size());
    CsvRecordReader reader(delim);
    std::vector<CsvField> record;
    size_t pos = 0;
    // One piece that declines stops the others early. Relaxed order is enough for this hint, as
    // the flag is tested again after the scans.
    while (pos < piece.size() && !declined.load(std::memory_order_relaxed)) {
      bool unterminated = false;
      pos = reader.read(piece, pos, record, unterminated);
      if (unterminated) {
        declined = true;
        break;
      }
      if (is_blank_record(record)) continue;
      const size_t field = record.size();
      // These views last only until the next read, so the values are parsed within this pass.
      if (field == ncols)
        for (size_t k = 0; k < fields.size(); ++k) values[k] = record[size_t(fields[k])];
      if (field != ncols) {
        if (dialect.on_bad_lines == OnBadLines::Error) declined = true;
        continue;
      }
      // Every needed value is parsed, also on rows the filters drop: a value
      // that does not fit would change the column's type on the general road.
      for (size_t k = 0; k < fields.size(); ++k) {
        const std::string_view v = values[k].text;
        // Only an unquoted empty text or an unquoted null is missing. A quoted empty text counts
        // as present, fails to parse as a number and makes the whole path decline.
        present[k] = values[k].quoted || !(v.empty() || v == "null");
        if (!present[k]) continue;
        if (is_int[k]) {
          auto i = parse_csv_int(v);
          if (!i) {
            declined = true;
            // Leaves the column loop only. The row may still be folded with a value left from an
            // earlier row, which does no harm because declined discards every result.
            break;
          }
          ints[k] = *i;
        } else {
          auto d = parse_csv_float(v);
          if (!d) {
            declined = true;
            break;
          }
          dbls[k] = *d;
        }
      }
      bool keep = true;
      for (size_t f = 0; f < filters.size() && keep; ++f) {
        const size_t k = filter_column[f];
        // A missing value fails any filter, and present is tested first because ints and dbls
        // still hold an earlier row's value for it.
        keep = present[k] && passes(filters[f], is_int[k], ints[k], dbls[k]);
      }
      if (!keep) continue;
      ++out.rows;
      for (size_t k = 0; k < fields.size(); ++k) {
        if (!present[k]) continue;
        ColumnState& c = out.columns[k];
        ++c.count;
        if (is_int[k]) {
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
    }
    if (reader.met_stray_quote()) stray_quote = true;
  };
  // Sized before the scans start, so each worker writes to its own element and needs no lock.
  results.assign(offsets.size() - 1, PieceResult{});
  parallel::for_each(offsets.size() - 1, scan);
  // With a single piece there was no inner cut to get wrong, so its result stands.
  if (stray_quote && !declined && offsets.size() > 2) {
    // A stray quote may have misled the quick cut: cut by the walk and scan again.
    offsets = record_chunk_offsets(data, csv_chunk_count(), dialect.delimiter, CutBy::Walk);
    // Scan refers to offsets and results by reference and so sees the new cuts. The results start
    // afresh, or the first scan's counts would be added twice.
    results.assign(offsets.size() - 1, PieceResult{});
    parallel::for_each(offsets.size() - 1, scan);
  }
  if (declined) return not_applicable;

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
        // Shifts the piece's extremes by the sum of all earlier pieces, which gives the running
        // sum's extremes in file order. If earlier pieces sum to INT64_MAX and this one holds 1
        // and then -1, hi is INT64_MAX + 1 and overflow is noted, though the final sum fits.
        const __int128 lo = t.sum + c.low_prefix, hi = t.sum + c.high_prefix;
        if (lo < INT64_MIN || hi > INT64_MAX) int_overflow[k] = true;
        t.sum += c.sum;
      } else {
        // Goes on from the earlier pieces' sum value by value, as one pass over the file would.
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
      // Counts the rows that passed the filters, whether or not their values are missing.
      int_array(rows);
    } else {
      const size_t k = *item_column[i];
      const ColumnState& t = total[k];
      switch (item.func) {
        case Func::Count: int_array(t.count); break;
        case Func::Sum:
          if (is_int[k]) {
            if (int_overflow[k]) return not_applicable;
            // The cast loses nothing: the final sum is itself one of the prefixes just checked.
            // With no present value the answer is null, not 0.
            int_array(t.count ? std::optional<int64_t>(int64_t(t.sum)) : std::nullopt);
          } else {
            dbl_array(t.count ? std::optional<double>(float_sums[k]) : std::nullopt);
          }
          break;
        case Func::Avg: {
          std::optional<double> avg;
          // Divides the 128-bit sum, so an integer total beyond 64 bits, which makes SUM decline,
          // can still be averaged. No present value gives null.
          if (t.count)
            avg = is_int[k] ? double(static_cast<long double>(t.sum) / t.count)
                            : double(static_cast<long double>(float_sums[k]) / t.count);
          dbl_array(avg);
          break;
        }
        case Func::Min:
          // The extremes are unset when no value was present, and an unset one becomes null.
          if (is_int[k]) int_array(t.int_min);
          else dbl_array(t.dbl_min);
          break;
        case Func::Max:
          if (is_int[k]) int_array(t.int_max);
          else dbl_array(t.dbl_max);
          break;
      }
    }
    // The array is still null if no case above matched the function or no array was finished.
    if (!array) return arrow_invalid_data(arrow::Status::Invalid("aggregate column"));
    out_fields.push_back(arrow::field(item.label, array->type(), true));
    arrays.push_back(std::move(array));
  }
  return ExecutionResult::of_batch(arrow::RecordBatch::Make(arrow::schema(out_fields), 1, std::move(arrays)));
}

}  // namespace zarn::query::files
