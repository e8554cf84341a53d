#include "query/executor/fulltext/fts_page_route.h"

#include <arrow/builder.h>
#include <arrow/record_batch.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/memory.h"
#include "fts/posting.h"
#include "query/executor/aggregation/driver.h"
#include "query/executor/fulltext/fts_resolve.h"
#include "query/executor/select/ordering.h"
#include "query/executor/select/projection.h"
#include "query/executor/window/window_functions.h"
#include "storage/api/mapped_kernels.h"
#include "storage/api/merged_reads.h"

namespace zarn::query {

namespace {

using E = sql::SqlExpr;

// Past this many matches the general road reads the whole table anyway.
constexpr uint64_t kLargestMatch = 4096;

bool is_id_item(const sql::SelectColumn& c) {
  if (const auto* col = c.as<sql::SelectColumn::Column>()) return col->name == "_id";
  if (const auto* e = c.as<sql::SelectColumn::Expression>()) {
    if (const auto* col = e->expr.as<E::Column>()) return col->name == "_id";
    return sql::without_parens(e->expr).is<E::FtsScoreResolved>();
  }
  return false;
}

}  // namespace

FastPath<RouteAnswer> fts_scored_id_page(RouteInput& in) {
  const sql::SelectStatement& stmt = in.stmt;
  if (!stmt.limit || !stmt.where_clause || stmt.order_by.size() != 1 || !stmt.joins.empty() ||
      !stmt.group_by.empty() || stmt.having || stmt.distinct || stmt.distinct_on || statement_aggregates(stmt) ||
      has_window_items(stmt) || stmt.columns.empty())
    return not_applicable;
  const auto* match = sql::without_parens(*stmt.where_clause).as<E::FtsResolved>();
  if (!match || !match->doc_ids) return not_applicable;
  const uint64_t matched = fts::doc_count(*match->doc_ids);
  if (matched == 0 || matched > kLargestMatch) return not_applicable;
  for (const auto& c : stmt.columns)
    if (!is_id_item(c)) return not_applicable;
  const std::shared_ptr<const sql::ScoreMap> scores = ranking_scores(stmt, in.table);
  if (!scores) return not_applicable;
  // Only then does the general road read exactly the file's rows of these ids.
  if (!in.table.buffer_is_empty() || in.table.has_pending_writes()) return not_applicable;

  std::vector<uint64_t> ids;
  ids.reserve(matched);
  for (uint64_t id : *match->doc_ids) ids.push_back(id);
  FastPath<std::vector<uint64_t>> places = storage::mmap_live_positions_of_ids(in.table.file_object(), ids);
  if (!places.ok()) return not_applicable;
  struct Ranked {
    uint64_t place;
    float score;
    uint64_t id;
  };
  std::vector<Ranked> rows;
  rows.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    auto it = scores->find(ids[i]);
    // A NULL or NaN key sorts by rules of its own.
    if (it == scores->end() || std::isnan(it->second)) return not_applicable;
    rows.push_back({places.value()[i], it->second, ids[i]});
  }
  // File order first, so that equal scores keep it, as the general road's
  // stable sort of rows read in that order does.
  std::sort(rows.begin(), rows.end(), [](const Ranked& a, const Ranked& b) { return a.place < b.place; });
  std::stable_sort(rows.begin(), rows.end(), [](const Ranked& a, const Ranked& b) { return a.score > b.score; });

  const uint64_t offset = stmt.offset.value_or(0);
  if (offset >= rows.size()) return not_applicable;
  const uint64_t shown = std::min<uint64_t>(*stmt.limit, rows.size() - offset);
  if (shown == 0) return not_applicable;
  arrow::Int64Builder builder(memory::arrow_pool());
  arrow::Status st = builder.Reserve(int64_t(shown));
  for (uint64_t i = offset; st.ok() && i < offset + shown; ++i) st = builder.Append(int64_t(rows[i].id));
  std::shared_ptr<arrow::Array> array;
  if (st.ok()) st = builder.Finish(&array);
  if (!st.ok()) return invalid_data("{}", st.ToString());
  // The "_id" column as every read of the table gives it; the select list
  // then projects over it as on the general road.
  auto page = arrow::RecordBatch::Make(arrow::schema({arrow::field("_id", arrow::int64(), false)}),
                                       int64_t(shown), {array});
  ZARN_ASSIGN_OR_RETURN(auto projected, project_select_list(page, stmt.columns, in.table_path));
  return RouteAnswer::finished(ExecutionResult::of_batch(std::move(projected)));
}

}  // namespace zarn::query
