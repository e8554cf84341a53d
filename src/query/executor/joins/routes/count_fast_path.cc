/*
 * Counts the rows of a two-table join from the matches per key, without forming a joined row. The
 * statement is checked first, then its WHERE and ON conditions are handed to the side each one
 * reads. A CROSS join tries the count from the table files and otherwise multiplies the filtered
 * row counts. Other joins hash one side, probe with the other and add up the matches. Whatever
 * could change the count if applied to one side before the join is left not applicable.
 */
#include "query/executor/joins/routes/count_fast_path.h"

#include <arrow/api.h>

#include <algorithm>

#include "common/tasks/cancel.h"
#include "kernels/group_kernels.h"
#include "query/executor/core/open_storage_cache.h"
#include "query/executor/core/table_names.h"
#include "query/executor/joins/hashing/hash_table.h"
#include "query/executor/joins/hashing/join_keys.h"
#include "query/executor/joins/hashing/key_hash.h"
#include "query/executor/joins/predicate_placement.h"
#include "query/executor/joins/routes/route_support.h"
#include "query/executor/joins/sources/source_columns.h"
#include "query/executor/select/expressions.h"
#include "query/executor/select/scan_pushdown.h"
#include "storage/api/merged_reads.h"
#include "storage/api/scan_kernels.h"

namespace zarn::query::joins {

namespace fs = std::filesystem;
using sql::JoinType;
using sql::SqlExpr;

namespace {

// COUNT(1) counts as COUNT(*) because a constant is never NULL. LIMIT and OFFSET are refused since
// they could remove the single result row.
bool count_star_only(const sql::SelectStatement& s) {
  if (!s.group_by.empty() || s.having || s.distinct || s.distinct_on || !s.order_by.empty() || s.limit || s.offset)
    return false;
  if (s.columns.size() != 1) return false;
  const auto* a = s.columns[0].as<sql::SelectColumn::Aggregate>();
  return a && a->func == sql::AggregateFunction::Count && !a->distinct &&
         (!a->column || *a->column == "*" || *a->column == "1");
}

// What one table contributes, indexed by table number: 0 for FROM, 1 for the joined table. WHERE
// conjuncts and ON residuals share the filters list.
struct Side {
  std::vector<std::string> columns;  // bare names the side needs
  std::vector<SqlExpr> filters;
  std::shared_ptr<arrow::RecordBatch> batch;
};

// Keeps one entry per column, so a.id and id together ask for id once.
void add_bare(std::vector<std::string>& v, std::string_view name) {
  std::string b(strip_table_qualifier(name));
  if (std::find(v.begin(), v.end(), b) == v.end()) v.push_back(b);
}

}  // namespace

FastPath<int64_t> cross_join_storage_count(TwoTables& two, const std::vector<SqlExpr> (&filters)[2]) {
  uint64_t counts[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    storage::TableStorage& table = *two.tables[k];
    // Row groups hold every live row only while nothing is pending; the
    // fold passes over the rows their deletion vectors mark.
    if (!storage::table_rows_in_file(table)) return not_applicable;
    std::optional<storage::ScanFilter> where;
    if (!filters[k].empty()) {
      where = exact_scan_filter(table, *and_all(filters[k]), two.sources.sources()[k].names);
      if (!where) return not_applicable;
    }
    storage::FoldRequest request;
    // The request only points at the filter, which therefore has to live until the fold below is
    // done.
    request.where = where ? &*where : nullptr;
    auto totals = storage::fold_mapped_rows(table.file_object(), request);
    if (!totals.ok()) return std::move(totals).without_value<int64_t>();
    counts[k] = totals.value().rows;
  }
  uint64_t product = 0;
  // Two tests are needed: 2^32 times 2^32 overflows the unsigned product, while 2^32 times 2^31
  // fits it as 2^63 but is one more than INT64_MAX.
  if (__builtin_mul_overflow(counts[0], counts[1], &product) || product > uint64_t(INT64_MAX)) return INT64_MAX;
  return static_cast<int64_t>(product);
}

FastPath<int64_t> join_count_fast_path(const sql::SelectStatement& s, const fs::path& base_dir,
                                       const fs::path& default_table_path) {
  if (!count_star_only(s) || s.joins.size() != 1 || !s.from) return not_applicable;
  const sql::JoinClause& join = s.joins[0];
  JoinType type = join.join_type;
  if (type != JoinType::Inner && type != JoinType::Left && type != JoinType::Right && type != JoinType::Cross)
    return not_applicable;
  if (type == JoinType::Cross && !s.where_clause) return not_applicable;

  FastPath<TwoTables> opened = open_two_tables(s, base_dir, default_table_path);
  if (!opened.ok()) return opened.is_error() ? FastPath<int64_t>(std::move(opened).error()) : not_applicable;
  TwoTables& two = opened.value();
  const SourceColumns& sc = two.sources;
  Side sides[2];

  std::optional<ColumnTag> keys[2];
  std::vector<SqlExpr> on_rest;
  if (type != JoinType::Cross) {
    auto sided = sided_keys(sc, join.on);
    if (!sided) return not_applicable;
    keys[0] = sided->keys[0];
    keys[1] = sided->keys[1];
    on_rest = std::move(sided->others);
  }

  // While outer holds, a probe row without a match counts as one row. The nullable side is the one
  // whose columns are NULL in such a row; -1 means there is none.
  bool outer = type == JoinType::Left || type == JoinType::Right;
  const int nullable_side = type == JoinType::Left ? 1 : type == JoinType::Right ? 0 : -1;
  if (s.where_clause) {
    for (auto& c : split_conjuncts(*s.where_clause)) {
      auto read = sources_of_expr(sc, c, 2);
      if (!read || read->size() != 1) return not_applicable;
      const int side = (*read)[0];
      if (side == nullable_side) {
        // Under a LEFT join, b.x > 5 removes the NULL-extended rows, so the count becomes that of
        // an INNER join over the filtered b. b.x IS NULL would keep them and cannot be applied to
        // b beforehand, so it is refused.
        if (!is_null_rejecting(c)) return not_applicable;
        outer = false;  // the NULL-extended rows cannot pass WHERE
      }
      sides[side].filters.push_back(std::move(c));
    }
  }
  // ON residuals filter the side that the outer join does not preserve (or
  // either side of an INNER join).
  for (auto& c : on_rest) {
    auto read = sources_of_expr(sc, c, 2);
    if (!read || read->size() != 1) return not_applicable;
    const int side = (*read)[0];
    // In a LEFT JOIN b ON a.k = b.k AND a.x > 1, a row of a that fails a.x > 1 still appears once,
    // NULL-extended. Filtering a by it would lose that row, so the statement is refused.
    if (type != JoinType::Inner && side != (type == JoinType::Left ? 1 : 0)) return not_applicable;
    sides[side].filters.push_back(std::move(c));
  }

  if (type == JoinType::Cross) {
    // The filters are copied, not moved, because the reads below need them when the files cannot
    // give the count.
    const std::vector<SqlExpr> filters[2] = {sides[0].filters, sides[1].filters};
    FastPath<int64_t> counted = cross_join_storage_count(two, filters);
    if (counted.applicable()) return counted;
  }
  for (int k = 0; k < 2; ++k) {
    if (keys[k]) add_bare(sides[k].columns, keys[k]->second);
    for (const auto& f : sides[k].filters)
      for (const auto& n : expr_column_names(f)) add_bare(sides[k].columns, n);
    storage::ColumnNames names;
    // Only a CROSS side without filters names no column; the list is then left unset, and just the
    // number of rows is used.
    if (!sides[k].columns.empty()) names = sides[k].columns;
    auto read = storage::read_rows_to_arrow(*two.tables[k], names, 0, std::nullopt);
    if (!read.ok()) return std::move(read).error();
    sides[k].batch = *read;
    if (!sides[k].filters.empty()) {
      SqlExpr p = *and_all(sides[k].filters);
      ReferenceRewriter(sc, *tag_source_columns(sides[k].batch, k)->schema(), 2).rewrite_expr(p);
      auto kept = filter_by_predicate(sides[k].batch, p, default_table_path);
      if (!kept.ok()) return std::move(kept).error();
      sides[k].batch = *kept;
    }
  }
  if (type == JoinType::Cross) {
    const auto a = static_cast<uint64_t>(sides[0].batch->num_rows()), b = static_cast<uint64_t>(sides[1].batch->num_rows());
    uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product) || product > uint64_t(INT64_MAX)) return INT64_MAX;
    return static_cast<int64_t>(product);
  }
  // For RIGHT the joined table probes.
  const int probe = type == JoinType::Right ? 1 : 0;
  auto pk = sides[probe].batch->GetColumnByName(keys[probe]->second);
  auto bk = sides[1 - probe].batch->GetColumnByName(keys[1 - probe]->second);
  if (!pk || !bk) return not_applicable;
  auto pcells = KeyCells::make(pk);
  auto bcells = KeyCells::make(bk);
  if (!pcells.ok() || !bcells.ok()) return not_applicable;
  // Keys of kinds that do not compare by value in the hash table are left to the general join.
  if (pcells->domain() == KeyDomain::Other || !comparable_key_domains(pcells->domain(), bcells->domain()))
    return not_applicable;
  KeyHashTable table(*bcells);
  // Build rows per key, by the key's first build row: each key's rows are
  // walked once, whatever the number of probe rows that meet them.
  std::vector<int64_t> rows_of_key(static_cast<size_t>(bcells->length()), -1);
  // Probe rows with 2, 0 and 1 matches add up to 3 for an INNER join and to 4 while outer holds,
  // where the row without a match adds 1.
  int64_t count = 0;
  for (int64_t r = 0; r < pcells->length(); ++r) {
    // Looks for a cancelled query on the first row and then every 4096 rows, to keep the check out
    // of most steps.
    if ((r & 4095) == 0) ZARN_TRY(check_cancelled());
    int64_t t = 0;
    if (std::optional<uint32_t> first = table.first_match(*pcells, r)) {
      int64_t& rows = rows_of_key[*first];
      // A negative entry means the key has not been counted yet. For a key on 3 build rows met by
      // 4 probe rows, the first walks the 3 and the others reuse the number, giving 12.
      if (rows < 0) {
        rows = 0;
        table.for_each_match(*pcells, r, [&](uint32_t) { ++rows; });
      }
      t = rows;
    }
    // Saturates as the CROSS count does, past 2^63 - 1 pairs.
    if (__builtin_add_overflow(count, outer ? std::max<int64_t>(t, 1) : t, &count)) return INT64_MAX;
  }
  return count;
}

}  // namespace zarn::query::joins
