#include "storage/reads/filtered/predicate_reads.h"

#include <arrow/api.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "storage/file/read/filtered_reads.h"
#include "storage/file/mmap_scan/numeric_scans.h"
#include "storage/file/log/row_log.h"
#include "storage/reads/projected_reads.h"
#include "storage/reads/scan.h"

namespace zarn::storage {

namespace {

// 2^63, the first double above every int64.
constexpr double kTwo63 = 9223372036854775808.0;

// What an integer column must satisfy for `x op c` to hold exactly: one
// comparison with an integer bound, every non-NULL row, or no row.
struct IntegerTest {
  enum class Kind { Compare, All, None } kind = Kind::None;
  std::string op;
  double bound = 0;  // an integer value, inside the int64 range
};

IntegerTest integer_test(ScanOperator op, double c) {
  using K = IntegerTest::Kind;
  if (std::isnan(c)) return {};
  const double lo = std::ceil(c), hi = std::floor(c);
  auto within = [](double k) { return k >= -kTwo63 && k < kTwo63; };
  switch (op) {
    case ScanOperator::Eq: return lo == hi && within(lo) ? IntegerTest{K::Compare, "=", lo} : IntegerTest{};
    case ScanOperator::NotEq:
      return lo == hi && within(lo) ? IntegerTest{K::Compare, "!=", lo} : IntegerTest{K::All, "", 0};
    case ScanOperator::Lt:  // x < ceil(c)
      if (lo >= kTwo63) return {K::All, "", 0};
      return lo <= -kTwo63 ? IntegerTest{} : IntegerTest{K::Compare, "<", lo};
    case ScanOperator::Le:  // x <= floor(c)
      if (hi >= kTwo63) return {K::All, "", 0};
      return hi < -kTwo63 ? IntegerTest{} : IntegerTest{K::Compare, "<=", hi};
    case ScanOperator::Gt:  // x > floor(c)
      if (hi < -kTwo63) return {K::All, "", 0};
      return hi >= kTwo63 ? IntegerTest{} : IntegerTest{K::Compare, ">", hi};
    case ScanOperator::Ge:  // x >= ceil(c)
      if (lo <= -kTwo63) return {K::All, "", 0};
      return lo >= kTwo63 ? IntegerTest{} : IntegerTest{K::Compare, ">=", lo};
  }
  return {};
}

// The file filter's test for a float column: a superset of the exact test
// (its equality allows a 2^-52 difference, so inequality takes every row).
std::string float_candidates(ScanOperator op) {
  switch (op) {
    case ScanOperator::Eq: return "=";
    case ScanOperator::NotEq: return "any";
    case ScanOperator::Lt: return "<";
    case ScanOperator::Le: return "<=";
    case ScanOperator::Gt: return ">";
    case ScanOperator::Ge: return ">=";
  }
  return "any";
}

bool stored_as_float(const OnDemandStorage& t, const std::string& column) {
  auto schema = t.read_schema();
  auto at = schema->column_index(column);
  return at && is_float_code(schema->columns[*at].second);
}

}  // namespace

Result<std::string> filter_column(const TableStorage& storage, std::string_view column) {
  std::vector<std::string> found = resolve_columns(storage, std::vector<std::string>{std::string(column)});
  if (found.empty()) return not_found("Filter column: {}", column);
  return found.front();
}

bool is_numeric_column(const TableStorage& storage, const std::string& column) {
  const std::optional<DataType> type = storage.has_column(column);
  if (!type) return false;
  switch (*type) {
    case DataType::Int8:
    case DataType::Int16:
    case DataType::Int32:
    case DataType::Int64:
    case DataType::Float32:
    case DataType::Float64: return true;
    default: return false;
  }
}

FastPath<BatchPtr> merged_filtered_read(TableStorage& storage, const ScanFilter& filter, const FilterOutput& output,
                                        const std::string& column) {
  std::vector<std::string> list{"_id"};
  list.insert(list.end(), output.columns.begin(), output.columns.end());
  list.push_back(column);
  auto all = read_rows_to_arrow(storage, list, 0, std::nullopt);
  if (!all.ok()) return std::move(all).error();
  return filter_and_project(std::move(*all), filter, output);
}

FastPath<std::vector<uint64_t>> stored_candidates(TableStorage& storage, const std::string& column, ScanOperator op,
                                                  double c) {
  if (std::isnan(c)) return std::vector<uint64_t>{};
  // The mapped range scan reads the column in place: a comparison is the
  // range up to or from the constant, both ends included.
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  const bool has_low = op == ScanOperator::Eq || op == ScanOperator::Gt || op == ScanOperator::Ge;
  const bool has_high = op == ScanOperator::Eq || op == ScanOperator::Lt || op == ScanOperator::Le;
  FastPath<std::vector<uint64_t>> mapped =
      mmap_range_scan(storage.file_object(), column, std::nullopt, has_low ? c : -kInfinity, has_high ? c : kInfinity);
  if (mapped.applicable()) return mapped;

  std::string file_op = float_candidates(op);
  double bound = c;
  if (!stored_as_float(storage.file_object(), column)) {
    const IntegerTest test = integer_test(op, c);
    if (test.kind == IntegerTest::Kind::None) return std::vector<uint64_t>{};
    file_op = test.kind == IntegerTest::Kind::All ? "any" : test.op;
    bound = test.bound;
  }
  auto matched = numeric_filter_to_batch(storage.file_object(), std::vector<std::string>{}, column, file_op, bound);
  if (!matched.ok()) return std::move(matched).error();
  return std::move(matched->rows);
}

}  // namespace zarn::storage
