#include "query/executor/select/vector_topk.h"

#include <arrow/api.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/arrow_support.h"
#include "common/ascii.h"
#include "common/memory.h"
#include "compute/vector_topk.h"
#include "query/executor/aggregation/driver.h"
#include "query/executor/core/open_storage_cache.h"
#include "query/executor/core/table_names.h"
#include "query/executor/expressions/functions/vector_functions.h"
#include "query/executor/joins/hashing/join_keys.h"
#include "query/executor/select/expressions.h"
#include "query/executor/window/window_functions.h"
#include "storage/api/merged_reads.h"
#include "storage/api/scan_kernels.h"
#include "storage/api/tables.h"
#include "storage/api/vectors.h"

namespace zarn::query {

namespace {

using Batch = std::shared_ptr<arrow::RecordBatch>;

// The query narrowed to float32; none when empty or not finite as float32.
std::optional<std::vector<float>> narrowed(const std::vector<double>& values) {
  if (values.empty()) return std::nullopt;
  std::vector<float> out;
  out.reserve(values.size());
  for (double v : values) {
    const float f = static_cast<float>(v);
    if (!std::isfinite(f)) return std::nullopt;
    out.push_back(f);
  }
  return out;
}

bool is_vector_type(storage::DataType t) {
  return t == storage::DataType::Binary || t == storage::DataType::Float16Vector || t == storage::DataType::Float32Vector ||
         (t >= storage::DataType::BFloat16Vector && t <= storage::DataType::TurboQuant4Vector);
}

// The rows with these ids (in this order) and a last column of distances.
Result<Batch> rows_with_distances(storage::TableStorage& table, const std::vector<storage::VectorMatch>& matches) {
  Batch rows;
  if (matches.empty()) {
    ZARN_ASSIGN_OR_RETURN(rows, storage::read_rows_to_arrow(table, std::nullopt, 0, 0));
  } else {
    std::vector<uint64_t> ids;
    for (const auto& m : matches) ids.push_back(static_cast<uint64_t>(m.id));
    ZARN_ASSIGN_OR_RETURN(rows, storage::take_rows_by_ids(table, ids));
    if (static_cast<size_t>(rows->num_rows()) != matches.size())
      return invalid_data("topk_distance: {} of {} rows found", rows->num_rows(), matches.size());
  }
  arrow::DoubleBuilder dist(memory::arrow_pool());
  for (const auto& m : matches) ZARN_TRY_ARROW(dist.Append(m.distance));
  std::shared_ptr<arrow::Array> column;
  ZARN_TRY_ARROW(dist.Finish(&column));
  auto added = rows->AddColumn(rows->num_columns(), arrow::field("dist", arrow::float64(), false), column);
  if (!added.ok()) return invalid_data("{}", added.status().ToString());
  return std::move(added).ValueUnsafe();
}

// The distance function, its vector column and query of an ORDER BY item.
struct DistanceOrder {
  compute::DistanceMetric metric;
  std::string column;
  std::vector<float> query;
};

std::optional<DistanceOrder> distance_order(const sql::OrderByClause& item) {
  if (!item.expr || item.descending || item.nulls_first.value_or(false)) return std::nullopt;
  const auto* call = item.expr->as<sql::SqlExpr::Function>();
  if (!call || call->args.size() != 2) return std::nullopt;
  const auto metric = distance_metric_of(ascii_upper(call->name));
  // Ascending similarity or inner product puts the farthest rows first.
  if (!metric || *metric == compute::DistanceMetric::InnerProduct ||
      *metric == compute::DistanceMetric::CosineSimilarity)
    return std::nullopt;
  const auto* column = call->args[0].as<sql::SqlExpr::Column>();
  if (!column) return std::nullopt;
  // The query as an array, or as the vector text the function reads alike.
  std::optional<std::vector<float>> query;
  if (const auto* array = call->args[1].as<sql::SqlExpr::ArrayLiteral>()) {
    query = narrowed(array->values);
  } else if (const auto* text = call->args[1].as<sql::SqlExpr::Literal>();
             text && text->value.kind() == data::ValueKind::String) {
    query = vector_text_floats(text->value.as_string());
    if (query && (query->empty() || !std::ranges::all_of(*query, [](float f) { return std::isfinite(f); })))
      query.reset();
  }
  if (!query) return std::nullopt;
  return DistanceOrder{*metric, std::string(trim_double_quotes(column->name)), std::move(*query)};
}

// The ORDER BY item with a select-list alias it names replaced by the
// aliased expression (`... AS d ... ORDER BY d`); the item itself when it
// names no alias, or a name the table also has as a column, or an alias
// given twice (the general road then decides).
sql::OrderByClause aliased_order(storage::TableStorage& table, const sql::SelectStatement& stmt) {
  const sql::OrderByClause& item = stmt.order_by.front();
  const auto* named = item.expr ? item.expr->as<sql::SqlExpr::Column>() : nullptr;
  if (item.expr && !named) return item;
  const std::string_view name = trim_double_quotes(named ? named->name : item.column);
  if (name.empty()) return item;
  const sql::SqlExpr* aliased = nullptr;
  for (const sql::SelectColumn& column : stmt.columns) {
    const auto* expression = column.as<sql::SelectColumn::Expression>();
    if (!expression || !expression->alias || trim_double_quotes(*expression->alias) != name) continue;
    if (aliased) return item;
    aliased = &expression->expr;
  }
  if (!aliased || table.file_object().read_schema()->column_index(std::string(name))) return item;
  sql::OrderByClause resolved = item;
  resolved.expr = *aliased;
  return resolved;
}

// The column's storage code in the table object's schema.
std::optional<storage::StorageTypeCode> stored_code(storage::TableStorage& table, const std::string& column) {
  auto schema = table.file_object().read_schema();
  const std::optional<size_t> at = schema->column_index(column);
  if (!at) return std::nullopt;
  return schema->columns[*at].second;
}

}  // namespace

namespace {

// The opened table and the query, after the checks both SQL searches share.
struct Search {
  std::shared_ptr<storage::TableStorage> table;
  compute::PreparedQuery query;
};

Result<Search> open_search(const std::filesystem::path& table_path, const std::vector<double>& query_values,
                           uint64_t k, const std::string& metric_name) {
  if (!storage::table_present(table_path)) {
    ZARN_ASSIGN_OR_RETURN(bool listed, storage::table_listed(table_path));
    if (!listed) return not_found("topk_distance: table '{}' does not exist", table_path.stem().string());
  }
  const auto metric = compute::parse_distance_metric(metric_name);
  if (!metric) return invalid_input("topk_distance: unknown metric '{}'", metric_name);
  auto values = narrowed(query_values);
  if (!values) return invalid_input("topk_distance: query vector must be non-empty and contain only finite values");
  // No nearest row is asked for: a mistake, not an empty answer.
  if (k == 0) return invalid_input("topk_distance: k must be greater than 0");
  ZARN_ASSIGN_OR_RETURN(auto table, get_or_open_table_storage(table_path));
  return Search{std::move(table), compute::prepare_query(std::move(*values), *metric)};
}

Status check_vector_column(storage::TableStorage& table, const std::string& column) {
  const std::optional<storage::DataType> type = table.has_column(column);
  if (!type) return invalid_input("topk_distance: column '{}' not found", column);
  if (!is_vector_type(*type)) return invalid_input("topk_distance: column '{}' is not a vector column", column);
  return ok_status();
}

// The columns a WHERE reads, with "_id" and the vector column first; none
// (every column) when it names something that is no column of the table.
std::optional<std::vector<std::string>> explode_read_columns(storage::TableStorage& table, const std::string& column,
                                                             const sql::SqlExpr& where) {
  std::vector<std::string> names{"_id", column};
  for (const std::string& n : joins::expr_column_names(where)) {
    std::string name(trim_double_quotes(n));
    if (!table.has_column(name)) return std::nullopt;
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

Result<Batch> execute_topk_distance(const std::filesystem::path& table_path, const sql::FromItem::TopkDistance& call) {
  ZARN_ASSIGN_OR_RETURN(Search search, open_search(table_path, call.query, call.k, call.metric));
  storage::TableStorage& table = *search.table;
  if (table.active_row_count() == 0) return rows_with_distances(table, {});
  ZARN_TRY(check_vector_column(table, call.col));
  ZARN_ASSIGN_OR_RETURN(auto found, storage::table_vector_topk(table, call.col, std::span(&search.query, 1), call.k));
  return rows_with_distances(table, found.front());
}

Result<Batch> execute_topk_explode(const std::filesystem::path& table_path, const sql::SqlExpr::TopkDistance& call,
                                   const std::vector<std::string>& names, const sql::SqlExpr* where) {
  if (names.size() < 2) return invalid_input("explode_rename: requires at least 2 column name arguments");
  ZARN_ASSIGN_OR_RETURN(Search search, open_search(table_path, call.query, call.k, call.metric));
  storage::TableStorage& table = *search.table;
  std::vector<storage::VectorMatch> found;
  if (table.active_row_count() != 0) {
    ZARN_TRY(check_vector_column(table, call.col));
    const std::span<const compute::PreparedQuery> queries(&search.query, 1);
    if (where) {
      ZARN_ASSIGN_OR_RETURN(auto rows, storage::read_rows_to_arrow(table, explode_read_columns(table, call.col, *where),
                                                                   0, std::nullopt));
      ZARN_ASSIGN_OR_RETURN(rows, filter_by_predicate(rows, *where, table_path));
      ZARN_ASSIGN_OR_RETURN(auto lists, storage::batch_vector_topk(*rows, call.col, queries, call.k));
      found = std::move(lists.front());
    } else {
      // Only the vectors are scored and only the ids read: no other column
      // is materialised.
      ZARN_ASSIGN_OR_RETURN(auto lists, storage::table_vector_topk(table, call.col, queries, call.k));
      found = std::move(lists.front());
    }
  }
  arrow::Int64Builder ids(memory::arrow_pool());
  arrow::DoubleBuilder distances(memory::arrow_pool());
  for (const auto& m : found) {
    ZARN_TRY_ARROW(ids.Append(m.id));
    ZARN_TRY_ARROW(distances.Append(m.distance));
  }
  std::shared_ptr<arrow::Array> id_column, distance_column;
  ZARN_TRY_ARROW(ids.Finish(&id_column));
  ZARN_TRY_ARROW(distances.Finish(&distance_column));
  auto schema = arrow::schema({arrow::field(names[0], arrow::int64(), false),
                               arrow::field(names[1], arrow::float64(), false)});
  return arrow::RecordBatch::Make(std::move(schema), static_cast<int64_t>(found.size()),
                                  {std::move(id_column), std::move(distance_column)});
}

FastPath<Batch> nearest_rows_for_order(storage::TableStorage& table, const sql::SelectStatement& stmt) {
  if (!stmt.from || !stmt.from->as<sql::FromItem::Table>() || !stmt.joins.empty() || stmt.where_clause ||
      !stmt.limit || stmt.order_by.size() != 1 || stmt.distinct || stmt.distinct_on || statement_aggregates(stmt) ||
      has_window_items(stmt))
    return not_applicable;
  const std::optional<DistanceOrder> order = distance_order(aliased_order(table, stmt));
  // Float32 columns only: there the SQL function's value and the search's
  // ranking come from the same kernels, so they order rows alike.
  if (!order || stored_code(table, order->column) != storage::type_code::kFloat32Vector) return not_applicable;
  const uint64_t offset = stmt.offset.value_or(0);
  if (*stmt.limit == 0 || *stmt.limit > std::numeric_limits<uint32_t>::max() ||
      offset > std::numeric_limits<uint32_t>::max())
    return not_applicable;
  const uint64_t wanted = *stmt.limit + offset;
  // Some rows beyond the places asked for, so that a row past the last
  // candidate provably sorts after them.
  const uint64_t fetched = 2 * wanted + 16;
  const compute::PreparedQuery query = compute::prepare_query(order->query, order->metric);
  auto found = storage::table_vector_topk(table, order->column, std::span(&query, 1), fetched);
  // The general road gives whatever error or answer the function gives there.
  if (!found.ok()) return not_applicable;
  std::vector<storage::VectorMatch> matches = std::move(found->front());
  if (matches.empty()) return not_applicable;
  const float boundary = matches.back().distance;
  const bool every_row = matches.size() < fetched;
  std::sort(matches.begin(), matches.end(),
            [](const storage::VectorMatch& a, const storage::VectorMatch& b) { return a.order < b.order; });
  std::vector<uint64_t> ids;
  for (const auto& m : matches) ids.push_back(static_cast<uint64_t>(m.id));
  auto rows = storage::take_rows_by_ids(table, ids);
  if (!rows.ok()) return std::move(rows).error();
  Batch batch = std::move(rows).value();
  auto vectors = batch->GetColumnByName(order->column);
  if (!vectors || static_cast<size_t>(batch->num_rows()) != matches.size()) return not_applicable;
  if (!every_row) {
    // NULL vectors sort last in SQL but were scored as stored zeros: only
    // rows with a value strictly before the last candidate's count.
    uint64_t sure = 0;
    for (size_t r = 0; r < matches.size(); ++r)
      if (!vectors->IsNull(static_cast<int64_t>(r)) && matches[r].distance < boundary) ++sure;
    if (sure < wanted) return not_applicable;
  }
  return batch;
}

}  // namespace zarn::query
