// Expression filters over 10,000,000 rows: an Int64 range test run as
// compiled code, by the interpreted kernel, through evaluate_predicate and
// by Arrow's compute kernel; and a text equality on plain and
// dictionary-encoded columns through evaluate_predicate and Arrow. Prints
// the best of 5 runs in milliseconds, side by side.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include "common/arrow_support.h"
#include "query/executor/expressions/compiled_filter.h"
#include "query/executor/expressions/evaluator.h"
#include "query/sql_parser/parser.h"

using namespace zarn;
using namespace zarn::query;

namespace {

// At eight bytes a value, the x column alone takes 80 MB.
constexpr int64_t kRows = 10'000'000;

// Keeps the shortest of five timings, since other work on the machine can only lengthen a run. The
// start value of 1e300 is above any real time, so the first run replaces it. matches is
// overwritten by each run and ends as the last run's count.
double best_ms(const std::function<int64_t()>& run, int64_t& matches) {
  double best = 1e300;
  for (int i = 0; i < 5; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    matches = run();
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

// The parser takes whole statements, so the condition is wrapped in a SELECT and its WHERE
// expression is copied out; the copy outlives the parsed statement. text must be a valid
// condition.
sql::SqlExpr where(const std::string& text) {
  auto st = sql::parse_statement("SELECT * FROM t WHERE " + text);
  return *st->as<sql::SelectStatement>()->where_clause;
}

// d must hold booleans, as the cast does not check. Rows that are null are not counted.
int64_t true_count(const arrow::Datum& d) { return std::static_pointer_cast<arrow::BooleanArray>(d.make_array())->true_count(); }

void row(const char* what, const char* how, const std::function<int64_t()>& run) {
  int64_t matches = 0;
  const double ms = best_ms(run, matches);
  std::printf("%-28s %-22s %9.2f ms  %10lld rows\n", what, how, ms, (long long)matches);
}

}  // namespace

int main() {
  // Must come before the DictionaryEncode and CallFunction calls below, which look their kernels
  // up by name.
  if (!ensure_arrow_compute().ok()) return 1;
  // A fixed seed gives the same rows in each run of the program, so the match counts can be
  // compared.
  std::mt19937_64 rng(11);
  arrow::Int64Builder ib;
  (void)ib.Reserve(kRows);
  // UnsafeAppend skips the capacity check and relies on the Reserve above. Values lie in 0 to
  // 999,999, so x < 250000 passes about a quarter of the rows, near 2.5 million.
  for (int64_t i = 0; i < kRows; ++i) ib.UnsafeAppend(int64_t(rng() % 1000000));
  auto ints = std::static_pointer_cast<arrow::Int64Array>(ib.Finish().ValueOrDie());
  arrow::StringBuilder sb;
  static const char* kCities[] = {"Oslo", "Lima", "Pune", "Kyiv", "Rome", "Nice", "Baku", "Riga"};
  // One city in eight is 'Rome', about 1.25 million rows. The names are all four bytes long, so a
  // length test alone rules none of them out.
  for (int64_t i = 0; i < kRows; ++i) (void)sb.Append(kCities[rng() % 8]);
  auto texts = sb.Finish().ValueOrDie();
  // Holds the same texts as codes into a list of distinct values, so the tests on s and d must
  // find the same number of rows.
  auto dict = arrow::compute::DictionaryEncode(texts).ValueOrDie().make_array();
  auto batch = arrow::RecordBatch::Make(
      arrow::schema({arrow::field("x", arrow::int64()), arrow::field("s", arrow::utf8()),
                     arrow::field("d", dict->type())}),
      kRows, {ints, texts, dict});

  // Room for one byte per row, allocated once outside the timed runs and shared by the compiled
  // and the interpreted kernel.
  std::vector<uint8_t> out(static_cast<size_t>(kRows));
  auto compiled = compile_filter_i64(sql::BinaryOperator::Lt, 250000);
  // Compiling may fail; the line then reads "unavailable" and the other measurements still run.
  if (compiled.ok()) {
    row("x < 250000", "compiled", [&] { return (*compiled)->entry()(ints->raw_values(), kRows, out.data()); });
  } else {
    std::printf("%-28s %-22s unavailable\n", "x < 250000", "compiled");
  }
  row("x < 250000", "interpreted",
      [&] { return filter_i64_interpreted(ints->raw_values(), kRows, sql::BinaryOperator::Lt, 250000, out.data()); });
  // Parsed before the timing starts, so that the row below measures evaluation alone.
  auto lt = where("x < 250000");
  row("x < 250000", "evaluate_predicate", [&] { return (*evaluate_predicate(*batch, lt))->true_count(); });
  row("x < 250000", "arrow compute",
      [&] { return true_count(*arrow::compute::CallFunction("less", {ints, arrow::Datum(int64_t(250000))})); });

  auto eq_plain = where("s = 'Rome'");
  auto eq_dict = where("d = 'Rome'");
  row("s = 'Rome'", "evaluate_predicate", [&] { return (*evaluate_predicate(*batch, eq_plain))->true_count(); });
  row("s = 'Rome' (dictionary)", "evaluate_predicate", [&] { return (*evaluate_predicate(*batch, eq_dict))->true_count(); });
  row("s = 'Rome'", "arrow compute",
      [&] { return true_count(*arrow::compute::CallFunction("equal", {texts, arrow::Datum(std::string("Rome"))})); });
  return 0;
}
