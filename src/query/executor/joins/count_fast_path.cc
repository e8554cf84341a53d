/*
 * Answers a lone COUNT(*) over one join of two stored tables by counting key matches, without
 * building a joined row. It first checks the statement's shape, takes one key pair from ON and
 * hands each remaining ON or WHERE conjunct to the single side it reads. Each side is then read
 * with just the columns it needs and filtered, after which one side is hashed and the other probes
 * it. Whatever does not fit yields not_applicable, while a failed open, read or filter is returned
 * as an error.
 */
#include "query/executor/joins/count_fast_path.h"

#include <arrow/api.h>

#include <algorithm>

#include "query/executor/joins/hash_table.h"
#include "query/executor/joins/join_keys.h"
#include "query/executor/joins/key_hash.h"
#include "query/executor/joins/predicate_placement.h"
#include "query/executor/joins/source_columns.h"
#include "query/executor/open_storage_cache.h"
#include "query/executor/select/expressions.h"
#include "query/executor/table_names.h"
#include "storage/engine/storage_engine.h"
#include "storage/table/merging_reader.h"
#include "storage/table/table_storage.h"

namespace zarn::query::joins {

namespace fs = std::filesystem;
using sql::JoinType;
using sql::SqlExpr;

namespace {

// COUNT over a named column is refused because it must skip that column's NULLs, which a count of
// matches does not see. LIMIT and OFFSET are refused too, since they could remove the single
// result row.
bool count_star_only(const sql::SelectStatement& s) {
  if (!s.group_by.empty() || s.having || s.distinct || s.distinct_on || !s.order_by.empty() || s.limit || s.offset)
    return false;
  if (s.columns.size() != 1) return false;
  const auto* a = s.columns[0].as<sql::SelectColumn::Aggregate>();
  return a && a->func == sql::AggregateFunction::Count && !a->distinct &&
         (!a->column || *a->column == "*" || *a->column == "1");
}

struct Side {
  fs::path path;
  std::shared_ptr<storage::TableStorage> table;
  std::vector<std::string> columns;  // bare names the side needs
  std::vector<SqlExpr> filters;
  std::shared_ptr<arrow::RecordBatch> batch;
};

void add_bare(std::vector<std::string>& v, std::string_view name) {
  std::string b(strip_table_qualifier(name));
  if (std::find(v.begin(), v.end(), b) == v.end()) v.push_back(b);
}

// Which sides an expression reads: 0 the FROM table, 1 the joined one.
std::optional<std::vector<int>> sides_read(const SourceColumns& sc, const SqlExpr& e) {
  // Each side is listed once, so a size of 1 means the expression can be checked on that side
  // before the join. An expression without columns gives an empty list, which the callers' size
  // test also refuses.
  std::vector<int> out;
  for (const auto& n : expr_column_names(e)) {
    auto tag = sc.source_of(n, 2);
    if (!tag) return std::nullopt;
    if (std::find(out.begin(), out.end(), tag->first) == out.end()) out.push_back(tag->first);
  }
  return out;
}

}  // namespace

FastPath<int64_t> join_count_fast_path(const sql::SelectStatement& s, const fs::path& base_dir,
                                       const fs::path& default_table_path) {
  if (!count_star_only(s) || s.joins.size() != 1 || !s.from) return not_applicable;
  const sql::JoinClause& join = s.joins[0];
  JoinType type = join.join_type;
  if (type != JoinType::Inner && type != JoinType::Left && type != JoinType::Right && type != JoinType::Cross)
    return not_applicable;
  const auto* ft = s.from->as<sql::FromItem::Table>();
  const auto* jt = join.right.as<sql::FromItem::Table>();
  if (!ft || !jt) return not_applicable;
  if (type == JoinType::Cross && !s.where_clause) return not_applicable;

  Side sides[2];
  sides[0].path = resolve_table_path(ft->table, base_dir, default_table_path);
  sides[1].path = resolve_table_path(jt->table, base_dir, default_table_path);
  SourceColumns sc;
  for (int k = 0; k < 2; ++k) {
    if (!storage::table_exists(sides[k].path)) return not_applicable;  // the general road names the error
    auto opened = get_or_open_table_storage(sides[k].path);
    if (!opened.ok()) return std::move(opened).error();
    sides[k].table = *opened;
    SourceInfo info;
    info.names = *table_source_qualifiers(k == 0 ? *s.from : join.right);
    info.columns = sides[k].table->column_names_with_id();
    sc.add_source(std::move(info));
  }

  // Keys: the first ON conjunct equating a column of each table.
  std::optional<ColumnTag> keys[2];
  std::vector<SqlExpr> on_rest;
  if (type != JoinType::Cross) {
    std::vector<SqlExpr> parts = split_conjuncts(join.on);
    for (auto& p : parts) {
      // Only the first usable equality becomes the key. In `a.x = b.x AND a.y = b.y` the second
      // part goes to on_rest, reads both sides and so makes the path not applicable further down.
      if (!keys[0] && parse_equi_join_condition(p).ok()) {
        const auto* b = p.as<SqlExpr::BinaryOp>();
        auto x = sc.source_of(b->left->as<SqlExpr::Column>()->name, 2);
        auto y = sc.source_of(b->right->as<SqlExpr::Column>()->name, 2);
        if (x && y && x->first != y->first) {
          // The tag's first member is the side, so `b.id = a.id` fills the same slots as `a.id =
          // b.id`.
          keys[x->first] = *x;
          keys[y->first] = *y;
          continue;
        }
      }
      on_rest.push_back(std::move(p));
    }
    if (!keys[0]) return not_applicable;
  }

  bool outer = type == JoinType::Left || type == JoinType::Right;
  // The side whose columns turn NULL for unmatched rows; -1 equals no side, so INNER and CROSS
  // never enter the branch below.
  const int nullable_side = type == JoinType::Left ? 1 : type == JoinType::Right ? 0 : -1;
  if (s.where_clause) {
    for (auto& c : split_conjuncts(*s.where_clause)) {
      auto read = sides_read(sc, c);
      if (!read || read->size() != 1) return not_applicable;
      const int side = (*read)[0];
      if (side == nullable_side) {
        // A condition that NULL can pass, such as `b.x IS NULL` under LEFT, must see the join's
        // result. Applied beforehand it would remove b's rows and make matched rows look
        // unmatched.
        if (!is_null_rejecting(c)) return not_applicable;
        outer = false;  // the NULL-extended rows cannot pass WHERE
      }
      sides[side].filters.push_back(std::move(c));
    }
  }
  // ON residuals filter the side that the outer join does not preserve (or
  // either side of an INNER join).
  for (auto& c : on_rest) {
    auto read = sides_read(sc, c);
    if (!read || read->size() != 1) return not_applicable;
    const int side = (*read)[0];
    // Under an outer join, an ON condition on the preserved side only leaves its rows unmatched,
    // and they still count once. Filtering them out beforehand would lose them.
    if (type != JoinType::Inner && side != (type == JoinType::Left ? 1 : 0)) return not_applicable;
    sides[side].filters.push_back(std::move(c));
  }

  for (int k = 0; k < 2; ++k) {
    if (keys[k]) add_bare(sides[k].columns, keys[k]->second);
    for (const auto& f : sides[k].filters)
      for (const auto& n : expr_column_names(f)) add_bare(sides[k].columns, n);
    storage::ColumnNames names;
    // A side with neither key nor filter, possible only under CROSS, leaves `names` unset instead
    // of passing an empty list.
    if (!sides[k].columns.empty()) names = sides[k].columns;
    auto read = storage::read_rows_to_arrow(*sides[k].table, names, 0, std::nullopt);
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
    // A product that does not fit is capped at INT64_MAX: 2^32 rows on each side make 2^64, which
    // overflows even the unsigned type.
    if (__builtin_mul_overflow(a, b, &product) || product > uint64_t(INT64_MAX)) return INT64_MAX;
    return static_cast<int64_t>(product);
  }
  // For RIGHT the joined table probes.
  const int probe = type == JoinType::Right ? 1 : 0;
  // The probing side is the one an outer join preserves: the FROM table for LEFT, the joined one
  // for RIGHT. The loop below visits each probe row, so it notices those without a match, while
  // unmatched rows of the hashed side go unseen.
  auto pk = sides[probe].batch->GetColumnByName(keys[probe]->second);
  auto bk = sides[1 - probe].batch->GetColumnByName(keys[1 - probe]->second);
  if (!pk || !bk) return not_applicable;
  auto pcells = KeyCells::make(pk);
  auto bcells = KeyCells::make(bk);
  if (!pcells.ok() || !bcells.ok()) return not_applicable;
  // Both key columns must compare in the same way for hashed matches to mean equality, so other
  // pairs are declined before the table is built.
  if (pcells->domain() == KeyDomain::Other || !comparable_key_domains(pcells->domain(), bcells->domain()))
    return not_applicable;
  KeyHashTable table(*bcells);
  int64_t count = 0;
  for (int64_t r = 0; r < pcells->length(); ++r) {
    int64_t t = 0;
    table.for_each_match(*pcells, r, [&](uint32_t) { ++t; });
    // Probe rows with 2, 0 and 1 matches add 2 + 1 + 1 = 4 when `outer` holds, and 3 when it does
    // not.
    count += outer ? std::max<int64_t>(t, 1) : t;
  }
  return count;
}

}  // namespace zarn::query::joins
