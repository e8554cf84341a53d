/*
 * Recognises a catalog question by fixed fragments of its lower-cased text and builds the answer
 * from the table list and the column probe, without running the statement. The lower-cased copy
 * decides which question it is, while names and literals are cut from the original text, where
 * they keep their case. psql's and pgbench's answers are collected as text cells and turned into a
 * batch at the end; the type lookup and SQLAlchemy's answers are built with typed columns
 * directly. Throughout, an empty optional means the question was not recognised, while a batch of
 * no rows is a real answer.
 */
#include "server/pg/client_questions.h"

#include <arrow/api.h>

#include <algorithm>
#include <regex>

#include "server/pg/sql_text.h"

namespace zarn::server::pg {

namespace {

using Cell = std::optional<std::string>;

// Each row must hold at least as many cells as there are names, in the same order: to_batch
// indexes the cells by column number without checking. An empty cell becomes NULL, which differs
// from an empty string.
struct TextTable {
  std::vector<std::string> names;
  std::vector<std::vector<Cell>> rows;
};

// Turns the rows into columns, one string array per name. With no rows the arrays are empty but
// the schema still carries every name, so the client gets its column headings.
std::shared_ptr<arrow::RecordBatch> to_batch(const TextTable& t) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (size_t c = 0; c < t.names.size(); ++c) {
    arrow::StringBuilder b;
    for (const auto& row : t.rows) {
      if (row[c]) (void)b.Append(*row[c]);
      else (void)b.AppendNull();
    }
    std::shared_ptr<arrow::Array> a;
    (void)b.Finish(&a);
    fields.push_back(arrow::field(t.names[c], arrow::utf8()));
    arrays.push_back(a);
  }
  return arrow::RecordBatch::Make(arrow::schema(fields), int64_t(t.rows.size()), arrays);
}

// The table a psql \d question names by its OID ("c.oid = '16385'") or
// by its pattern ("c.relname OPERATOR(pg_catalog.~) '^(t)$'").
std::optional<size_t> named_table(std::string_view sql, const std::vector<std::string>& tables) {
  // The quotes around the number are optional, and the leftmost of these comparisons in the
  // statement is the one used. Being static, the pattern is compiled once.
  static const std::regex by_oid(R"((?:c\.oid|attrelid|a\.attrelid|indrelid|i\.indrelid|conrelid|inhrelid|c\.relfilenode)\s*=\s*'?(\d+)'?)",
                                 std::regex::icase);
  static const std::regex by_pattern(R"(relname\s+OPERATOR\(pg_catalog\.~\)\s+'\^\(([^']*)\)\$')", std::regex::icase);
  std::match_results<std::string_view::const_iterator> m;
  // The OID takes precedence: once one is found, the name pattern is not tried, even if the OID
  // belongs to no table.
  if (std::regex_search(sql.begin(), sql.end(), m, by_oid)) {
    const long long oid = std::atoll(m[1].str().c_str());
    // The reverse of table_oid: '16385' gives index 1, the second table of the sorted list. The
    // lower bound is tested first because a smaller OID would make the difference negative, and
    // the cast to size_t would turn it into a huge index.
    if (oid >= 16384 && size_t(oid - 16384) < tables.size()) return size_t(oid - 16384);
    return std::nullopt;
  }
  // The text between the anchors is compared as a plain name, case included, not run as a regular
  // expression. '^(orders)$' finds the table orders, while '^(ord.*)$' looks for a table literally
  // called ord.* instead.
  if (std::regex_search(sql.begin(), sql.end(), m, by_pattern)) {
    const std::string name = m[1].str();
    for (size_t i = 0; i < tables.size(); ++i)
      if (tables[i] == name) return i;
  }
  return std::nullopt;
}

// A column type as PostgreSQL's format_type() spells it (psql and
// SQLAlchemy show and parse this form).
std::string format_type(const CatalogType& type) {
  return type.oid == 1114 ? "timestamp without time zone" : type.name;
}

// The value list of the statement's "relkind IN (...)", none when absent.
std::optional<std::string> relkind_list(const std::string& s) {
  // The text must already be lower-cased for this to match. The result starts at the opening
  // parenthesis and stops before the closing one: "relkind in ('r','p')" yields "('r','p'". An
  // unclosed list yields the rest of the statement.
  const size_t at = s.find("relkind in (");
  if (at == std::string::npos) return std::nullopt;
  const size_t open = at + std::string_view("relkind in ").size();
  const size_t close = s.find(')', open);
  return s.substr(open, close == std::string::npos ? std::string::npos : close - open);
}

// psycopg's TypeInfo lookup: the type named by to_regtype('name'), one row
// or none.
std::optional<std::shared_ptr<arrow::RecordBatch>> type_info_answer(std::string_view sql, const std::string& s) {
  if (s.find("typarray") == std::string::npos || s.find("to_regtype(") == std::string::npos ||
      s.find("pg_type") == std::string::npos)
    return std::nullopt;
  // Searched in a fresh lower-cased copy of sql, not in s, because s may have lost leading
  // comments and its offsets would then not fit sql. The parenthesis stands 10 characters after
  // the match and the argument starts at 11.
  const size_t at = lower(sql).find("to_regtype(");
  const size_t close = closing_paren(sql, at + std::string_view("to_regtype").size());
  // Stays empty when the parenthesis is not closed or the argument yields no literal; the answer
  // then has its columns but no row.
  std::optional<std::string> wanted =
      close == std::string_view::npos ? std::nullopt
                                      : literal_text(sql.substr(at + 11, close - at - 11));
  struct Type { int32_t oid; const char* name; int32_t array; const char* regtype; };
  // A type missing from this list is answered with no row. The third number is the OID of the
  // type's array form.
  static const Type kTypes[] = {
      {20, "int8", 1016, "bigint"},           {23, "int4", 1007, "integer"},
      {25, "text", 1009, "text"},             {701, "float8", 1022, "double precision"},
      {16, "bool", 1000, "boolean"},          {17, "bytea", 1001, "bytea"},
      {1043, "varchar", 1015, "character varying"}, {1082, "date", 1182, "date"},
      {1114, "timestamp", 1115, "timestamp without time zone"}};
  RelationBuilder t;
  t.column("name", arrow::utf8()).column("oid", arrow::int32()).column("array_oid", arrow::int32());
  t.column("regtype", arrow::utf8()).column("delimiter", arrow::utf8());
  if (wanted) {
    // Either spelling finds the type: ' pg_catalog.INT4 ' is trimmed, lower-cased and loses its
    // 11-character prefix to become int4, and 'integer' reaches the same entry through regtype.
    // Where both spellings are equal, as for text, the entry still adds a single row.
    std::string name = lower(trim(*wanted));
    if (name.starts_with("pg_catalog.")) name = name.substr(11);
    for (const Type& type : kTypes)
      if (name == type.name || name == type.regtype)
        t.text(type.name).i32(type.oid).i32(type.array).text(type.regtype).text(",").end_row();
  }
  return t.finish();
}

// psql's meta-commands: their questions use functions and operators the
// engine lacks (OPERATOR(pg_catalog.~), pg_get_userbyid, format_type), so
// each is answered with the columns psql reads.
std::optional<TextTable> psql_answer(std::string_view sql, const std::string& s, const CatalogSource& source) {
  // The tests below run from top to bottom and the first that matches gives the answer. A
  // recognised question about an unknown table returns a table without rows, so it does not fall
  // through to the later answers.
  const std::vector<std::string>& tables = source.tables;
  // \dt, \di, \dv, \ds, \dm: the relations of the kinds asked; all are tables.
  if (s.find("as \"schema\"") != std::string::npos && s.find("as \"name\"") != std::string::npos &&
      s.find("pg_catalog.pg_class") != std::string::npos) {
    // The headings follow the aliases present in the statement, since psql leaves some columns
    // out. The rows below are filled from this list, so a heading added here also needs its value
    // there.
    std::vector<std::string> names{"Schema", "Name", "Type", "Owner"};
    if (s.find("as \"table\"") != std::string::npos) names.push_back("Table");
    if (s.find("as \"persistence\"") != std::string::npos) names.push_back("Persistence");
    if (s.find("as \"access method\"") != std::string::npos) names.push_back("Access method");
    if (s.find("as \"size\"") != std::string::npos) names.push_back("Size");
    if (s.find("as \"description\"") != std::string::npos) names.push_back("Description");
    TextTable t{names, {}};
    const std::optional<std::string> kinds = relkind_list(s);
    // Without a kind list the tables are shown. A list such as ('v','') does not contain 'r', so a
    // question for views gets the headings and no rows.
    if (!kinds || kinds->find("'r'") != std::string::npos)
      for (const auto& name : tables) {
        std::vector<Cell> row{"public", name, "table", "zarn"};
        // The first four cells are fixed above; from index 4 on, one cell is added per optional
        // heading, which keeps the row as wide as the names. Headings without a known value get
        // NULL.
        for (size_t c = 4; c < names.size(); ++c)
          row.push_back(names[c] == "Persistence" ? Cell("permanent") : names[c] == "Size" ? Cell("0 bytes") : Cell());
        t.rows.push_back(std::move(row));
      }
    return t;
  }
  // \l: the one database.
  if (s.find("d.datname as \"name\"") != std::string::npos && s.find("pg_database") != std::string::npos) {
    // Names and cells grow in pairs from here on, so that both lists stay equally long. The single
    // row is returned whatever pattern the statement carries.
    std::vector<std::string> names{"Name", "Owner", "Encoding", "Collate", "Ctype"};
    std::vector<Cell> row{"zarndb", "zarn", "UTF8", "C", "C"};
    if (s.find("as \"icu locale\"") != std::string::npos) { names.push_back("ICU Locale"); row.push_back(std::nullopt); }
    if (s.find("as \"locale provider\"") != std::string::npos) { names.push_back("Locale Provider"); row.push_back("libc"); }
    names.push_back("Access privileges");
    row.push_back(std::nullopt);
    if (s.find("as \"size\"") != std::string::npos) { names.push_back("Size"); row.push_back("0 bytes"); }
    if (s.find("as \"tablespace\"") != std::string::npos) { names.push_back("Tablespace"); row.push_back("pg_default"); }
    if (s.find("as \"description\"") != std::string::npos) { names.push_back("Description"); row.push_back(std::nullopt); }
    return TextTable{names, {row}};
  }
  // \dn: the schemas a user sees.
  if (s.find("n.nspname as \"name\"") != std::string::npos && s.find("pg_namespace") != std::string::npos) {
    std::vector<std::string> names{"Name", "Owner"};
    std::vector<Cell> row{"public", "zarn"};
    if (s.find("as \"access privileges\"") != std::string::npos) { names.push_back("Access privileges"); row.push_back(std::nullopt); }
    if (s.find("as \"description\"") != std::string::npos) { names.push_back("Description"); row.push_back(std::nullopt); }
    return TextTable{names, {row}};
  }
  // \d t, first question: which relations the pattern names.
  if (s.find("select c.oid,") != std::string::npos && s.find("n.nspname") != std::string::npos &&
      s.find("c.relname") != std::string::npos && s.find("pg_catalog.pg_class") != std::string::npos) {
    // The OID sent here comes back in psql's following questions, where named_table turns it into
    // the same index as long as the table list has not changed.
    TextTable t{{"oid", "nspname", "relname"}, {}};
    if (std::optional<size_t> i = named_table(sql, tables))
      t.rows.push_back({std::to_string(table_oid(*i)), "public", tables[*i]});
    return t;
  }
  // \d t, the table's kind and flags.
  if (s.find("c.relchecks") != std::string::npos && s.find("c.relkind") != std::string::npos) {
    // Fifteen names and fifteen cells, matched by position. Flags are the letters t and f because
    // every column of this answer is text.
    TextTable t{{"relchecks", "relkind", "relhasindex", "relhasrules", "relhastriggers", "relrowsecurity",
                 "relforcerowsecurity", "relhasoids", "relispartition", "reloptions", "reltablespace",
                 "reloftype", "relpersistence", "relreplident", "amname"},
                {}};
    if (named_table(sql, tables))
      t.rows.push_back({"0", "r", "f", "f", "f", "f", "f", "f", "f", "", "0", "", "p", "d", "zarn"});
    return t;
  }
  // \d t and \d+ t, the columns (\d+ adds storage, compression, statistics
  // target and description).
  if (s.find("a.attname") != std::string::npos && s.find("pg_catalog.format_type") != std::string::npos) {
    const bool plus = s.find("a.attstorage") != std::string::npos;
    std::vector<std::string> names{"attname", "format_type", "default", "attnotnull", "attcollation",
                                   "attidentity", "attgenerated"};
    // The plain form has 7 columns. The extended one has 10, or 11 when the statement also asks
    // for attcompression.
    if (plus) {
      if (s.find("attcompression") != std::string::npos) names.insert(names.end(), {"attstorage", "attcompression"});
      else names.push_back("attstorage");
      names.insert(names.end(), {"attstattarget", "col_description"});
    }
    TextTable t{names, {}};
    if (std::optional<size_t> i = named_table(sql, tables))
      for (const auto& f : source.columns(tables[*i])) {
        const CatalogType type = catalog_type(*f->type());
        // Only the column named _id is reported as not null. Default and collation are NULL, while
        // identity and generated are empty strings, meaning neither applies.
        std::vector<Cell> row{f->name(), format_type(type), std::nullopt, f->name() == "_id" ? "t" : "f", std::nullopt, "", ""};
        if (plus) {
          // OIDs 25 and 17 are text and bytea, reported with extended storage (x); the other types
          // are reported as plain (p).
          const bool varlena = type.oid == 25 || type.oid == 17;
          row.push_back(varlena ? "x" : "p");
          // Eleven names mean that attcompression was asked for, and its cell must come directly
          // after attstorage. Without this test the cells that follow would shift by one column.
          if (names.size() == 11) row.push_back("");
          row.insert(row.end(), {std::nullopt, std::nullopt});
        }
        t.rows.push_back(std::move(row));
      }
    return t;
  }
  // pgbench: whether a table is on the search path, and how it is
  // partitioned (it never is here).
  if (s.find("current_schemas(") != std::string::npos && s.find("pg_partitioned_table") != std::string::npos) {
    static const std::regex relname(R"(c\.relname\s*=\s*'([^']*)')", std::regex::icase);
    std::match_results<std::string_view::const_iterator> m;
    TextTable t{{"n", "partstrat", "count"}, {}};
    // The name is compared exactly as written in the statement, case included. A table that does
    // not exist gives no row, not a row of zeros.
    if (std::regex_search(sql.begin(), sql.end(), m, relname) &&
        std::find(tables.begin(), tables.end(), m[1].str()) != tables.end())
      t.rows.push_back({"1", std::nullopt, "0"});
    return t;
  }
  return std::nullopt;
}

// The string literals of the parenthesised list that follows `marker` in
// the statement (`lowered` is `body` lower-cased), none when the marker is
// absent.
std::optional<std::vector<std::string>> literals_after(std::string_view body, const std::string& lowered,
                                                       std::string_view marker) {
  // The offset is found in the lower-cased text but used on body, so both must be the same text,
  // character for character.
  const size_t at = lowered.find(marker);
  if (at == std::string::npos) return std::nullopt;
  // The search starts at the marker itself, not after it, because the markers contain the
  // parenthesis. For "relkind = any (array[" it finds the one after any, and the literals inside
  // the brackets are then collected up to its closing partner.
  const size_t open = lowered.find('(', at);
  const size_t close = open == std::string_view::npos ? open : closing_paren(body, open);
  if (close == std::string_view::npos) return std::nullopt;
  std::vector<std::string> out;
  for (size_t i = open; i < close;) {
    if (body[i] != '\'') { ++i; continue; }
    // Jumps over the whole literal, so that a comma or parenthesis inside it is not taken for part
    // of the list. ('a', 'b,c') yields a and b,c.
    const size_t e = skip_quoted(body, i);
    if (std::optional<std::string> v = literal_text(body.substr(i, e - i))) out.push_back(*v);
    i = e;
  }
  return out;
}

// SQLAlchemy's reflection: the names of the tables (filtered by name and by
// kind), and the columns of named tables. Its questions call functions the
// engine lacks (pg_table_is_visible, format_type, json_build_object) and
// cast with "::", so they are answered here with the columns it reads.
std::optional<std::shared_ptr<arrow::RecordBatch>> sqlalchemy_answer(std::string_view body, const std::string& s,
                                                                    const CatalogSource& source) {
  // The statement must begin with exactly this text, which is why s has to be free of leading
  // comments and blanks.
  const bool with_oid = s.starts_with("select pg_catalog.pg_class.oid, pg_catalog.pg_class.relname ");
  const bool names_query = (with_oid || s.starts_with("select pg_catalog.pg_class.relname ")) &&
                           s.find("from pg_catalog.pg_class join pg_catalog.pg_namespace") != std::string::npos;
  const bool columns_query = s.starts_with("select pg_catalog.pg_attribute.attname as name") &&
                             s.find("pg_catalog.format_type(") != std::string::npos;
  if (!names_query && !columns_query) return std::nullopt;
  const std::optional<std::vector<std::string>> kinds = literals_after(body, s, "relkind = any (array[");
  // No kind list means no filter, but a list without 'r', as in a question for views, leaves
  // nothing chosen and the answer has no rows.
  const bool tables_wanted = !kinds || std::find(kinds->begin(), kinds->end(), "r") != kinds->end();
  const std::optional<std::vector<std::string>> named = literals_after(body, s, "pg_catalog.pg_class.relname in (");
  // Holds positions in the sorted table list, not names, because table_oid needs the position. A
  // missing name list chooses every table; a list that is present but holds no literals chooses
  // none.
  std::vector<size_t> chosen;
  for (size_t i = 0; tables_wanted && i < source.tables.size(); ++i)
    if (!named || std::find(named->begin(), named->end(), source.tables[i]) != named->end()) chosen.push_back(i);
  RelationBuilder r;
  if (names_query) {
    // The column and its value in the loop below depend on the same flag. If the two differed, the
    // name would be appended to the wrong column.
    if (with_oid) r.column("oid", arrow::int32());
    r.column("relname", arrow::utf8());
    for (size_t i : chosen) {
      if (with_oid) r.i32(table_oid(i));
      r.text(source.tables[i]).end_row();
    }
    return r.finish();
  }
  // Nine columns, and each row below appends nine values in this order. The four declared nullable
  // are exactly those that receive null().
  r.column("name", arrow::utf8()).column("format_type", arrow::utf8()).column("default", arrow::utf8(), true);
  r.column("not_null", arrow::boolean()).column("table_name", arrow::utf8()).column("comment", arrow::utf8(), true);
  r.column("generated", arrow::utf8()).column("identity_options", arrow::utf8(), true);
  r.column("collation", arrow::utf8(), true);
  for (size_t i : chosen)
    for (const auto& f : source.columns(source.tables[i]))
      r.text(f->name()).text(format_type(catalog_type(*f->type()))).null().boolean(f->name() == "_id")
          .text(source.tables[i]).null().text("").null().null().end_row();
  return r.finish();
}

}  // namespace

// Needs no table list, since the types it knows are fixed. None means the statement is not this
// lookup; a batch without rows means the type is unknown.
std::optional<std::shared_ptr<arrow::RecordBatch>> answer_type_lookup(std::string_view sql,
                                                                     const std::string& lowered) {
  return type_info_answer(sql, lowered);
}

std::optional<std::shared_ptr<arrow::RecordBatch>> answer_client_question(std::string_view sql,
                                                                         const std::string& lowered,
                                                                         const CatalogSource& source) {
  if (std::optional<TextTable> t = psql_answer(sql, lowered, source)) return to_batch(*t);
  // The original text is stripped and trimmed here so that its offsets agree with those of
  // lowered, which literals_after relies on. psql_answer can take sql unstripped because it only
  // searches it with patterns and carries no offset over from lowered.
  return sqlalchemy_answer(trim(strip_leading_comments(sql)), lowered, source);
}

}  // namespace zarn::server::pg
