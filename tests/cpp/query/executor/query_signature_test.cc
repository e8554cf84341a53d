// Texts told apart before parsing: families, DDL targets and the SELECT
// shapes a caller may answer without the parser.
#include <gtest/gtest.h>

#include "query/executor/query_signature.h"

namespace zarn::query {
namespace {

using Sig = QuerySignature;

// A signature that holds no table prints as "-", so a lost table name shows up as a mismatch in
// the compared text.
std::string table_text(const Sig::Table& t) { return t ? *t : "-"; }
std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}
// Numbers keep their order and repeats: IN (3, 1, +3) has to print as "3,1,3", which pins that the
// signature neither sorts the ids nor drops duplicates.
std::string join(const std::vector<uint64_t>& v) {
  std::string out;
  for (auto n : v) out += (out.empty() ? "" : ",") + std::to_string(n);
  return out;
}

// A short text for the signature of `sql`.
std::string shape(std::string_view sql) {
  // The pointers from as<> are tested and then read while `s` is alive, so it has to stay a named
  // local. Each branch returns its own string, which lets one table of texts compare signatures of
  // different types.
  Sig s = compute_query_signature(sql);
  if (auto* c = s.as<Sig::CountStar>()) return "count " + c->table;
  if (auto* p = s.as<Sig::IdPointLookup>()) return "id " + std::to_string(p->id) + " " + table_text(p->table);
  if (auto* p = s.as<Sig::IdPointLookupProjected>())
    return "id " + std::to_string(p->id) + " [" + join(p->columns) + "] " + table_text(p->table);
  if (auto* p = s.as<Sig::IdSetLookup>()) return "ids " + join(p->ids) + " " + table_text(p->table);
  if (auto* p = s.as<Sig::IdSetLookupProjected>())
    return "ids " + join(p->ids) + " [" + join(p->columns) + "] " + table_text(p->table);
  if (auto* p = s.as<Sig::Scan>()) return "scan " + table_text(p->table);
  if (auto* p = s.as<Sig::ScanProjected>()) return "scan [" + join(p->columns) + "] " + table_text(p->table);
  // The offset is printed even when the text gives none: LIMIT 10 OFFSET 5 becomes "10+5" and a
  // bare LIMIT 3 becomes "3+0".
  if (auto* p = s.as<Sig::ScanLimit>())
    return "limit " + std::to_string(p->limit) + "+" + std::to_string(p->offset) + " " + table_text(p->table);
  // This text leaves the table out, unlike the other scan shapes, so a case of this shape checks
  // only the numbers and the columns.
  if (auto* p = s.as<Sig::ScanLimitProjected>())
    return "limit " + std::to_string(p->limit) + "+" + std::to_string(p->offset) + " [" + join(p->columns) + "]";
  if (auto* d = s.as<Sig::Ddl>()) {
    // Indexed by the numeric value of the target's kind, so the order here has to follow the
    // enumerators: 0 create, 1 drop, 2 other.
    static const char* kinds[] = {"create", "drop", "other"};
    // The table is added only when the target names one; CREATE INDEX i ON t is expected to give
    // plain "ddl other".
    return std::string("ddl ") + kinds[int(d->target.kind)] + (d->target.table.empty() ? "" : " " + d->target.table);
  }
  if (s.is<Sig::TableFunctionRead>()) return "table function";
  if (s.is<Sig::DirectFileQuery>()) return "file";
  if (s.is<Sig::Explain>()) return "explain";
  if (s.is<Sig::With>()) return "with";
  if (s.is<Sig::Generic>()) return "generic";
  // Kinds without a text of their own fall back to their family name; the expected "multi",
  // "transaction", "session" and "write" come from here.
  return std::string(route_family(s));
}

// Near misses matter as much as matches here: a second space before FROM, an alias, a repeated
// column or an extra condition must all come out as "generic", which leaves the text to the
// parser. Expected table names are in lower case, also for quoted ones.
TEST(QuerySignature, TextsAreToldApartBeforeParsing) {
  // Some cases sit on an edge. 18446744073709551616 is 2^64, one more than a uint64_t id can hold,
  // so it must not wrap round to id 0. A semicolon inside a string literal still gives "multi",
  // while trailing semicolons do not.
  struct Case {
    const char* sql;
    const char* want;
  } cases[] = {
      {"SELECT * FROM t WHERE note = 'a;b'", "multi"},
      {"SELECT 1;;; ", "generic"},
      {"  COMMIT", "transaction"},
      {"commit;", "transaction"},
      {"COMMIT WORK", "generic"},
      {"begin transaction", "transaction"},
      {"ROLLBACK TO s1", "transaction"},
      {"set x = 1", "session"},
      {"RESET VARIABLE x", "session"},
      {"create table if not exists Sales (id INT)", "ddl create sales"},
      {"CREATE TEMP TABLE `Tmp`(a INT)", "ddl create tmp"},
      {"DROP TABLE IF EXISTS t;", "ddl drop t"},
      {"CREATE INDEX i ON t (a)", "ddl other"},
      {"DROP VIEW v", "ddl other"},
      {"SHOW TABLES", "ddl other"},
      {"PRAGMA table_info(t)", "ddl other"},
      {"INSERTX INTO t VALUES (1)", "write"},
      {"delete from t where a = 1", "write"},
      {"EXPLAIN SELECT 1", "explain"},
      {"WITH c AS (SELECT 1) SELECT * FROM c", "with"},
      {"VALUES (1)", "generic"},
      {"select count(*) from Sales;", "count sales"},
      {"SELECT COUNT(*)  FROM t", "generic"},
      {"SELECT * FROM t WHERE _id = 42", "id 42 t"},
      {"SELECT * FROM \"T\" WHERE \"_id\"=7 ", "id 7 t"},
      {"SELECT * FROM t WHERE _id == 42", "generic"},
      {"SELECT * FROM t WHERE _id = 42 AND x = 1", "generic"},
      {"SELECT * FROM t WHERE _id = -1", "generic"},
      {"SELECT * FROM t WHERE _id = 18446744073709551616", "generic"},
      {"SELECT a, b FROM t WHERE _id IN (3, 1, +3)", "ids 3,1,3 [a,b] t"},
      {"SELECT * FROM t WHERE _id IN (5)", "ids 5 t"},
      {"SELECT * FROM t WHERE _id IN (5, -1)", "generic"},
      {"SELECT * FROM t WHERE _id IN ()", "generic"},
      {"SELECT a, a FROM t", "generic"},
      {"SELECT a AS x FROM t", "generic"},
      {"SELECT t.a, b FROM t", "scan [a,b] t"},
      {"SELECT * FROM t", "scan t"},
      {"SELECT *", "generic"},
      {"SELECT * FROM t LIMIT 10 OFFSET 5", "limit 10+5 t"},
      {"SELECT a FROM t LIMIT 3;", "limit 3+0 [a]"},
      {"SELECT * FROM t LIMIT 10, 5", "generic"},
      {"SELECT * FROM somewhere_else", "generic"},
      {"SELECT * FROM t WHERE name = 'x'", "generic"},
      {"SELECT * FROM t UNION SELECT * FROM u", "generic"},
      {"SELECT * FROM t WHERE s = 'union' OR _id = 1", "generic"},
      {"SELECT * FROM read_csv('a.csv')", "table function"},
      {"SELECT * FROM 'data.csv'", "file"},
      {"SELECT * FROM 'data.bin'", "scan 'data.bin'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shape(c.sql), c.want) << c.sql;
}

// Families are coarser than shapes: SHOW TABLES and CREATE TABLE count as "write", a scan and
// EXPLAIN as "read". `shape` returns before its fallback for those kinds, so their families are
// checked only here.
TEST(QuerySignature, RouteFamilies) {
  const std::pair<const char*, const char*> cases[] = {
      {"INSERT INTO t VALUES (1)", "write"}, {"UPDATE t SET a = 1", "write"}, {"CREATE TABLE t (a INT)", "write"},
      {"SHOW TABLES", "write"},             {"BEGIN", "transaction"},       {"SET x = 1", "session"},
      {"SELECT 1; SELECT 2", "multi"},      {"SELECT * FROM t", "read"},    {"EXPLAIN SELECT 1", "read"},
  };
  for (const auto& [sql, family] : cases) EXPECT_EQ(route_family(compute_query_signature(sql)), family) << sql;
}

}  // namespace
}  // namespace zarn::query
