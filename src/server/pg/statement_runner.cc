/*
 * Takes one client statement from its text to rows and a command tag. run_statement tries the
 * cheapest readings first, a database switch, then a client setting, then a catalog question, and
 * passes what remains to the engine session, respelled where needed. The tag is computed
 * afterwards from the text that ran, and an empty tag from command_tag is the sign that the
 * statement answers with rows. The other public functions classify a text or an error without
 * touching the session.
 */
#include "server/pg/statement_runner.h"

#include <arrow/api.h>

#include "server/pg/catalog.h"
#include "server/pg/spelling.h"
#include "server/pg/sql_text.h"

namespace zarn::server::pg {

namespace {

// Settings drivers and tools SET when they connect; the engine has no use
// for them, so they are acknowledged and kept nowhere.
bool client_setting(std::string_view sql) {
  std::string s = lower(trim(strip_leading_comments(sql)));
  if (!s.starts_with("set ")) return false;
  std::string_view rest = trim(std::string_view(s).substr(4));
  for (std::string_view prefix : {"session ", "local "})
    if (rest.starts_with(prefix)) rest = trim(rest.substr(prefix.size()));
  for (std::string_view name :
       {"client_encoding", "datestyle", "extra_float_digits", "application_name", "search_path", "timezone",
        "time zone", "statement_timeout", "lock_timeout", "idle_in_transaction_session_timeout", "intervalstyle",
        "standard_conforming_strings", "bytea_output", "client_min_messages", "names", "transaction",
        "session characteristics", "default_transaction_isolation", "default_transaction_read_only", "jit",
        "max_parallel_workers_per_gather", "row_security", "synchronous_commit", "work_mem"}) {
    // The name must end where the match ends, or a longer word would pass: "names 'utf8'" matches
    // "names", but "namespace" does not, because a letter follows.
    if (rest.starts_with(name) && (rest.size() == name.size() || !std::isalnum(static_cast<unsigned char>(rest[name.size()])) ))
      return true;
  }
  return false;
}

// Returns the completion tag for a command, or "" for any other statement, which run_statement
// then answers as a SELECT. The engine's affected count is preferred, and the number of returned
// rows stands in when there is none.
std::string command_tag(std::string_view sql, const EngineAnswer& a) {
  const std::string word = first_word(sql);
  const std::string rest = lower(trim(strip_leading_comments(sql)));
  const int64_t n = a.affected.value_or(a.rows ? a.rows->num_rows() : 0);
  // The 0 fills the place where PostgreSQL's tag format once carried a row's object id; clients
  // read the count from the third word.
  if (word == "insert") return "INSERT 0 " + std::to_string(n);
  if (word == "update") return "UPDATE " + std::to_string(n);
  if (word == "delete") return "DELETE " + std::to_string(n);
  if (word == "create" || word == "drop" || word == "alter") {
    size_t sp = rest.find_first_of(" \t\n");
    std::string_view obj = sp == std::string::npos ? "" : trim(std::string_view(rest).substr(sp));
    // The word after the verb decides the kind: "CREATE UNIQUE INDEX i" leaves "unique index i"
    // and gives "CREATE INDEX", and "DROP VIEW v" gives "DROP VIEW".
    std::string kind = obj.starts_with("index") || obj.starts_with("unique") ? "INDEX"
                       : obj.starts_with("view") ? "VIEW" : "TABLE";
    std::string w = word == "create" ? "CREATE" : word == "drop" ? "DROP" : "ALTER";
    return w + " " + kind;
  }
  if (word == "truncate") return "TRUNCATE TABLE";
  if (word == "begin" || word == "start") return "BEGIN";
  if (word == "commit" || word == "end") return "COMMIT";
  if (word == "rollback") return "ROLLBACK";
  if (word == "savepoint") return "SAVEPOINT";
  if (word == "release") return "RELEASE";
  if (word == "set") return "SET";
  if (word == "copy") return "COPY " + std::to_string(n);
  return "";
}

// The savepoint a "ROLLBACK [WORK|TRANSACTION] TO [SAVEPOINT] name" names.
std::optional<std::string> rolled_back_savepoint(std::string_view sql) {
  std::string_view s = trim(strip_leading_comments(sql));
  while (!s.empty() && s.back() == ';') s = trim(s.substr(0, s.size() - 1));
  auto next_word = [&](std::string_view word) {
    std::string_view t = trim(s);
    // A word counts only with white space and more text after it, and `s` moves only on a match.
    // So a plain "ROLLBACK" names nothing, and in "ROLLBACK TO savepoint" the last word is left
    // over as the name itself.
    if (t.size() > word.size() && lower(t.substr(0, word.size())) == word &&
        std::isspace(static_cast<unsigned char>(t[word.size()]))) {
      s = trim(t.substr(word.size()));
      return true;
    }
    return false;
  };
  if (!next_word("rollback")) return std::nullopt;
  if (!next_word("work")) next_word("transaction");
  if (!next_word("to")) return std::nullopt;
  next_word("savepoint");
  if (s.empty()) return std::nullopt;
  // The name is returned as written, quotes included, because the caller puts it straight into a
  // new SAVEPOINT statement.
  return std::string(s);
}

}  // namespace

std::optional<std::string> use_command_name(std::string_view sql) {
  std::string_view s = trim(sql);
  std::string_view name;
  if (s.size() >= 4 && lower(s.substr(0, 4)) == "use ") name = trim(s.substr(4));
  else if (s.size() >= 3 && s[0] == '\\' && (s[1] == 'c' || s[1] == 'C') && (s[2] == ' ' || s[2] == '\t'))
    name = trim(s.substr(3));
  else return std::nullopt;
  for (char q : {'"', '\'', '`'}) {
    while (!name.empty() && name.front() == q) name.remove_prefix(1);
    while (!name.empty() && name.back() == q) name.remove_suffix(1);
  }
  // A name that was empty or only quotes means the default database, as does "DEFAULT" in any
  // case.
  if (name.empty() || lower(name) == "default") return std::string("default");
  // A name that would leave its directory is the session's to refuse by
  // name, never cleaned into another one.
  if (name == "." || name == ".." || name.find('/') != std::string_view::npos) return std::string(name);
  std::string out;
  // One output byte for each input byte: "my.db" becomes "my_db", and so does "my db". Different
  // names can therefore lead to the same database.
  for (unsigned char c : name) out.push_back(std::isalnum(c) || c == '-' || c >= 0x80 ? char(c) : '_');
  // Multi-byte characters pass whole; '.' and '/' never do.
  return out;
}

std::optional<std::optional<std::string>> deallocate_target(std::string_view sql) {
  std::string_view s = trim(strip_leading_comments(sql));
  while (!s.empty() && s.back() == ';') s = trim(s.substr(0, s.size() - 1));
  auto word = [&](std::string_view w) {
    // Unlike the word test for ROLLBACK, this one also accepts a word at the very end of the text,
    // which may leave `s` empty.
    if (s.size() < w.size() || lower(s.substr(0, w.size())) != w) return false;
    if (s.size() > w.size() && !std::isspace(static_cast<unsigned char>(s[w.size()]))) return false;
    s = trim(s.substr(w.size()));
    return true;
  };
  if (!word("deallocate")) return std::nullopt;
  const std::string_view before_prepare = s;
  // PREPARE is optional but may also be the name. For "DEALLOCATE prepare" nothing follows the
  // word, so `s` goes back and the statement called "prepare" is meant.
  if (!word("prepare") || s.empty()) s = before_prepare;
  if (s.empty()) return std::nullopt;
  // The outer optional is set and the inner one is empty, which means ALL. A quoted "all" still
  // has its quotes here and so falls through to be an ordinary name.
  if (lower(s) == "all") return std::optional<std::string>();
  std::string name(s);
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') return name.substr(1, name.size() - 2);
  // Unquoted names fold to lower case as in PostgreSQL, while the quoted form above keeps its
  // case.
  return std::optional<std::string>(lower(name));
}

bool reads_only(std::string_view sql) {
  const std::string w = first_word(sql);
  return w == "select" || w == "with" || w == "values" || w == "show" || w == "explain" || w == "table";
}

ClientError client_error(const Error& e) {
  std::string code = "XX000";
  switch (e.kind) {
    case ErrorKind::Interrupted: code = "57014"; break;
    case ErrorKind::OutOfMemory: code = "53200"; break;
    case ErrorKind::NotFound: code = "42P01"; break;
    case ErrorKind::AlreadyExists: code = "42P07"; break;
    case ErrorKind::Unsupported: code = "0A000"; break;
    case ErrorKind::WouldBlock:
      // The missing first letter lets the search match both "Conflict" and "conflict". 40001 is
      // the serialization failure that clients may retry, while 55P03 reports a lock that was not
      // available.
      code = e.message.find("onflict") != std::string::npos ? "40001" : "55P03";
      break;
    case ErrorKind::InvalidInput:
      code = e.message.starts_with("Query parse error") ? "42601" : "42000";
      break;
    case ErrorKind::InvalidData: code = "XX001"; break;
    case ErrorKind::Io: code = "58030"; break;
    default: break;
  }
  // This runs after the switch to replace the general I/O code when the message speaks of
  // permission.
  if (e.kind == ErrorKind::Io && e.message.find("ermission") != std::string::npos) code = "42501";
  return {code, e.message};
}

Result<StatementAnswer> run_statement(EngineSession& session, std::string_view sql, const PreparedRun* prepared) {
  StatementAnswer answer;
  if (std::optional<std::string> db = use_command_name(sql)) {
    ZARN_TRY(session.use_database(*db));
    answer.tag = "USE";
    return answer;
  }
  if (client_setting(sql)) {
    answer.tag = "SET";
    return answer;
  }
  // An empty optional means the text is no catalog question and goes on to the engine. A set one
  // ends the statement here, with either its rows or its error.
  if (std::optional<Result<std::shared_ptr<arrow::RecordBatch>>> catalog = answer_catalog(sql, session)) {
    ZARN_ASSIGN_OR_RETURN(answer.rows, std::move(*catalog));
    answer.tag = "SELECT " + std::to_string(answer.rows->num_rows());
    return answer;
  }
  // Drivers cast the values they bind into an INSERT ("VALUES ($1::BIGINT)").
  const std::string word = first_word(sql);
  // This has to live until the function returns, because `sql` is pointed at its text below.
  const std::optional<std::string> spelled =
      word == "insert" ? engine_spelling(sql, LiteralCasts::Dropped) : std::nullopt;
  if (spelled) sql = *spelled;
  // Spellings of the transaction statements the engine's dialect lacks.
  std::string rewritten;
  if (word == "end" || (word == "commit" && lower(trim(sql)).starts_with("commit work"))) rewritten = "COMMIT";
  else if (word == "start" && lower(trim(strip_leading_comments(sql))).starts_with("start transaction"))
    rewritten = "BEGIN";
  else if (word == "abort") rewritten = "ROLLBACK";
  // The prepared form stands for the text as it came in, so after a respelling or rewrite the new
  // text is executed instead. `literals` is dereferenced whenever `prepared->prepared` is set, so
  // a caller must set both.
  const bool as_prepared = prepared && prepared->prepared && !spelled && rewritten.empty();
  ZARN_ASSIGN_OR_RETURN(EngineAnswer a, as_prepared
                                            ? session.execute_prepared(sql, *prepared->prepared, *prepared->literals)
                                            : session.execute(rewritten.empty() ? sql : std::string_view(rewritten)));
  // Clients expect a savepoint to stay after ROLLBACK TO it (drivers send
  // "ROLLBACK TO SAVEPOINT s; RELEASE SAVEPOINT s"); the engine drops it, so
  // it is set again at the same point.
  if (std::optional<std::string> name = rolled_back_savepoint(sql)) ZARN_TRY(session.execute("SAVEPOINT " + *name));
  // The rewritten text is used so that ABORT is tagged "ROLLBACK"; command_tag does not know the
  // word "abort" and would have it answered as a SELECT.
  answer.tag = command_tag(rewritten.empty() ? sql : std::string_view(rewritten), a);
  const bool is_command = !answer.tag.empty();
  if (!is_command) {
    answer.rows = a.rows;
    // `rows` may be null here, and the tag then reads "SELECT 0".
    answer.tag = "SELECT " + std::to_string(a.rows ? a.rows->num_rows() : 0);
  } else if (a.rows && !(a.rows->num_columns() == 1 && a.rows->schema()->field(0)->name() == "result") &&
             (word == "insert" || word == "update" || word == "delete")) {
    answer.rows = a.rows;  // RETURNING rows
  }
  return answer;
}

}  // namespace zarn::server::pg
