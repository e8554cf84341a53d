#include "query/executor/core/read_only.h"

#include <vector>

#include "query/sql_parser/ast.h"
#include "query/sql_parser/parser.h"

namespace zarn::query {

namespace {

// A worklist, not recursion: WITH chains nest one level per name.
bool statement_reads_only(const sql::SqlStatement& top) {
  using S = sql::SqlStatement;
  std::vector<const S*> pending{&top};
  while (!pending.empty()) {
    const S& stmt = *pending.back();
    pending.pop_back();
    if (stmt.is<sql::SelectStatement>() || stmt.is<sql::UnionStatement>() || stmt.is<S::ShowTables>() ||
        stmt.is<S::ShowDatabases>() || stmt.is<S::ShowColumns>() || stmt.is<S::Describe>() ||
        stmt.is<S::ShowFtsIndexes>() || stmt.is<S::Pragma>())
      continue;
    // EXPLAIN ANALYZE runs its statement, so both forms count as what they explain.
    if (const auto* explain = stmt.as<S::Explain>()) {
      pending.push_back(&*explain->stmt);
      continue;
    }
    if (const auto* cte = stmt.as<S::Cte>()) {
      pending.push_back(&*cte->body);
      pending.push_back(&*cte->main);
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

Result<bool> reads_only(std::string_view sql) {
  ZARN_ASSIGN_OR_RETURN(auto statements, sql::parse_statements(sql));
  if (statements.empty()) return invalid_input("No statement to execute");
  for (const auto& stmt : statements)
    if (!statement_reads_only(stmt)) return false;
  return true;
}

}  // namespace zarn::query
