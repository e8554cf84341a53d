#include "query/executor/joins/filtered_source.h"

#include <arrow/api.h>

#include <algorithm>

#include "common/parallel.h"
#include "query/executor/joins/join_keys.h"
#include "query/executor/select/projection.h"
#include "query/executor/select/scan_pushdown.h"
#include "query/executor/select/subqueries.h"
#include "query/executor/table_names.h"
#include "query/sql_parser/expr_text.h"
#include "storage/reads/batched_scan.h"
#include "storage/table/table_storage.h"

namespace zarn::query::joins {

namespace {

using BatchPtr = std::shared_ptr<arrow::RecordBatch>;

// Partitions of consecutive row groups, folded side by side.
constexpr uint64_t kPartitions = 8;

// Whether every column `e` reads belongs to this source: qualified by its
// name, or unqualified and of no other source.
bool reads_source_alone(const storage::TableStorage& table, const sql::SqlExpr& e, const std::string& qualifier,
                        const std::function<bool(const std::string&)>& elsewhere) {
  std::vector<std::string> refs;
  sql::collect_expr_columns_into(e, refs);
  if (refs.empty()) return false;
  for (const auto& r : refs) {
    const std::string bare(trim_double_quotes(strip_table_qualifier(r)));
    const bool qualified = bare.size() != trim_double_quotes(r).size();
    if (qualified) {
      const std::string_view q = std::string_view(r).substr(0, r.size() - strip_table_qualifier(r).size() - 1);
      if (trim_double_quotes(q) != qualifier) return false;
    } else if (elsewhere(bare)) {
      return false;
    }
    if (bare != "_id" && !table.has_column(bare)) return false;
  }
  return true;
}

}  // namespace

std::optional<storage::ScanFilter> own_conjuncts_filter(const storage::TableStorage& table, const sql::SqlExpr& where,
                                                        const std::string& qualifier,
                                                        const std::function<bool(const std::string&)>& elsewhere) {
  const std::vector<std::string> names{qualifier};
  std::vector<sql::SqlExpr> own;
  for (auto& c : split_conjuncts(where)) {
    if (contains_subquery(c) || !reads_source_alone(table, c, qualifier, elsewhere)) continue;
    if (exact_scan_filter(table, c, names)) own.push_back(std::move(c));
  }
  if (own.empty()) return std::nullopt;
  return exact_scan_filter(table, *and_all(std::move(own)), names);
}

FastPath<BatchPtr> read_filtered_source(storage::TableStorage& table, const std::vector<std::string>& columns,
                                        bool with_id, const storage::ScanFilter* filter) {
  // "_id" first, then the columns in list order, each once.
  std::vector<std::string> order;
  if (with_id) order.push_back("_id");
  for (const auto& c : columns)
    if (c != "_id" && std::find(order.begin(), order.end(), c) == order.end()) order.push_back(c);
  if (order.empty()) return not_applicable;
  for (const auto& c : order)
    if (!reads_as_plain_value(table, c)) return not_applicable;

  const storage::BatchScanRequest request{order, filter, /*dictionary_text=*/true};
  auto parts = storage::scan_batches(table, request, kPartitions);
  if (parts.is_error()) return std::move(parts).error();
  if (!parts.applicable() || parts.value().empty()) return not_applicable;
  auto& sources = parts.value();

  struct Part {
    std::vector<BatchPtr> kept;
    FastPath<bool> outcome = true;
  };
  std::vector<Part> out(sources.size());
  const storage::PreparedScanFilter prepared(filter);
  parallel::for_each(sources.size(), [&](size_t p) {
    Part& part = out[p];
    for (uint64_t position = 0;;) {
      auto next = sources[p].next();
      if (!next.ok()) {
        part.outcome = std::move(next).error();
        return;
      }
      if (!*next) return;
      const auto& batch = **next;
      auto chosen = storage::filter_scan_batch(storage::project_scan_batch(batch, position), prepared);
      position += static_cast<uint64_t>(batch->num_rows());
      if (chosen.is_error()) {
        part.outcome = std::move(chosen).error();
        return;
      }
      if (!chosen.applicable()) {
        part.outcome = not_applicable;
        return;
      }
      // Keeps the first batch even when empty: its columns give the shape.
      if (!chosen.value().selection.all && chosen.value().selection.rows.empty() && !part.kept.empty()) continue;
      auto rows = storage::scan_output_schema(std::move(chosen).value());
      if (!rows.ok()) {
        part.outcome = std::move(rows).error();
        return;
      }
      part.kept.push_back(decode_dictionary_columns(*rows));
    }
  });

  std::vector<BatchPtr> batches;
  for (auto& part : out) {
    if (part.outcome.is_error()) return std::move(part.outcome).error();
    if (!part.outcome.applicable()) return not_applicable;
    for (auto& b : part.kept) batches.push_back(std::move(b));
  }
  if (batches.empty()) return not_applicable;
  // Each batch in the merged read's column order.
  for (auto& b : batches) {
    std::vector<int> at;
    for (const auto& name : order) {
      const int i = b->schema()->GetFieldIndex(name);
      if (i < 0) return not_applicable;
      at.push_back(i);
    }
    auto selected = b->SelectColumns(at);
    if (!selected.ok()) return not_applicable;
    b = *selected;
  }
  for (const auto& b : batches)
    if (!b->schema()->Equals(*batches[0]->schema(), /*check_metadata=*/false)) return not_applicable;
  if (batches.size() == 1) return batches[0];
  // Columns put together side by side: one column's copy is a single thread's.
  const int width = batches[0]->num_columns();
  int64_t rows = 0;
  for (const auto& b : batches) rows += b->num_rows();
  std::vector<std::shared_ptr<arrow::Array>> whole_columns(static_cast<size_t>(width));
  parallel::for_each(static_cast<size_t>(width), [&](size_t c) {
    arrow::ArrayVector pieces;
    for (const auto& b : batches) pieces.push_back(b->column(static_cast<int>(c)));
    auto whole = arrow::Concatenate(pieces);
    if (!whole.ok()) return;
    whole_columns[c] = *whole;
  });
  for (const auto& c : whole_columns)
    if (!c) return not_applicable;
  return arrow::RecordBatch::Make(batches[0]->schema(), rows, std::move(whole_columns));
}

}  // namespace zarn::query::joins
