/*
 * Evaluates one select expression over slices of a batch on the pool and concatenates the results,
 * provided the expression passes as computable row by row. per_row walks the expression tree to
 * decide this, and row_pieces picks the slices. not_applicable means the caller must evaluate the
 * whole batch itself; a failed piece or a failed join ends that way too, so no error is returned
 * from here.
 */
#include "query/executor/select/parallel_projection.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include <arrow/api.h>

#include "common/ascii.h"
#include "common/tasks/parallel.h"
#include "query/executor/core/route_switches.h"
#include "query/executor/expressions/functions/function_library.h"

namespace zarn::query {

namespace {

using ArrayPtr = std::shared_ptr<arrow::Array>;

// Aggregates, whose value at a row is not a function of that row's
// arguments alone (nor are those reads_beyond_its_row names).
constexpr std::string_view kAggregates[] = {"GROUP_CONCAT", "LISTAGG", "COUNT", "SUM", "AVG", "MIN", "MAX"};

// Declared early because all_per_row and per_row call each other.
bool per_row(const sql::SqlExpr& e);

bool all_per_row(const std::vector<sql::SqlExpr>& list) {
  return std::ranges::all_of(list, [](const sql::SqlExpr& a) { return per_row(a); });
}

bool per_row(const sql::SqlExpr& e) {
  using E = sql::SqlExpr;
  if (e.as<E::Column>() || e.as<E::Literal>() || e.as<E::Like>() || e.as<E::Regexp>() || e.as<E::In>() ||
      e.as<E::IsNull>() || e.as<E::ArrayLiteral>())
    return true;
  if (const auto* b = e.as<E::BinaryOp>()) return per_row(*b->left) && per_row(*b->right);
  if (const auto* u = e.as<E::UnaryOp>()) return per_row(*u->expr);
  if (const auto* c = e.as<E::Cast>()) return per_row(*c->expr);
  if (const auto* p = e.as<E::Paren>()) return per_row(*p->expr);
  if (const auto* b = e.as<E::Between>()) return per_row(*b->low) && per_row(*b->high);
  if (const auto* a = e.as<E::ArrayIndex>()) return per_row(*a->array) && per_row(*a->index);
  if (const auto* c = e.as<E::Case>()) {
    for (const auto& [when, then] : c->when_then)
      if (!per_row(when) || !per_row(then)) return false;
    return !c->else_expr || per_row(**c->else_expr);
  }
  if (const auto* f = e.as<E::Function>()) {
    const std::string name = ascii_upper(f->name);
    // The name is in upper case to match kAggregates, so sum(x) is refused just like SUM(x).
    if (reads_beyond_its_row(name) || std::ranges::find(kAggregates, std::string_view(name)) != std::end(kAggregates))
      return false;
    return all_per_row(f->args);
  }
  // Refusal is the default, so an expression kind not tested above is never split.
  return false;  // subqueries, full-text, windows, variables and the rest
}

}  // namespace

// Contiguous ranges, end exclusive, covering all rows in order, or none when the batch is too
// small or fewer than two threads are available. The step rounds up, so the last range may be
// shorter: 10 rows in 4 pieces would give step 3 and ranges 0-3, 3-6, 6-9 and 9-10.
std::vector<std::pair<int64_t, int64_t>> row_pieces(int64_t rows) {
  const auto threads = static_cast<int64_t>(parallel::concurrency());
  if (rows < kParallelProjectionRows || threads < 2) return {};
  const int64_t pieces = std::min<int64_t>(threads, rows / (kParallelProjectionRows / 4));
  const int64_t step = (rows + pieces - 1) / pieces;
  std::vector<std::pair<int64_t, int64_t>> out;
  for (int64_t first = 0; first < rows; first += step) out.emplace_back(first, std::min(rows, first + step));
  return out;
}

FastPath<ArrayPtr> evaluate_in_pieces(const std::shared_ptr<arrow::RecordBatch>& batch, const sql::SqlExpr& expr,
                                      const StoragePath& table_path) {
  const auto ranges = row_pieces(batch->num_rows());
  if (ranges.size() < 2 || !per_row(expr) || !route_family_enabled("projection")) return not_applicable;
  std::vector<ArrayPtr> parts(ranges.size());
  // Bytes, not bools: a vector of bool packs its bits, and tasks writing neighbouring flags would
  // race.
  std::vector<uint8_t> failed(ranges.size(), 0);
  parallel::for_each(ranges.size(), [&](size_t p) {
    auto piece = batch->Slice(ranges[p].first, ranges[p].second - ranges[p].first);
    Result<ArrayPtr> column = evaluate_select_expr(piece, expr, table_path);
    if (column.ok() && *column && (*column)->length() == piece->num_rows()) parts[p] = *column;
    else failed[p] = 1;
  });
  // A failure is reported as the whole batch reports it, by the caller.
  if (std::ranges::any_of(failed, [](uint8_t f) { return f != 0; })) return not_applicable;
  const auto& type = parts.front()->type();
  // Concatenate needs a single type, and slices evaluated apart may come out with different ones.
  for (const ArrayPtr& part : parts)
    if (!part->type()->Equals(*type) || part->type_id() == arrow::Type::DICTIONARY) return not_applicable;
  auto joined = arrow::Concatenate(parts);
  if (!joined.ok()) return not_applicable;
  return *joined;
}

}  // namespace zarn::query
