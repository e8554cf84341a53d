/*
 * Passes a statement along a chain of answerers: the first that has a result ends it, and nullopt
 * leaves the statement to the caller. After SHOW and type lookups, answer_catalog takes the
 * engine's spelling of the text, then tries the known client questions and the in-memory
 * relations. Those learn the tables through a CatalogSource, which table_names and table_fields
 * fill by running statements in the same session. Tests for names use lowercased copies, while the
 * engine receives the text in its own case.
 */
#include "server/pg/catalog.h"

#include <arrow/api.h>

#include <algorithm>

#include "server/pg/catalog_relations.h"
#include "server/pg/client_questions.h"
#include "server/pg/spelling.h"
#include "server/pg/sql_text.h"

namespace zarn::server::pg {

namespace {

std::vector<std::string> table_names(EngineSession& session) {
  std::vector<std::string> out;
  Result<EngineAnswer> r = session.execute("SHOW TABLES");
  if (!r.ok() || !r->rows || r->rows->num_columns() < 1) return out;
  auto col = r->rows->column(0);
  if (col->type_id() != arrow::Type::STRING) return out;
  const auto& s = static_cast<const arrow::StringArray&>(*col);
  for (int64_t i = 0; i < s.length(); ++i)
    if (!s.IsNull(i)) out.emplace_back(s.GetView(i));
  // Catalog relations derive a table's oid from its position in this list, so sorting keeps the
  // positions independent of the order in which SHOW TABLES answers.
  std::sort(out.begin(), out.end());
  return out;
}

std::string quote_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // The empty string is the signal for failure; a successful result has at least its two quotes,
    // so the two cannot be confused.
    if (c == '"') return std::string();  // cannot be named safely
    out.push_back(c);
  }
  return out + "\"";
}

std::shared_ptr<arrow::RecordBatch> one_text(const std::string& name, std::string_view value) {
  RelationBuilder r;
  r.column(name, arrow::utf8()).text(value).end_row();
  return r.finish();
}

std::shared_ptr<arrow::RecordBatch> no_rows() {
  RelationBuilder r;
  r.column("result", arrow::utf8());
  return r.finish();
}

std::optional<std::shared_ptr<arrow::RecordBatch>> show_answer(const std::string& s) {
  std::string_view rest = trim(std::string_view(s).substr(5));
  if (rest.starts_with("tables") || rest.starts_with("databases") || rest.starts_with("columns") ||
      rest.starts_with("fts"))
    return std::nullopt;  // the engine's own SHOW statements
  std::string name(rest);
  while (!name.empty() && (name.back() == ';' || name.back() == ' ')) name.pop_back();
  // The setting's name also names the column, with one exception: "show transaction isolation
  // level;" loses its semicolon and answers a column called transaction_isolation.
  return one_text(name == "transaction isolation level" ? "transaction_isolation" : name, setting_value(name));
}

// Relations this server never has rows in (policies, statistics,
// publications, inheritance, indexes, constraints, triggers, ...): a
// question the engine cannot run that names one answers no rows.
bool names_rowless_relation(const std::string& s) {
  // Matched as substrings, so longer names are covered as well: "pg_publication" also finds
  // pg_publication_tables.
  for (std::string_view none : {"pg_policy", "pg_statistic_ext", "pg_publication", "pg_inherits", "pg_index",
                                "pg_constraint", "pg_trigger", "pg_rewrite", "pg_proc", "pg_description",
                                "pg_depend", "pg_foreign_table", "pg_partitioned_table", "pg_sequence",
                                "pg_attrdef", "pg_collation"})
    if (s.find(none) != std::string::npos) return true;
  return false;
}

Result<std::shared_ptr<arrow::RecordBatch>> rows_of(Result<EngineAnswer> answer) {
  if (!answer.ok()) return std::move(answer).error();
  // A statement that succeeds without a row set still has to give the client a batch, so it gets
  // an empty one.
  if (answer->rows) return answer->rows;
  return no_rows();
}

}  // namespace

std::vector<std::shared_ptr<arrow::Field>> table_fields(EngineSession& session, const std::string& table) {
  const std::string q = quote_name(table);
  // LIMIT 0 yields the columns without reading rows. A name that cannot be quoted becomes an error
  // without reaching the engine, so it takes the same fallback as a table that fails to read.
  Result<EngineAnswer> r = q.empty() ? Result<EngineAnswer>(invalid_input("unnameable table"))
                                     : session.execute("SELECT * FROM " + q + " LIMIT 0");
  if (!r.ok() || !r->rows) return {arrow::field("_id", arrow::int64(), false)};
  return r->rows->schema()->fields();
}

std::optional<Result<std::shared_ptr<arrow::RecordBatch>>> answer_catalog(std::string_view sql,
                                                                         EngineSession& session) {
  const std::string word = first_word(sql);
  if (word != "select" && word != "with" && word != "show") return std::nullopt;
  const std::string s = lower(trim(strip_leading_comments(sql)));
  if (word == "show") {
    if (auto t = show_answer(s)) return *t;
    return std::nullopt;
  }
  if (auto t = answer_type_lookup(sql, s)) return *t;

  const std::optional<std::string> valued = engine_spelling(sql);
  const std::string_view text = valued ? std::string_view(*valued) : sql;
  const std::string lowered = valued ? lower(*valued) : s;
  const bool catalog = lowered.find("pg_catalog.") != std::string::npos ||
                       lowered.find("information_schema.") != std::string::npos ||
                       lowered.find("pg_") != std::string::npos;
  if (!catalog) {
    if (!valued) return std::nullopt;
    return rows_of(session.execute(text));
  }

  // The table list is read now, but columns are asked for only when a relation needs them. The
  // lambda holds the session by reference, so the source must not outlive this call.
  CatalogSource source{table_names(session), [&](const std::string& t) { return table_fields(session, t); }};
  if (auto rows = answer_client_question(sql, s, source)) return *rows;
  const auto relations = catalog_relations_named(s, source);
  if (!relations.empty()) {
    Result<std::shared_ptr<arrow::RecordBatch>> rows = rows_of(session.execute_over(text, relations));
    // A relation held here has few columns, so a query may fail over one it lacks. If the text
    // names a rowless relation the failure becomes no rows; otherwise the client sees the engine's
    // error.
    if (!rows.ok() && names_rowless_relation(lowered)) return no_rows();
    return rows;
  }
  if (names_rowless_relation(lowered) || lowered.find("pg_catalog.") != std::string::npos ||
      lowered.find("information_schema.") != std::string::npos)
    return no_rows();
  if (!valued) return std::nullopt;
  return rows_of(session.execute(text));
}

}  // namespace zarn::server::pg
