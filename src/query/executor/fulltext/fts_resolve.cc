/*
 * Replaces the MATCH and FTS_SCORE nodes of a SELECT, in place, with nodes that carry an id set or
 * a score map, so later steps need no index. resolve_full_text is the general way: it collects the
 * queries, ranks each distinct one, fills in the scores and then the matches. resolve_ranked_page
 * is a shortcut that looks for an unresolved MATCH, so it has to come first; ranking_scores and
 * keep_best_scored_matches look for resolved nodes, so they come after. The statement tree is the
 * state they share, and it is walked with explicit stacks instead of recursion.
 */
#include "query/executor/fulltext/fts_resolve.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "fts/files/config_document.h"
#include "fts/fuzzy.h"
#include "fts/posting.h"
#include "fts/query.h"
#include "fts/query_language.h"
#include "fts/upkeep/maintenance.h"
#include "query/executor/aggregation/driver.h"
#include "query/executor/core/route_switches.h"
#include "query/executor/core/table_names.h"
#include "query/executor/window/window_functions.h"
#include "storage/api/index_reads.h"
#include "storage/api/mapped_kernels.h"
#include "storage/api/merged_reads.h"
#include "storage/api/tables.h"

namespace zarn::query {

namespace fs = std::filesystem;
using E = sql::SqlExpr;

namespace {

// Children of the nodes MATCH is found through: AND, OR, NOT, parentheses.
void push_logical_children(E& e, std::vector<E*>& stack) {
  if (auto* b = e.as<E::BinaryOp>()) {
    // Right goes on the stack before left, so left is popped and visited first. The operator
    // itself is not looked at.
    stack.push_back(&*b->right);
    stack.push_back(&*b->left);
  } else if (auto* u = e.as<E::UnaryOp>()) {
    stack.push_back(&*u->expr);
  } else if (auto* p = e.as<E::Paren>()) {
    stack.push_back(&*p->expr);
  }
}

// Children of the nodes FTS_SCORE is found through: operators, casts,
// parentheses and function arguments, in order. False for other nodes.
bool push_operand_children(E& e, std::vector<E*>& stack) {
  if (e.is<E::BinaryOp>() || e.is<E::UnaryOp>() || e.is<E::Paren>()) {
    push_logical_children(e, stack);
  } else if (auto* c = e.as<E::Cast>()) {
    stack.push_back(&*c->expr);
  } else if (auto* f = e.as<E::Function>()) {
    // Pushed from last to first, so that the arguments are popped in the order they were written.
    for (auto it = f->args.rbegin(); it != f->args.rend(); ++it) stack.push_back(&*it);
  } else {
    // Nothing was pushed. collect_fts_queries takes this as its cue to try the further node kinds
    // it knows, while resolve_score_nodes simply goes no deeper.
    return false;
  }
  return true;
}

// A table's path split by storage::table_place; the full-text entry and the engine are both looked
// up by this pair.
struct FtsTable {
  fs::path dir;
  std::string table;
};

// Reads the entry only and opens no engine. resolve_scores calls it before it looks for a default
// query, so a disabled index is reported ahead of a missing query.
Status check_fts_enabled(const FtsTable& t) {
  ZARN_ASSIGN_OR_RETURN(std::optional<fts::FtsTableEntry> entry, fts::enabled_fts_entry(t.dir, t.table));
  if (!entry) return invalid_data("FTS is disabled for table '{}'", t.table);
  return ok_status();
}

// The engine of a table whose index is enabled (the error of
// check_fts_enabled otherwise), with one reading of its entry.
Result<std::shared_ptr<fts::FtsEngine>> enabled_table_engine(const FtsTable& t) {
  ZARN_ASSIGN_OR_RETURN(std::optional<fts::FtsTableEntry> entry, fts::enabled_fts_entry(t.dir, t.table));
  if (!entry) return invalid_data("FTS is disabled for table '{}'", t.table);
  std::shared_ptr<fts::FtsManager> manager = fts::get_or_create_fts_manager(t.dir);
  // The settings are handed over only while the manager has no engine for the table; an engine it
  // already holds is used as it is.
  if (!manager->find_engine(t.table)) manager->set_table_config(t.table, fts::engine_config_of(*entry));
  return fts::open_table_engine(*manager, t.dir, t.table);
}

// Swaps each MATCH reachable through push_logical_children for its id set. The engine is asked for
// at each MATCH found, so a clause without one touches no index. On an error the nodes visited
// earlier stay resolved, and the statement is then not fit to be run or resolved again.
Status resolve_matches(E& where, const FtsTable& t) {
  std::vector<E*> stack{&where};
  while (!stack.empty()) {
    E* e = stack.back();
    stack.pop_back();
    if (auto* m = e->as<E::FtsMatch>()) {
      ZARN_ASSIGN_OR_RETURN(std::shared_ptr<fts::FtsEngine> engine, enabled_table_engine(t));
      Result<std::shared_ptr<const fts::DocSet>> found =
          m->fuzzy ? fts::fts_fuzzy_search(*engine, m->query, 1) : fts::fts_query_documents(*engine, m->query);
      if (!found.ok()) return std::move(found).error();
      *e = E(E::FtsResolved{std::move(found).value()});
      // The node m pointed into has just been overwritten, so m must not be used past this point.
      continue;
    }
    push_logical_children(*e, stack);
  }
  return ok_status();
}

// Every expression of the statement where FTS_SCORE may stand, in the order
// the scores are collected.
std::vector<E*> score_roots(sql::SelectStatement& s) {
  // The pointers lead into the statement itself, so they hold only while its select list and ORDER
  // BY list are not resized. Callers ask for the roots anew for each pass.
  std::vector<E*> roots;
  if (s.where_clause) roots.push_back(&*s.where_clause);
  if (s.having) roots.push_back(&*s.having);
  for (auto& c : s.columns) {
    if (auto* x = std::get_if<sql::SelectColumn::Expression>(&c.item)) roots.push_back(&x->expr);
  }
  for (auto& o : s.order_by) {
    // A key without an expression is only a name and can hold no FTS_SCORE node.
    if (o.expr) roots.push_back(&*o.expr);
  }
  return roots;
}

// What one walk over the statement finds. match_queries may hold repeats, which resolve_scores
// removes; score_arguments has one entry for each FTS_SCORE found, empty where it was written
// without an argument.
struct Collected {
  std::vector<std::string> match_queries;
  std::vector<std::optional<std::string>> score_arguments;
};

void collect_fts_queries(E& root, Collected& out) {
  std::vector<E*> stack{&root};
  while (!stack.empty()) {
    E* e = stack.back();
    stack.pop_back();
    if (auto* m = e->as<E::FtsMatch>()) {
      // A fuzzy MATCH does not count towards the default query: with a plain MATCH on 'a' and a
      // fuzzy one on 'b', the list is just 'a', and a bare FTS_SCORE() ranks by 'a'.
      if (!m->fuzzy) out.match_queries.push_back(m->query);
    } else if (auto* s = e->as<E::FtsScore>()) {
      out.score_arguments.push_back(s->query);
    } else if (push_operand_children(*e, stack)) {
      continue;
    } else if (auto* a = e->as<E::ArrayIndex>()) {
      stack.push_back(&*a->index);
      stack.push_back(&*a->array);
    } else if (auto* k = e->as<E::Case>()) {
      // ELSE is pushed first and so visited last, after the WHEN and THEN pairs, each condition
      // ahead of its result.
      if (k->else_expr) stack.push_back(&**k->else_expr);
      for (auto it = k->when_then.rbegin(); it != k->when_then.rend(); ++it) {
        stack.push_back(&it->second);
        stack.push_back(&it->first);
      }
    } else if (auto* w = e->as<E::Between>()) {
      stack.push_back(&*w->high);
      stack.push_back(&*w->low);
    }
  }
}

constexpr char kNoDefaultQuery[] = "FTS_SCORE() requires exactly one MATCH() query or an explicit string argument";

using ScoreTable = std::map<std::string, std::shared_ptr<const sql::ScoreMap>>;

// Nodes with the same query come to share one score map, since only the pointer from the table is
// stored. The caller must have put every query the walk can meet into scores; one that is absent
// is an error.
Status resolve_score_nodes(E& root, const std::optional<std::string>& default_query, const ScoreTable& scores) {
  std::vector<E*> stack{&root};
  while (!stack.empty()) {
    E* e = stack.back();
    stack.pop_back();
    if (auto* s = e->as<E::FtsScore>()) {
      const std::optional<std::string>& query = s->query ? s->query : default_query;
      if (!query) return invalid_input(kNoDefaultQuery);
      // Looked up before the node is overwritten, because query may refer to the argument inside
      // that node.
      auto it = scores.find(*query);
      if (it == scores.end()) return invalid_data("FTS score map was not prepared");
      *e = E(E::FtsScoreResolved{it->second});
    } else {
      push_operand_children(*e, stack);
    }
  }
  return ok_status();
}

// Works in two passes: the first collects the queries and ranks them, the second replaces the
// nodes. Replacement starts only when every query has been ranked, so a failed search leaves the
// statement unchanged.
Status resolve_scores(sql::SelectStatement& s, const FtsTable& t) {
  Collected collected;
  for (E* root : score_roots(s)) collect_fts_queries(*root, collected);
  if (collected.score_arguments.empty()) return ok_status();
  ZARN_TRY(check_fts_enabled(t));
  // Sorting lets unique drop repeats, so the same query in two MATCH nodes still counts as one:
  // 'a' and 'a' leave one entry and a default of 'a', while 'a' and 'b' leave two entries and no
  // default.
  std::sort(collected.match_queries.begin(), collected.match_queries.end());
  collected.match_queries.erase(std::unique(collected.match_queries.begin(), collected.match_queries.end()),
                                collected.match_queries.end());
  std::optional<std::string> default_query;
  if (collected.match_queries.size() == 1) default_query = collected.match_queries[0];
  std::vector<std::string> queries;
  for (const auto& arg : collected.score_arguments) {
    if (arg) queries.push_back(*arg);
    else if (default_query) queries.push_back(*default_query);
    else return invalid_input(kNoDefaultQuery);
  }
  // Each distinct query is ranked once. With the default 'a', the arguments (none), 'b', 'a' give
  // a, b, a, which shrinks to a, b.
  std::sort(queries.begin(), queries.end());
  queries.erase(std::unique(queries.begin(), queries.end()), queries.end());
  ZARN_ASSIGN_OR_RETURN(std::shared_ptr<fts::FtsEngine> engine, enabled_table_engine(t));
  ScoreTable table;
  for (const std::string& q : queries) {
    // No limit is set on the ranking, because a score may be needed for any row, not just for the
    // best ones.
    ZARN_ASSIGN_OR_RETURN(std::vector<fts::ScoredDocument> ranked,
                          fts::fts_search_ranked(*engine, q, std::numeric_limits<size_t>::max()));
    auto map = std::make_shared<sql::ScoreMap>();
    map->reserve(ranked.size());
    for (const auto& [id, score] : ranked) map->emplace(id, score);
    table.emplace(q, std::move(map));
  }
  for (E* root : score_roots(s)) ZARN_TRY(resolve_score_nodes(*root, default_query, table));
  return ok_status();
}

}  // namespace

// The const_cast only lets the walk share push_logical_children; nothing is written through it. A
// MATCH inside a function call or a cast is not found, just as resolve_matches would not reach it.
bool expr_contains_fts_match(const sql::SqlExpr& expr) {
  std::vector<E*> stack{const_cast<E*>(&expr)};
  while (!stack.empty()) {
    E* e = stack.back();
    stack.pop_back();
    if (e->is<E::FtsMatch>()) return true;
    push_logical_children(*e, stack);
  }
  return false;
}

Status resolve_full_text(sql::SelectStatement& stmt, const fs::path& table_path) {
  auto [dir, table] = storage::table_place(table_path);
  const FtsTable t{dir, table};
  // Scores go first: a bare FTS_SCORE() takes its query from the text in the MATCH nodes, and
  // resolve_matches replaces those nodes with id sets that no longer hold it.
  ZARN_TRY(resolve_scores(stmt, t));
  if (stmt.where_clause && expr_contains_fts_match(*stmt.where_clause)) ZARN_TRY(resolve_matches(*stmt.where_clause, t));
  return ok_status();
}

// Needs at least one ORDER BY key, since it takes the front of the list unchecked. Null means the
// key is not a descending score, and callers then leave their shortcut.
std::shared_ptr<const sql::ScoreMap> ranking_scores(const sql::SelectStatement& stmt,
                                                    const storage::TableStorage& table) {
  const sql::OrderByClause& first = stmt.order_by.front();
  if (!first.descending) return nullptr;
  if (first.expr) {
    if (const auto* s = sql::without_parens(*first.expr).as<E::FtsScoreResolved>()) return s->scores;
    // Only a plain column name can stand for an alias; any other expression around a score, such
    // as a sum, is a key of its own.
    if (!first.expr->is<E::Column>()) return nullptr;
  }
  const std::string_view name = trim_double_quotes(first.column);
  if (name == "_id") return nullptr;
  for (const auto& [column, type] : table.column_schema())
    if (column == name) return nullptr;
  for (const auto& c : stmt.columns) {
    const auto* e = c.as<sql::SelectColumn::Expression>();
    // The first select item with this alias decides. If it is not a score the answer is null, even
    // when a later item has the same alias.
    if (!e || e->alias != name) continue;
    const auto* s = sql::without_parens(e->expr).as<E::FtsScoreResolved>();
    return s ? s->scores : nullptr;
  }
  return nullptr;
}

namespace {

// The query of the FTS_SCORE the first ORDER BY key ranks by (descending),
// directly or through the alias of a select item, as ranking_scores finds
// it after resolution; none when the key is anything else.
std::optional<std::optional<std::string>> ranking_score_query(const sql::SelectStatement& stmt,
                                                               const storage::TableStorage& table) {
  // Takes the same decisions as ranking_scores, but on nodes not yet resolved. The two have to
  // change together, or the shortcut would cut the match by a key the statement does not sort by.
  const sql::OrderByClause& first = stmt.order_by.front();
  if (!first.descending) return std::nullopt;
  if (first.expr) {
    // A bare FTS_SCORE() gives a filled outer optional around an empty inner one; that is not the
    // same as nullopt, which says the key is no score at all.
    if (const auto* s = sql::without_parens(*first.expr).as<E::FtsScore>()) return s->query;
    if (!first.expr->is<E::Column>()) return std::nullopt;
  }
  const std::string_view name = trim_double_quotes(first.column);
  if (name == "_id") return std::nullopt;
  for (const auto& [column, type] : table.column_schema())
    if (column == name) return std::nullopt;
  for (const auto& c : stmt.columns) {
    const auto* e = c.as<sql::SelectColumn::Expression>();
    if (!e || e->alias != name) continue;
    const auto* s = sql::without_parens(e->expr).as<E::FtsScore>();
    if (!s) return std::nullopt;
    return s->query;
  }
  return std::nullopt;
}

// Ranked best first (the wanted-th holds the edge's score), the documents
// tied at the page's edge take their places in table order, as the general
// road's stable sort gives them, when the table file places every one and
// nothing pending can drop one. Only those within the page stay. Left whole
// otherwise.
void cut_ties_in_table_order(storage::TableStorage& table, std::vector<fts::ScoredDocument>& best, uint64_t wanted) {
  // Rows in memory or changes still pending would make positions in the file an incomplete account
  // of the table's order.
  if (!table.buffer_is_empty() || table.has_pending_writes()) return;
  std::vector<uint64_t> ids;
  ids.reserve(best.size());
  for (const auto& [id, score] : best) ids.push_back(id);
  // The ids were taken in the order of best, so places[i] belongs to best[i]; the tied indexes
  // below rely on that.
  FastPath<std::vector<uint64_t>> places = storage::mmap_live_positions_of_ids(table.file_object(), ids);
  if (!places.ok()) return;
  // Every document scored above the edge is on the page; of those tied at
  // it, the ones first in table order fill the rest.
  const float edge = best[wanted - 1].second;
  std::vector<fts::ScoredDocument> page;
  std::vector<size_t> tied;
  page.reserve(wanted);
  for (size_t i = 0; i < best.size(); ++i) {
    if (best[i].second > edge) page.push_back(best[i]);
    else if (best[i].second == edge) tied.push_back(i);
  }
  // Past this test the number of seats lies between 1 and the number of tied documents, as the
  // iterator arithmetic below needs.
  if (page.size() >= wanted || page.size() + tied.size() < wanted) return;
  const auto seats = static_cast<std::ptrdiff_t>(wanted - page.size());
  // With wanted 3, scores 9, 7, 7, 7 and places 5, 40, 12, 30, the edge is 7, the 9 is already on
  // the page and 2 seats are left. The ties at places 12 and 30 get them and the one at 40 is
  // dropped. The chosen ones are in no set order, which is enough because the caller only fills a
  // set and a map from them.
  std::nth_element(tied.begin(), tied.begin() + seats - 1, tied.end(),
                   [&](size_t a, size_t b) { return places.value()[a] < places.value()[b]; });
  for (std::ptrdiff_t i = 0; i < seats; ++i) page.push_back(best[tied[size_t(i)]]);
  best = std::move(page);
}

// Past this page size the whole ranking costs little more.
constexpr uint64_t kLargestRankedPage = 100000;

}  // namespace

// Each test that can answer false comes before the first node is replaced, which is what keeps the
// statement whole for resolve_full_text. A new test belongs above that point too.
Result<bool> resolve_ranked_page(sql::SelectStatement& stmt, const fs::path& table_path,
                                 storage::TableStorage& table) {
  if (!route_family_enabled("fulltext")) return false;
  if (!stmt.limit || !stmt.where_clause || stmt.order_by.empty() || !stmt.joins.empty() || !stmt.group_by.empty() ||
      stmt.having || stmt.distinct || stmt.distinct_on || statement_aggregates(stmt) || has_window_items(stmt))
    return false;
  auto* match = sql::without_parens(*stmt.where_clause).as<E::FtsMatch>();
  if (!match || match->fuzzy || fts::is_boolean_query(fts::split_query_pieces(match->query))) return false;
  const std::string query = match->query;
  const uint64_t offset = stmt.offset.value_or(0);
  // Both numbers are capped before they are added, so the sum is at most 200000 and cannot
  // overflow. LIMIT 10 OFFSET 20 wants 30 documents.
  if (*stmt.limit == 0 || *stmt.limit > kLargestRankedPage || offset > kLargestRankedPage) return false;
  const uint64_t wanted = *stmt.limit + offset;
  const std::optional<std::optional<std::string>> ranked_by = ranking_score_query(stmt, table);
  // An empty inner value passes: a bare score ranks by the statement's only MATCH, which is this
  // query.
  if (!ranked_by || (*ranked_by && **ranked_by != query)) return false;
  // Every score of the statement must be this query's.
  Collected collected;
  // The score table built below has this one query in it, so a score with another argument would
  // fail in resolve_score_nodes after nodes had already been changed.
  for (E* root : score_roots(stmt)) collect_fts_queries(*root, collected);
  for (const auto& arg : collected.score_arguments)
    if (arg && *arg != query) return false;

  auto [dir, name] = storage::table_place(table_path);
  const FtsTable t{dir, name};
  ZARN_ASSIGN_OR_RETURN(std::shared_ptr<fts::FtsEngine> engine, enabled_table_engine(t));
  uint64_t unscored = 0;
  ZARN_ASSIGN_OR_RETURN(std::vector<fts::ScoredDocument> best,
                        fts::fts_search_at_least(*engine, query, static_cast<size_t>(wanted), unscored));
  // A matching document without a score is left to the whole ranking.
  if (unscored != 0) return false;
  // The tie cut compares scores with > and ==, and a NaN fails both.
  for (const auto& [id, score] : best)
    if (std::isnan(score)) return false;
  // With a second ORDER BY key the ties are ordered by that key and not by table order, so all of
  // them must stay.
  if (best.size() > wanted && stmt.order_by.size() == 1) cut_ties_in_table_order(table, best, wanted);
  // The set and the map get the same ids, so each row the WHERE clause lets through has its score.
  auto kept = std::make_shared<sql::RowIdSet>();
  auto scores = std::make_shared<sql::ScoreMap>();
  scores->reserve(best.size());
  for (const auto& [id, score] : best) {
    kept->add(id);
    scores->emplace(id, score);
  }
  ScoreTable table_of_scores{{query, std::move(scores)}};
  for (E* root : score_roots(stmt)) ZARN_TRY(resolve_score_nodes(*root, query, table_of_scores));
  sql::without_parens(*stmt.where_clause) = E(E::FtsResolved{std::move(kept)});
  return true;
}

// Each early return leaves the match as it was, which costs time but does not alter the answer.
void keep_best_scored_matches(sql::SelectStatement& stmt, const storage::TableStorage& table) {
  if (!route_family_enabled("fulltext")) return;
  if (!stmt.limit || !stmt.where_clause || stmt.order_by.empty() || !stmt.joins.empty() || !stmt.group_by.empty() ||
      stmt.having || stmt.distinct || stmt.distinct_on || statement_aggregates(stmt) || has_window_items(stmt))
    return;
  auto* match = sql::without_parens(*stmt.where_clause).as<E::FtsResolved>();
  if (!match || !match->doc_ids) return;
  const uint64_t offset = stmt.offset.value_or(0);
  // The sum stops at the maximum instead of wrapping round to a small number, which would cut away
  // rows that belong to the answer.
  const uint64_t wanted = *stmt.limit > UINT64_MAX - offset ? UINT64_MAX : *stmt.limit + offset;
  // Besides skipping needless work, this keeps wanted - 1 a valid index into ranked below.
  if (wanted == 0 || fts::doc_count(*match->doc_ids) <= wanted) return;
  const std::shared_ptr<const sql::ScoreMap> scores = ranking_scores(stmt, table);
  if (!scores) return;
  // Every matched row must have a plain score: a NULL or NaN key sorts by
  // rules of its own.
  std::vector<std::pair<float, uint64_t>> ranked;
  ranked.reserve(fts::doc_count(*match->doc_ids));
  for (uint64_t id : *match->doc_ids) {
    auto it = scores->find(id);
    if (it == scores->end() || std::isnan(it->second)) return;
    ranked.emplace_back(it->second, id);
  }
  auto edge = ranked.begin() + static_cast<std::ptrdiff_t>(wanted - 1);
  // Puts in place just the score that a full descending sort would have at that index. For scores
  // 5, 3, 3, 1 and wanted 2 the edge is 3, so 5 and both 3s are kept and 1 goes.
  std::nth_element(ranked.begin(), edge, ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  const float floor = edge->first;
  auto kept = std::make_shared<sql::RowIdSet>();
  for (const auto& [score, id] : ranked)
    if (score >= floor) kept->add(id);
  // The node gets a new set; the old one is not edited, so another holder of it sees no change.
  match->doc_ids = std::move(kept);
}

}  // namespace zarn::query
