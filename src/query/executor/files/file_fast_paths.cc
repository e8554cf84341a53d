/*
 * Tries to answer an aggregate SELECT from a scan or a footer of its CSV, newline-delimited JSON
 * or Parquet file. answer_from_file checks the statement's shape, then turns the select list into
 * aggregate items, the WHERE clause into numeric filters and the FROM item into a path with
 * options, and hands them to the routine for that format. The result is not applicable, which
 * leaves the statement to the general road, or an error, or the finished answer.
 */
#include "query/executor/files/file_fast_paths.h"

#include <arrow/api.h>

#include <cctype>

#include "query/executor/aggregation/aggregate_calls.h"
#include "query/executor/core/context.h"
#include "query/executor/core/route_switches.h"
#include "query/executor/core/table_names.h"
#include "query/executor/files/csv/csv_aggregate.h"
#include "query/executor/files/csv/csv_groups.h"
#include "query/executor/files/json/ndjson_count.h"
#include "query/executor/files/parquet/parquet_count.h"
#include "query/sql_parser/text_utils.h"

namespace zarn::query::files {

namespace {

using Op = NumericRowFilter::Op;

// With the literal on the left the comparison is mirrored, so that the column ends up on the left:
// `5 < x` arrives as Lt with `flipped` set and becomes Gt, that is `x > 5`. Eq and Ne read the
// same both ways.
std::optional<Op> op_of(sql::BinaryOperator op, bool flipped) {
  switch (op) {
    case sql::BinaryOperator::Eq: return Op::Eq;
    case sql::BinaryOperator::NotEq: return Op::Ne;
    case sql::BinaryOperator::Lt: return flipped ? Op::Gt : Op::Lt;
    case sql::BinaryOperator::Le: return flipped ? Op::Ge : Op::Le;
    case sql::BinaryOperator::Gt: return flipped ? Op::Lt : Op::Gt;
    case sql::BinaryOperator::Ge: return flipped ? Op::Le : Op::Ge;
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<NumericRowFilter> numeric_filter_of(const sql::SqlExpr& where) {
  const auto* bin = where.as<sql::SqlExpr::BinaryOp>();
  if (!bin) return std::nullopt;
  const sql::SqlExpr* col = &*bin->left;
  const sql::SqlExpr* lit = &*bin->right;
  bool flipped = false;
  // Anything but a column on the left is swapped over, and the check below decides whether the
  // pair fits: `5 < x` passes, while `x < y` keeps its order and fails for want of a literal.
  if (!col->as<sql::SqlExpr::Column>()) {
    std::swap(col, lit);
    flipped = true;
  }
  const auto* c = col->as<sql::SqlExpr::Column>();
  const auto* l = lit->as<sql::SqlExpr::Literal>();
  if (!c || !l) return std::nullopt;
  auto op = op_of(bin->op, flipped);
  if (!op) return std::nullopt;
  NumericRowFilter f{std::string(strip_table_qualifier(c->name)), *op, 0, std::nullopt};
  const data::Value& v = l->value;
  if (v.is_integer()) {
    auto i = data::exact_int64(v);
    if (!i) return std::nullopt;
    // The integer is kept exact beside its double, which can round beyond 2^53: 9007199254740993
    // becomes 9007199254740992 in `literal`. A float literal leaves `int_literal` unset.
    f.int_literal = *i;
    f.literal = double(*i);
  } else if (v.is_float()) {
    f.literal = v.kind() == data::ValueKind::Float64 ? v.as_float64() : double(v.as_float32());
  } else {
    return std::nullopt;
  }
  return f;
}

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The comparisons of an AND chain; none when any part is something else.
bool collect_filters(const sql::SqlExpr& e, std::vector<NumericRowFilter>& out) {
  // numeric_filter_of does not look through parentheses, so they are peeled off here: `(a > 1) AND
  // b < 5` yields two filters, left to right. On false, `out` may already hold some of them and
  // must not be used.
  if (auto* p = e.as<sql::SqlExpr::Paren>()) return collect_filters(*p->expr, out);
  if (auto* b = e.as<sql::SqlExpr::BinaryOp>(); b && b->op == sql::BinaryOperator::And)
    return collect_filters(*b->left, out) && collect_filters(*b->right, out);
  auto f = numeric_filter_of(e);
  if (!f) return false;
  out.push_back(std::move(*f));
  return true;
}

// A leading digit marks the argument as a literal, which counts rows as COUNT(*) does: "1" counts
// rows, "a1" names a column.
bool counts_rows(const std::optional<std::string>& column) {
  return !column || *column == "*" || (!column->empty() && std::isdigit(static_cast<unsigned char>((*column)[0])));
}

// Builds one row with one nullable int64 column; a builder failure steps aside instead of raising
// an error.
FastPath<ExecutionResult> count_answer(int64_t rows, const std::string& label) {
  arrow::Int64Builder b;
  std::shared_ptr<arrow::Array> a;
  if (!b.Append(rows).ok() || !b.Finish(&a).ok()) return not_applicable;
  return ExecutionResult::of_batch(
      arrow::RecordBatch::Make(arrow::schema({arrow::field(label, arrow::int64(), true)}), 1, {a}));
}

// SELECT COUNT(*) FROM a Parquet file: the footer's row count.
FastPath<ExecutionResult> parquet_count(const std::string& path, const std::string& label) {
  auto rows = parquet_row_count(path);
  if (!rows.ok()) return std::move(rows).error();
  return count_answer(*rows, label);
}

}  // namespace

namespace {

// The file a statement reads and the reader's options; none for a source
// these routes do not read.
struct FileSource {
  std::string path;
  CopyOptions options;
  // With both flags false the file is read as CSV.
  bool parquet = false;
  bool ndjson = false;
};

std::optional<FileSource> file_source(const sql::SelectStatement& stmt) {
  FileSource out;
  if (auto* f = stmt.from->as<sql::FromItem::DirectFile>()) {
    out.path = f->file;
    // Only the copy used for matching is lowered; the path keeps its case. `data.csv.gz` and
    // `notes.txt` end in none of these suffixes and give none.
    const std::string lower = sql::unicode_lower(out.path);
    if (ends_with(lower, ".tsv")) out.options.emplace_back("delimiter", "\t");
    else if (ends_with(lower, ".parquet")) out.parquet = true;
    else if (ends_with(lower, ".json") || ends_with(lower, ".jsonl") || ends_with(lower, ".ndjson")) out.ndjson = true;
    else if (!ends_with(lower, ".csv")) return std::nullopt;
  } else if (auto* t = stmt.from->as<sql::FromItem::TableFunction>()) {
    out.path = t->file;
    const std::string upper = sql::unicode_upper(t->func);
    // Options of READ_PARQUET (its row filter) are the reader's to apply.
    if (upper == "READ_PARQUET" && t->options.empty()) out.parquet = true;
    // Options besides the dialect's (the filter, unknown keys) are the
    // reader's to apply or refuse.
    else if (upper == "READ_CSV" && check_option_keys(t->options, upper, {"header", "delimiter", "delim", "sep",
                                                                           "on_bad_lines", "ignore_errors"}).ok())
      out.options = t->options;
    // The reader takes no options; any given are left to it to judge.
    else if (upper == "READ_JSON" && t->options.empty()) out.ndjson = true;
    else return std::nullopt;
  } else {
    return std::nullopt;
  }
  return out;
}

bool only_distinct_counts(const sql::SelectStatement& stmt) {
  for (const auto& c : stmt.columns) {
    const auto* a = c.as<sql::SelectColumn::Aggregate>();
    if (!a || !a->distinct || a->func != sql::AggregateFunction::Count) return false;
  }
  // An empty select list passes the loop untouched, so it is refused here.
  return !stmt.columns.empty();
}

}  // namespace

FastPath<ExecutionResult> answer_from_file(const sql::SelectStatement& stmt) {
  if (!route_family_enabled("file")) return not_applicable;
  // These two shapes are served for CSV alone. A grouped statement needs its whole WHERE as
  // filters: dropping a part that is no plain comparison would let extra rows into the groups.
  if (!stmt.group_by.empty() || only_distinct_counts(stmt)) {
    auto source = file_source(stmt);
    if (!source || source->parquet || source->ndjson) return not_applicable;
    FastPath<ExecutionResult> answer = not_applicable;
    if (stmt.group_by.empty()) {
      answer = csv_count_distinct(stmt, source->path, source->options);
    } else {
      std::vector<NumericRowFilter> filters;
      if (stmt.where_clause && !collect_filters(*stmt.where_clause, filters)) return not_applicable;
      answer = csv_group_by(stmt, source->path, source->options, filters);
    }
    if (answer.applicable() && answer.ok())
      append_route_detail(stmt.group_by.empty() ? " (csv distinct counts)" : " (csv group fold)");
    return answer;
  }
  // What follows returns exactly one row, so a clause that could change that is refused, LIMIT 0
  // among them; LIMIT 5 or OFFSET 0 makes no difference and passes.
  if (stmt.distinct || stmt.distinct_on || !stmt.joins.empty() || !stmt.group_by.empty() ||
      !stmt.group_by_exprs.empty() || stmt.having || !stmt.order_by.empty() || stmt.window_row_number_limit ||
      stmt.offset.value_or(0) != 0 || (stmt.limit && *stmt.limit == 0) || stmt.columns.empty())
    return not_applicable;
  std::vector<CsvAggregateItem> items;
  for (const auto& c : stmt.columns) {
    const auto* a = c.as<sql::SelectColumn::Aggregate>();
    if (!a || a->distinct) return not_applicable;
    // COUNT(1) becomes an item without a column, like COUNT(*), but its 1 is still handed to the
    // naming of the default label. SUM(1) is refused here.
    const bool rows = counts_rows(a->column);
    if (rows && a->func != sql::AggregateFunction::Count) return not_applicable;
    std::optional<std::string> written = a->column && *a->column != "*" ? a->column : std::nullopt;
    items.push_back({a->func, rows ? std::nullopt : a->column,
                     a->alias.value_or(aggregate_display_name(a->func, written))});
  }
  std::vector<NumericRowFilter> filters;
  if (stmt.where_clause && !collect_filters(*stmt.where_clause, filters)) return not_applicable;

  auto source = file_source(stmt);
  if (!source) return not_applicable;
  if (source->parquet) {
    // Only a single row count with at most one comparison fits; `a > 1 AND b < 5` makes two
    // filters and steps aside.
    if (items.size() != 1 || items[0].column || items[0].func != sql::AggregateFunction::Count ||
        filters.size() > 1)
      return not_applicable;
    if (filters.empty()) return parquet_count(source->path, items[0].label);
    FastPath<int64_t> counted = parquet_filtered_count(source->path, filters[0]);
    if (!counted.applicable()) return not_applicable;
    if (!counted.ok()) return std::move(counted).error();
    append_route_detail(" (parquet filtered count)");
    return count_answer(counted.value(), items[0].label);
  }
  if (source->ndjson) {
    if (items.size() != 1 || items[0].column || items[0].func != sql::AggregateFunction::Count ||
        filters.size() > 1)
      return not_applicable;
    FastPath<int64_t> counted =
        ndjson_count(source->path, filters.empty() ? std::nullopt : std::optional(filters[0]));
    if (!counted.applicable()) return not_applicable;
    if (!counted.ok()) return std::move(counted).error();
    append_route_detail(" (ndjson line count)");
    return count_answer(counted.value(), items[0].label);
  }
  // Only CSV remains, and here all items and all filters of the AND chain go to one call.
  return csv_scalar_aggregates(source->path, source->options, items, filters);
}

}  // namespace zarn::query::files
