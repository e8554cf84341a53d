#include "query/executor/joins/routes/left_count_route.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>

#include "common/memory.h"
#include "common/tasks/parallel.h"
#include "query/executor/core/route_switches.h"
#include "query/executor/core/table_names.h"
#include "query/executor/joins/hashing/join_keys.h"
#include "query/executor/joins/routes/route_support.h"
#include "query/executor/joins/sources/filtered_source.h"
#include "query/executor/select/integer_key_groups.h"
#include "query/executor/select/subqueries/subqueries.h"
#include "storage/api/merged_reads.h"

namespace zarn::query::joins {

namespace {

using C = sql::SelectColumn;

std::string bare(std::string_view s) { return std::string(strip_table_qualifier(s)); }

struct Item {
  enum class Kind { Key, CountRows, CountValues } kind = Kind::Key;
  std::string name;
  int value = -1;  // CountValues: the counted column's number
};

// An integer key column as 64-bit values, whatever its width (keys match
// by value across widths, as `=` has it); none for other kinds and for
// values beyond 64-bit integers.
std::shared_ptr<arrow::Int64Array> int64_keys(const std::shared_ptr<arrow::Array>& a) {
  if (!arrow::is_integer(a->type_id())) return nullptr;
  if (a->type_id() == arrow::Type::INT64) return std::static_pointer_cast<arrow::Int64Array>(a);
  auto cast = arrow::compute::Cast(*a, arrow::int64());
  if (!cast.ok()) return nullptr;
  return std::static_pointer_cast<arrow::Int64Array>(*cast);
}

// Per group of left rows with one key (in the order of their first left
// row; NULL keys one group matching nothing): its first row, its joined
// rows (matches, or one row of NULLs without any) and, `counted` per group,
// its joined rows whose counted value is not NULL.
struct LeftCounts {
  std::vector<int64_t> first_row, rows_count, value_counts;
};

// The groups from the matches per left key: `slot_of(r)` is left row r's
// key's slot (-1: NULL), `match(slot, values)` gives the slot's matching
// right rows and sets `values` to each counted column's non-NULL ones.
template <class Matches, class SlotOf>
LeftCounts group_left_rows(int64_t left_rows, size_t counted, std::vector<int32_t>& group_of, Matches&& match,
                           SlotOf&& slot_of) {
  LeftCounts out;
  int32_t null_group = -1;
  std::vector<int64_t> values(counted);
  for (int64_t r = 0; r < left_rows; ++r) {
    const int64_t slot = slot_of(r);
    int32_t& group = slot < 0 ? null_group : group_of[static_cast<size_t>(slot)];
    if (group < 0) {
      group = static_cast<int32_t>(out.first_row.size());
      out.first_row.push_back(r);
      out.rows_count.push_back(0);
      out.value_counts.resize(out.value_counts.size() + counted, 0);
    }
    const auto g = static_cast<size_t>(group);
    std::fill(values.begin(), values.end(), 0);
    const int64_t matched = slot < 0 ? 0 : match(slot, values);
    out.rows_count[g] += std::max<int64_t>(matched, 1);
    for (size_t j = 0; matched > 0 && j < counted; ++j) out.value_counts[g * counted + j] += values[j];
  }
  return out;
}

// The left keys numbered in order of their first row, each right row by
// its key's number. Below, a counted column given as null holds no NULL
// and counts every matching row.
LeftCounts counts_by_numbers(const arrow::Int64Array& lkeys, const arrow::Int64Array& rkeys,
                             const std::vector<const arrow::Array*>& counted_values) {
  const IntegerKeyNumbers numbers = number_integer_keys({&lkeys}, {&rkeys});
  const size_t counted = counted_values.size();
  const auto key_count = static_cast<size_t>(numbers.count);
  std::vector<int64_t> match_rows(key_count, 0);
  std::vector<int64_t> match_values(key_count * counted, 0);
  for (size_t j = 0; j < counted; ++j) {
    const arrow::Array* values = counted_values[j];
    const bool nullable = values && values->null_count() > 0;
    for (int64_t r = 0; r < rkeys.length(); ++r) {
      const int32_t k = numbers.outer[static_cast<size_t>(r)];
      if (k >= 0 && (!nullable || values->IsValid(r))) ++match_values[static_cast<size_t>(k) * counted + j];
    }
  }
  for (int32_t k : numbers.outer)
    if (k >= 0) ++match_rows[static_cast<size_t>(k)];
  std::vector<int32_t> group_of(key_count, -1);
  return group_left_rows(
      lkeys.length(), counted, group_of,
      [&](int64_t k, std::vector<int64_t>& values) {
        for (size_t j = 0; j < counted; ++j) values[j] = match_values[static_cast<size_t>(k) * counted + j];
        return match_rows[static_cast<size_t>(k)];
      },
      [&](int64_t r) { return static_cast<int64_t>(numbers.inner[static_cast<size_t>(r)]); });
}

// Left keys spanning a range not much wider than their rows (a serial
// key): the right rows counted per key value on the pool's workers, into
// one array over the range, where numbering every right row's key on one
// thread took most of the route (the "leftcountrange" family). None where
// the range is wider.
std::optional<LeftCounts> counts_by_range(const arrow::Int64Array& lkeys, const arrow::Int64Array& rkeys,
                                          const std::vector<const arrow::Array*>& counted_values) {
  int64_t low = std::numeric_limits<int64_t>::max(), high = std::numeric_limits<int64_t>::min();
  for (int64_t r = 0; r < lkeys.length(); ++r)
    if (lkeys.IsValid(r)) low = std::min(low, lkeys.Value(r)), high = std::max(high, lkeys.Value(r));
  if (low > high) return std::nullopt;
  const uint64_t span = static_cast<uint64_t>(high) - static_cast<uint64_t>(low) + 1;
  if (span == 0 || span > std::max<uint64_t>(uint64_t{1} << 20, 4 * static_cast<uint64_t>(lkeys.length())))
    return std::nullopt;
  // Per value of the range: its right rows, then per counted column that
  // holds NULLs, its right rows with a value (a column without NULLs counts
  // every matching row).
  const size_t counted = counted_values.size();
  std::vector<int> nullable_at(counted, -1);
  int nullable = 0;
  for (size_t j = 0; j < counted; ++j)
    if (counted_values[j] && counted_values[j]->null_count() > 0) nullable_at[j] = nullable++;
  const size_t arrays = 1 + static_cast<size_t>(nullable);
  // Each part of the right rows counts into arrays of its own (an
  // exchange per row on shared counts cost more than the counting, the
  // workers taking cache lines from each other), at most 64 MB of them;
  // the parts' counts are then added up value by value.
  const auto n = static_cast<size_t>(rkeys.length());
  const size_t parts = std::clamp<size_t>(
      std::min({parallel::concurrency(), n >> 16, (size_t{64} << 20) / (span * arrays * sizeof(uint32_t))}), 1, 64);
  std::vector<std::vector<uint32_t>> part_tallies(parts * arrays);
  const int64_t* keys = rkeys.raw_values();
  const bool key_nulls = rkeys.null_count() > 0;
  parallel::for_each(parts, [&](size_t p) {
    for (size_t t = 0; t < arrays; ++t) part_tallies[p * arrays + t].assign(span, 0);
    uint32_t* rows = part_tallies[p * arrays].data();
    for (size_t i = n * p / parts, end = n * (p + 1) / parts; i < end; ++i) {
      const auto r = static_cast<int64_t>(i);
      if (key_nulls && rkeys.IsNull(r)) continue;
      const uint64_t at = static_cast<uint64_t>(keys[i]) - static_cast<uint64_t>(low);
      if (at >= span) continue;
      ++rows[at];
      for (size_t j = 0; j < counted; ++j)
        if (nullable_at[j] >= 0 && counted_values[j]->IsValid(r))
          ++part_tallies[p * arrays + 1 + static_cast<size_t>(nullable_at[j])][at];
    }
  });
  std::vector<std::vector<int64_t>> tallies(arrays, std::vector<int64_t>(span, 0));
  parallel::for_range(span, size_t{1} << 16, [&](size_t begin, size_t end) {
    for (size_t p = 0; p < parts; ++p)
      for (size_t t = 0; t < arrays; ++t) {
        const uint32_t* from = part_tallies[p * arrays + t].data();
        int64_t* into = tallies[t].data();
        for (size_t v = begin; v < end; ++v) into[v] += from[v];
      }
  });
  std::vector<int32_t> group_of(span, -1);
  return group_left_rows(
      lkeys.length(), counted, group_of,
      [&](int64_t at, std::vector<int64_t>& values) {
        const auto a = static_cast<size_t>(at);
        for (size_t j = 0; j < counted; ++j)
          values[j] = nullable_at[j] < 0 ? tallies[0][a] : tallies[1 + static_cast<size_t>(nullable_at[j])][a];
        return tallies[0][a];
      },
      [&](int64_t r) {
        return lkeys.IsNull(r) ? int64_t{-1} : static_cast<int64_t>(static_cast<uint64_t>(lkeys.Value(r)) -
                                                                    static_cast<uint64_t>(low));
      });
}

}  // namespace

FastPath<ExecutionResult> join_left_key_counts(const sql::SelectStatement& s, const std::filesystem::path& base_dir,
                                               const std::filesystem::path& default_table_path) {
  if (s.joins.size() != 1 || s.joins[0].join_type != sql::JoinType::Left || s.group_by.size() != 1 ||
      (!s.group_by_exprs.empty() && s.group_by_exprs[0]) || s.where_clause || s.having || s.distinct ||
      s.distinct_on || !s.from)
    return not_applicable;
  FastPath<TwoTables> opened = open_two_tables(s, base_dir, default_table_path);
  if (!opened.ok()) return opened.is_error() ? FastPath<ExecutionResult>(std::move(opened).error()) : not_applicable;
  const TwoTables& two = opened.value();
  const auto sided = sided_keys(two.sources, s.joins[0].on);
  if (!sided || sided->keys[0].first != 0 || sided->keys[1].first != 1) return not_applicable;
  // The rest of the ON decides which right rows match: it must read the
  // right table alone.
  for (const auto& e : sided->others) {
    const auto read = sources_of_expr(two.sources, e, 2);
    if (!read || *read != std::vector<int>{1} || contains_subquery(e)) return not_applicable;
  }
  if (two.sources.source_of(s.group_by[0], 2) != sided->keys[0]) return not_applicable;

  std::vector<Item> items;
  std::vector<std::string> right_columns{sided->keys[1].second};
  std::vector<int> counted_read;  // per counted column, its column in the right read (-1: not read)
  for (const auto& c : s.columns) {
    Item it;
    if (auto* col = c.as<C::Column>()) {
      if (two.sources.source_of(col->name, 2) != sided->keys[0]) return not_applicable;
      it.name = bare(col->name);
    } else if (auto* a = c.as<C::ColumnAlias>()) {
      if (two.sources.source_of(a->column, 2) != sided->keys[0]) return not_applicable;
      it.name = a->alias;
    } else if (auto* agg = c.as<C::Aggregate>();
               agg && agg->func == sql::AggregateFunction::Count && !agg->distinct) {
      const bool star = !agg->column || *agg->column == "*" ||
                        (!agg->column->empty() && std::isdigit(static_cast<unsigned char>((*agg->column)[0])));
      if (star) {
        it.kind = Item::Kind::CountRows;
      } else {
        auto tag = two.sources.source_of(*agg->column, 2);
        if (!tag || tag->first != 1) return not_applicable;
        it.kind = Item::Kind::CountValues;
        it.value = static_cast<int>(counted_read.size());
        // A column that holds no NULL counts every matching row: it is
        // not read (TPC-H Q13's COUNT(o_orderkey): 7,500,000 keys at SF5).
        storage::TableStorage& right_table = *two.tables[1];
        const bool never_null = route_family_enabled("leftcountrange") && right_table.has_column(tag->second) &&
                                !right_table.column_has_pending_updates(tag->second) &&
                                !right_table.column_has_nulls_cached(tag->second);
        counted_read.push_back(never_null ? -1 : static_cast<int>(right_columns.size()));
        if (!never_null) right_columns.push_back(tag->second);
      }
      it.name = agg->alias.value_or(std::string(sql::aggregate_function_name(agg->func)) + "(" +
                                    (agg->column ? *agg->column : std::string("*")) + ")");
    } else {
      return not_applicable;
    }
    items.push_back(std::move(it));
  }

  // The right rows that match some key: those the rest of the ON holds
  // true for, each conjunct applied by the scan (a condition the scan
  // cannot apply leaves the statement to the general road).
  const auto* right_table = s.joins[0].right.as<sql::FromItem::Table>();
  if (!right_table) return not_applicable;
  const std::string qualifier = right_table->alias.value_or(right_table->table);
  auto elsewhere = [&](const std::string& column) {
    return column == "_id" || two.tables[0]->has_column(column).has_value();
  };
  std::vector<TextPatternCondition> patterns;
  std::vector<sql::SqlExpr> exact;
  for (const auto& e : sided->others) {
    auto pattern = own_text_patterns(*two.tables[1], e, qualifier, elsewhere);
    if (pattern.size() == 1) {
      patterns.push_back(std::move(pattern[0]));
    } else if (own_conjuncts_filter(*two.tables[1], e, qualifier, elsewhere)) {
      exact.push_back(e);
    } else {
      return not_applicable;
    }
  }
  std::optional<storage::ScanFilter> filter;
  if (auto all = and_all(exact)) {
    filter = own_conjuncts_filter(*two.tables[1], *all, qualifier, elsewhere);
    if (!filter) return not_applicable;
  }
  std::vector<std::string> read_columns = right_columns;
  for (const auto& p : patterns)
    if (std::find(read_columns.begin(), read_columns.end(), p.column) == read_columns.end())
      read_columns.push_back(p.column);
  auto right = read_filtered_source(*two.tables[1], read_columns, false, filter ? &*filter : nullptr, {}, {},
                                    patterns, &right_columns);
  if (!right.ok()) return right.is_error() ? FastPath<ExecutionResult>(std::move(right).error()) : not_applicable;
  auto left = read_filtered_source(*two.tables[0], {sided->keys[0].second}, false, nullptr);
  if (!left.ok()) return left.is_error() ? FastPath<ExecutionResult>(std::move(left).error()) : not_applicable;
  if (right.value()->num_columns() != static_cast<int>(right_columns.size()) || left.value()->num_columns() != 1)
    return not_applicable;
  const std::shared_ptr<arrow::RecordBatch> right_rows = right.value();
  const std::shared_ptr<arrow::Array> left_keys = left.value()->column(0);
  const auto rkeys = int64_keys(right_rows->column(0));
  const auto lkeys = int64_keys(left_keys);
  if (!rkeys || !lkeys) return not_applicable;
  std::vector<const arrow::Array*> counted_values;
  for (int at : counted_read) counted_values.push_back(at < 0 ? nullptr : right_rows->column(at).get());
  const size_t counted = counted_values.size();
  std::optional<LeftCounts> by_range;
  if (route_family_enabled("leftcountrange")) by_range = counts_by_range(*lkeys, *rkeys, counted_values);
  LeftCounts tally = by_range ? std::move(*by_range) : counts_by_numbers(*lkeys, *rkeys, counted_values);
  std::vector<int64_t>& first_row = tally.first_row;
  std::vector<int64_t>& rows_count = tally.rows_count;
  std::vector<int64_t>& value_counts = tally.value_counts;

  const auto groups = static_cast<int64_t>(first_row.size());
  arrow::Int64Builder index_builder(memory::arrow_pool());
  std::shared_ptr<arrow::Array> indices;
  arrow::Status st = index_builder.AppendValues(first_row);
  if (st.ok()) st = index_builder.Finish(&indices);
  if (!st.ok()) return invalid_data("{}", st.ToString());
  arrow::compute::ExecContext ctx(memory::arrow_pool());
  auto keys = arrow::compute::Take(*left_keys, *indices, arrow::compute::TakeOptions::Defaults(), &ctx);
  if (!keys.ok()) return invalid_data("{}", keys.status().ToString());
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  for (const Item& it : items) {
    std::shared_ptr<arrow::Array> out;
    if (it.kind == Item::Kind::Key) {
      out = *keys;
    } else {
      arrow::Int64Builder b;
      st = b.Reserve(groups);
      for (int64_t g = 0; g < groups && st.ok(); ++g)
        st = b.Append(it.kind == Item::Kind::CountRows
                          ? rows_count[static_cast<size_t>(g)]
                          : value_counts[static_cast<size_t>(g) * counted + static_cast<size_t>(it.value)]);
      if (st.ok()) st = b.Finish(&out);
      if (!st.ok()) return invalid_data("{}", st.ToString());
    }
    fields.push_back(arrow::field(it.name, out->type(), true));
    columns.push_back(std::move(out));
  }
  return finish_route_batch(arrow::RecordBatch::Make(arrow::schema(fields), groups, columns), s);
}

}  // namespace zarn::query::joins
