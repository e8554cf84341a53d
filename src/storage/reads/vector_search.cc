/*
 * Finds the k nearest rows of a vector column, by a mapped road and a merged road. The mapped road
 * scores stored, logged and in-memory rows as separate sources and merges their hit lists; when it
 * declines, the merged road reads the columns of the table into one Arrow batch and scores that.
 * An error on the mapped road is returned at once and does not cause the fallback. Rescoring
 * follows the same two roads in two steps: the accelerator column picks candidate_k rows, and the
 * source column then ranks those rows for the final k.
 */
#include "storage/reads/vector_search.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <algorithm>

#include "compute/vector_batch_topk.h"
#include "compute/vector_column_topk.h"
#include "storage/file/log/row_log.h"
#include "storage/file/mmap_scan/vector_scan.h"
#include "storage/file/mmap_scan/unwritten_count.h"
#include "storage/reads/late_materialization.h"
#include "storage/table/merging_reader.h"

namespace zarn::storage {

namespace {

using Matches = std::vector<std::vector<VectorMatch>>;

// The ids of the pending-row log's rows, in log order; none without a log.
Result<std::vector<uint64_t>> logged_ids(const OnDemandStorage& t) {
  std::vector<uint64_t> out;
  // Without a log file there are no ids, which mapped_once takes as a sign to skip the log
  // altogether.
  if (t.is_memory() || !has_delta_file(t.path())) return out;
  const std::string log = delta_file_path(t.path());
  ZARN_ASSIGN_OR_RETURN(DeltaRecordIndex index, delta_file_record_index(log));
  ZARN_ASSIGN_OR_RETURN(auto records, delta_file_record_ids(log, index));
  for (const auto& ids : records) out.insert(out.end(), ids.begin(), ids.end());
  return out;
}

// The mapped search of one state of the rows, its sources in the merged
// read's order: the stored rows scored in the map, the rows of the
// pending-row log, then the rows held in memory; or, when memory holds the
// whole table, its rows and then the log's.
FastPath<Matches> mapped_once(OnDemandStorage& t, const std::string& column,
                              std::span<const compute::PreparedQuery> queries, uint64_t k, CodeRows scoring) {
  RowIdSet deleted;
  {
    auto store = t.read_delta_store();
    // A pending update of the column may give a row another vector.
    if (store->has_updates_for_column(column)) return not_applicable;
    // The scans below work from this set after the store handle has gone out of scope at the end
    // of the block.
    deleted = store->deleted();
  }
  std::vector<StoredVectorHits> sources;
  // Keeps the three outcomes of a scan apart: an error, a decline, or hits that join the sources.
  // A single decline ends the mapped search, because the rows of that source would otherwise be
  // missing from the answer.
  auto add = [&](FastPath<StoredVectorHits> found) -> FastPath<bool> {
    if (found.is_error()) return std::move(found).error();
    if (!found.ok()) return not_applicable;
    sources.push_back(std::move(found).value());
    return true;
  };
  // Each source numbers its rows from where the previous ones ended. If the stored rows cover 1000
  // positions and the log 20, the rows in memory start at 1020. The sources must therefore be
  // added in the merged read's order, or positions and ties would differ from it.
  auto next_position = [&] {
    uint64_t n = 0;
    for (const StoredVectorHits& s : sources) n += s.positions;
    return n;
  };
  auto log_ids = logged_ids(t);
  if (!log_ids.ok()) return std::move(log_ids).error();
  auto add_log = [&]() -> FastPath<bool> {
    if (log_ids->empty()) return true;
    // Where only log rows hold the column the merged read cannot tell it
    // is a vector column.
    if (next_position() == 0) return not_applicable;
    return add(logged_vector_topk(t, column, queries, k, deleted, next_position(), *log_ids, scoring));
  };
  const bool whole_in_memory = t.rows_live_in_memory();
  // Carries the first failure through the steps below: once it is not ok, the later sources are
  // skipped and the outcome is returned after them.
  FastPath<bool> added = true;
  if (!whole_in_memory) added = add(mmap_vector_topk(t, column, queries, k, deleted, scoring));
  if (added.ok() && !whole_in_memory) added = add_log();
  if (added.ok() && (whole_in_memory || t.holds_rows_in_memory()))
    added = add(memory_vector_topk(t, column, queries, k, deleted, next_position(), scoring));
  if (added.ok() && whole_in_memory) added = add_log();
  if (!added.ok()) return added.is_error() ? FastPath<Matches>(std::move(added).error()) : not_applicable;

  Matches out(queries.size());
  for (size_t q = 0; q < queries.size(); ++q) {
    // A list shorter than k holds every row its source scored.
    uint64_t rows = 0;
    for (const StoredVectorHits& s : sources) rows += s.lists[q].size();
    // The capacity is capped at the hits that exist, so a huge k does not size the list: k of
    // 1000000 with sources giving 3 and 5 hits makes room for 8. Nothing is lost, as no more than
    // that can be inserted.
    compute::HitList list(static_cast<size_t>(std::min<uint64_t>(k, rows)));
    // Sources in row order, each list in (key, position) order: ties keep
    // the earlier row.
    for (const StoredVectorHits& s : sources)
      for (const compute::TopkHit& h : s.lists[q]) list.insert(h);
    for (const compute::TopkHit& h : std::move(list).finish(queries[q].metric)) {
      std::optional<uint64_t> id;
      for (const StoredVectorHits& s : sources) {
        // The ids are pairs of position and id sorted by position, and pairing the position with
        // id 0 lands on its first entry: a search for (7, 0) finds (7, 42). Positions do not
        // overlap between sources, so at most one source has the row.
        auto it = std::lower_bound(s.ids.begin(), s.ids.end(), std::make_pair(h.row, uint64_t{0}));
        if (it != s.ids.end() && it->first == h.row) id = it->second;
      }
      // Each hit has to come with an id from its source. Failing here avoids returning a row under
      // a wrong id.
      if (!id) return invalid_data("vector hit without an id");
      out[q].push_back({static_cast<int64_t>(*id), h.distance, h.row});
    }
  }
  return out;
}

}  // namespace

FastPath<Matches> mapped_vector_topk(TableStorage& table, const std::string& column,
                                     std::span<const compute::PreparedQuery> queries, uint64_t k,
                                     CodeRows scoring) {
  OnDemandStorage& t = table.file_object();
  // An empty query has no dimension to scan with, so it is declined here along with an empty
  // request. Callers that want empty lists for k = 0 must return them themselves, as
  // table_vector_topk does.
  if (queries.empty() || k == 0 || queries.front().values.empty()) return not_applicable;
  // The first query sets the dimension and the metric that the others must share.
  for (const auto& q : queries)
    if (q.values.size() != queries.front().values.size() || q.metric != queries.front().metric) return not_applicable;
  // mapped_once builds its sources, positions and ids afresh on every call, so nothing from one
  // run would carry over if the callback were run again.
  return t.row_moves.read_stable([&] { return mapped_once(t, column, queries, k, scoring); });
}

Result<Matches> table_vector_topk(TableStorage& table, const std::string& column,
                                  std::span<const compute::PreparedQuery> queries, uint64_t k) {
  // Still one list per query, each empty, so that the result can be indexed by query.
  if (queries.empty() || k == 0) return Matches(queries.size());
  FastPath<Matches> mapped = mapped_vector_topk(table, column, queries, k);
  // Only a decline reaches the merged road. A real error is not hidden behind a second, slower
  // attempt.
  if (mapped.is_error()) return std::move(mapped).error();
  if (mapped.ok()) return std::move(mapped).value();
  return merged_vector_topk(table, column, queries, k);
}

Result<std::vector<std::vector<VectorMatch>>> merged_vector_topk(TableStorage& table, const std::string& column,
                                                                 std::span<const compute::PreparedQuery> queries,
                                                                 uint64_t k) {
  std::vector<std::vector<VectorMatch>> out(queries.size());
  if (queries.empty() || k == 0) return out;
  // Reads without a row limit, so the cost grows with the table however small k is. The _id column
  // comes along because batch_vector_topk takes the ids of its matches from it.
  ZARN_ASSIGN_OR_RETURN(auto batch, read_rows_to_arrow(table, ColumnNames{{column, "_id"}}, 0, std::nullopt));
  return batch_vector_topk(*batch, column, queries, k);
}

// Scores one Arrow batch. The checks run in a fixed order: an empty request or batch first, then a
// missing column, a wrong type, a column of NULLs and the dimension. An empty batch therefore
// gives empty lists even when the column does not exist.
Result<std::vector<std::vector<VectorMatch>>> batch_vector_topk(const arrow::RecordBatch& batch,
                                                                const std::string& column,
                                                                std::span<const compute::PreparedQuery> queries,
                                                                uint64_t k) {
  std::vector<std::vector<VectorMatch>> out(queries.size());
  // No rows, no nearest rows, whatever the column would have been.
  if (queries.empty() || k == 0 || batch.num_rows() == 0) return out;
  std::shared_ptr<arrow::Array> vectors = batch.GetColumnByName(column);
  if (!vectors) return invalid_input("column '{}' not found", column);
  auto type = vectors->type_id();
  if (type != arrow::Type::FIXED_SIZE_LIST && type != arrow::Type::BINARY)
    return invalid_input("column '{}' is not a vector column", column);
  // A column of NULLs only has no nearest rows, and no dimension to check.
  if (vectors->null_count() == vectors->length()) return out;
  uint64_t dim = queries.front().values.size();
  // The dimension may be unknown, in which case the comparison below is skipped.
  std::optional<uint64_t> column_dim = compute::vector_column_dimension(*vectors);
  if (column_dim && *column_dim != dim)
    return invalid_input("topk_distance: query dimension {} does not match column dimension {}", dim, *column_dim);

  std::shared_ptr<arrow::Array> ids = batch.GetColumnByName("_id");
  // Without an int64 _id column the pointer stays null, and a match carries its row position in
  // the batch as its id.
  const arrow::Int64Array* id_values =
      ids && ids->type_id() == arrow::Type::INT64 ? static_cast<const arrow::Int64Array*>(ids.get()) : nullptr;
  auto add = [&](size_t q, const std::vector<compute::TopkHit>& hits) {
    out[q].reserve(hits.size());
    for (const compute::TopkHit& h : hits) {
      int64_t id = id_values ? id_values->Value(static_cast<int64_t>(h.row)) : static_cast<int64_t>(h.row);
      out[q].push_back({id, h.distance, h.row});
    }
  };
  // A single query, and any search over a BINARY column, takes the loop at the end instead, which
  // makes one pass for each query.
  if (type == arrow::Type::FIXED_SIZE_LIST && queries.size() > 1 && dim > 0 && vectors->length() > 0) {
    // Several queries share one pass over the rows.
    const auto& list = static_cast<const arrow::FixedSizeListArray&>(*vectors);
    if (list.values()->type_id() != arrow::Type::FLOAT) return invalid_input("FixedSizeList child must be Float32Array");
    const auto& floats = static_cast<const arrow::FloatArray&>(*list.values());
    // values() ignores the offset of a sliced list array, so it is applied by hand: a slice
    // starting at row 2 of width 4 begins at float 8.
    int64_t first = list.offset() * list.value_length();
    std::span<const float> data(floats.raw_values() + first,
                                static_cast<size_t>(std::max<int64_t>(0, floats.length() - first)));
    // The shared pass takes the queries as one block, one after the other: query q starts at q *
    // dim. The lists come back in the same order, so the index of a list is that of its query.
    std::vector<float> flat;
    flat.reserve(queries.size() * dim);
    for (const auto& q : queries) flat.insert(flat.end(), q.values.begin(), q.values.end());
    auto lists = compute::f32_rows_batch_topk(data, static_cast<uint64_t>(list.length()), dim, flat, queries.size(), k,
                                              queries.front().metric);
    for (size_t q = 0; q < lists.size(); ++q) add(q, lists[q]);
    return out;
  }
  for (size_t q = 0; q < queries.size(); ++q) {
    std::vector<compute::TopkHit> hits;
    if (type == arrow::Type::FIXED_SIZE_LIST) {
      ZARN_ASSIGN_OR_RETURN(hits, compute::fixed_list_topk(static_cast<const arrow::FixedSizeListArray&>(*vectors),
                                                           queries[q], k));
    } else {
      hits = compute::binary_column_topk(static_cast<const arrow::BinaryArray&>(*vectors), queries[q], k);
    }
    add(q, hits);
  }
  return out;
}

namespace {

// The rows of a fixed-size float32 vector column as one span.
std::optional<std::span<const float>> fixed_rows(const arrow::Array& column) {
  if (column.type_id() != arrow::Type::FIXED_SIZE_LIST) return std::nullopt;
  const auto& list = static_cast<const arrow::FixedSizeListArray&>(column);
  if (list.values()->type_id() != arrow::Type::FLOAT) return std::nullopt;
  const auto& floats = static_cast<const arrow::FloatArray&>(*list.values());
  // As in batch_vector_topk, the list offset has to be applied by hand. The span runs to the end
  // of the child array, which for a slice can lie beyond the column's last row, so callers must
  // bound it by their own row count.
  int64_t first = list.offset() * list.value_length();
  return std::span<const float>(floats.raw_values() + first,
                                static_cast<size_t>(std::max<int64_t>(0, floats.length() - first)));
}

}  // namespace

namespace {

// The candidates' exact ranking: their `source` vectors, in candidate order
// (ties keep the candidates' order), against the query.
std::vector<VectorMatch> rescored(std::span<const float> gathered, std::span<const int64_t> ids, uint64_t dim,
                                  const compute::PreparedQuery& query, uint64_t k) {
  std::vector<VectorMatch> out;
  // A hit's row is an index into `gathered`, and `ids` has to be parallel to it: with ids {40, 7,
  // 12}, a hit at row 1 is id 7. The row field of the match keeps its default, because this index
  // is no table position.
  for (const auto& h : compute::f32_rows_topk(gathered, ids.size(), dim, query, k))
    out.push_back({ids[h.row], h.distance});
  return out;
}

// The candidates found by the mapped scan (scored from decoded rows, as the
// merged road scores them), then their source vectors read by id. Not
// applicable where the mapped scan declines, no candidate is found, or a
// source vector is NULL or of another dimension: the merged road answers
// those, with its errors.
FastPath<std::vector<VectorMatch>> mapped_rescore(TableStorage& table, const std::string& source,
                                                  const std::string& accelerator,
                                                  const compute::PreparedQuery& query, uint64_t k,
                                                  uint64_t candidate_k) {
  // The accelerator is searched for candidate_k rows and not for k, so that the source vectors
  // have a wider choice to reorder. One query goes in, so the result has exactly one list to take
  // below.
  auto found = mapped_vector_topk(table, accelerator, std::span(&query, 1), candidate_k, CodeRows::Decoded);
  if (!found.ok()) return found.is_error() ? FastPath<std::vector<VectorMatch>>(std::move(found).error())
                                           : not_applicable;
  const std::vector<VectorMatch>& candidates = found.value().front();
  if (candidates.empty()) return not_applicable;
  // Keeps the candidates' order, which the comparison with the returned ids and the tie order of
  // the final ranking both depend on.
  std::vector<uint64_t> wanted;
  for (const VectorMatch& c : candidates) wanted.push_back(static_cast<uint64_t>(c.id));
  auto rows = take_rows_by_ids(table, wanted);
  if (!rows.ok()) return std::move(rows).error();
  const std::optional<std::vector<uint64_t>> ids = batch_row_ids(**rows);
  auto src_column = (*rows)->GetColumnByName(source);
  const auto src_rows = src_column ? fixed_rows(*src_column) : std::nullopt;
  const uint64_t dim = query.values.size();
  // Vectors are matched to ids purely by place, so the rows must come back complete and in the
  // order asked for. The order of the tests matters as well: src_rows is only set for an existing
  // fixed-size list column, which makes the later uses of src_column valid.
  if (!ids || *ids != wanted || !src_rows || src_column->null_count() != 0 ||
      static_cast<const arrow::FixedSizeListArray&>(*src_column).value_length() != static_cast<int64_t>(dim) ||
      src_rows->size() < wanted.size() * dim)
    return not_applicable;
  std::vector<int64_t> candidate_ids;
  for (const VectorMatch& c : candidates) candidate_ids.push_back(c.id);
  // The size test above guarantees this many floats, and first() cuts off any that follow the last
  // wanted row.
  return rescored(src_rows->first(wanted.size() * dim), candidate_ids, dim, query, k);
}

}  // namespace

Result<std::vector<VectorMatch>> table_vector_rescore(TableStorage& table, const std::string& source,
                                                      const std::string& accelerator,
                                                      const compute::PreparedQuery& query, uint64_t k,
                                                      uint64_t candidate_k) {
  OnDemandStorage& file = table.file_object();
  // Holds a copy of the entry whose target is the accelerator. The checks below make sure that the
  // two columns belong together before any vector is read.
  std::optional<VectorDerivation> derivation;
  for (const VectorDerivation& d : file.read_schema()->vector_derivations)
    if (d.target == accelerator) derivation = d;
  if (!derivation) return invalid_input("column '{}' is not a registered quantized accelerator", accelerator);
  if (derivation->source != source)
    return invalid_input("quantized column '{}' derives from '{}', not '{}'", accelerator, derivation->source, source);
  if (derivation->codec_version != 1)
    return invalid_input("quantized column '{}' uses unsupported codec version {}", accelerator,
                         derivation->codec_version);
  // This is an error and not a decline, so neither road is tried while writes are pending.
  if (file.has_pending_delta_store() || pending_row_count(file) != 0)
    return invalid_input("quantized rescore requires pending writes to be flushed");
  // With a zero count or an empty query the mapped road is skipped, and the merged road answers
  // with its own column and dimension checks.
  if (k != 0 && candidate_k != 0 && !query.values.empty()) {
    FastPath<std::vector<VectorMatch>> mapped = mapped_rescore(table, source, accelerator, query, k, candidate_k);
    if (mapped.is_error()) return std::move(mapped).error();
    if (mapped.ok()) return std::move(mapped).value();
  }
  return merged_vector_rescore(table, source, accelerator, query, k, candidate_k);
}

Result<std::vector<VectorMatch>> merged_vector_rescore(TableStorage& table, const std::string& source,
                                                       const std::string& accelerator,
                                                       const compute::PreparedQuery& query, uint64_t k,
                                                       uint64_t candidate_k) {
  // Reading the three columns in one batch makes a row index valid for all of them, so a candidate
  // found in the accelerator leads directly to its source vector and its id.
  ZARN_ASSIGN_OR_RETURN(auto batch,
                        read_rows_to_arrow(table, ColumnNames{{accelerator, source, "_id"}}, 0, std::nullopt));
  uint64_t dim = query.values.size();
  auto acc_column = batch->GetColumnByName(accelerator);
  auto acc_rows = acc_column ? fixed_rows(*acc_column) : std::nullopt;
  if (!acc_rows) return invalid_input("quantized accelerator '{}' is not a fixed-size vector", accelerator);
  uint64_t acc_dim = static_cast<const arrow::FixedSizeListArray&>(*acc_column).value_length();
  // The scoring call steps through the floats in strides of the query's dimension, so a different
  // width would cut rows in the wrong places.
  if (acc_dim != dim) return invalid_input("query dimension {} does not match accelerator dimension {}", dim, acc_dim);
  auto candidates = compute::f32_rows_topk(*acc_rows, acc_column->length(), dim, query, candidate_k);
  // Returns before the source column is looked at, so a problem with that column is not reported
  // when there are no candidates.
  if (candidates.empty()) return std::vector<VectorMatch>();

  auto src_column = batch->GetColumnByName(source);
  auto src_rows = src_column ? fixed_rows(*src_column) : std::nullopt;
  if (!src_rows) return invalid_input("source column '{}' is not a fixed-size vector", source);
  uint64_t src_dim = static_cast<const arrow::FixedSizeListArray&>(*src_column).value_length();
  if (src_dim != dim) return invalid_input("query dimension {} does not match source dimension {}", dim, src_dim);
  auto ids = batch->GetColumnByName("_id");
  // Row positions are not used in place of ids here, unlike in batch_vector_topk: a missing id
  // column is an error.
  if (!ids || ids->type_id() != arrow::Type::INT64) return invalid_data("candidate ID column is missing");
  const auto& id_values = static_cast<const arrow::Int64Array&>(*ids);

  std::vector<float> gathered;
  std::vector<int64_t> candidate_ids;
  gathered.reserve(candidates.size() * dim);
  for (const auto& c : candidates) {
    // Copies one source vector: row 3 with dimension 4 takes floats 12 to 15. The id is added in
    // the same step, which keeps both lists parallel as `rescored` requires.
    gathered.insert(gathered.end(), src_rows->begin() + c.row * dim, src_rows->begin() + (c.row + 1) * dim);
    candidate_ids.push_back(id_values.Value(static_cast<int64_t>(c.row)));
  }
  // The returned distances come from the source vectors, and those of the accelerator are dropped.
  // A k above candidate_k still gives at most candidate_k rows.
  return rescored(gathered, candidate_ids, dim, query, k);
}

}  // namespace zarn::storage
