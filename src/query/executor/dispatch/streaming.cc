#include "query/executor/dispatch/streaming.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <arrow/api.h>

#include "common/tasks/cancel.h"
#include "common/tasks/query_memory.h"
#include "query/executor/core/execution_result.h"
#include "query/executor/core/open_storage_cache.h"
#include "query/executor/core/statement_memory.h"
#include "query/executor/core/table_names.h"
#include "query/executor/select/dispatcher.h"
#include "query/executor/select/scan_pushdown.h"
#include "query/sql_parser/expr_text.h"
#include "query/sql_parser/parser.h"
#include "storage/api/change_marks.h"
#include "storage/api/scan_kernels.h"

namespace fs = std::filesystem;

namespace zarn::query {

namespace {

bool plain_scan_shape(const sql::SelectStatement& s) {
  if (s.distinct || s.distinct_on || !s.joins.empty() || s.having || !s.order_by.empty() || s.limit || s.offset ||
      s.window_row_number_limit || !s.group_by.empty())
    return false;
  for (const auto& e : s.group_by_exprs)
    if (e) return false;
  return s.from && s.from->as<sql::FromItem::Table>() && !s.columns.empty();
}

// The named output columns (quotes and qualifiers stripped); none for SELECT
// *; not applicable for any other select list (aliases, expressions, mixes).
FastPath<std::optional<std::vector<std::string>>> output_columns(const sql::SelectStatement& s) {
  const bool all = std::all_of(s.columns.begin(), s.columns.end(),
                               [](const auto& c) { return c.template as<sql::SelectColumn::All>() != nullptr; });
  if (all) return std::optional<std::vector<std::string>>();
  std::vector<std::string> names;
  for (const auto& c : s.columns) {
    const auto* col = c.template as<sql::SelectColumn::Column>();
    if (!col) return not_applicable;
    names.emplace_back(trim_double_quotes(strip_table_qualifier(trim_double_quotes(col->name))));
  }
  return std::optional<std::vector<std::string>>(std::move(names));
}

// The batch's columns in the order and types of `expected`; null when a
// column is missing or of another type.
std::shared_ptr<arrow::RecordBatch> shaped_like(const arrow::RecordBatch& batch, const arrow::Schema& expected,
                                                const std::shared_ptr<arrow::Schema>& expected_ptr) {
  std::vector<std::shared_ptr<arrow::Array>> columns;
  columns.reserve(expected.num_fields());
  for (const auto& field : expected.fields()) {
    auto column = batch.GetColumnByName(field->name());
    if (!column || !column->type()->Equals(*field->type())) return nullptr;
    columns.push_back(std::move(column));
  }
  return arrow::RecordBatch::Make(expected_ptr, batch.num_rows(), std::move(columns));
}

}  // namespace

Result<StreamOutcome> execute_streaming(const ExecutionContext& ctx, std::string_view sql, const BatchSink& sink) {
  auto guard = enter_execution_context(ctx);
  auto memory = enter_statement_memory_scope();
  ZARN_TRY(check_cancelled());
  const StreamOutcome not_streamed;

  Result<sql::SqlStatement> parsed = sql::parse_statement(sql);
  if (!parsed.ok()) return not_streamed;
  auto* select = parsed->as<sql::SelectStatement>();
  if (!select || !plain_scan_shape(*select)) return not_streamed;
  auto named = output_columns(*select);
  if (!named.ok()) return not_streamed;
  const auto& from = *select->from->as<sql::FromItem::Table>();

  const fs::path path = select_source_table_path(*select, ctx.base_dir, ctx.default_table_path);
  if (storage::is_memory_table_path(path)) return not_streamed;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return not_streamed;
  auto opened = get_or_open_table_storage(path);
  if (!opened.ok()) return not_streamed;
  storage::TableStorage& table = **opened;

  // Output columns must read as the same plain values on every road.
  const std::vector<std::string> all_columns = table.column_names_with_id();
  for (const auto& name : named.value() ? *named.value() : all_columns) {
    if (name != "_id" && !table.has_column(name)) return not_streamed;
    if (!reads_as_plain_value(table, name)) return not_streamed;
  }
  std::optional<storage::ScanFilter> filter;
  std::vector<std::string> scan_names;
  if (named.value()) scan_names = *named.value();
  if (select->where_clause) {
    std::vector<std::string> table_names{from.table};
    if (from.alias) table_names.push_back(*from.alias);
    filter = exact_scan_filter(table, *select->where_clause, table_names);
    if (!filter) return not_streamed;
    if (!scan_names.empty()) {
      std::vector<std::string> tested;
      sql::collect_expr_columns_into(*select->where_clause, tested);
      for (const auto& t : tested) {
        std::string bare(strip_table_qualifier(trim_double_quotes(t)));
        if (std::find(scan_names.begin(), scan_names.end(), bare) == scan_names.end())
          scan_names.push_back(std::move(bare));
      }
    }
  }

  // The shape the ordinary road gives this text, read without rows: every
  // streamed batch is held to it, so a client sees one schema whichever road
  // answered.
  sql::SelectStatement shape_query = *select;
  shape_query.limit = 0;
  auto shape = execute_select(std::move(shape_query), path, ctx.base_dir, ctx.default_table_path);
  if (!shape.ok()) return not_streamed;
  auto shape_batch = execution_result_to_batch(std::move(shape).value());
  if (!shape_batch.ok()) return not_streamed;
  const std::shared_ptr<arrow::Schema> expected = (*shape_batch)->schema();

  // Only a table whose rows all lie in its file's row groups streams: the
  // cursors then read one mapped state of the file, while rows in memory, in
  // the pending-row log or behind pending changes could be moved by a
  // concurrent save between two batches. The check and the opening are one
  // state of the rows, or the text is left to the ordinary road.
  const storage::BatchScanRequest request{scan_names, filter ? &*filter : nullptr, /*dictionary_text=*/false};
  storage::OnDemandStorage& file = table.file_object();
  const uint64_t token = file.row_moves.begin_read();
  const storage::PendingStateSummary pending = storage::pending_state_summary(table);
  if (pending.delta_file || pending.pending_overlays || pending.pending_rows || pending.buffered_rows)
    return not_streamed;
  // One source per row group. The first is read on this thread, so that the
  // first batch leaves without waiting on another; once it has left, the
  // rest are decoded ahead on worker threads and handed out in file order.
  auto sources = storage::scan_batches(table, request, std::numeric_limits<uint64_t>::max());
  if (sources.is_error()) return std::move(sources).error();
  if (!sources.ok() || sources.value().empty() || !file.row_moves.unchanged_since(token)) return not_streamed;
  std::vector<storage::BatchSource> rest = std::move(sources).value();
  std::optional<storage::BatchSource> first(std::move(rest.front()));
  rest.erase(rest.begin());
  std::unique_ptr<storage::ReadAhead> ahead;
  auto next_batch = [&]() -> Result<std::optional<std::shared_ptr<arrow::RecordBatch>>> {
    if (first) {
      ZARN_ASSIGN_OR_RETURN(auto batch, first->next());
      if (batch) return batch;
      first.reset();
    }
    if (!ahead) {
      if (rest.empty()) return std::optional<std::shared_ptr<arrow::RecordBatch>>();
      ZARN_ASSIGN_OR_RETURN(ahead, storage::ReadAhead::start(std::move(rest)));
    }
    return ahead->next();
  };

  StreamOutcome out;
  uint64_t position = 0;
  const storage::PreparedScanFilter prepared(filter ? &*filter : nullptr);
  auto unsupported_batch = [&]() -> Result<StreamOutcome> {
    if (!out.streamed) return not_streamed;
    return invalid_data("streaming scan met an unsupported batch after output started");
  };
  for (;;) {
    ZARN_TRY(check_cancelled());
    auto next = next_batch();
    if (!next.ok()) return std::move(next).error();
    if (!*next) break;
    const auto& batch = **next;
    storage::ScanBatch scanned = storage::project_scan_batch(batch, position);
    position += static_cast<uint64_t>(batch->num_rows());
    auto filtered = storage::filter_scan_batch(std::move(scanned), prepared);
    if (filtered.is_error()) return std::move(filtered).error();
    if (!filtered.applicable()) return unsupported_batch();
    auto rows = storage::scan_output_schema(std::move(filtered).value());
    if (!rows.ok()) return std::move(rows).error();
    if ((*rows)->num_rows() == 0) continue;
    auto shaped = shaped_like(**rows, *expected, expected);
    if (!shaped) return unsupported_batch();
    out.streamed = true;
    const auto n = static_cast<uint64_t>(shaped->num_rows());
    out.rows = n > std::numeric_limits<uint64_t>::max() - out.rows ? std::numeric_limits<uint64_t>::max() : out.rows + n;
    if (!sink(shaped)) break;
  }
  // A scan that matched nothing still answers as streamed only when it sent
  // something; otherwise the caller's ordinary run gives the empty result
  // with its schema.
  return out;
}

}  // namespace zarn::query
