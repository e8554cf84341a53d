#include "query/session/fast_roads.h"

#include <arrow/record_batch.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <system_error>

#include "common/ascii.h"
#include "query/executor/aggregation/driver.h"
#include "query/executor/core/context.h"
#include "query/executor/core/open_storage_cache.h"
#include "query/executor/core/route_switches.h"
#include "query/executor/core/table_names.h"
#include "query/executor/select/generic_path.h"
#include "query/session/condition_reads.h"
#include "query/session/session.h"
#include "storage/api/change_marks.h"
#include "storage/api/counter_checks.h"
#include "storage/api/index_reads.h"
#include "storage/api/mapped_kernels.h"
#include "storage/api/merged_reads.h"
#include "storage/api/range_reads.h"
#include "storage/api/scan_kernels.h"
#include "storage/api/tables.h"

namespace zarn::query {

namespace fs = std::filesystem;

namespace {

using Sig = QuerySignature;
using storage::TableStorage;
using SharedTable = std::shared_ptr<TableStorage>;

std::atomic<uint64_t> g_answers{0};

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The select list holds no qualified name (t.a): the signature drops the
// qualifier, which the executor checks against the FROM table.
bool unqualified_select_list(std::string_view sql) {
  const std::string upper = ascii_upper(sql);
  const size_t from = upper.find(" FROM");
  return from != std::string::npos && sql.substr(0, from).find('.') == std::string_view::npos;
}

struct RoadTable {
  fs::path path;
  SharedTable table;
  std::string name;
};

// The table a signature names, as the executor would find it: by the name
// as the text writes it (the signature lower-cases it; table names are
// case-sensitive). None for a name of another database, or when it is not
// a stored table (the executor then answers: views, missing tables).
// None as well when `filter_column` leads a secondary index: such a filter is
// the planner's to answer, as the index may read a few rows where these
// roads scan (told by the cached index manager, before the table is opened).
std::optional<RoadTable> road_table(const ExecutionContext& ctx, std::string_view sql, const Sig::Table& signed_table,
                                    std::optional<std::string_view> filter_column = std::nullopt) {
  if (!signed_table) return std::nullopt;
  const std::optional<std::string> written = from_table_as_written(sql);
  if (!written || !iequals_ascii(*written, *signed_table) || written->find('.') != std::string::npos)
    return std::nullopt;
  const fs::path path = resolve_table_path(*written, ctx.base_dir, ctx.default_table_path);
  std::error_code ec;
  if (!storage::is_memory_table_path(path) && !fs::exists(path, ec)) return std::nullopt;
  if (filter_column && storage::column_leads_an_index(path, *filter_column)) return std::nullopt;
  Result<SharedTable> table = get_or_open_table_storage(path);
  if (!table.ok() || !*table) return std::nullopt;
  return RoadTable{path, std::move(table).value(), *written};
}

// The general read of the rows [offset, offset + limit) of the projection:
// what SELECT <projection> FROM t [LIMIT n OFFSET m] gives. A read without
// rows is left to the executor, which shapes an empty answer its own way.
BatchPtr head_rows(storage::TableStorage& table, const Projection& projection, uint64_t offset,
                   std::optional<uint64_t> limit) {
  if (projection && !projection_fits(table, *projection)) return nullptr;
  Result<BatchPtr> read = [&]() -> Result<BatchPtr> {
    // Past an offset, a table with nothing pending and no stored row deleted
    // reads the window's row positions alone instead of every row before it.
    if (!projection && offset > 0 && limit) {
      FastPath<BatchPtr> window = settled_window(table, offset, *limit);
      if (window.applicable()) return window.ok() ? Result<BatchPtr>(std::move(window).value())
                                                 : Result<BatchPtr>(std::move(window).error());
    }
    return storage::read_rows_to_arrow(table, projection, offset, limit);
  }();
  if (!read.ok() || !*read || (*read)->num_rows() == 0) return nullptr;
  BatchPtr batch = std::move(read).value();
  if (projection && batch->num_columns() != int(projection->size())) return nullptr;
  return in_projection_order(std::move(batch), projection);
}

// Rows whose text column equals the value, as the signature's string
// equality shapes ask; none unless the read answers rows (an empty answer
// is shaped by the executor).
BatchPtr string_equal_rows(storage::TableStorage& table, const Projection& projection, const std::string& column,
                           const std::string& value, std::optional<uint64_t> limit, uint64_t offset) {
  Result<std::optional<BatchPtr>> rows =
      string_eq_rows(table, projection, column, value, limit.value_or(std::numeric_limits<uint64_t>::max()), offset);
  if (!rows.ok() || !*rows || (**rows)->num_rows() == 0) return nullptr;
  return std::move(**rows);
}

bool integral_or_next_to_one(double bound, double toward) {
  if (std::isinf(bound)) return true;
  return std::floor(bound) == bound || std::floor(std::nextafter(bound, toward)) == std::nextafter(bound, toward);
}

// The rows of a numeric comparison the signature turned into the closed
// interval [low, high]. An integer column compares with integers only (a
// fraction fails the statement): each finite bound must be an integer or
// the next double past one (a strict comparison); a float64 column takes
// the interval as it is; other kinds are left to the executor.
BatchPtr numeric_interval_rows(storage::TableStorage& table, const Projection& projection, const std::string& column,
                               double low, double high, uint64_t limit, uint64_t offset) {
  const std::optional<storage::DataType> kind = table.has_column(column);
  if (!kind) return nullptr;
  if (storage::is_int64_range_type(*kind)) {
    if (!integral_or_next_to_one(low, -std::numeric_limits<double>::infinity()) ||
        !integral_or_next_to_one(high, std::numeric_limits<double>::infinity()))
      return nullptr;
  } else if (*kind != storage::DataType::Float64) {
    return nullptr;
  }
  if (std::isnan(low) || std::isnan(high)) return nullptr;
  if (projection && !projection_fits(table, *projection)) return nullptr;
  if (!plain_output(table, projection)) return nullptr;
  FastPath<BatchPtr> read = storage::read_range_filter(table, projection, column, limit, offset, low, high);
  if (!read.applicable() || !read.ok()) return nullptr;
  BatchPtr batch = std::move(read).value();
  if (batch->num_rows() == 0) return nullptr;
  return in_projection_order(std::move(batch), projection);
}

bool identifier(std::string_view text) {
  if (text.empty() || std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  return std::all_of(text.begin(), text.end(), word_char);
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// The select list of an aggregate text read as the parser reads it, for the
// plainest lists only: each item FUNC(column) or COUNT(*), FUNC one of COUNT,
// SUM, AVG, MIN, MAX, optionally followed by [AS] alias, every name a bare
// identifier and every column one of the table's, spelt as stored. None
// for anything else (the parser then reads the text).
std::optional<std::vector<sql::SelectColumn>> plain_aggregate_list(std::string_view sql,
                                                                   const storage::TableStorage& table) {
  const std::string upper = ascii_upper(sql);
  const size_t select = upper.find("SELECT");
  const size_t from = upper.find(" FROM", select == std::string::npos ? 0 : select);
  if (select == std::string::npos || from == std::string::npos) return std::nullopt;
  std::string_view list = sql.substr(select + 6, from - select - 6);
  if (list.find_first_of("\"`'.;") != std::string_view::npos) return std::nullopt;
  std::vector<sql::SelectColumn> items;
  while (true) {
    const size_t comma = list.find(',');
    const std::string_view item = trimmed(list.substr(0, comma));
    const size_t open = item.find('('), close = item.find(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
        item.find('(', open + 1) != std::string_view::npos || item.find(')', close + 1) != std::string_view::npos)
      return std::nullopt;
    const std::string name = ascii_upper(trimmed(item.substr(0, open)));
    const std::string_view arg = trimmed(item.substr(open + 1, close - open - 1));
    std::string_view rest = trimmed(item.substr(close + 1));
    sql::AggregateFunction func;
    if (name == "COUNT") func = sql::AggregateFunction::Count;
    else if (name == "SUM") func = sql::AggregateFunction::Sum;
    else if (name == "AVG") func = sql::AggregateFunction::Avg;
    else if (name == "MIN") func = sql::AggregateFunction::Min;
    else if (name == "MAX") func = sql::AggregateFunction::Max;
    else return std::nullopt;
    std::optional<std::string> column;
    if (arg == "*") {
      if (func != sql::AggregateFunction::Count) return std::nullopt;
    } else {
      if (!identifier(arg) || !table.has_column(arg) || iequals_ascii(arg, "DISTINCT")) return std::nullopt;
      column = std::string(arg);
    }
    std::optional<std::string> alias;
    if (!rest.empty()) {
      if (rest.size() > 3 && iequals_ascii(rest.substr(0, 3), "AS ")) rest = trimmed(rest.substr(3));
      // A keyword after the call (OVER, FILTER, ...) is not an alias: only
      // names the parser cannot take for one are refused here by shape.
      if (!identifier(rest) || iequals_ascii(rest, "OVER") || iequals_ascii(rest, "FILTER") ||
          iequals_ascii(rest, "AS"))
        return std::nullopt;
      alias = std::string(rest);
    }
    items.emplace_back(sql::SelectColumn::Aggregate{func, std::move(column), false, std::move(alias)});
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return items;
}

// The most matching rows the aggregate road reads itself.
constexpr uint64_t kAggregateRowsRead = 8192;

// Counts and numeric aggregates over a table whose rows all lie in its file:
// the executor's mapped fold answers them without reading a row.
bool folded_in_the_file(storage::TableStorage& table, const std::vector<sql::SelectColumn>& items) {
  for (const sql::SelectColumn& item : items) {
    const auto* a = item.as<sql::SelectColumn::Aggregate>();
    if (!a) return false;
    if (a->func == sql::AggregateFunction::Count || !a->column) continue;
    const auto type = table.has_column(*a->column);
    if (type != storage::DataType::Int64 && type != storage::DataType::Float64) return false;
  }
  return storage::settled_file_stamp(table).has_value();
}

// COUNT, SUM, AVG, MIN and MAX over the rows whose text column equals the
// value, run by the executor from a statement built here instead of parsed.
BatchPtr string_equal_aggregates(const ExecutionContext& ctx, std::string_view sql, const RoadTable& t,
                                 const std::string& column, const std::string& value) {
  if (t.table->has_column(column) != storage::DataType::String) return nullptr;
  std::optional<std::vector<sql::SelectColumn>> items = plain_aggregate_list(sql, *t.table);
  if (!items) return nullptr;
  // The executor's stages answer from here on (a refusal is the general
  // road's too): the row's name stands before the routes they record.
  record_route("python_string_filter_aggregates");
  sql::SelectStatement stmt;
  stmt.columns = std::move(*items);
  stmt.from = sql::FromItem(sql::FromItem::Table{t.name, std::nullopt});
  stmt.where_clause = sql::SqlExpr(sql::SqlExpr::BinaryOp{
      sql::SqlExpr::Ptr(sql::SqlExpr(sql::SqlExpr::Column{column})), sql::BinaryOperator::Eq,
      sql::SqlExpr::Ptr(sql::SqlExpr(sql::SqlExpr::Literal{data::Value::string(value)}))});
  // The matching rows read by the exact string filter, then the executor's
  // own aggregation stage over them (its WHERE holds for each already). The
  // read pays per matching row: more than a few thousand are left to the
  // executor's scan, and the read stops as soon as it finds that many.
  // What the executor folds in the file is left to it.
  std::optional<std::vector<std::string>> needed = aggregation_columns(stmt);
  if (needed && std::find(needed->begin(), needed->end(), column) == needed->end()) needed->push_back(column);
  bool few = !folded_in_the_file(*t.table, stmt.columns);
  if (few) {
    // The stored rows' positions alone tell cheaply when there are too many.
    FastPath<std::vector<uint64_t>> stored =
        storage::mmap_string_eq_scan(t.table->file_object(), column, value, kAggregateRowsRead + 1);
    few = !stored.applicable() || !stored.ok() || stored.value().size() <= kAggregateRowsRead;
  }
  if (needed && few) {
    Result<std::optional<BatchPtr>> rows = string_eq_rows(*t.table, needed, column, value, kAggregateRowsRead + 1, 0);
    if (rows.ok() && *rows && (**rows)->num_rows() > 0 && uint64_t((**rows)->num_rows()) <= kAggregateRowsRead) {
      Result<BatchPtr> answer = [&]() -> Result<BatchPtr> {
        ZARN_ASSIGN_OR_RETURN(auto result, run_generic_path(**rows, stmt, t.path));
        return execution_result_to_batch(std::move(result));
      }();
      if (answer.ok()) return std::move(answer).value();
    }
  }
  std::optional<BatchPtr> batch = run_select(ctx, std::move(stmt), t.path);
  return batch ? *batch : nullptr;
}

// ---- the rows ----

bool takes_rows(const TextRead& r) { return r.caller == TextCaller::Execute || r.caller == TextCaller::RowMode; }
bool takes_batches(const TextRead& r) { return r.caller == TextCaller::Execute || r.caller == TextCaller::Batches; }

bool id_lookup(const TextRead& r) { return takes_rows(r) && is_id_lookup(r.signature); }
bool key_lookup(const TextRead& r) { return r.caller == TextCaller::Execute && is_key_lookup(r.signature); }

bool head_rows_shape(const TextRead& r) {
  if (r.caller == TextCaller::Heads) return r.signature.is<Sig::ScanLimit>();
  return takes_batches(r) && (r.signature.is<Sig::ScanLimit>() || r.signature.is<Sig::ScanLimitProjected>() ||
                              r.signature.is<Sig::ScanProjected>());
}

bool string_equal_shape(const TextRead& r) {
  return takes_batches(r) && (r.signature.is<Sig::StringFilterScan>() || r.signature.is<Sig::StringFilterScanLimit>() ||
                              r.signature.is<Sig::StringFilterScanProjected>() ||
                              r.signature.is<Sig::StringFilterScanLimitProjected>());
}

bool numeric_range_shape(const TextRead& r) {
  return takes_batches(r) &&
         (r.signature.is<Sig::NumericRangeScan>() || r.signature.is<Sig::NumericRangeScanProjected>());
}

bool string_equal_aggregates_shape(const TextRead& r) {
  return takes_batches(r) && r.signature.is<Sig::AggregateStringFilter>();
}

FastPath<TextAnswer> rows_answer(std::optional<StoredIdRows> rows) {
  if (!rows) return not_applicable;
  return TextAnswer{std::move(rows), nullptr};
}

FastPath<TextAnswer> batch_answer(BatchPtr batch) {
  if (!batch) return not_applicable;
  return TextAnswer{std::nullopt, std::move(batch)};
}

// The table's object and its indexes each read its change counter once for
// the lookup.
FastPath<TextAnswer> stored_id_lookup(TextRead& r) {
  const LookupScope scope = r.session.lookup_scope();
  storage::CounterCheckScope one_statement;
  return rows_answer(stored_id_rows(r.signature, scope, r.caller == TextCaller::RowMode));
}

FastPath<TextAnswer> indexed_key_lookup(TextRead& r) {
  const LookupScope scope = r.session.lookup_scope();
  storage::CounterCheckScope one_statement;
  return rows_answer(indexed_key_rows(r.signature, scope, r.sql));
}

FastPath<TextAnswer> head_rows_road(TextRead& r) {
  const ExecutionContext& ctx = r.context();
  const Sig& signature = r.signature;
  const std::string_view sql = r.sql;
  if (const auto* head = signature.as<Sig::ScanLimit>()) {
    auto t = road_table(ctx, sql, head->table);
    return batch_answer(t ? head_rows(*t->table, std::nullopt, head->offset, head->limit) : nullptr);
  }
  if (!unqualified_select_list(sql)) return not_applicable;
  if (const auto* head = signature.as<Sig::ScanLimitProjected>()) {
    auto t = road_table(ctx, sql, head->table);
    return batch_answer(t ? head_rows(*t->table, head->columns, head->offset, head->limit) : nullptr);
  }
  const auto* scan = signature.as<Sig::ScanProjected>();
  auto t = road_table(ctx, sql, scan->table);
  return batch_answer(t ? head_rows(*t->table, scan->columns, 0, std::nullopt) : nullptr);
}

FastPath<TextAnswer> string_equal_road(TextRead& r) {
  const ExecutionContext& ctx = r.context();
  const Sig& signature = r.signature;
  const std::string_view sql = r.sql;
  if (const auto* eq = signature.as<Sig::StringFilterScan>()) {
    auto t = road_table(ctx, sql, eq->table, eq->column);
    return batch_answer(t ? string_equal_rows(*t->table, std::nullopt, eq->column, eq->value, std::nullopt, 0)
                          : nullptr);
  }
  if (const auto* eq = signature.as<Sig::StringFilterScanLimit>()) {
    auto t = road_table(ctx, sql, eq->table, eq->column);
    return batch_answer(t ? string_equal_rows(*t->table, std::nullopt, eq->column, eq->value, eq->limit, eq->offset)
                          : nullptr);
  }
  if (!unqualified_select_list(sql)) return not_applicable;
  if (const auto* eq = signature.as<Sig::StringFilterScanProjected>()) {
    auto t = road_table(ctx, sql, eq->table, eq->column);
    return batch_answer(t ? string_equal_rows(*t->table, eq->columns, eq->column, eq->value, std::nullopt, 0)
                          : nullptr);
  }
  const auto* eq = signature.as<Sig::StringFilterScanLimitProjected>();
  auto t = road_table(ctx, sql, eq->table, eq->column);
  return batch_answer(t ? string_equal_rows(*t->table, eq->columns, eq->column, eq->value, eq->limit, eq->offset)
                        : nullptr);
}

FastPath<TextAnswer> numeric_range_road(TextRead& r) {
  const ExecutionContext& ctx = r.context();
  const std::string_view sql = r.sql;
  if (const auto* range = r.signature.as<Sig::NumericRangeScan>()) {
    auto t = road_table(ctx, sql, range->table, range->column);
    return batch_answer(t ? numeric_interval_rows(*t->table, std::nullopt, range->column, range->low, range->high,
                                                  range->limit, range->offset)
                          : nullptr);
  }
  if (!unqualified_select_list(sql)) return not_applicable;
  const auto* range = r.signature.as<Sig::NumericRangeScanProjected>();
  auto t = road_table(ctx, sql, range->table, range->column);
  return batch_answer(t ? numeric_interval_rows(*t->table, range->columns, range->column, range->low, range->high,
                                                range->limit, range->offset)
                        : nullptr);
}

FastPath<TextAnswer> string_equal_aggregates_road(TextRead& r) {
  const ExecutionContext& ctx = r.context();
  const auto* agg = r.signature.as<Sig::AggregateStringFilter>();
  auto t = road_table(ctx, r.sql, agg->table, agg->column);
  return batch_answer(t ? string_equal_aggregates(ctx, r.sql, *t, agg->column, agg->value) : nullptr);
}

// The lookups first: an `_id` lookup or a key an index holds once reads one
// row where the scans would read many. The shapes of the batch roads are
// disjoint.
constexpr TextRoadRow kTextRoads[] = {
    {"python_id_lookup", "python", id_lookup, stored_id_lookup, RouteStage::Text},
    {"python_key_lookup", "python", key_lookup, indexed_key_lookup, RouteStage::Text},
    {"python_head_rows", "python", head_rows_shape, head_rows_road, RouteStage::Text},
    {"python_string_filter_scan", "python", string_equal_shape, string_equal_road, RouteStage::Text},
    {"python_numeric_range_scan", "python", numeric_range_shape, numeric_range_road, RouteStage::Text},
    {"python_string_filter_aggregates", "python", string_equal_aggregates_shape, string_equal_aggregates_road,
     RouteStage::Text},
};

}  // namespace

TextRead::TextRead(std::string_view text, const QuerySignature& sig, TextCaller who, const Session& in)
    : sql(text), signature(sig), caller(who), session(in) {}

const ExecutionContext& TextRead::context() {
  if (!context_) {
    context_.emplace(session.context());
    entered_.emplace(enter_execution_context(*context_));
  }
  return *context_;
}

std::span<const TextRoadRow> text_roads() { return kTextRoads; }

FastPath<TextAnswer> walk_text_roads(TextRead& read) {
  const SessionVariables& variables = *read.session.variables();
  FastPath<TextAnswer> answer = walk_rows(
      text_roads(), read, [](const TextRoadRow&) { return true; },
      [&variables](const TextRoadRow& row) {
        return row.own_switch.empty() ? route_family_enabled(variables, row.family)
                                      : session_switch_on(variables, row.own_switch);
      });
  if (answer.ok() && answer.value().batch) g_answers.fetch_add(1, std::memory_order_relaxed);
  return answer;
}

uint64_t fast_road_answers() { return g_answers.load(std::memory_order_relaxed); }

}  // namespace zarn::query
