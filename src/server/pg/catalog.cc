#include "server/pg/catalog.h"

#include <arrow/api.h>

#include <algorithm>
#include <regex>

#include "server/pg/result_rows.h"
#include "server/pg/sql_text.h"

namespace zarn::server::pg {

namespace {

using Cell = std::optional<std::string>;

struct TextTable {
  std::vector<std::string> names;
  std::vector<std::vector<Cell>> rows;
};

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

TextTable one(std::string name, std::string value) { return {{std::move(name)}, {{std::move(value)}}}; }

std::vector<std::string> table_names(EngineSession& session) {
  std::vector<std::string> out;
  Result<EngineAnswer> r = session.execute("SHOW TABLES");
  if (!r.ok() || !r->rows || r->rows->num_columns() < 1) return out;
  auto col = r->rows->column(0);
  if (col->type_id() != arrow::Type::STRING) return out;
  const auto& s = static_cast<const arrow::StringArray&>(*col);
  for (int64_t i = 0; i < s.length(); ++i)
    if (!s.IsNull(i)) out.emplace_back(s.GetView(i));
  std::sort(out.begin(), out.end());
  return out;
}

struct ColumnInfo {
  std::string name;
  int32_t oid;
  std::string type_name;
};

ColumnInfo column_info(const arrow::Field& f) {
  const arrow::DataType* t = f.type().get();
  if (t->id() == arrow::Type::DICTIONARY) t = static_cast<const arrow::DictionaryType&>(*t).value_type().get();
  switch (t->id()) {
    case arrow::Type::BOOL: return {f.name(), kOidBool, "boolean"};
    case arrow::Type::INT8: case arrow::Type::INT16: case arrow::Type::UINT8: return {f.name(), kOidInt2, "smallint"};
    case arrow::Type::INT32: case arrow::Type::UINT16: return {f.name(), kOidInt4, "integer"};
    case arrow::Type::INT64: case arrow::Type::UINT32: return {f.name(), kOidInt8, "bigint"};
    case arrow::Type::UINT64: return {f.name(), kOidNumeric, "numeric"};
    case arrow::Type::HALF_FLOAT: case arrow::Type::FLOAT: return {f.name(), kOidFloat4, "real"};
    case arrow::Type::DOUBLE: return {f.name(), kOidFloat8, "double precision"};
    case arrow::Type::DATE32: case arrow::Type::DATE64: return {f.name(), kOidDate, "date"};
    case arrow::Type::TIMESTAMP: return {f.name(), kOidTimestamp, "timestamp without time zone"};
    case arrow::Type::BINARY: case arrow::Type::LARGE_BINARY: return {f.name(), kOidBytea, "bytea"};
    default: return {f.name(), kOidText, "text"};
  }
}

std::string quote_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') return std::string();  // cannot be named safely
    out.push_back(c);
  }
  return out + "\"";
}

std::vector<ColumnInfo> table_columns(EngineSession& session, const std::string& table) {
  std::vector<ColumnInfo> out;
  const std::string q = quote_name(table);
  if (q.empty()) return out;
  Result<EngineAnswer> r = session.execute("SELECT * FROM " + q + " LIMIT 0");
  if (!r.ok() || !r->rows) return out;
  for (const auto& f : r->rows->schema()->fields()) out.push_back(column_info(*f));
  return out;
}

std::string oid_of(size_t index) { return std::to_string(16384 + index); }

// The table a psql \d question names by its OID ("c.oid = '16385'") or
// by its pattern ("c.relname OPERATOR(pg_catalog.~) '^(t)$'").
std::optional<size_t> named_table(std::string_view sql, const std::vector<std::string>& tables) {
  static const std::regex by_oid(R"((?:c\.oid|attrelid|a\.attrelid|indrelid|i\.indrelid|conrelid|inhrelid|c\.relfilenode)\s*=\s*'?(\d+)'?)",
                                 std::regex::icase);
  static const std::regex by_pattern(R"(relname\s+OPERATOR\(pg_catalog\.~\)\s+'\^\(([^']*)\)\$')", std::regex::icase);
  std::match_results<std::string_view::const_iterator> m;
  if (std::regex_search(sql.begin(), sql.end(), m, by_oid)) {
    const long long oid = std::atoll(m[1].str().c_str());
    if (oid >= 16384 && size_t(oid - 16384) < tables.size()) return size_t(oid - 16384);
    return std::nullopt;
  }
  if (std::regex_search(sql.begin(), sql.end(), m, by_pattern)) {
    const std::string name = m[1].str();
    for (size_t i = 0; i < tables.size(); ++i)
      if (tables[i] == name) return i;
  }
  return std::nullopt;
}

std::optional<TextTable> show_answer(const std::string& s) {
  std::string_view rest = trim(std::string_view(s).substr(5));
  if (rest.starts_with("tables") || rest.starts_with("databases") || rest.starts_with("columns") ||
      rest.starts_with("fts"))
    return std::nullopt;  // the engine's own SHOW statements
  std::string name(rest);
  while (!name.empty() && (name.back() == ';' || name.back() == ' ')) name.pop_back();
  static const std::pair<const char*, const char*> kSettings[] = {
      {"server_version", "15.0"}, {"server_encoding", "UTF8"}, {"client_encoding", "UTF8"},
      {"standard_conforming_strings", "on"}, {"search_path", "public"}, {"timezone", "UTC"},
      {"datestyle", "ISO, YMD"}, {"integer_datetimes", "on"}, {"max_identifier_length", "63"},
      {"transaction_isolation", "read committed"}, {"default_transaction_isolation", "read committed"},
      {"transaction isolation level", "read committed"}, {"is_superuser", "off"},
      {"application_name", ""}, {"bytea_output", "hex"}};
  for (const auto& [key, value] : kSettings)
    if (name == key) return one(name == "transaction isolation level" ? "transaction_isolation" : name, value);
  return one(name, "");
}

}  // namespace

std::optional<std::shared_ptr<arrow::RecordBatch>> answer_catalog(std::string_view sql, EngineSession& session) {
  const std::string word = first_word(sql);
  if (word != "select" && word != "show") return std::nullopt;
  const std::string s = lower(trim(strip_leading_comments(sql)));
  if (word == "show") {
    std::optional<TextTable> t = show_answer(s);
    if (!t) return std::nullopt;
    return to_batch(*t);
  }
  const bool has_from = s.find(" from ") != std::string::npos || s.find("\nfrom ") != std::string::npos;
  if (!has_from) {
    if (s.find("version()") != std::string::npos) return to_batch(one("version", "PostgreSQL 15.0 (ZarnDB)"));
    if (s.find("current_database()") != std::string::npos) return to_batch(one("current_database", "zarndb"));
    if (s.find("current_schema") != std::string::npos) return to_batch(one("current_schema", "public"));
    if (s.find("current_user") != std::string::npos || s.find("session_user") != std::string::npos)
      return to_batch(one("current_user", "zarn"));
    if (s.find("set_config(") != std::string::npos) return to_batch(one("set_config", ""));
    if (s.find("pg_backend_pid()") != std::string::npos) return to_batch(one("pg_backend_pid", "0"));
    if (s.find("current_setting(") != std::string::npos) return to_batch(one("current_setting", ""));
    return std::nullopt;
  }
  const bool catalog = s.find("pg_catalog.") != std::string::npos || s.find("information_schema.") != std::string::npos ||
                       s.find("from pg_") != std::string::npos;
  if (!catalog) return std::nullopt;

  const std::vector<std::string> tables = table_names(session);
  // psql \dt: the list of relations with Schema, Name, Type, Owner.
  if (s.find("as \"schema\"") != std::string::npos && s.find("as \"name\"") != std::string::npos &&
      s.find("pg_catalog.pg_class") != std::string::npos) {
    TextTable t{{"Schema", "Name", "Type", "Owner"}, {}};
    const bool tables_wanted = s.find("'r'") != std::string::npos || s.find("relkind in") == std::string::npos;
    if (tables_wanted)
      for (const auto& name : tables) t.rows.push_back({"public", name, "table", "zarn"});
    return to_batch(t);
  }
  // psql \d t, first question: which relations the pattern names.
  if (s.find("select c.oid,") != std::string::npos && s.find("n.nspname") != std::string::npos &&
      s.find("c.relname") != std::string::npos && s.find("pg_catalog.pg_class") != std::string::npos) {
    TextTable t{{"oid", "nspname", "relname"}, {}};
    if (std::optional<size_t> i = named_table(sql, tables)) t.rows.push_back({oid_of(*i), "public", tables[*i]});
    return to_batch(t);
  }
  // psql \d t, the table's kind and flags.
  if (s.find("c.relchecks") != std::string::npos && s.find("c.relkind") != std::string::npos) {
    TextTable t{{"relchecks", "relkind", "relhasindex", "relhasrules", "relhastriggers", "relrowsecurity",
                 "relforcerowsecurity", "relhasoids", "relispartition", "reloptions", "reltablespace",
                 "reloftype", "relpersistence", "relreplident", "amname"},
                {}};
    if (named_table(sql, tables))
      t.rows.push_back({"0", "r", "f", "f", "f", "f", "f", "f", "f", "", "0", "", "p", "d", "zarn"});
    return to_batch(t);
  }
  // psql \d t, the columns.
  if (s.find("a.attname") != std::string::npos && s.find("pg_catalog.format_type") != std::string::npos) {
    TextTable t{{"attname", "format_type", "default", "attnotnull", "attcollation", "attidentity",
                 "attgenerated"},
                {}};
    if (std::optional<size_t> i = named_table(sql, tables))
      for (const ColumnInfo& c : table_columns(session, tables[*i]))
        t.rows.push_back({c.name, c.type_name, std::nullopt, c.name == "_id" ? "t" : "f", std::nullopt, "", ""});
    return to_batch(t);
  }
  // pgbench: whether a table is on the search path, and how it is
  // partitioned (it never is here).
  if (s.find("current_schemas(") != std::string::npos && s.find("pg_partitioned_table") != std::string::npos) {
    static const std::regex relname(R"(c\.relname\s*=\s*'([^']*)')", std::regex::icase);
    std::match_results<std::string_view::const_iterator> m;
    TextTable t{{"n", "partstrat", "count"}, {}};
    if (std::regex_search(sql.begin(), sql.end(), m, relname) &&
        std::find(tables.begin(), tables.end(), m[1].str()) != tables.end())
      t.rows.push_back({"1", std::nullopt, "0"});
    return to_batch(t);
  }
  // Relations this server never has rows in (policies, statistics,
  // publications, inheritance, indexes, constraints, triggers, ...).
  for (std::string_view none : {"pg_policy", "pg_statistic_ext", "pg_publication", "pg_inherits", "pg_index",
                                "pg_constraint", "pg_trigger", "pg_rewrite", "pg_proc", "pg_description",
                                "pg_depend", "pg_foreign_table", "pg_partitioned_table", "pg_sequence"})
    if (s.find(none) != std::string::npos) return to_batch(TextTable{{"result"}, {}});
  if (s.find("information_schema.tables") != std::string::npos || s.find("pg_catalog.pg_tables") != std::string::npos ||
      s.find("from pg_tables") != std::string::npos) {
    TextTable t{{"table_catalog", "table_schema", "table_name", "table_type", "schemaname", "tablename"}, {}};
    for (const auto& name : tables) t.rows.push_back({"zarndb", "public", name, "BASE TABLE", "public", name});
    return to_batch(t);
  }
  if (s.find("information_schema.columns") != std::string::npos ||
      s.find("pg_catalog.pg_attribute") != std::string::npos || s.find("from pg_attribute") != std::string::npos) {
    TextTable t{{"table_catalog", "table_schema", "table_name", "column_name", "ordinal_position", "data_type",
                 "is_nullable", "attrelid", "attname", "atttypid", "attnum"},
                {}};
    for (size_t i = 0; i < tables.size(); ++i) {
      std::vector<ColumnInfo> cols = table_columns(session, tables[i]);
      for (size_t c = 0; c < cols.size(); ++c)
        t.rows.push_back({"zarndb", "public", tables[i], cols[c].name, std::to_string(c + 1), cols[c].type_name,
                          cols[c].name == "_id" ? "NO" : "YES", oid_of(i), cols[c].name,
                          std::to_string(cols[c].oid), std::to_string(c + 1)});
    }
    return to_batch(t);
  }
  if (s.find("pg_namespace") != std::string::npos && s.find("pg_class") == std::string::npos)
    return to_batch(TextTable{{"oid", "nspname", "nspowner"}, {{"11", "pg_catalog", "10"}, {"2200", "public", "10"}}});
  if (s.find("pg_database") != std::string::npos)
    return to_batch(TextTable{{"oid", "datname", "datdba", "encoding"}, {{"1", "zarndb", "10", "6"}}});
  if (s.find("pg_type") != std::string::npos) {
    TextTable t{{"oid", "typname", "typnamespace", "typlen"}, {}};
    for (auto [oid, name, len] : std::initializer_list<std::tuple<int, const char*, int>>{
             {16, "bool", 1}, {17, "bytea", -1}, {20, "int8", 8}, {21, "int2", 2}, {23, "int4", 4}, {25, "text", -1},
             {700, "float4", 4}, {701, "float8", 8}, {1043, "varchar", -1}, {1082, "date", 4},
             {1114, "timestamp", 8}, {1700, "numeric", -1}})
      t.rows.push_back({std::to_string(oid), name, "11", std::to_string(len)});
    return to_batch(t);
  }
  if (s.find("pg_class") != std::string::npos) {
    TextTable t{{"oid", "relname", "relnamespace", "relkind", "relowner"}, {}};
    for (size_t i = 0; i < tables.size(); ++i) t.rows.push_back({oid_of(i), tables[i], "2200", "r", "10"});
    return to_batch(t);
  }
  if (s.find("pg_settings") != std::string::npos)
    return to_batch(TextTable{{"name", "setting"},
                              {{"server_version", "15.0"}, {"server_encoding", "UTF8"}, {"client_encoding", "UTF8"},
                               {"standard_conforming_strings", "on"}, {"search_path", "public"}}});
  // Any other catalog relation (indexes, constraints, policies, ...): none.
  return to_batch(TextTable{{"result"}, {}});
}

}  // namespace zarn::server::pg
