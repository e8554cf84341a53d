/*
 * Answers a grouped count over a join from two single-column reads, without matching rows
 * pairwise. The statement's shape is checked before a table is opened, and the joined table's keys
 * are read and checked before the FROM table's column is. The joined keys become a set, the FROM
 * rows whose text is in it are counted per text, and the counts are laid out in the order of the
 * select items. The set, the order list and the count map hold views into the two batches read, so
 * both batches must stay alive until the output arrays are built.
 */
#include "query/executor/joins/routes/groupby_count_route.h"

#include <arrow/api.h>

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "query/executor/core/table_names.h"
#include "query/executor/joins/routes/route_support.h"
#include "query/executor/select/ordering.h"
#include "storage/api/merged_reads.h"

namespace zarn::query::joins {

namespace {

using C = sql::SelectColumn;

std::string bare(std::string_view s) { return std::string(strip_table_qualifier(s)); }

// The texts of a Utf8 or dictionary-encoded Utf8 column; none for others.
struct Texts {
  const arrow::StringArray* values = nullptr;  // the column, or its dictionary
  const arrow::DictionaryArray* dict = nullptr;
  // A dictionary row is NULL in two ways: its own index is NULL, or the index points at a NULL
  // entry. The row is tested first, as a NULL row's index has no meaning.
  bool is_null(int64_t r) const {
    return dict ? dict->IsNull(r) || values->IsNull(dict->GetValueIndex(r)) : values->IsNull(r);
  }
  // Ask only for rows that is_null denies; the view borrows the array's memory.
  std::string_view text(int64_t r) const { return values->GetView(dict ? dict->GetValueIndex(r) : r); }
};

// The result holds bare pointers, so the batch that owns the column must outlive it. A dictionary
// of anything but Utf8 gives none.
std::optional<Texts> texts_of(const std::shared_ptr<arrow::Array>& a) {
  if (!a) return std::nullopt;
  if (a->type_id() == arrow::Type::STRING) return Texts{static_cast<const arrow::StringArray*>(a.get()), nullptr};
  if (a->type_id() == arrow::Type::DICTIONARY) {
    const auto* d = static_cast<const arrow::DictionaryArray*>(a.get());
    if (d->dictionary()->type_id() != arrow::Type::STRING) return std::nullopt;
    return Texts{static_cast<const arrow::StringArray*>(d->dictionary().get()), d};
  }
  return std::nullopt;
}

Result<std::shared_ptr<arrow::RecordBatch>> read_column(storage::TableStorage& t, const std::string& name) {
  return storage::read_rows_to_arrow(t, std::vector<std::string>{name}, 0, std::nullopt);
}

}  // namespace

FastPath<ExecutionResult> join_groupby_count_pushdown(const sql::SelectStatement& s, const std::filesystem::path& base_dir,
                                                      const std::filesystem::path& default_table_path) {
  if (s.joins.size() != 1 || s.joins[0].join_type != sql::JoinType::Inner || s.group_by.size() != 1 ||
      (!s.group_by_exprs.empty() && s.group_by_exprs[0]) || s.having || s.where_clause || s.distinct || s.distinct_on)
    return not_applicable;
  const std::string g = bare(s.group_by[0]);
  bool group_item = false, count_item = false;
  // COUNT(key) may stand for COUNT(*) because a row with a NULL key never joins: of FROM keys a,
  // NULL, a with a in the joined table, both counts are 2.
  for (const auto& c : s.columns) {
    if (auto* col = c.as<C::Column>(); col && bare(col->name) == g) group_item = true;
    else if (auto* a = c.as<C::ColumnAlias>(); a && bare(a->column) == g) group_item = true;
    else if (auto* agg = c.as<C::Aggregate>(); agg && agg->func == sql::AggregateFunction::Count && !agg->distinct &&
                                               (!agg->column || *agg->column == "*" || bare(*agg->column) == g))
      count_item = true;
    else return not_applicable;
  }
  // Both kinds of item are required, so a select list of the key alone or the count alone is left
  // to the general road.
  if (!group_item || !count_item) return not_applicable;
  for (const auto& o : s.order_by)
    if (o.expr || o.nulls_first) return not_applicable;

  FastPath<KeyedTables> opened = open_keyed_tables(s, base_dir, default_table_path);
  // A failure while opening is passed on as an error; only a shape that does not fit becomes not
  // applicable.
  if (!opened.ok()) return opened.is_error() ? FastPath<ExecutionResult>(std::move(opened).error()) : not_applicable;
  TwoTables& two = opened.value().two;
  const auto& keys = opened.value().keys;
  // Slot 0 holds the FROM table's key whichever way round the ON was written.
  if (keys[0].second != g) return not_applicable;
  // GROUP BY must name the FROM table's key (or a bare name only it has).
  if (auto gt = two.sources.source_of(s.group_by[0], 2); gt && gt->first != 0) return not_applicable;

  auto joined = read_column(*two.tables[1], keys[1].second);
  if (!joined.ok()) return std::move(joined).error();
  auto jtexts = texts_of((*joined)->GetColumnByName(keys[1].second));
  if (!jtexts) return not_applicable;  // text keys only: 42 never meets "42"
  std::unordered_set<std::string_view> key_set;
  for (int64_t r = 0; r < (*joined)->num_rows(); ++r) {
    // NULL equals nothing, so a NULL key in the joined table matches no row and does not count as
    // a duplicate.
    if (jtexts->is_null(r)) continue;
    // Counting FROM rows is right only if each meets at most one joined row: with a twice in the
    // joined table, 3 FROM rows of a would join to 6 rows, not 3.
    if (!key_set.insert(jtexts->text(r)).second) return not_applicable;  // not unique
  }
  if (key_set.empty() || key_set.size() > 1024) return not_applicable;

  auto from = read_column(*two.tables[0], g);
  if (!from.ok()) return std::move(from).error();
  auto ftexts = texts_of((*from)->GetColumnByName(g));
  if (!ftexts) return not_applicable;
  // Counts per text in order of first appearance (dictionary entries are
  // looked up once each).
  std::vector<std::string_view> order;
  std::unordered_map<std::string_view, uint64_t> counts;
  // Per dictionary entry: -1 not looked up yet, 0 not among the joined keys, 1 among them.
  std::vector<int8_t> entry_kept;
  if (ftexts->dict) entry_kept.assign(static_cast<size_t>(ftexts->values->length()), -1);
  for (int64_t r = 0; r < (*from)->num_rows(); ++r) {
    if (ftexts->is_null(r)) continue;
    if (ftexts->dict) {
      int8_t& kept = entry_kept[static_cast<size_t>(ftexts->dict->GetValueIndex(r))];
      if (kept < 0) kept = key_set.count(ftexts->text(r)) ? 1 : 0;
      if (!kept) continue;
    } else if (!key_set.count(ftexts->text(r))) {
      continue;
    }
    // Groups are keyed by text, not by dictionary index, so two entries with equal text share one
    // group. Rows b, a, b, all kept, give the order b, a and the counts 2 and 1; the separate list
    // is needed because the map has no stable order.
    auto [it, fresh] = counts.emplace(ftexts->text(r), 0);
    if (fresh) order.push_back(it->first);
    ++it->second;
  }

  arrow::StringBuilder keys_out;
  arrow::Int64Builder counts_out;
  for (auto k : order) {
    // Every key in the order list was put into the map first, so this lookup never adds an entry.
    if (!keys_out.Append(k).ok() || !counts_out.Append(static_cast<int64_t>(counts[k])).ok())
      return invalid_data("Invalid: could not build the count batch");
  }
  std::shared_ptr<arrow::Array> key_array, count_array;
  if (!keys_out.Finish(&key_array).ok() || !counts_out.Finish(&count_array).ok())
    return invalid_data("Invalid: could not build the count batch");
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  // Items that repeat the key or the count share one array. Fields are marked as not nullable
  // because NULL keys were skipped, and the key comes out as plain Utf8 even when it was read as a
  // dictionary.
  for (const auto& c : s.columns) {
    if (auto* col = c.as<C::Column>()) {
      fields.push_back(arrow::field(g, arrow::utf8(), false));
      columns.push_back(key_array);
      (void)col;
    } else if (auto* a = c.as<C::ColumnAlias>()) {
      fields.push_back(arrow::field(a->alias, arrow::utf8(), false));
      columns.push_back(key_array);
    } else {
      const auto* agg = c.as<C::Aggregate>();
      // Without an alias the name is built from the bare key, so COUNT(e.k) is named COUNT(k).
      std::string name = agg->alias ? *agg->alias
                                    : (!agg->column || *agg->column == "*" ? "COUNT(*)" : "COUNT(" + g + ")");
      fields.push_back(arrow::field(name, arrow::int64(), false));
      columns.push_back(count_array);
    }
  }
  // This can still answer not applicable, after the counting, when ORDER BY names a column that is
  // not in the output.
  return finish_route_batch(arrow::RecordBatch::Make(arrow::schema(fields), static_cast<int64_t>(order.size()), columns), s);
}

}  // namespace zarn::query::joins
