// Transaction, session-variable, SHOW, DESCRIBE, ANALYZE, REINDEX, PRAGMA
// and COPY statements.
#include "query/sql_parser/parser.h"
#include "query/sql_parser/text_utils.h"

namespace zarn::sql {

using S = SqlStatement;

namespace {

// expect_identifier that must give `word` (any letter case), else the
// positioned `message` at that token.
Status expect_word(SqlParser& p, std::string_view word, std::string_view message) {
  // Taken before the word is read, so that the error points at the word itself and not at what
  // follows it.
  const size_t pos = p.current_position();
  // A token that is no identifier at all fails here with the error of expect_identifier, not with
  // `message`.
  ZARN_ASSIGN_OR_RETURN(std::string got, expect_identifier(p));
  if (!iequals_ascii(got, word)) return p.syntax_error(pos, message);
  return ok_status();
}

// BEGIN [TRANSACTION] [READ ONLY]; the flag in the statement is true for a read-only transaction.
// ONLY is not a keyword, so it is matched as an identifier.
Result<SqlStatement> parse_begin(SqlParser& p) {
  p.accept(TokenKind::Transaction);
  if (!p.accept(TokenKind::Read)) return SqlStatement(S::BeginTransaction{false});
  ZARN_TRY(expect_word(p, "ONLY", "Expected ONLY after READ"));
  return SqlStatement(S::BeginTransaction{true});
}

// ROLLBACK [TO [SAVEPOINT] name]. Without TO the whole transaction is meant.
Result<SqlStatement> parse_rollback(SqlParser& p) {
  if (!p.accept(TokenKind::To)) return SqlStatement(S::Rollback{});
  // SAVEPOINT is an ordinary identifier to the tokenizer, so right after TO it is always taken as
  // the optional word and a name must still follow.
  if (p.at_word("SAVEPOINT")) p.advance();
  ZARN_ASSIGN_OR_RETURN(std::string name, expect_identifier(p));
  return SqlStatement(S::RollbackToSavepoint{std::move(name)});
}

Result<SqlStatement> parse_show(SqlParser& p) {
  // A bare COLUMNS arrives as the keyword kind; an identifier with that text can only come from a
  // quoted spelling. Both are accepted.
  if (p.at(TokenKind::ColumnsKw) || p.at_word("COLUMNS")) {
    p.advance();
    p.accept(TokenKind::From);
    ZARN_ASSIGN_OR_RETURN(std::string table, expect_identifier(p));
    return SqlStatement(S::ShowColumns{std::move(table)});
  }
  if (p.at_word("TABLES")) {
    p.advance();
    return SqlStatement(S::ShowTables{});
  }
  if (p.at_word("DATABASES")) {
    p.advance();
    return SqlStatement(S::ShowDatabases{});
  }
  if (p.at_word("FTS")) {
    p.advance();
    // The noun is optional, so SHOW FTS alone means the same as SHOW FTS INDEXES. INDEX is a
    // keyword, INDEXES is not.
    if (p.at(TokenKind::Index) || p.at_word("INDEXES") || p.at_word("INDEX")) p.advance();
    return SqlStatement(S::ShowFtsIndexes{});
  }
  return parse_error(format("Expected TABLES, DATABASES, COLUMNS, or FTS after SHOW, got {}",
                            p.current_token().debug_text()));
}

// [TABLE] name
Result<std::string> parse_table_argument(SqlParser& p) {
  p.accept(TokenKind::Table);
  return expect_identifier(p);
}

Result<SqlStatement> parse_pragma(SqlParser& p) {
  ZARN_ASSIGN_OR_RETURN(std::string name, expect_identifier(p));
  // Stays empty for the bare form, which keeps it distinct from an argument that is an empty
  // string.
  std::optional<std::string> arg;
  if (p.accept(TokenKind::Eq)) {
    const Token& t = p.current_token();
    switch (t.kind) {
      case TokenKind::Identifier:
      case TokenKind::StringLit: arg = t.text; break;
      case TokenKind::IntLit: arg = std::to_string(t.int_value); break;
      case TokenKind::FloatLit: arg = plain_float_text(t.float_value); break;
      default: break;
    }
    // The payload has been copied into arg by now, so it no longer matters that the current token
    // changes.
    if (arg) p.advance();
  } else if (p.accept(TokenKind::LParen)) {
    ZARN_ASSIGN_OR_RETURN(std::string a, expect_identifier(p));
    ZARN_TRY(p.expect(TokenKind::RParen));
    arg = std::move(a);
  }
  return SqlStatement(S::Pragma{std::move(name), std::move(arg)});
}

// Compares exact bytes, so the caller lowers the text first. A suffix longer than the text is
// simply no match.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The extension decides in any letter case: "Data.CSV" gives CSV. A .tsv file is CSV as well, and
// an unknown or missing extension means PARQUET.
std::string default_copy_format(std::string_view file_path) {
  const std::string lower = unicode_lower(file_path);
  if (lower.size() >= 4 && (ends_with(lower, ".csv") || ends_with(lower, ".tsv"))) return "CSV";
  if (ends_with(lower, ".json") || ends_with(lower, ".jsonl") || ends_with(lower, ".ndjson")) return "JSON";
  return "PARQUET";
}

// [WITH] (FORMAT x, KEY value, FLAG, ...) after the file path; without
// FORMAT the format follows from the file's extension.
Result<std::pair<std::string, TextPairs>> parse_copy_options(SqlParser& p, std::string_view file_path) {
  // Set only by an explicit FORMAT, which then wins over the extension; if FORMAT is repeated, the
  // last one counts.
  std::optional<std::string> format_name;
  TextPairs options;
  // After WITH the parenthesis is required. Without WITH it is what announces the options, and if
  // it is absent nothing is consumed and the format comes from the path.
  if (p.accept(TokenKind::With)) ZARN_TRY(p.expect(TokenKind::LParen));
  else if (!p.accept(TokenKind::LParen)) return std::make_pair(default_copy_format(file_path), std::move(options));
  {
    while (true) {
      ZARN_ASSIGN_OR_RETURN(std::string key, expect_identifier(p));
      // Upper case is for the comparison with FORMAT only; other keys are stored in lower case
      // below.
      key = ascii_upper(key);
      if (key == "FORMAT") {
        ZARN_ASSIGN_OR_RETURN(std::string f, expect_identifier(p));
        format_name = ascii_upper(f);
      } else {
        const Token& t = p.current_token();
        std::string value = "true";  // a key alone is a flag
        // A token that is not a value, such as the comma or closing parenthesis after a flag, is
        // left in place and the value stays "true". So (FORMAT csv, HEADER, DELIMITER ';') gives
        // the format CSV and the pairs header=true and delimiter=;.
        switch (t.kind) {
          case TokenKind::True: value = "true"; p.advance(); break;
          case TokenKind::False: value = "false"; p.advance(); break;
          case TokenKind::Identifier:
          case TokenKind::StringLit: value = t.text; p.advance(); break;
          case TokenKind::IntLit: value = std::to_string(t.int_value); p.advance(); break;
          default: break;
        }
        // FORMAT never gets into this list, which parse_copy relies on when it tests for empty
        // options. A repeated key is appended again, not replaced.
        options.emplace_back(ascii_lower(key), std::move(value));
      }
      // Each comma leads back to reading another key, and the list ends at the first token that is
      // not a comma.
      if (!p.accept(TokenKind::Comma)) break;
    }
    ZARN_TRY(p.expect(TokenKind::RParen));
  }
  if (!format_name) format_name = default_copy_format(file_path);
  return std::make_pair(std::move(*format_name), std::move(options));
}

// COPY table FROM or TO 'path' with optional options. The direction is read loosely at first and
// judged only after the path, which decides the error a user sees: COPY t INTO 'x' complains about
// the direction, COPY t INTO x about the missing path string.
Result<SqlStatement> parse_copy(SqlParser& p) {
  ZARN_ASSIGN_OR_RETURN(std::string table, expect_identifier(p));
  std::string direction;
  if (p.accept(TokenKind::From)) {
    direction = "FROM";
  } else if (p.accept(TokenKind::To)) {
    direction = "TO";
  } else if (p.at(TokenKind::Identifier)) {
    direction = ascii_upper(p.current_token().text);
    p.advance();
  } else if (p.current_token().kind <= TokenKind::Recursive && !p.at(TokenKind::Variable)) {
    // Another keyword (COPY t INTO ...) is a direction word too, refused below.
    direction = ascii_upper(token_kind_name(p.current_token().kind));
    p.advance();
  } else {
    return parse_error("Expected TO or FROM after COPY table");
  }
  if (!p.at(TokenKind::StringLit)) return parse_error("Expected file path string after COPY table TO/FROM");
  // Copied before advance(), since the token it comes from is then no longer the current one.
  std::string path = p.current_token().text;
  p.advance();
  if (direction != "FROM" && direction != "TO") return parse_error("Expected TO or FROM in COPY statement");
  ZARN_ASSIGN_OR_RETURN(auto format_and_options, parse_copy_options(p, path));
  auto& [format_name, options] = format_and_options;
  // Parquet without options has statements of its own; everything else takes the general import
  // and export. An explicit (FORMAT parquet) still counts as plain, whereas (FORMAT parquet, x 1)
  // does not.
  const bool plain_parquet = format_name == "PARQUET" && options.empty();
  if (direction == "FROM") {
    if (plain_parquet) return SqlStatement(S::CopyFromParquet{std::move(table), std::move(path)});
    return SqlStatement(S::CopyImport{std::move(table), std::move(path), std::move(format_name), std::move(options)});
  }
  if (plain_parquet) return SqlStatement(S::CopyToParquet{std::move(table), std::move(path)});
  return SqlStatement(S::CopyExport{std::move(table), std::move(path), std::move(format_name), std::move(options)});
}

// Words that open a utility statement but reach the parser as identifiers; a bare DESC comes as a
// keyword and is recognised by its kind. Each word here needs a branch in
// parse_utility_statement(), because whatever matches no branch there is parsed as COPY.
constexpr std::string_view kStatementWords[] = {"ANALYZE", "COPY", "DESC", "DESCRIBE", "PRAGMA",
                                                "REINDEX", "RELEASE", "RESET", "SAVEPOINT", "SHOW"};

}  // namespace

// Only looks at the current token and consumes nothing. A true answer is the precondition for
// calling parse_utility_statement().
bool starts_utility_statement(const SqlParser& p) {
  switch (p.current_token().kind) {
    case TokenKind::Begin:
    case TokenKind::Commit:
    case TokenKind::Rollback:
    case TokenKind::Set:
    case TokenKind::Desc:
      return true;
    case TokenKind::Identifier:
      for (std::string_view w : kStatementWords)
        if (p.at_word(w)) return true;
      return false;
    default:
      return false;
  }
}

Result<SqlStatement> parse_utility_statement(SqlParser& p) {
  // A copy, because the parser moves on in the next line while the kind and text of the first
  // token are still needed below.
  const Token first = p.clone_current_token();
  p.advance();
  switch (first.kind) {
    case TokenKind::Begin: return parse_begin(p);
    case TokenKind::Commit: return SqlStatement(S::Commit{});
    case TokenKind::Rollback: return parse_rollback(p);
    case TokenKind::Set: {
      // VARIABLE is matched as an identifier. TokenKind::Variable is something else, the $name
      // token, and testing for it here would never accept the word.
      ZARN_TRY(expect_word(p, "VARIABLE", "Expected VARIABLE after SET"));
      ZARN_ASSIGN_OR_RETURN(std::string name, expect_identifier(p));
      ZARN_TRY(p.expect(TokenKind::Eq));
      // Only a literal is read here, not a general expression.
      ZARN_ASSIGN_OR_RETURN(Value value, parse_literal_value(p));
      return SqlStatement(S::SetVariable{std::move(name), std::move(value)});
    }
    case TokenKind::Desc: {
      ZARN_ASSIGN_OR_RETURN(std::string table, parse_table_argument(p));
      return SqlStatement(S::Describe{std::move(table)});
    }
    default: break;
  }
  // Keyword tokens have no text, but their kinds have all returned from the switch above, so this
  // is an identifier in whatever letter case it was written.
  const std::string word = ascii_upper(first.text);
  if (word == "SAVEPOINT") {
    ZARN_ASSIGN_OR_RETURN(std::string name, expect_identifier(p));
    return SqlStatement(S::Savepoint{std::move(name)});
  }
  if (word == "RELEASE") {
    // As in ROLLBACK TO, the word SAVEPOINT may be left out before the name.
    if (p.at_word("SAVEPOINT")) p.advance();
    ZARN_ASSIGN_OR_RETURN(std::string name, expect_identifier(p));
    return SqlStatement(S::ReleaseSavepoint{std::move(name)});
  }
  if (word == "RESET") {
    ZARN_TRY(expect_word(p, "VARIABLE", "Expected VARIABLE after RESET"));
    ZARN_ASSIGN_OR_RETURN(std::string name, expect_identifier(p));
    return SqlStatement(S::ResetVariable{std::move(name)});
  }
  if (word == "SHOW") return parse_show(p);
  if (word == "DESC" || word == "DESCRIBE") {
    ZARN_ASSIGN_OR_RETURN(std::string table, parse_table_argument(p));
    return SqlStatement(S::Describe{std::move(table)});
  }
  if (word == "ANALYZE") {
    ZARN_ASSIGN_OR_RETURN(std::string table, parse_table_argument(p));
    return SqlStatement(S::AnalyzeTable{std::move(table)});
  }
  if (word == "REINDEX") {
    ZARN_ASSIGN_OR_RETURN(std::string table, parse_table_argument(p));
    return SqlStatement(S::Reindex{std::move(table)});
  }
  if (word == "PRAGMA") return parse_pragma(p);
  // No comparison is needed, as COPY is the only word of kStatementWords left at this point.
  return parse_copy(p);  // COPY
}

}  // namespace zarn::sql
