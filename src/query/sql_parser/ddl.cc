// CREATE, DROP, ALTER and TRUNCATE: tables, indexes, views and full-text
// indexes, with column definitions, constraints and type names.
#include <charconv>

#include "query/sql_parser/default_fold.h"
#include "query/sql_parser/parser.h"
#include "query/sql_parser/text_utils.h"
#include "query/sql_parser/type_names.h"

namespace zarn::sql {

using S = SqlStatement;
using K = ColumnConstraintKind;
using E = SqlExpr;

namespace {

// Has three outcomes: false with nothing consumed when IF is absent, true once both words are
// read, and an error when IF is not followed by EXISTS. Callers run it just before reading the
// object's name.
Result<bool> parse_if_exists(SqlParser& p) {
  if (!p.accept(TokenKind::If)) return false;
  ZARN_TRY(p.expect(TokenKind::Exists));
  return true;
}

// Same contract as parse_if_exists, with NOT required in between: CREATE TABLE IF EXISTS t fails
// at the second word.
Result<bool> parse_if_not_exists(SqlParser& p) {
  if (!p.accept(TokenKind::If)) return false;
  ZARN_TRY(p.expect(TokenKind::Not));
  ZARN_TRY(p.expect(TokenKind::Exists));
  return true;
}

// INDEX after FTS: the keyword or the word.
bool accept_index(SqlParser& p) {
  if (p.accept(TokenKind::Index)) return true;
  if (!p.at_word("INDEX")) return false;
  p.advance();
  return true;
}

// DEFAULT: a default function (now, now(), CURRENT_DATE, ...) or a folded
// constant.
Result<ColumnConstraintKind> parse_default(SqlParser& p) {
  const Token& t = p.current_token();
  // Shortcut that looks ahead before consuming anything. A bare now takes one token and now()
  // takes three; a known name with arguments is left unread for the expression parser below.
  if (t.kind == TokenKind::Identifier) {
    if (auto kind = classify_default_function(t.text)) {
      if (!p.peek(1).is(TokenKind::LParen)) {
        p.advance();
        return K(K::DefaultFunction{*kind});
      }
      if (p.peek(2).is(TokenKind::RParen)) {
        p.advance();
        p.advance();
        p.advance();
        return K(K::DefaultFunction{*kind});
      }
    }
  }
  ZARN_ASSIGN_OR_RETURN(E expr, parse_expr(p));
  // The parentheses are stepped over by pointer and expr stays whole, since the folding below
  // needs it. The pointer is valid only while expr is.
  const E* inner = &expr;
  while (const auto* paren = inner->as<E::Paren>()) inner = &*paren->expr;
  std::optional<DefaultFunctionKind> kind;
  // Catches the spellings the shortcut cannot see. (CURRENT_DATE) starts with a parenthesis and
  // arrives as a Paren around a Column; (now()) arrives as a Paren around a Function without
  // arguments.
  if (const auto* c = inner->as<E::Column>()) kind = classify_default_function(c->name);
  else if (const auto* f = inner->as<E::Function>(); f && f->args.empty()) kind = classify_default_function(f->name);
  if (kind) return K(K::DefaultFunction{*kind});
  // Anything else has to reduce to a constant now; a failure to fold fails the statement.
  ZARN_ASSIGN_OR_RETURN(Value v, fold_default_expr(expr));
  return K(K::Default{std::move(v)});
}

// Looks at the constraints collected so far, so the answer depends on when it is asked.
bool has_not_null(const std::vector<ColumnConstraintKind>& constraints) {
  for (const auto& c : constraints)
    if (c.is<K::NotNull>()) return true;
  return false;
}

// The constraints of one column, in written order.
Status parse_constraints(SqlParser& p, std::vector<ColumnConstraintKind>& out) {
  // Each pass reads one constraint. The first token that starts none ends the list without an
  // error and stays unread, leaving the caller to check for a comma or the closing parenthesis.
  // Repeated constraints are stored as often as they are written.
  while (true) {
    if (p.accept(TokenKind::Not)) {
      if (!p.at(TokenKind::Null)) return p.syntax_error(p.current_position(), "Expected NULL after NOT");
      p.advance();
      out.emplace_back(K::NotNull{});
    } else if (p.accept(TokenKind::Unique)) {
      out.emplace_back(K::Unique{});
    } else if (p.at_word("PRIMARY")) {
      p.advance();
      if (!p.at_word("KEY")) return p.syntax_error(p.current_position(), "Expected KEY after PRIMARY");
      p.advance();
      out.emplace_back(K::PrimaryKey{});
      // A primary key implies NOT NULL, and the entry is added unless one was already read:
      // PRIMARY KEY alone gives PrimaryKey, NotNull, while NOT NULL PRIMARY KEY gives NotNull,
      // PrimaryKey.
      if (!has_not_null(out)) out.emplace_back(K::NotNull{});
    } else if (p.at_word("CHECK")) {
      p.advance();
      if (!p.at(TokenKind::LParen)) return p.syntax_error(p.current_position(), "Expected '(' after CHECK");
      // Kept so that an unclosed condition is reported at its opening parenthesis, not at the end
      // of the input.
      const size_t open = p.current_position();
      p.advance();
      const size_t text_start = p.current_position();
      // Starts at 1 for the parenthesis already consumed. In CHECK (a > (1 + 2)) the inner pair
      // takes it to 2 and back to 1, and the last one reaches 0 and stops the scan. Counting
      // tokens, not characters, leaves parentheses inside string literals out of it.
      int depth = 1;
      while (true) {
        // Tested before each step, which guarantees that the scan ends when the closing
        // parenthesis never comes.
        if (p.at(TokenKind::Eof)) return p.syntax_error(open, "Unclosed CHECK expression");
        if (p.at(TokenKind::LParen)) ++depth;
        else if (p.at(TokenKind::RParen) && --depth == 0) break;
        p.advance();
      }
      // Read while the parser still stands on the closing parenthesis, so the cut excludes it. The
      // condition is not parsed here; its source text is taken between the two positions and
      // copied into the constraint.
      const size_t text_end = p.current_position();
      p.advance();
      std::string_view text = std::string_view(p.text()).substr(text_start, text_end - text_start);
      out.emplace_back(K::Check{std::string(trim_unicode_whitespace(text))});
    } else if (p.at_word("REFERENCES")) {
      // Takes exactly one column, and both the table and the column are required: REFERENCES t(id)
      // becomes ForeignKey{t, id}. The table is a single identifier, not a qualified name.
      p.advance();
      ZARN_ASSIGN_OR_RETURN(std::string table, expect_identifier(p));
      if (!p.at(TokenKind::LParen)) return p.syntax_error(p.current_position(), "Expected '(' after REFERENCES table");
      p.advance();
      ZARN_ASSIGN_OR_RETURN(std::string column, expect_identifier(p));
      if (!p.at(TokenKind::RParen)) return p.syntax_error(p.current_position(), "Expected ')' after REFERENCES column");
      p.advance();
      out.emplace_back(K::ForeignKey{std::move(table), std::move(column)});
    } else if (p.at_word("DEFAULT")) {
      p.advance();
      ZARN_ASSIGN_OR_RETURN(ColumnConstraintKind c, parse_default(p));
      out.push_back(std::move(c));
    } else if (p.at_word("AUTOINCREMENT") || p.at_word("AUTO_INCREMENT")) {
      p.advance();
      out.emplace_back(K::Autoincrement{});
    } else {
      return ok_status();
    }
  }
}

// Entered after the word FTS. Reads INDEX ON table, then an optional field list and an optional
// WITH list of options.
StatementResult parse_create_fts_index(SqlParser& p) {
  if (!accept_index(p))
    return parse_error(format("Expected INDEX after CREATE FTS, got {}", p.current_token().debug_text()));
  ZARN_TRY(p.expect(TokenKind::On));
  ZARN_ASSIGN_OR_RETURN(std::string table, expect_identifier(p));
  // Stays unset when no list is written, so the absence of a list can be told from named fields.
  std::optional<std::vector<std::string>> fields;
  if (p.accept(TokenKind::LParen)) {
    ZARN_ASSIGN_OR_RETURN(auto names, parse_identifier_list(p));
    ZARN_TRY(p.expect(TokenKind::RParen));
    fields = std::move(names);
  }
  bool lazy_load = false;
  uint64_t cache_size = 10000;
  bool with_options = p.accept(TokenKind::With);
  // WITH may arrive as a keyword token or as a plain word, so both are tried.
  if (!with_options && p.at_word("WITH")) {
    p.advance();
    with_options = true;
  }
  if (with_options) {
    ZARN_TRY(p.expect(TokenKind::LParen));
    while (true) {
      ZARN_ASSIGN_OR_RETURN(std::string key, expect_identifier(p));
      // Option names are matched in lower case, so CACHE_SIZE and cache_size are the same. Names
      // other than the two below are read and ignored, and a repeated option takes its last value.
      key = ascii_lower(key);
      ZARN_TRY(p.expect(TokenKind::Eq));
      const Token& t = p.current_token();
      std::string value;
      // Each accepted token is reduced to text so that one set of checks serves them all. The copy
      // is made before the parser advances past the token.
      switch (t.kind) {
        case TokenKind::Identifier: value = t.text; break;
        case TokenKind::IntLit: value = std::to_string(t.int_value); break;
        case TokenKind::True: value = "true"; break;
        case TokenKind::False: value = "false"; break;
        default: return parse_error(format("Expected value in WITH options, got {}", t.debug_text()));
      }
      p.advance();
      if (key == "cache_size") {
        uint64_t n = 0;
        auto r = std::from_chars(value.data(), value.data() + value.size(), n);
        // The whole text must be a number that fits 64 bits; the pointer test rejects one that is
        // only partly read. 500 gives 500, while abc falls back to the default of 10000 without an
        // error.
        cache_size = (r.ec == std::errc() && r.ptr == value.data() + value.size()) ? n : 10000;
      } else if (key == "lazy_load") {
        const std::string v = ascii_lower(value);
        // 1 and true in any letter case switch it on, and any other value switches it off.
        lazy_load = v == "1" || v == "true";
      }
      // A comma must be followed by another option, since the loop then requires a name; an empty
      // WITH () fails for the same reason.
      if (!p.accept(TokenKind::Comma)) break;
    }
    ZARN_TRY(p.expect(TokenKind::RParen));
  }
  return S::Ptr::make(S::CreateFtsIndex{std::move(table), std::move(fields), lazy_load, cache_size});
}

// Reads one operation. The word COLUMN is optional in each form, so the result of accept is not
// examined: DROP COLUMN a and DROP a build the same node.
Result<AlterTableOp> parse_alter_operation(SqlParser& p) {
  if (p.accept(TokenKind::Add)) {
    p.accept(TokenKind::Column);
    ZARN_ASSIGN_OR_RETURN(std::string name, expect_identifier(p));
    ZARN_ASSIGN_OR_RETURN(DataType type, parse_column_type(p));
    // Stops after the type; column constraints are read by parse_column_defs alone.
    return AlterTableOp(AlterTableOp::AddColumn{std::move(name), type});
  }
  if (p.accept(TokenKind::Drop)) {
    p.accept(TokenKind::Column);
    ZARN_ASSIGN_OR_RETURN(std::string name, expect_identifier(p));
    return AlterTableOp(AlterTableOp::DropColumn{std::move(name)});
  }
  if (p.accept(TokenKind::Rename)) {
    p.accept(TokenKind::Column);
    ZARN_ASSIGN_OR_RETURN(std::string old_name, expect_identifier(p));
    ZARN_TRY(p.expect(TokenKind::To));
    ZARN_ASSIGN_OR_RETURN(std::string new_name, expect_identifier(p));
    return AlterTableOp(AlterTableOp::RenameColumn{std::move(old_name), std::move(new_name)});
  }
  return p.syntax_error(p.current_position(), "Expected ADD, DROP, or RENAME");
}

// Consumes the word only on a match, so a false result leaves the parser where it was.
bool accept_temp_word(SqlParser& p) {
  if (!p.at_word("TEMPORARY") && !p.at_word("TEMP")) return false;
  p.advance();
  return true;
}

}  // namespace

// Ignores letter case and expects the bare name without parentheses. NOW and CURRENT_TIMESTAMP
// share one kind. An empty result is not an error: parse_default then treats the text as an
// ordinary expression.
std::optional<DefaultFunctionKind> classify_default_function(std::string_view name) {
  const std::string upper = ascii_upper(name);
  if (upper == "CURRENT_DATE") return DefaultFunctionKind::CurrentDate;
  if (upper == "CURRENT_TIMESTAMP" || upper == "NOW") return DefaultFunctionKind::CurrentTimestamp;
  if (upper == "UNIX_TIMESTAMP") return DefaultFunctionKind::UnixTimestamp;
  return std::nullopt;
}

Result<DataType> parse_column_type(SqlParser& p) {
  if (!p.at(TokenKind::Identifier)) return p.syntax_error(p.current_position(), "Expected data type");
  // Copied, because the parser moves on before the word is used for the lookup, the error message
  // and the DECIMAL test.
  const std::string word = p.current_token().text;
  p.advance();
  auto type = column_type_name(word);
  if (!type) return p.syntax_error(p.current_position(), format("Unknown data type: {}", word));
  const std::string upper = ascii_upper(word);
  // Precision and scale are read and dropped: DECIMAL(10,2) returns the same type as DECIMAL. Both
  // numbers are optional inside the parentheses. For other type names an opening parenthesis is
  // left unread.
  if ((upper == "DECIMAL" || upper == "NUMERIC") && p.accept(TokenKind::LParen)) {
    p.accept(TokenKind::IntLit);
    if (p.accept(TokenKind::Comma)) p.accept(TokenKind::IntLit);
    ZARN_TRY(p.expect(TokenKind::RParen));
  }
  return *type;
}

// Runs between the parentheses, which the caller consumes. At least one column is required, and a
// trailing comma fails because a name must follow it.
Result<std::vector<ColumnDef>> parse_column_defs(SqlParser& p) {
  std::vector<ColumnDef> out;
  do {
    ZARN_ASSIGN_OR_RETURN(std::string name, expect_identifier(p));
    ZARN_ASSIGN_OR_RETURN(DataType type, parse_column_type(p));
    ColumnDef def{std::move(name), type, {}};
    ZARN_TRY(parse_constraints(p, def.constraints));
    out.push_back(std::move(def));
  } while (p.accept(TokenKind::Comma));
  return out;
}

namespace {

// Out of line: the view's full-size body must not widen parse_create's frame.
[[gnu::noinline]] StatementResult parse_create_view(SqlParser& p) {
  ZARN_ASSIGN_OR_RETURN(std::string name, expect_identifier(p));
  ZARN_TRY(p.expect(TokenKind::As));
  // Only looks at the token: parse_select expects to find SELECT still unread.
  if (!p.at(TokenKind::Select)) return p.syntax_error(p.current_position(), "Expected SELECT after AS");
  ZARN_ASSIGN_OR_RETURN(Box<SelectStatement> stmt, parse_select(p, true));
  return S::Ptr::make(S::CreateView{std::move(name), std::move(*stmt)});
}

}  // namespace

// The optional words are read in a fixed order, UNIQUE before TEMP, and the next token then picks
// the object. The result is boxed, so the node is built on the heap and not passed by value
// through recursive calls.
StatementResult parse_create(SqlParser& p) {
  p.advance();  // CREATE
  const bool unique = p.accept(TokenKind::Unique);
  bool temp = accept_temp_word(p);
  if (p.accept(TokenKind::Index)) {
    ZARN_ASSIGN_OR_RETURN(bool if_not_exists, parse_if_not_exists(p));
    ZARN_ASSIGN_OR_RETURN(std::string name, expect_identifier(p));
    ZARN_TRY(p.expect(TokenKind::On));
    ZARN_ASSIGN_OR_RETURN(std::string table, expect_identifier(p));
    ZARN_TRY(p.expect(TokenKind::LParen));
    ZARN_ASSIGN_OR_RETURN(auto columns, parse_identifier_list(p));
    ZARN_TRY(p.expect(TokenKind::RParen));
    std::optional<std::string> index_type;
    if (p.accept(TokenKind::Using)) {
      ZARN_ASSIGN_OR_RETURN(std::string method, expect_identifier(p));
      // Stored in upper case, so using btree and USING BTREE give the same text; unset when USING
      // is missing.
      index_type = ascii_upper(method);
    }
    return S::Ptr::make(S::CreateIndex{std::move(name), std::move(table), std::move(columns), unique,
                                       std::move(index_type), if_not_exists});
  }
  // UNIQUE belongs to INDEX alone. The guard on this and the following branches sends CREATE
  // UNIQUE TABLE to the error at the end.
  if (!unique && p.at_word("FTS")) {
    p.advance();
    return parse_create_fts_index(p);
  }
  if (!unique && p.accept(TokenKind::View)) return parse_create_view(p);
  if (!unique && p.accept(TokenKind::Table)) {
    // TEMP may also follow TABLE, but is looked for there only if it was not seen before. In
    // CREATE TEMP TABLE temp the second temp is thus left to be the table name.
    if (!temp) temp = accept_temp_word(p);
    ZARN_ASSIGN_OR_RETURN(bool if_not_exists, parse_if_not_exists(p));
    ZARN_ASSIGN_OR_RETURN(std::string table, parse_qualified_table_name(p));
    if (p.accept(TokenKind::LParen)) {
      ZARN_ASSIGN_OR_RETURN(auto columns, parse_column_defs(p));
      ZARN_TRY(p.expect(TokenKind::RParen));
      return S::Ptr::make(S::CreateTable{std::move(table), std::move(columns), if_not_exists, temp});
    }
    if (p.accept(TokenKind::As)) {
      // The query is parsed as a full statement node, so it is not limited to a plain SELECT as a
      // view body is.
      ZARN_ASSIGN_OR_RETURN(S::Ptr query, parse_statement_node(p));
      return S::Ptr::make(S::CreateTableAs{std::move(table), std::move(query), if_not_exists, temp});
    }
    // Neither a column list nor AS is accepted too and gives a table node with no columns.
    return S::Ptr::make(S::CreateTable{std::move(table), {}, if_not_exists, temp});
  }
  return p.syntax_error(p.current_position(),
                        unique ? "Expected INDEX after CREATE UNIQUE" : "Expected TABLE, VIEW, or INDEX after CREATE");
}

// Returns the statement by value, as these nodes have no child statements. Dropping an index also
// needs ON and its table, and IF EXISTS is read for INDEX and TABLE alone.
Result<SqlStatement> parse_drop(SqlParser& p) {
  p.advance();  // DROP
  if (p.accept(TokenKind::Index)) {
    ZARN_ASSIGN_OR_RETURN(bool if_exists, parse_if_exists(p));
    ZARN_ASSIGN_OR_RETURN(std::string name, expect_identifier(p));
    ZARN_TRY(p.expect(TokenKind::On));
    ZARN_ASSIGN_OR_RETURN(std::string table, expect_identifier(p));
    return SqlStatement(S::DropIndex{std::move(name), std::move(table), if_exists});
  }
  if (p.at_word("FTS")) {
    p.advance();
    if (!accept_index(p))
      return parse_error(format("Expected INDEX after DROP FTS, got {}", p.current_token().debug_text()));
    ZARN_TRY(p.expect(TokenKind::On));
    ZARN_ASSIGN_OR_RETURN(std::string table, expect_identifier(p));
    return SqlStatement(S::DropFtsIndex{std::move(table)});
  }
  if (p.accept(TokenKind::View)) {
    ZARN_ASSIGN_OR_RETURN(std::string name, expect_identifier(p));
    return SqlStatement(S::DropView{std::move(name)});
  }
  if (p.accept(TokenKind::Table)) {
    ZARN_ASSIGN_OR_RETURN(bool if_exists, parse_if_exists(p));
    // Tables may have a qualified name, while indexes and views are read as one identifier.
    ZARN_ASSIGN_OR_RETURN(std::string table, parse_qualified_table_name(p));
    return SqlStatement(S::DropTable{std::move(table), if_exists});
  }
  return p.syntax_error(p.current_position(), "Expected TABLE, VIEW, or INDEX after DROP");
}

Result<SqlStatement> parse_alter(SqlParser& p) {
  p.advance();  // ALTER
  if (p.at_word("FTS")) {
    p.advance();
    if (!accept_index(p))
      return parse_error(format("Expected INDEX after ALTER FTS, got {}", p.current_token().debug_text()));
    ZARN_TRY(p.expect(TokenKind::On));
    ZARN_ASSIGN_OR_RETURN(std::string table, expect_identifier(p));
    // Enabling and disabling are separate statement types, not a flag, so each has its own number
    // for dispatch.
    if (p.at_word("DISABLE")) {
      p.advance();
      return SqlStatement(S::AlterFtsIndexDisable{std::move(table)});
    }
    if (p.at_word("ENABLE")) {
      p.advance();
      return SqlStatement(S::AlterFtsIndexEnable{std::move(table)});
    }
    return parse_error(format("Expected ENABLE or DISABLE after ALTER FTS INDEX ON table, got {}",
                              p.current_token().debug_text()));
  }
  // Without FTS the only form is ALTER TABLE, with exactly one operation per statement.
  ZARN_TRY(p.expect(TokenKind::Table));
  ZARN_ASSIGN_OR_RETURN(std::string table, parse_qualified_table_name(p));
  ZARN_ASSIGN_OR_RETURN(AlterTableOp op, parse_alter_operation(p));
  return SqlStatement(S::AlterTable{std::move(table), std::move(op)});
}

// The word TABLE is mandatory here, so TRUNCATE t is an error. What follows the name is left
// unread for the caller.
Result<SqlStatement> parse_truncate(SqlParser& p) {
  p.advance();  // TRUNCATE
  ZARN_TRY(p.expect(TokenKind::Table));
  ZARN_ASSIGN_OR_RETURN(std::string table, parse_qualified_table_name(p));
  return SqlStatement(S::TruncateTable{std::move(table)});
}

}  // namespace zarn::sql
