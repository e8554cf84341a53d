/*
 * Finds the select items that read a literal JSON path from a column, groups them by the column's
 * text, and hands each group of two or more to get_json_object_columns together. Large batches are
 * cut into row ranges that run on the pool, and the pieces are joined per path in row order. The
 * result maps select-list positions to arrays, so an item absent from the map still has to be
 * evaluated by the caller.
 */
#include "query/executor/select/json_key_prepass.h"

#include <algorithm>
#include <map>
#include <string>

#include <arrow/api.h>

#include "common/ascii.h"
#include "common/tasks/parallel.h"
#include "query/executor/expressions/arrow_kernels.h"
#include "query/executor/expressions/functions/json_functions.h"
#include "query/executor/select/parallel_projection.h"

namespace zarn::query {

namespace {

struct Request {
  size_t item = 0;
  std::string path;
};

// (column reference text, path) of get_json_object(<column>, '<literal>').
std::optional<std::pair<std::string, std::string>> json_key_item(const sql::SelectColumn& item) {
  const auto* e = item.as<sql::SelectColumn::Expression>();
  const auto* call = e ? e->expr.as<sql::SqlExpr::Function>() : nullptr;
  // The argument count is checked before args[0] and args[1] are read below; the name matches in
  // any letter case.
  if (!call || call->args.size() != 2 || ascii_upper(call->name) != "GET_JSON_OBJECT") return std::nullopt;
  const auto* column = call->args[0].as<sql::SqlExpr::Column>();
  const auto* path = call->args[1].as<sql::SqlExpr::Literal>();
  if (!column || !path || path->value.kind() != data::ValueKind::String) return std::nullopt;
  return std::pair{column->name, path->value.as_string()};
}

Result<std::vector<std::shared_ptr<arrow::Array>>> extract(const arrow::StringArray& docs,
                                                           const std::vector<std::string>& paths) {
  const auto ranges = row_pieces(docs.length());
  // No split: one call covers every row, and there is nothing to concatenate.
  if (ranges.size() < 2) return get_json_object_columns(docs, paths, 0, docs.length());
  std::vector<Result<std::vector<std::shared_ptr<arrow::Array>>>> parts(ranges.size(),
                                                                        std::vector<std::shared_ptr<arrow::Array>>{});
  parallel::for_each(ranges.size(), [&](size_t p) {
    // Each task writes only its own slot, so the parts need no lock and stay in row order.
    parts[p] = get_json_object_columns(docs, paths, ranges[p].first, ranges[p].second);
  });
  std::vector<std::shared_ptr<arrow::Array>> out;
  for (size_t k = 0; k < paths.size(); ++k) {
    arrow::ArrayVector chunks;
    for (auto& part : parts) {
      if (!part.ok()) return part.error();
      chunks.push_back((*part)[k]);
    }
    auto joined = arrow::Concatenate(chunks);
    if (!joined.ok()) return invalid_data("{}", joined.status().ToString());
    out.push_back(*joined);
  }
  return out;
}

}  // namespace

Result<std::unordered_map<size_t, std::shared_ptr<arrow::Array>>> json_keys_in_one_pass(
    const arrow::RecordBatch& batch, const std::vector<sql::SelectColumn>& items) {
  std::unordered_map<size_t, std::shared_ptr<arrow::Array>> answered;
  std::map<std::string, std::vector<Request>> by_column;
  for (size_t i = 0; i < items.size(); ++i) {
    // Items are grouped by the exact column text and keep select order within a group.
    if (auto key = json_key_item(items[i])) by_column[key->first].push_back({i, std::move(key->second)});
  }
  for (const auto& [column, requests] : by_column) {
    if (requests.size() < 2) continue;
    // The column as the evaluator finds it; a dictionary or other kind is
    // left to it.
    const ArrayPtr docs = find_column(batch, column);
    if (!docs || docs->type_id() != arrow::Type::STRING) continue;
    std::vector<std::string> paths;
    for (const Request& r : requests) paths.push_back(r.path);
    ZARN_ASSIGN_OR_RETURN(auto arrays, extract(static_cast<const arrow::StringArray&>(*docs), paths));
    // requests, paths and arrays share one order: with items 0 and 2 on the same column, arrays[1]
    // lands under key 2.
    for (size_t k = 0; k < requests.size(); ++k) answered[requests[k].item] = std::move(arrays[k]);
  }
  return answered;
}

}  // namespace zarn::query
