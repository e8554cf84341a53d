#include "query/executor/routes/scan/subquery_reads.h"

#include <arrow/api.h>

#include <algorithm>

#include "query/executor/core/table_names.h"
#include "query/executor/joins/hashing/join_keys.h"
#include "query/executor/joins/sources/filtered_source.h"
#include "query/executor/select/scan_pushdown.h"
#include "query/executor/select/subqueries/subqueries.h"
#include "storage/api/merged_reads.h"
#include "storage/api/tables.h"

namespace zarn::query {

namespace {

// The conjuncts of a WHERE holding subqueries that lead its subquery
// conjuncts (the general road filters by them first, after the plain ones)
// and read `column IN (SELECT ...)` over an Int64 or text column of the
// table, the subquery free of this table's columns and answering one
// column of that kind: each run once, as the keys the scan keeps rows by.
// The taken conjuncts leave `where`; a NULL never meets a key, as IN keeps
// no row whose value is NULL or equals none of the answers. A subquery
// that fails or answers otherwise ends the list (the general road then runs
// it, only where rows remain).
std::vector<std::shared_ptr<const joins::KeySet>> take_leading_in_keys(const BoundSelect& bound,
                                                                       std::optional<sql::SqlExpr>& where) {
  const storage::TableStorage& table = *bound.table.storage;
  const std::vector<std::string>& names = bound.table.names;
  const std::filesystem::path& table_path = bound.table.path;
  std::shared_ptr<arrow::Schema> outer;
  // The key set of one conjunct; none where it is not of that form.
  auto key_set = [&](const sql::SqlExpr& c) -> std::shared_ptr<const joins::KeySet> {
    const auto* in = c.as<sql::SqlExpr::InSubquery>();
    if (!in || in->negated || in->left || in->column.empty()) return nullptr;
    const std::string_view written = trim_double_quotes(in->column);
    const std::string column = bare_name(written);
    if (written.size() > column.size()) {
      const std::string qualifier = bare_name(written.substr(0, written.size() - strip_table_qualifier(written).size() - 1));
      if (std::find(names.begin(), names.end(), qualifier) == names.end()) return nullptr;
    }
    const std::optional<storage::DataType> kind = bound.column(column).type;
    if (!kind || (*kind != storage::DataType::Int64 && *kind != storage::DataType::String)) return nullptr;
    if (!outer) {
      arrow::FieldVector fields;
      for (const auto& name : bound.column_names_with_id()) {
        fields.push_back(arrow::field(name, arrow::null()));
        for (const auto& q : names) fields.push_back(arrow::field(q + "." + name, arrow::null()));
      }
      outer = arrow::schema(std::move(fields));
    }
    if (!subqueries_uncorrelated(c, *outer, table_path)) return nullptr;
    auto result = execute_subquery_select(*in->stmt, table_path);
    if (!result.ok()) return nullptr;
    auto answer = execution_result_to_batch(std::move(result).value());
    const arrow::Type::type want = *kind == storage::DataType::Int64 ? arrow::Type::INT64 : arrow::Type::STRING;
    if (!answer.ok() || (*answer)->num_columns() != 1 || (*answer)->column(0)->type_id() != want) return nullptr;
    FastPath<std::shared_ptr<const joins::KeySet>> set = joins::KeySet::of(column, (*answer)->column(0));
    return set.ok() ? std::move(set).value() : nullptr;
  };
  std::vector<std::shared_ptr<const joins::KeySet>> keys;
  std::vector<sql::SqlExpr> conjuncts = joins::split_conjuncts(*where), rest;
  bool leading = true;
  for (auto& c : conjuncts) {
    if (leading && contains_subquery(c)) {
      // Only a key set keeps the next subquery conjunct leading.
      auto set = key_set(c);
      leading = set != nullptr;
      if (leading) {
        keys.push_back(std::move(set));
        continue;
      }
    }
    rest.push_back(std::move(c));
  }
  if (!keys.empty()) where = joins::and_all(std::move(rest));
  return keys;
}

}  // namespace

bool filtered_by_subqueries(const RouteInput& in) { return in.bound.subquery_conjuncts > 0 && in.bound.limit != 0u; }

FastPath<RouteAnswer> subquery_scan_pushdown(RouteInput& in) {
  // All of the other conjuncts or none: a conjunct left to the evaluator
  // then fails or passes over the same rows as on the general road.
  const BoundSelect& b = in.bound;
  if (b.residual.size() != b.subquery_conjuncts) return not_applicable;
  std::optional<storage::ScanFilter> filter;
  if (!b.pushed.empty()) {
    filter = exact_scan_filter(in.table, *joins::and_all(b.pushed), in.names);
    if (!filter) return not_applicable;
  }
  storage::TableStorage& table = in.table;
  std::vector<std::string> read = b.read_columns ? *b.read_columns : b.column_names_with_id();
  bool with_id = false;
  std::vector<std::string> own;
  for (const auto& c : read) {
    if (c == "_id") with_id = true;
    else if (b.column(c).type) own.push_back(c);  // the merged read leaves other names out
  }
  if (own.empty()) return not_applicable;
  std::optional<sql::SqlExpr> rest = in.stmt.where_clause;
  auto keys = take_leading_in_keys(b, rest);
  if (!filter && keys.empty()) return not_applicable;
  auto rows = joins::read_filtered_source(table, own, with_id, filter ? &*filter : nullptr, {}, keys);
  if (!rows.ok()) return std::move(rows).without_value<RouteAnswer>();
  if (!keys.empty()) in.stmt.where_clause = std::move(rest);
  return RouteAnswer::source_batch(std::move(rows).value());
}

}  // namespace zarn::query
