/*
 * Reads one source of a join with conditions on that source alone already applied, so fewer rows
 * reach the join. own_conjuncts_filter and own_text_comparisons pick such conjuncts out of WHERE,
 * in the two forms that read_filtered_source accepts. That function scans the partitions in
 * parallel, narrows each batch by the filter and then by the text comparisons, and merges what is
 * left into one batch in the requested column order. A shape it cannot handle ends in
 * not_applicable, and scan errors are passed on.
 */
#include "query/executor/joins/filtered_source.h"

#include <arrow/api.h>

#include <algorithm>

#include "common/ascii.h"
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
  // An expression without columns, such as a constant, belongs to no source.
  if (refs.empty()) return false;
  for (const auto& r : refs) {
    const std::string bare(trim_double_quotes(strip_table_qualifier(r)));
    // A stripped name shorter than the whole reveals a qualifier: for `t.name` that is 4
    // characters against 6. The qualifier is then the first 6 - 4 - 1 = 1 characters, `t`, the
    // extra 1 being the dot.
    const bool qualified = bare.size() != trim_double_quotes(r).size();
    if (qualified) {
      const std::string_view q = std::string_view(r).substr(0, r.size() - strip_table_qualifier(r).size() - 1);
      if (trim_double_quotes(q) != qualifier) return false;
    } else if (elsewhere(bare)) {
      return false;
    }
    // `_id` is accepted without asking the table for a column of that name.
    if (bare != "_id" && !table.has_column(bare)) return false;
  }
  return true;
}

// A text column of a batch as an order-preserving integer per row: rows of
// a dictionary column take the rank of their entry among `both` entries'
// values; none for a NULL.
struct TextRanks {
  const arrow::Array* array = nullptr;
  const int32_t* keys = nullptr;            // dictionary codes
  const arrow::StringArray* plain = nullptr;  // plain text
  std::vector<int64_t> rank;                // per dictionary entry, -1 for a null entry

  // Needs `plain`, whereas code() needs `keys` and `rank`; keep_comparison fills one set or the
  // other. The view points into the array, so it must not outlive the batch.
  std::optional<std::string_view> text(int64_t r) const {
    if (array->IsNull(r)) return std::nullopt;
    return plain->GetView(r);
  }
  std::optional<int64_t> code(int64_t r, int64_t entries) const {
    if (array->IsNull(r)) return std::nullopt;
    const int32_t k = keys[r];
    // The range test has to come first, as it guards the index into `rank`. A valid code can still
    // point at a null entry, whose rank of -1 counts as NULL.
    if (k < 0 || k >= entries || rank[size_t(k)] < 0) return std::nullopt;
    return rank[size_t(k)];
  }
};

// Null unless the codes are int32 and the values plain strings; keep_comparison casts the indices
// to Int32Array on the strength of this check. The returned pointer is borrowed from `a`.
const arrow::StringArray* dictionary_text(const arrow::Array& a) {
  if (a.type_id() != arrow::Type::DICTIONARY) return nullptr;
  const auto& d = static_cast<const arrow::DictionaryArray&>(a);
  if (d.indices()->type_id() != arrow::Type::INT32 || d.dictionary()->type_id() != arrow::Type::STRING) return nullptr;
  return static_cast<const arrow::StringArray*>(d.dictionary().get());
}

// `order` is negative, zero or positive as the left value sorts before, equal to or after the
// right one.
bool comparison_holds(storage::ScanOperator op, int order) {
  switch (op) {
    case storage::ScanOperator::Eq: return order == 0;
    case storage::ScanOperator::NotEq: return order != 0;
    case storage::ScanOperator::Lt: return order < 0;
    case storage::ScanOperator::Le: return order <= 0;
    case storage::ScanOperator::Gt: return order > 0;
    case storage::ScanOperator::Ge: return order >= 0;
  }
  return false;
}

// Narrows the batch's selection to the rows passing `c`; the batch as it is
// when a column is missing or not text.
void keep_comparison(storage::ScanBatch& batch, const TextColumnComparison& c) {
  const arrow::Array* sides[2] = {nullptr, nullptr};
  const std::string* names[2] = {&c.left, &c.right};
  // Names match without regard to ASCII case, and the first matching field wins.
  for (int s = 0; s < 2; ++s)
    for (const auto& [field, array] : batch.columns)
      if (!sides[s] && iequals_ascii(field->name(), *names[s])) sides[s] = array.get();
  if (!sides[0] || !sides[1]) return;
  std::vector<uint32_t> rows;
  // A selection of all rows is spelled out as 0 to row_count - 1, so the loops below handle both
  // forms alike. In the other case the list is moved out of the batch, and every path from here on
  // must put one back.
  if (batch.selection.all) {
    rows.resize(batch.row_count);
    for (uint32_t r = 0; r < rows.size(); ++r) rows[r] = r;
  } else {
    rows = std::move(batch.selection.rows);
  }
  std::vector<uint32_t> kept;
  kept.reserve(rows.size());
  const arrow::StringArray* dicts[2] = {dictionary_text(*sides[0]), dictionary_text(*sides[1])};
  if (dicts[0] && dicts[1]) {
    // Both dictionaries' values in one order: codes then compare as integers.
    std::vector<std::string_view> values;
    for (const auto* d : dicts)
      for (int64_t k = 0; k < d->length(); ++k)
        if (!d->IsNull(k)) values.push_back(d->GetView(k));
    // With entries {b, a} on the left and {c, b} on the right, the merged order is a, b, c. The
    // left ranks become {1, 0} and the right ones {2, 1}, so left code 0 and right code 1 both
    // give 1 and compare equal. Removing duplicates is what makes equal texts share a rank.
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    TextRanks ranks[2];
    for (int s = 0; s < 2; ++s) {
      ranks[s].array = sides[s];
      ranks[s].keys = static_cast<const arrow::Int32Array&>(
                          *static_cast<const arrow::DictionaryArray*>(sides[s])->indices()).raw_values();
      // Entries start at -1, and null ones stay there because the loop below skips them.
      ranks[s].rank.resize(size_t(dicts[s]->length()), -1);
      for (int64_t k = 0; k < dicts[s]->length(); ++k)
        if (!dicts[s]->IsNull(k))
          ranks[s].rank[size_t(k)] = std::lower_bound(values.begin(), values.end(), dicts[s]->GetView(k)) - values.begin();
    }
    const int64_t entries[2] = {dicts[0]->length(), dicts[1]->length()};
    for (uint32_t r : rows) {
      const auto a = ranks[0].code(r, entries[0]), b = ranks[1].code(r, entries[1]);
      // A NULL on either side drops the row for every operator, NotEq included, as a SQL WHERE
      // would.
      if (a && b && comparison_holds(c.op, *a < *b ? -1 : (*a > *b ? 1 : 0))) kept.push_back(r);
    }
  } else if (sides[0]->type_id() == arrow::Type::STRING && sides[1]->type_id() == arrow::Type::STRING) {
    TextRanks texts[2];
    for (int s = 0; s < 2; ++s) {
      texts[s].array = sides[s];
      texts[s].plain = static_cast<const arrow::StringArray*>(sides[s]);
    }
    for (uint32_t r : rows) {
      const auto a = texts[0].text(r), b = texts[1].text(r);
      if (a && b && comparison_holds(c.op, a->compare(*b))) kept.push_back(r);
    }
  } else {
    // Reached also when one column is dictionary-coded and the other plain. The list moved out
    // above goes back, and `all` was never changed, so the selection means what it did before.
    batch.selection.rows = std::move(rows);  // not narrowed
    return;
  }
  // Clearing `all` makes the list count even when it is empty, which then means no rows.
  batch.selection = storage::RowSelection{false, std::move(kept)};
}

}  // namespace

std::vector<TextColumnComparison> own_text_comparisons(const storage::TableStorage& table, const sql::SqlExpr& where,
                                                       const std::string& qualifier,
                                                       const std::function<bool(const std::string&)>& elsewhere) {
  std::vector<TextColumnComparison> out;
  for (auto& c : split_conjuncts(where)) {
    const auto* op = c.as<sql::SqlExpr::BinaryOp>();
    // Relies on the enum's order: operators numbered after Ge are not comparisons this code takes.
    if (!op || op->op > sql::BinaryOperator::Ge) continue;
    const auto* left = op->left->as<sql::SqlExpr::Column>();
    const auto* right = op->right->as<sql::SqlExpr::Column>();
    if (!left || !right || !reads_source_alone(table, c, qualifier, elsewhere)) continue;
    const std::string l(trim_double_quotes(strip_table_qualifier(left->name)));
    const std::string r(trim_double_quotes(strip_table_qualifier(right->name)));
    if (table.has_column(l) != storage::DataType::String || table.has_column(r) != storage::DataType::String) continue;
    // The operator is carried over by its number, so both enums must number these comparisons
    // alike.
    out.push_back({l, r, storage::ScanOperator(uint8_t(op->op))});
  }
  return out;
}

std::optional<storage::ScanFilter> own_conjuncts_filter(const storage::TableStorage& table, const sql::SqlExpr& where,
                                                        const std::string& qualifier,
                                                        const std::function<bool(const std::string&)>& elsewhere) {
  const std::vector<std::string> names{qualifier};
  std::vector<sql::SqlExpr> own;
  for (auto& c : split_conjuncts(where)) {
    if (contains_subquery(c) || !reads_source_alone(table, c, qualifier, elsewhere)) continue;
    // Each conjunct is tried by itself, so one that has no exact filter is left out without
    // costing the others theirs. The result may therefore cover only part of WHERE.
    if (exact_scan_filter(table, c, names)) own.push_back(std::move(c));
  }
  if (own.empty()) return std::nullopt;
  // The filter is built anew from the joined conjuncts, because the trial filters above were only
  // tests.
  return exact_scan_filter(table, *and_all(std::move(own)), names);
}

FastPath<BatchPtr> read_filtered_source(storage::TableStorage& table, const std::vector<std::string>& columns,
                                        bool with_id, const storage::ScanFilter* filter,
                                        const std::vector<TextColumnComparison>& comparisons) {
  // "_id" first, then the columns in list order, each once.
  std::vector<std::string> order;
  if (with_id) order.push_back("_id");
  for (const auto& c : columns)
    if (c != "_id" && std::find(order.begin(), order.end(), c) == order.end()) order.push_back(c);
  // With no column requested there is no batch to carry the row count, so the general read has to
  // serve.
  if (order.empty()) return not_applicable;
  for (const auto& c : order)
    if (!reads_as_plain_value(table, c)) return not_applicable;

  const storage::BatchScanRequest request{order, filter, /*dictionary_text=*/true};
  auto parts = storage::scan_batches(table, request, kPartitions);
  if (parts.is_error()) return std::move(parts).error();
  if (!parts.applicable() || parts.value().empty()) return not_applicable;
  auto& sources = parts.value();

  // Each worker writes only to its own Part, and the vector has its full size before the work
  // starts, so no lock is needed. An outcome still `true` at the end means the partition was read
  // through.
  struct Part {
    std::vector<BatchPtr> kept;
    FastPath<bool> outcome = true;
  };
  std::vector<Part> out(sources.size());
  const storage::PreparedScanFilter prepared(filter);
  parallel::for_each(sources.size(), [&](size_t p) {
    Part& part = out[p];
    // `position` is the number of rows already read from this partition: batches of 100 and 50
    // rows start at 0 and 100. It advances before any row is dropped, so it counts filtered rows
    // too.
    for (uint64_t position = 0;;) {
      auto next = sources[p].next();
      if (!next.ok()) {
        part.outcome = std::move(next).error();
        return;
      }
      // A null batch marks the partition's end.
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
      // Comparisons run after the filter, so they visit only its survivors, and each one narrows
      // the selection left by the one before.
      for (const auto& c : comparisons) keep_comparison(chosen.value(), c);
      // Keeps the first batch even when empty: its columns give the shape.
      if (!chosen.value().selection.all && chosen.value().selection.rows.empty() && !part.kept.empty()) continue;
      auto rows = storage::scan_output_schema(std::move(chosen).value());
      if (!rows.ok()) {
        part.outcome = std::move(rows).error();
        return;
      }
      // Decoding waits until here because keep_comparison uses the dictionary codes.
      part.kept.push_back(decode_dictionary_columns(*rows));
    }
  });

  std::vector<BatchPtr> batches;
  // Collected in partition order, whichever worker finished first, so the row order does not
  // depend on timing. The first partition in that order with a problem decides the outcome.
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
      // A requested name that is absent, or that occurs twice in the batch, gives -1 here and ends
      // the fast path.
      const int i = b->schema()->GetFieldIndex(name);
      if (i < 0) return not_applicable;
      at.push_back(i);
    }
    auto selected = b->SelectColumns(at);
    if (!selected.ok()) return not_applicable;
    b = *selected;
  }
  // Concatenation needs the same type in each column of every batch; differing schema metadata
  // does no harm.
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
    // A failure leaves the slot null, which the check after the loop turns into not_applicable.
    // Joined texts too long for 32-bit string offsets are one such case.
    if (!whole.ok()) return;
    whole_columns[c] = *whole;
  });
  for (const auto& c : whole_columns)
    if (!c) return not_applicable;
  return arrow::RecordBatch::Make(batches[0]->schema(), rows, std::move(whole_columns));
}

}  // namespace zarn::query::joins
