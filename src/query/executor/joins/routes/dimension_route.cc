#include "query/executor/joins/routes/dimension_route.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <unordered_map>

#include "kernels/group_kernels.h"
#include "query/executor/core/table_names.h"
#include "query/executor/joins/hashing/join_keys.h"
#include "query/executor/joins/hashing/key_hash.h"
#include "query/executor/joins/routes/route_support.h"
#include "query/executor/joins/sources/filtered_source.h"
#include "query/executor/routes/scan/true_where.h"
#include "query/executor/select/ordering.h"
#include "query/sql_parser/expr_text.h"
#include "storage/api/merged_reads.h"
#include "storage/api/scan_kernels.h"

namespace zarn::query::joins {

namespace {

using C = sql::SelectColumn;
using sql::AggregateFunction;

struct Item {
  int group = -1;  // the grouping column it shows; -1 for an aggregate
  std::string name;
  AggregateFunction func = AggregateFunction::Count;
  std::optional<std::string> column;  // fact column; none for COUNT(*)
};

// One aggregate's state per label, kept as the general road keeps it:
// integers summed exactly as integers, floats in row order.
struct State {
  int64_t count = 0;
  __int128 isum = 0;
  double fsum = 0;
  double fmin = INFINITY, fmax = -INFINITY;
  int64_t imin = INT64_MAX, imax = INT64_MIN;
};

// Above this span of dimension keys the table numbering them would cost
// more than the fold it saves.
constexpr __int128 kMaxRelabelSpan = 1 << 20;

// At most this many grouping columns; more are the general road's.
constexpr size_t kMaxGroupColumns = 4;

// Grouping column kinds whose equality is that of their integer value or
// their bytes (floats, whose GROUP BY equality differs, are left out).
bool groupable(std::optional<storage::DataType> t) {
  using T = storage::DataType;
  return t == T::String || t == T::Int64 || t == T::Int32 || t == T::Int16 || t == T::Int8 || t == T::Bool ||
         t == T::Date || t == T::Timestamp;
}

// The dimension rows numbered by their grouping values, as GROUP BY tells
// them apart (NULL a value of its own): labels in order of first row.
struct DimensionLabels {
  std::vector<int> label;          // per dimension row
  std::vector<int64_t> first_row;  // per label
};

// The value of an integer-like cell (not NULL) as a 64-bit word; none for
// kinds not read so.
std::optional<int64_t> integer_cell(const arrow::Array& a, int64_t r) {
  switch (a.type_id()) {
    case arrow::Type::INT64: return static_cast<const arrow::Int64Array&>(a).Value(r);
    case arrow::Type::INT32: return static_cast<const arrow::Int32Array&>(a).Value(r);
    case arrow::Type::INT16: return static_cast<const arrow::Int16Array&>(a).Value(r);
    case arrow::Type::INT8: return static_cast<const arrow::Int8Array&>(a).Value(r);
    case arrow::Type::BOOL: return static_cast<const arrow::BooleanArray&>(a).Value(r) ? 1 : 0;
    case arrow::Type::DATE32: return static_cast<const arrow::Date32Array&>(a).Value(r);
    case arrow::Type::DATE64: return static_cast<const arrow::Date64Array&>(a).Value(r);
    case arrow::Type::TIMESTAMP: return static_cast<const arrow::TimestampArray&>(a).Value(r);
    default: return std::nullopt;
  }
}

// An integer-like column's values numbered 1, 2, ... in order of first row,
// NULL 0: by a table over the values' range when it is narrow (a hashed
// find per row was most of a 100,000-row dimension's numbering), else hashed.
void number_integers(const arrow::Array& a, std::vector<uint32_t>& ids) {
  const int64_t rows = a.length();
  std::vector<int64_t> values(static_cast<size_t>(rows));
  // The kind chosen once, not per cell.
  auto widen = [&](const auto& typed) {
    for (int64_t r = 0; r < rows; ++r) values[static_cast<size_t>(r)] = static_cast<int64_t>(typed.Value(r));
  };
  switch (a.type_id()) {
    case arrow::Type::INT64: widen(static_cast<const arrow::Int64Array&>(a)); break;
    case arrow::Type::INT32: widen(static_cast<const arrow::Int32Array&>(a)); break;
    default:
      for (int64_t r = 0; r < rows; ++r)
        if (!a.IsNull(r)) values[static_cast<size_t>(r)] = *integer_cell(a, r);
  }
  int64_t lo = INT64_MAX, hi = INT64_MIN;
  for (int64_t r = 0; r < rows; ++r) {
    if (a.IsNull(r)) continue;
    lo = std::min(lo, values[static_cast<size_t>(r)]);
    hi = std::max(hi, values[static_cast<size_t>(r)]);
  }
  uint32_t next = 1;
  if (lo <= hi && static_cast<__int128>(hi) - lo < std::max<__int128>(4 * static_cast<__int128>(rows), 4096)) {
    std::vector<uint32_t> id_of(static_cast<size_t>(hi - lo) + 1, 0);
    for (int64_t r = 0; r < rows; ++r) {
      if (a.IsNull(r)) {
        ids[static_cast<size_t>(r)] = 0;
        continue;
      }
      uint32_t& id = id_of[static_cast<size_t>(values[static_cast<size_t>(r)] - lo)];
      if (id == 0) id = next++;
      ids[static_cast<size_t>(r)] = id;
    }
    return;
  }
  std::unordered_map<int64_t, uint32_t> seen;
  for (int64_t r = 0; r < rows; ++r)
    ids[static_cast<size_t>(r)] =
        a.IsNull(r) ? 0 : seen.try_emplace(values[static_cast<size_t>(r)], static_cast<uint32_t>(seen.size()) + 1).first->second;
}

// Each column's values numbered on their own, then the tuples of numbers
// (NULL the number 0 of every column). Not applicable for a kind of column
// not numbered here.
FastPath<DimensionLabels> label_dimension_rows(const arrow::ArrayVector& columns) {
  DimensionLabels out;
  const int64_t rows = columns.empty() ? 0 : columns[0]->length();
  std::vector<uint32_t> ids(static_cast<size_t>(rows));
  std::vector<uint32_t> tuple(static_cast<size_t>(rows), 0);
  for (size_t c = 0; c < columns.size(); ++c) {
    const arrow::Array& a = *columns[c];
    if (a.type_id() == arrow::Type::STRING) {
      const auto& text = static_cast<const arrow::StringArray&>(a);
      std::unordered_map<std::string_view, uint32_t> seen;
      for (int64_t r = 0; r < rows; ++r)
        ids[static_cast<size_t>(r)] =
            text.IsNull(r) ? 0 : seen.try_emplace(text.GetView(r), static_cast<uint32_t>(seen.size()) + 1).first->second;
    } else {
      if (rows > 0 && !integer_cell(a, 0) && a.type_id() != arrow::Type::NA) return not_applicable;
      number_integers(a, ids);
    }
    if (c == 0) {
      tuple.swap(ids);
      continue;
    }
    // The tuple so far and this column's number, numbered again.
    std::unordered_map<uint64_t, uint32_t> pairs;
    for (size_t r = 0; r < tuple.size(); ++r)
      tuple[r] = pairs.try_emplace(uint64_t{tuple[r]} << 32 | ids[r], static_cast<uint32_t>(pairs.size())).first->second;
  }
  // Labels in order of first row, kept by the tuple's number (below the row
  // count). (try_emplace above: emplace makes a node for every row, found or
  // not.)
  std::vector<int> label_of(static_cast<size_t>(rows) + 1, -1);
  out.label.resize(static_cast<size_t>(rows));
  for (int64_t r = 0; r < rows; ++r) {
    int& label = label_of[tuple[static_cast<size_t>(r)]];
    if (label < 0) {
      label = static_cast<int>(out.first_row.size());
      out.first_row.push_back(r);
    }
    out.label[static_cast<size_t>(r)] = label;
  }
  return out;
}

// Each dimension key's label: by position when the keys span a narrow
// range (the table the fold by label reads), else hashed.
class KeyLabels {
 public:
  // Not applicable when a key is on two rows: the general join then
  // multiplies the fact rows.
  static FastPath<KeyLabels> make(const KeyCells& keys, const std::vector<int>& label) {
    KeyLabels out;
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (int64_t r = 0; r < keys.length(); ++r) {
      if (keys.is_null(r)) continue;
      lo = std::min(lo, static_cast<int64_t>(keys.word(r)));
      hi = std::max(hi, static_cast<int64_t>(keys.word(r)));
    }
    if (lo > hi) return out;
    if (static_cast<__int128>(hi) - lo < kMaxRelabelSpan) {
      out.base_ = lo;
      out.dense_.assign(static_cast<size_t>(hi - lo) + 1, -1);
      for (int64_t r = 0; r < keys.length(); ++r) {
        if (keys.is_null(r)) continue;
        int64_t& slot = out.dense_[static_cast<size_t>(static_cast<int64_t>(keys.word(r)) - lo)];
        if (slot >= 0) return not_applicable;
        slot = label[static_cast<size_t>(r)];
      }
      return out;
    }
    out.hashed_.reserve(static_cast<size_t>(keys.length()));
    for (int64_t r = 0; r < keys.length(); ++r)
      if (!keys.is_null(r) && !out.hashed_.emplace(keys.word(r), label[static_cast<size_t>(r)]).second)
        return not_applicable;
    return out;
  }
  // The label of a key's word; -1 for a key no dimension row has.
  int of(uint64_t word) const {
    if (!dense_.empty()) {
      const uint64_t at = word - static_cast<uint64_t>(base_);
      return at < dense_.size() ? static_cast<int>(dense_[at]) : -1;
    }
    auto found = hashed_.find(word);
    return found == hashed_.end() ? -1 : found->second;
  }
  // The labels by position from `base` on (-1 for no row); empty when hashed.
  const std::vector<int64_t>& by_position(int64_t& base) const {
    base = base_;
    return dense_;
  }

 private:
  std::vector<int64_t> dense_;
  int64_t base_ = 0;
  std::unordered_map<uint64_t, int> hashed_;
};

bool numeric(const arrow::DataType& t) { return arrow::is_integer(t.id()) || arrow::is_floating(t.id()); }

double as_double(const arrow::Array& a, int64_t r) {
  switch (a.type_id()) {
    case arrow::Type::DOUBLE: return static_cast<const arrow::DoubleArray&>(a).Value(r);
    case arrow::Type::FLOAT: return static_cast<const arrow::FloatArray&>(a).Value(r);
    case arrow::Type::INT64: return double(static_cast<const arrow::Int64Array&>(a).Value(r));
    case arrow::Type::INT32: return double(static_cast<const arrow::Int32Array&>(a).Value(r));
    default: return 0;
  }
}

int64_t as_int(const arrow::Array& a, int64_t r) {
  switch (a.type_id()) {
    case arrow::Type::INT64: return static_cast<const arrow::Int64Array&>(a).Value(r);
    case arrow::Type::INT32: return static_cast<const arrow::Int32Array&>(a).Value(r);
    case arrow::Type::INT16: return static_cast<const arrow::Int16Array&>(a).Value(r);
    case arrow::Type::INT8: return static_cast<const arrow::Int8Array&>(a).Value(r);
    default: return 0;
  }
}

// The fact table's value columns the aggregates read, one request each;
// `request_of[i]` is item i's request, or -1 for COUNT(*) and the keys.
// False when an aggregate reads a column the fold cannot total: a missing
// one, or (unless `floats`) anything but a count over a non-integer one.
bool value_requests(storage::TableStorage& fact, const std::vector<Item>& items, bool floats,
                    std::vector<storage::NumericGroupValue>& requests, std::vector<int>& request_of,
                    std::vector<bool>& integer_values) {
  request_of.assign(items.size(), -1);
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& it = items[i];
    if (it.group >= 0 || !it.column) continue;
    const auto type = fact.has_column(*it.column);
    if (!type) return false;
    const bool integer = type == storage::DataType::Int64 || type == storage::DataType::Int32 ||
                         type == storage::DataType::Int16 || type == storage::DataType::Int8;
    const bool real = floats && type == storage::DataType::Float64;
    if (it.func != AggregateFunction::Count && !integer && !real) return false;
    integer_values[i] = integer;
    storage::NumericGroupValue v;
    v.column = *it.column;
    v.read_values = it.func != AggregateFunction::Count;
    v.summed = floats && (it.func == AggregateFunction::Sum || it.func == AggregateFunction::Avg);
    v.extremes = it.func == AggregateFunction::Min || it.func == AggregateFunction::Max;
    request_of[i] = static_cast<int>(requests.size());
    requests.push_back(std::move(v));
  }
  return true;
}

// The fact table folded per key value on its mapped row groups, then per
// label: taken only when every aggregate is a count or reads an integer
// column (whose totals do not depend on the order rows are added in) and
// the file holds every live row. Groups are made in order of their first
// fact row, as the row-by-row fold makes them.
template <class GroupOf>
FastPath<bool> fold_fact_by_key(storage::TableStorage& fact, const std::string& key, const std::vector<Item>& items,
                                const KeyLabels& label_of_key, const storage::ScanFilter* fact_filter,
                                GroupOf&& group_of, std::vector<bool>& integer_values) {
  if (fact.has_column(key) != storage::DataType::Int64) return not_applicable;
  std::vector<int> request_of;
  std::vector<storage::NumericGroupValue> requests;
  if (!value_requests(fact, items, /*floats=*/false, requests, request_of, integer_values)) return not_applicable;
  storage::NumericGroupKey group_key;
  group_key.column = key;
  auto scanned = storage::numeric_group_scan(fact, group_key, requests, {}, {}, fact_filter);
  if (!scanned.ok()) return std::move(scanned).without_value<bool>();
  const storage::NumericGroups& groups = scanned.value();
  const size_t width = requests.size();
  for (size_t k = 0; k < groups.size(); ++k) {
    if (groups.key_null[k]) continue;
    const int label = label_of_key.of(static_cast<uint64_t>(groups.keys[k]));
    if (label < 0) continue;
    auto& st = group_of(label);
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].group >= 0) continue;
      if (request_of[i] < 0) {
        st[i].count += static_cast<int64_t>(groups.rows[k]);
        continue;
      }
      const storage::NumericGroupTotals& t = groups.totals[k * width + static_cast<size_t>(request_of[i])];
      if (t.non_null == 0) continue;
      st[i].count += static_cast<int64_t>(t.non_null);
      st[i].isum += t.int_sum;
      if (items[i].func == AggregateFunction::Min || items[i].func == AggregateFunction::Max) {
        st[i].imin = std::min(st[i].imin, t.int_min);
        st[i].imax = std::max(st[i].imax, t.int_max);
      }
    }
  }
  return true;
}

// The fact table grouped by label straight away, each row's key mapped to
// its label's number as the row groups are folded: for any numeric
// aggregate, float sums added in row order as the row-by-row fold adds
// them. Taken when the dimension's keys span a small range and the file
// holds every live row; groups made in order of their first fact row.
template <class GroupOf>
FastPath<bool> fold_fact_by_label(storage::TableStorage& fact, const std::string& key, const std::vector<Item>& items,
                                  const KeyLabels& label_of_key, const storage::ScanFilter* fact_filter,
                                  GroupOf&& group_of, std::vector<bool>& integer_values) {
  storage::NumericGroupKey group_key;
  group_key.relabel = label_of_key.by_position(group_key.relabel_base);
  if (fact.has_column(key) != storage::DataType::Int64 || group_key.relabel.empty()) return not_applicable;
  group_key.column = key;
  group_key.unmapped_unsummed = true;  // rows without a dimension row are dropped

  std::vector<int> request_of;
  std::vector<storage::NumericGroupValue> requests;
  if (!value_requests(fact, items, /*floats=*/true, requests, request_of, integer_values)) return not_applicable;
  auto scanned = storage::numeric_group_scan(fact, group_key, requests, {}, {}, fact_filter);
  if (!scanned.ok()) return std::move(scanned).without_value<bool>();
  const storage::NumericGroups& groups = scanned.value();
  const size_t width = requests.size();
  for (size_t k = 0; k < groups.size(); ++k) {
    if (groups.key_null[k] || groups.keys[k] < 0) continue;  // no dimension row
    auto& st = group_of(static_cast<int>(groups.keys[k]));
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].group >= 0) continue;
      if (request_of[i] < 0) {
        st[i].count = static_cast<int64_t>(groups.rows[k]);
        continue;
      }
      const size_t r = static_cast<size_t>(request_of[i]);
      const storage::NumericGroupTotals& t = groups.totals[k * width + r];
      st[i].count = static_cast<int64_t>(t.non_null);
      if (t.non_null == 0 || !requests[r].read_values) continue;
      const bool stored_float = r < groups.float_values.size() && groups.float_values[r];
      if (integer_values[i]) {
        if (stored_float) return not_applicable;
        st[i].isum = t.int_sum;
        st[i].imin = t.int_min;
        st[i].imax = t.int_max;
      } else {
        if (!stored_float) return not_applicable;
        st[i].fsum = t.float_sum;
        st[i].fmin = t.float_min;
        st[i].fmax = t.float_max;
      }
    }
  }
  return true;
}

// Folds the fact table's columns batch by batch through the batched scan,
// the row groups decoded ahead on worker threads and handed out in file
// order, then the pending-row log's rows: the general read's rows in its
// order. Not applicable where the batched scan is not, when a batch does not
// fold, or when a save moved rows while they were read (the caller then
// starts over on the merged read).
FastPath<bool> fold_fact_batches(storage::TableStorage& fact, const std::vector<std::string>& columns,
                                 const std::function<FastPath<bool>(const arrow::RecordBatch&)>& fold) {
  storage::OnDemandStorage& file = fact.file_object();
  const uint64_t token = file.row_moves.begin_read();
  const storage::BatchScanRequest request{columns, nullptr, /*dictionary_text=*/false};
  auto sources = storage::scan_batches(fact, request, std::numeric_limits<uint64_t>::max());
  if (sources.is_error()) return std::move(sources).error();
  if (!sources.ok() || sources.value().empty()) return not_applicable;
  auto ahead = storage::ReadAhead::start(std::move(sources).value());
  if (!ahead.ok()) return std::move(ahead).error();
  for (;;) {
    auto next = (*ahead)->next();
    if (!next.ok()) return std::move(next).error();
    if (!*next) break;
    FastPath<bool> done = fold(***next);
    if (!done.ok()) return done;
  }
  if (!file.row_moves.unchanged_since(token)) return not_applicable;
  return true;
}

}  // namespace

FastPath<ExecutionResult> join_preaggregated_dimension(const sql::SelectStatement& s,
                                                       const std::filesystem::path& base_dir,
                                                       const std::filesystem::path& default_table_path) {
  if (s.joins.size() != 1 || s.joins[0].join_type != sql::JoinType::Inner || s.group_by.empty() ||
      s.group_by.size() > kMaxGroupColumns || s.having || s.distinct || s.distinct_on)
    return not_applicable;
  for (const auto& e : s.group_by_exprs)
    if (e) return not_applicable;
  FastPath<KeyedTables> opened = open_keyed_tables(s, base_dir, default_table_path);
  if (!opened.ok()) return opened.is_error() ? FastPath<ExecutionResult>(std::move(opened).error()) : not_applicable;
  TwoTables& two = opened.value().two;
  const auto& keys = opened.value().keys;
  if (keys[0].first != 0 || keys[1].first != 1) return not_applicable;
  // The grouping columns: the dimension's, other than its key, each once.
  std::vector<ColumnTag> group_tags;
  for (const auto& written : s.group_by) {
    auto tag = two.sources.source_of(written, 2);
    if (!tag || tag->first != 1 || tag->second == keys[1].second || tag->second == "_id" ||
        std::find(group_tags.begin(), group_tags.end(), *tag) != group_tags.end() ||
        !groupable(two.tables[1]->has_column(tag->second)))
      return not_applicable;
    group_tags.push_back(*tag);
  }
  auto group_index = [&](std::string_view written) -> int {
    auto tag = two.sources.source_of(written, 2);
    if (!tag) return -1;
    auto at = std::find(group_tags.begin(), group_tags.end(), *tag);
    return at == group_tags.end() ? -1 : static_cast<int>(at - group_tags.begin());
  };

  std::vector<Item> items;
  std::vector<std::string> fact_columns{keys[0].second};
  bool any_aggregate = false;
  for (const auto& c : s.columns) {
    Item it;
    if (auto* col = c.as<C::Column>()) {
      it.group = group_index(col->name);
      if (it.group < 0) return not_applicable;
      it.name = group_tags[static_cast<size_t>(it.group)].second;
    } else if (auto* a = c.as<C::ColumnAlias>()) {
      it.group = group_index(a->column);
      if (it.group < 0) return not_applicable;
      it.name = a->alias;
    } else if (auto* agg = c.as<C::Aggregate>(); agg && !agg->distinct) {
      const bool star = !agg->column || *agg->column == "*" ||
                        (!agg->column->empty() && std::isdigit(static_cast<unsigned char>((*agg->column)[0])));
      it.func = agg->func;
      if (star) {
        if (agg->func != AggregateFunction::Count) return not_applicable;
      } else {
        auto tag = two.sources.source_of(*agg->column, 2);
        if (!tag || tag->first != 0) return not_applicable;
        it.column = tag->second;
        fact_columns.push_back(tag->second);
      }
      it.name = agg->alias.value_or(std::string(sql::aggregate_function_name(agg->func)) + "(" +
                                    (agg->column ? *agg->column : std::string("*")) + ")");
      any_aggregate = true;
    } else {
      return not_applicable;
    }
    items.push_back(std::move(it));
  }
  if (!any_aggregate) return not_applicable;

  // The WHERE's conjuncts each read one table: the dimension's are its
  // filtered scan's, the fact's the fold's row bitmaps. Each table's part
  // must be one the scan filter answers exactly.
  std::optional<sql::SqlExpr> dim_where, fact_where;
  if (s.where_clause) {
    std::vector<sql::SqlExpr> on_dim, on_fact;
    for (auto& c : split_conjuncts(*s.where_clause)) {
      auto reads = sources_of_expr(two.sources, c, 2);
      if (!reads || reads->size() != 1) return not_applicable;
      ((*reads)[0] == 1 ? on_dim : on_fact).push_back(std::move(c));
    }
    dim_where = and_all(std::move(on_dim));
    fact_where = and_all(std::move(on_fact));
  }
  // Whether a bare column belongs to the other table, for names read by a
  // table's own filter.
  auto held_by = [&](int source) {
    return [&, source](const std::string& column) {
      const auto& cols = two.sources.sources()[static_cast<size_t>(source)].columns;
      return std::find(cols.begin(), cols.end(), column) != cols.end();
    };
  };
  // The filtered read hands no row ids to test.
  auto reads_id = [](const sql::SqlExpr& where) {
    std::vector<std::string> columns;
    sql::collect_expr_columns_into(where, columns);
    return std::any_of(columns.begin(), columns.end(),
                       [](const std::string& c) { return trim_double_quotes(strip_table_qualifier(c)) == "_id"; });
  };
  std::optional<storage::ScanFilter> fact_filter;
  if (fact_where) {
    const auto* left = s.from ? s.from->as<sql::FromItem::Table>() : nullptr;
    if (!left || reads_id(*fact_where)) return not_applicable;
    fact_filter = whole_where_filter(*two.tables[0], *fact_where, left->alias.value_or(left->table), held_by(1));
    if (!fact_filter) return not_applicable;
    // A filter the file's statistics show every row to pass is no filter:
    // its column is not even read.
    FastPath<bool> every_row = statistics_show_every_row_passes(*two.tables[0], *fact_filter);
    if (every_row.is_error()) return std::move(every_row).error();
    if (every_row.ok()) fact_filter.reset();
  }

  // The dimension's key and grouping columns, of its rows that pass its
  // part of the WHERE.
  std::vector<std::string> dim_columns{keys[1].second};
  for (const auto& tag : group_tags) dim_columns.push_back(tag.second);
  std::shared_ptr<arrow::RecordBatch> dim;
  if (dim_where) {
    const auto* right = s.joins[0].right.as<sql::FromItem::Table>();
    if (!right || reads_id(*dim_where)) return not_applicable;
    auto filter = whole_where_filter(*two.tables[1], *dim_where, right->alias.value_or(right->table), held_by(0));
    if (!filter) return not_applicable;
    // The filter's columns are read too, and not handed on.
    std::vector<std::string> read_columns = dim_columns, where_columns;
    sql::collect_expr_columns_into(*dim_where, where_columns);
    for (const auto& c : where_columns) {
      std::string bare(trim_double_quotes(strip_table_qualifier(c)));
      if (std::find(read_columns.begin(), read_columns.end(), bare) == read_columns.end())
        read_columns.push_back(std::move(bare));
    }
    auto read = read_filtered_source(*two.tables[1], read_columns, /*with_id=*/false, &*filter, {}, {}, {},
                                     &dim_columns);
    if (!read.ok()) return read.is_error() ? FastPath<ExecutionResult>(std::move(read).error()) : not_applicable;
    dim = std::move(read).value();
  } else {
    auto read = storage::read_rows_to_arrow(*two.tables[1], dim_columns, 0, std::nullopt);
    if (!read.ok()) return std::move(read).error();
    dim = *read;
  }
  if (dim->num_columns() != static_cast<int>(dim_columns.size())) return not_applicable;
  auto rk = dim->column(0);
  auto rcells = KeyCells::make(rk);
  if (!rcells.ok() || !rcells->integer_words() || rcells->domain() != KeyDomain::Number) return not_applicable;
  arrow::ArrayVector group_arrays;
  for (size_t c = 1; c < dim_columns.size(); ++c) group_arrays.push_back(dim->column(static_cast<int>(c)));
  FastPath<DimensionLabels> labelled = label_dimension_rows(group_arrays);
  if (!labelled.ok()) return labelled.is_error() ? FastPath<ExecutionResult>(std::move(labelled).error()) : not_applicable;
  const DimensionLabels& labels = labelled.value();

  // Key to label; a key on two dimension rows is the general join's (it
  // multiplies fact rows).
  FastPath<KeyLabels> keyed = KeyLabels::make(*rcells, labels.label);
  if (!keyed.ok()) return not_applicable;
  const KeyLabels& label_of_key = keyed.value();
  std::vector<int> group_of_label(labels.first_row.size(), -1);
  std::vector<int> group_labels;
  std::vector<std::vector<State>> states;  // per group, per item
  // The label's group, made at its first fact key.
  auto group_of = [&](int label) -> std::vector<State>& {
    int& grp = group_of_label[static_cast<size_t>(label)];
    if (grp < 0) {
      grp = static_cast<int>(group_labels.size());
      group_labels.push_back(label);
      states.emplace_back(items.size());
    }
    return states[static_cast<size_t>(grp)];
  };
  // Whether each aggregate reads integers (else floats, or no values).
  std::vector<bool> integer_values(items.size(), false);

  // By label first: a few groups fold faster than one per fact key.
  const storage::ScanFilter* fact_rows = fact_filter ? &*fact_filter : nullptr;
  FastPath<bool> folded = fold_fact_by_label(*two.tables[0], keys[0].second, items, label_of_key, fact_rows,
                                             group_of, integer_values);
  if (folded.is_error()) return std::move(folded).error();
  if (!folded.ok()) {
    group_labels.clear();
    states.clear();
    std::fill(group_of_label.begin(), group_of_label.end(), -1);
    folded = fold_fact_by_key(*two.tables[0], keys[0].second, items, label_of_key, fact_rows, group_of,
                              integer_values);
    if (folded.is_error()) return std::move(folded).error();
  }
  // The batch folds below take every fact row: a filter of the fact's rows
  // is the folds' above alone.
  if (!folded.ok() && fact_rows) return not_applicable;
  if (!folded.ok()) {
    // The fact rows folded batch by batch in the general read's order, so
    // that float sums come out as its serial fold's.
    auto fold_batch = [&](const arrow::RecordBatch& fact) -> FastPath<bool> {
      auto lk = fact.GetColumnByName(keys[0].second);
      if (!lk) return not_applicable;
      auto lcells = KeyCells::make(lk);
      if (!lcells.ok() || !lcells->integer_words() || lcells->domain() != KeyDomain::Number) return not_applicable;
      std::vector<std::shared_ptr<arrow::Array>> values;
      for (size_t i = 0; i < items.size(); ++i) {
        const Item& it = items[i];
        if (!it.column) {
          values.push_back(nullptr);
          continue;
        }
        auto v = fact.GetColumnByName(*it.column);
        if (!v || (it.func != AggregateFunction::Count && !numeric(*v->type())) ||
            v->type_id() == arrow::Type::UINT64 ||
            (arrow::is_integer(v->type_id()) && v->type_id() != arrow::Type::INT64 &&
             v->type_id() != arrow::Type::INT32 && v->type_id() != arrow::Type::INT16 &&
             v->type_id() != arrow::Type::INT8))
          return not_applicable;
        integer_values[i] = arrow::is_integer(v->type_id());
        values.push_back(v);
      }
      for (int64_t r = 0; r < lk->length(); ++r) {
        if (lcells->is_null(r)) continue;
        const int label = label_of_key.of(lcells->word(r));
        if (label < 0) continue;
        auto& st = group_of(label);
        for (size_t i = 0; i < items.size(); ++i) {
          if (items[i].group >= 0) continue;
          const auto& v = values[i];
          if (!v) {
            ++st[i].count;
            continue;
          }
          if (v->IsNull(r)) continue;
          ++st[i].count;
          if (items[i].func == AggregateFunction::Count) continue;
          if (arrow::is_integer(v->type_id())) {
            const int64_t x = as_int(*v, r);
            st[i].isum += x;
            st[i].imin = std::min(st[i].imin, x);
            st[i].imax = std::max(st[i].imax, x);
          } else {
            // NaN above every number, as MIN and MAX order floats.
            const double x = as_double(*v, r);
            const bool first = st[i].count == 1;
            st[i].fsum += x;
            if (first || storage::float_less(x, st[i].fmin)) st[i].fmin = x;
            if (first || storage::float_less(st[i].fmax, x)) st[i].fmax = x;
          }
        }
      }
      return true;
    };
    auto restart = [&] {
      group_labels.clear();
      states.clear();
      std::fill(group_of_label.begin(), group_of_label.end(), -1);
    };
    restart();
    FastPath<bool> scanned = fold_fact_batches(*two.tables[0], fact_columns, fold_batch);
    if (scanned.is_error()) return std::move(scanned).error();
    if (!scanned.ok()) {
      // Rows held in memory, or a save that moved rows meanwhile: the merged
      // read as one batch.
      restart();
      auto fact = storage::read_rows_to_arrow(*two.tables[0], fact_columns, 0, std::nullopt);
      if (!fact.ok()) return std::move(fact).error();
      FastPath<bool> whole = fold_batch(**fact);
      if (whole.is_error()) return std::move(whole).error();
      if (!whole.ok()) return not_applicable;
    }
  }

  const auto n = static_cast<int64_t>(group_labels.size());
  // Each group's grouping values: those of its label's first dimension row.
  std::shared_ptr<arrow::Array> first_rows;
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& it = items[i];
    arrow::Status st;
    std::shared_ptr<arrow::Array> out;
    if (it.group >= 0) {
      if (!first_rows) {
        arrow::Int64Builder b;
        for (int64_t k = 0; k < n && st.ok(); ++k)
          st = b.Append(labels.first_row[static_cast<size_t>(group_labels[static_cast<size_t>(k)])]);
        if (st.ok()) st = b.Finish(&first_rows);
      }
      if (st.ok()) {
        auto taken = arrow::compute::Take(*group_arrays[static_cast<size_t>(it.group)], *first_rows);
        if (taken.ok()) out = *taken;
        else st = taken.status();
      }
    } else if (it.func == AggregateFunction::Count) {
      arrow::Int64Builder b;
      for (int64_t k = 0; k < n && st.ok(); ++k) st = b.Append(states[k][i].count);
      if (st.ok()) st = b.Finish(&out);
    } else {
      const bool ints = integer_values[i];
      const bool as_int_out = ints && it.func != AggregateFunction::Avg;
      arrow::Int64Builder ib;
      arrow::DoubleBuilder db;
      for (int64_t k = 0; k < n && st.ok(); ++k) {
        const State& x = states[k][i];
        if (x.count == 0) {
          st = as_int_out ? ib.AppendNull() : db.AppendNull();
          continue;
        }
        switch (it.func) {
          case AggregateFunction::Sum:
            // An overflowing sum is the general road's to report.
            if (as_int_out && (x.isum > INT64_MAX || x.isum < INT64_MIN)) return not_applicable;
            st = as_int_out ? ib.Append(static_cast<int64_t>(x.isum)) : db.Append(x.fsum);
            break;
          case AggregateFunction::Avg:
            st = db.Append((ints ? static_cast<double>(x.isum) : x.fsum) / static_cast<double>(x.count));
            break;
          case AggregateFunction::Min: st = as_int_out ? ib.Append(x.imin) : db.Append(x.fmin); break;
          default: st = as_int_out ? ib.Append(x.imax) : db.Append(x.fmax); break;
        }
      }
      if (st.ok()) st = as_int_out ? ib.Finish(&out) : db.Finish(&out);
    }
    if (!st.ok()) return invalid_data("{}", st.ToString());
    fields.push_back(arrow::field(it.name, out->type(), true));
    columns.push_back(out);
  }
  // A qualified ORDER BY of a grouping column names the item showing it.
  sql::SelectStatement shown;
  shown.order_by = s.order_by;
  shown.limit = s.limit;
  shown.offset = s.offset;
  for (auto& o : shown.order_by) {
    if (o.expr || o.column.find('.') == std::string::npos) continue;
    const int g = group_index(o.column);
    for (const Item& it : items)
      if (g >= 0 && it.group == g) {
        o.column = it.name;
        break;
      }
  }
  return finish_route_batch(arrow::RecordBatch::Make(arrow::schema(fields), n, columns), shown);
}

}  // namespace zarn::query::joins
