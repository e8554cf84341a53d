#include "query/executor/fulltext/fts_resolve.h"

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "fts/config_document.h"
#include "fts/fuzzy.h"
#include "fts/maintenance.h"
#include "fts/query.h"
#include "fts/query_language.h"
#include "storage/index/index_cache.h"

namespace zarn::query {

namespace fs = std::filesystem;
using E = sql::SqlExpr;

namespace {

// Children of the nodes MATCH is found through: AND, OR, NOT, parentheses.
void push_logical_children(E& e, std::vector<E*>& stack) {
  if (auto* b = e.as<E::BinaryOp>()) {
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
    for (auto it = f->args.rbegin(); it != f->args.rend(); ++it) stack.push_back(&*it);
  } else {
    return false;
  }
  return true;
}

struct FtsTable {
  fs::path dir;
  std::string table;
};

Status check_fts_enabled(const FtsTable& t) {
  ZARN_ASSIGN_OR_RETURN(std::optional<fts::FtsTableEntry> entry, fts::enabled_fts_entry(t.dir, t.table));
  if (!entry) return invalid_data("FTS is disabled for table '{}'", t.table);
  return ok_status();
}

Result<std::shared_ptr<fts::FtsEngine>> table_engine(const FtsTable& t) {
  ZARN_ASSIGN_OR_RETURN(std::optional<fts::FtsTableEntry> entry, fts::enabled_fts_entry(t.dir, t.table));
  std::shared_ptr<fts::FtsManager> manager = fts::get_or_create_fts_manager(t.dir);
  if (entry && !manager->find_engine(t.table)) manager->set_table_config(t.table, fts::engine_config_of(*entry));
  return fts::open_table_engine(*manager, t.dir, t.table);
}

Status resolve_matches(E& where, const FtsTable& t) {
  std::vector<E*> stack{&where};
  while (!stack.empty()) {
    E* e = stack.back();
    stack.pop_back();
    if (auto* m = e->as<E::FtsMatch>()) {
      ZARN_TRY(check_fts_enabled(t));
      ZARN_ASSIGN_OR_RETURN(std::shared_ptr<fts::FtsEngine> engine, table_engine(t));
      Result<std::shared_ptr<const fts::DocSet>> found =
          m->fuzzy ? fts::fts_fuzzy_search(*engine, m->query, 1) : fts::fts_query_documents(*engine, m->query);
      if (!found.ok()) return std::move(found).error();
      *e = E(E::FtsResolved{std::move(found).value()});
      continue;
    }
    push_logical_children(*e, stack);
  }
  return ok_status();
}

// Every expression of the statement where FTS_SCORE may stand, in the order
// the scores are collected.
std::vector<E*> score_roots(sql::SelectStatement& s) {
  std::vector<E*> roots;
  if (s.where_clause) roots.push_back(&*s.where_clause);
  if (s.having) roots.push_back(&*s.having);
  for (auto& c : s.columns) {
    if (auto* x = std::get_if<sql::SelectColumn::Expression>(&c.item)) roots.push_back(&x->expr);
  }
  for (auto& o : s.order_by) {
    if (o.expr) roots.push_back(&*o.expr);
  }
  return roots;
}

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
      if (!m->fuzzy) out.match_queries.push_back(m->query);
    } else if (auto* s = e->as<E::FtsScore>()) {
      out.score_arguments.push_back(s->query);
    } else if (push_operand_children(*e, stack)) {
      continue;
    } else if (auto* a = e->as<E::ArrayIndex>()) {
      stack.push_back(&*a->index);
      stack.push_back(&*a->array);
    } else if (auto* k = e->as<E::Case>()) {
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

Status resolve_score_nodes(E& root, const std::optional<std::string>& default_query, const ScoreTable& scores) {
  std::vector<E*> stack{&root};
  while (!stack.empty()) {
    E* e = stack.back();
    stack.pop_back();
    if (auto* s = e->as<E::FtsScore>()) {
      const std::optional<std::string>& query = s->query ? s->query : default_query;
      if (!query) return invalid_input(kNoDefaultQuery);
      auto it = scores.find(*query);
      if (it == scores.end()) return invalid_data("FTS score map was not prepared");
      *e = E(E::FtsScoreResolved{it->second});
    } else {
      push_operand_children(*e, stack);
    }
  }
  return ok_status();
}

Status resolve_scores(sql::SelectStatement& s, const FtsTable& t) {
  Collected collected;
  for (E* root : score_roots(s)) collect_fts_queries(*root, collected);
  if (collected.score_arguments.empty()) return ok_status();
  ZARN_TRY(check_fts_enabled(t));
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
  std::sort(queries.begin(), queries.end());
  queries.erase(std::unique(queries.begin(), queries.end()), queries.end());
  ZARN_ASSIGN_OR_RETURN(std::shared_ptr<fts::FtsEngine> engine, table_engine(t));
  ScoreTable table;
  for (const std::string& q : queries) {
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
  auto [dir, table] = storage::split_table_path(table_path);
  const FtsTable t{dir, table};
  ZARN_TRY(resolve_scores(stmt, t));
  if (stmt.where_clause && expr_contains_fts_match(*stmt.where_clause)) ZARN_TRY(resolve_matches(*stmt.where_clause, t));
  return ok_status();
}

}  // namespace zarn::query
