// Texts told apart before parsing: families, DDL targets and the SELECT
// shapes a caller may answer without the parser.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "query/executor/core/query_signature.h"

namespace zarn::query {
namespace {

using Sig = QuerySignature;

// Checks the reader that classifies SQL text before parsing, by turning each signature into a
// short string and comparing it with a table of expected ones. shape does the turning, with
// table_text and the join overloads as its helpers, and its notation is what the expected columns
// are written in. The cases pin down both sides: texts simple enough to answer directly, and near
// misses that must come out as "generic" so that the parser decides. A separate reader for one
// integer equality has its own small notation in the last test.
std::string table_text(const Sig::Table& t) { return t ? *t : "-"; }
// The separator depends on out being empty, so a first element that is itself empty gets no comma
// after it.
std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}
// The overload for row ids, which keeps their order and repeats: {3, 1, 3} becomes "3,1,3".
std::string join(const std::vector<uint64_t>& v) {
  std::string out;
  for (auto n : v) out += (out.empty() ? "" : ",") + std::to_string(n);
  return out;
}

// A short text for the signature of `sql`.
std::string shape(std::string_view sql) {
  // A signature holds one shape, so the first branch that matches gives the text. Shapes with no
  // branch of their own, such as writes, transactions and session statements, fall through to
  // route_family at the end. A new shape without a branch would show up under its family name.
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
  if (auto* p = s.as<Sig::ScanLimit>())
    return "limit " + std::to_string(p->limit) + "+" + std::to_string(p->offset) + " " + table_text(p->table);
  // Unlike its neighbours this text leaves out the table, so the expected value for such a case is
  // "limit 3+0 [a]" with no name after it.
  if (auto* p = s.as<Sig::ScanLimitProjected>())
    return "limit " + std::to_string(p->limit) + "+" + std::to_string(p->offset) + " [" + join(p->columns) + "]";
  // Prints limit and offset as "l+o"; a query without OFFSET shows 0, as in "limit 3+0".
  auto lim = [](uint64_t l, uint64_t o) { return " limit " + std::to_string(l) + "+" + std::to_string(o); };
  auto num = [](double v) {
    // Infinity marks an open end of a range. It is written by hand because C lets printf choose
    // between "inf" and "infinity".
    if (std::isinf(v)) return std::string(v > 0 ? "inf" : "-inf");
    char buf[64];
    // Seventeen significant digits are enough to tell any two doubles apart, which the strict
    // bounds need: the double after 3 prints as 3.0000000000000004, where fewer digits could print
    // 3.
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return std::string(buf);
  };
  if (auto* p = s.as<Sig::StringFilterScan>()) return "str " + p->column + "='" + p->value + "' " + table_text(p->table);
  if (auto* p = s.as<Sig::StringFilterScanLimit>())
    return "str " + p->column + "='" + p->value + "' " + table_text(p->table) + lim(p->limit, p->offset);
  if (auto* p = s.as<Sig::StringFilterScanProjected>())
    return "str [" + join(p->columns) + "] " + p->column + "='" + p->value + "' " + table_text(p->table);
  if (auto* p = s.as<Sig::StringFilterScanLimitProjected>())
    return "str [" + join(p->columns) + "] " + p->column + "='" + p->value + "' " + table_text(p->table) +
           lim(p->limit, p->offset);
  // The bounds are printed as a closed range, so a strict comparison must already have moved its
  // bound by one double before it gets here.
  if (auto* p = s.as<Sig::NumericRangeScan>())
    return "range " + p->column + " [" + num(p->low) + "," + num(p->high) + "] " + table_text(p->table) +
           lim(p->limit, p->offset);
  if (auto* p = s.as<Sig::NumericRangeScanProjected>())
    return "range [" + join(p->columns) + "] " + p->column + " [" + num(p->low) + "," + num(p->high) + "] " +
           table_text(p->table) + lim(p->limit, p->offset);
  if (auto* p = s.as<Sig::LikeScan>()) return "like " + p->column + " '" + p->pattern + "' " + table_text(p->table);
  // The aggregate itself is not printed, so SUM(x) and COUNT(*) over the same filter give the same
  // text.
  if (auto* p = s.as<Sig::AggregateStringFilter>())
    return "agg " + p->column + "='" + p->value + "' " + table_text(p->table);
  if (auto* d = s.as<Sig::Ddl>()) {
    // Indexed by the number of the target's kind, so these strings must stay in the order of that
    // enum.
    static const char* kinds[] = {"create", "drop", "other"};
    // Statements of the "other" kind carry an empty table and print no name, as for SHOW TABLES.
    return std::string("ddl ") + kinds[int(d->target.kind)] + (d->target.table.empty() ? "" : " " + d->target.table);
  }
  if (s.is<Sig::TableFunctionRead>()) return "table function";
  if (s.is<Sig::DirectFileQuery>()) return "file";
  if (s.is<Sig::Explain>()) return "explain";
  if (s.is<Sig::With>()) return "with";
  if (s.is<Sig::Generic>()) return "generic";
  // Reached by the families without a shape: "write", "transaction", "session" and "multi".
  return std::string(route_family(s));
}

// The reader works on text, not on a grammar. A semicolon followed by more text gives "multi" even
// inside quotes, while trailing ones are ignored. INSERTX counts as a write because its beginning
// matches, and COUNT(*) followed by two spaces is no longer the count shape. Table names come out
// in lower case, so Sales and "T" become sales and t.
TEST(QuerySignature, TextsAreToldApartBeforeParsing) {
  // Row ids must fit an unsigned 64-bit integer: 18446744073709551616 is 2^64, one too many, and
  // -1 is refused too, even as one member of an IN list. +3 is read as 3, and a repeated id is
  // kept. Anything after the id condition sends the text to the parser, as do a repeated column
  // and an alias.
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
      {"FROM src s INSERT OVERWRITE a SELECT s.x INSERT OVERWRITE b SELECT s.y", "write"},
      {"FROM src SELECT 'INSERT'", "generic"},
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
      {"SELECT * FROM t WHERE name = 'x'", "str name='x' t"},
      {"SELECT * FROM t UNION SELECT * FROM u", "generic"},
      {"SELECT * FROM t WHERE s = 'union' OR _id = 1", "generic"},
      {"SELECT * FROM read_csv('a.csv')", "table function"},
      {"SELECT * FROM 'data.csv'", "file"},
      {"SELECT * FROM 'data.bin'", "scan 'data.bin'"},
  };
  // The SQL is added to the failure message because one loop serves the whole table and the line
  // number would not tell which case broke.
  for (const auto& c : cases) EXPECT_EQ(shape(c.sql), c.want) << c.sql;
}

// The filter shapes: one string equality, one numeric comparison with a
// LIMIT, one LIKE, and an aggregate over one string equality. Whatever the
// parser might read otherwise than the shape says is left to it.
TEST(QuerySignature, FilterShapes) {
  // A strict bound becomes a closed one by stepping to the neighbouring double: > 3 starts at
  // 3.0000000000000004 and < 3 ends at 2.9999999999999996. This works for integers below 2^53, so
  // 9007199254740991 (2^53 - 1) is accepted and 9007199254740992 is not. Numeric comparisons also
  // need a LIMIT, while LIKE must not have one. Empty text is refused for an equality but accepted
  // as a LIKE pattern.
  struct Case {
    const char* sql;
    const char* want;
  } cases[] = {
      {"SELECT * FROM t WHERE s = 'x'", "str s='x' t"},
      {"select * from T where \"S\" = 'A b';", "str S='A b' t"},
      {"SELECT * FROM t WHERE s = 'x' LIMIT 5 OFFSET 2", "str s='x' t limit 5+2"},
      {"SELECT a, b FROM t WHERE s = 'x'", "str [a,b] s='x' t"},
      {"SELECT a FROM t WHERE s = 'x' LIMIT 3", "str [a] s='x' t limit 3+0"},
      {"SELECT * FROM t WHERE s = 'x LIMIT 5'", "str s='x LIMIT 5' t"},
      {"SELECT * FROM t WHERE s = 'O''Brien'", "generic"},
      {"SELECT * FROM t WHERE s = ''", "generic"},
      {"SELECT * FROM t WHERE s = 'x' AND k = 'y'", "generic"},
      {"SELECT * FROM t WHERE s != 'x'", "generic"},
      {"SELECT * FROM t WHERE s <> 'x'", "generic"},
      {"SELECT * FROM t WHERE NOT s = 'x'", "generic"},
      {"SELECT * FROM t WHERE select = 'x'", "generic"},
      {"SELECT * FROM t WHERE s = 'x' ORDER BY a", "generic"},
      {"SELECT * FROM t x WHERE s = 'x'", "generic"},
      {"SELECT * FROM t WHERE s = 'x' LIMIT 5, 2", "generic"},
      {"SELECT * FROM t WHERE price > 3 LIMIT 5", "range price [3.0000000000000004,inf] t limit 5+0"},
      {"SELECT * FROM t WHERE price < 3 LIMIT 5", "range price [-inf,2.9999999999999996] t limit 5+0"},
      {"SELECT * FROM t WHERE k >= -2 LIMIT 5 OFFSET 1", "range k [-2,inf] t limit 5+1"},
      {"SELECT * FROM t WHERE k <= 1e3 LIMIT 1", "range k [-inf,1000] t limit 1+0"},
      {"SELECT a FROM t WHERE k = 2.5 LIMIT 10", "range [a] k [2.5,2.5] t limit 10+0"},
      {"SELECT * FROM t WHERE k = 9007199254740991 LIMIT 1", "range k [9007199254740991,9007199254740991] t limit 1+0"},
      // From 2^53 the parser's integer is not the double, and the double
      // after 2^53 skips an integer.
      {"SELECT * FROM t WHERE k = 9007199254740993 LIMIT 1", "generic"},
      {"SELECT * FROM t WHERE k > 9007199254740992 LIMIT 1", "generic"},
      {"SELECT * FROM t WHERE f > 1e16 LIMIT 1", "generic"},
      {"SELECT * FROM t WHERE k > -9007199254740993 LIMIT 1", "generic"},
      {"SELECT * FROM t WHERE price > 3", "generic"},
      {"SELECT * FROM t WHERE k != 3 LIMIT 5", "generic"},
      {"SELECT * FROM t WHERE k<>3 LIMIT 5", "generic"},
      {"SELECT * FROM t WHERE k > inf LIMIT 5", "generic"},
      {"SELECT * FROM t WHERE k > 0x10 LIMIT 5", "generic"},
      {"SELECT * FROM t WHERE k > 3. LIMIT 5", "generic"},
      {"SELECT * FROM t WHERE k > .5 LIMIT 5", "generic"},
      {"SELECT * FROM t WHERE k > 1 AND k < 5 LIMIT 5", "generic"},
      {"SELECT * FROM t WHERE k + 1 > 3 LIMIT 5", "generic"},
      {"SELECT * FROM t WHERE name LIKE 'a%'", "like name 'a%' t"},
      {"SELECT * FROM t WHERE name like ''", "like name '' t"},
      {"SELECT * FROM t WHERE name NOT LIKE 'a%'", "generic"},
      {"SELECT * FROM t WHERE name LIKE 'a%' ESCAPE '!'", "generic"},
      {"SELECT * FROM t WHERE name LIKE 'a%' LIMIT 3", "generic"},
      {"SELECT a FROM t WHERE name LIKE 'a%'", "generic"},
      {"SELECT SUM(x) FROM t WHERE k = 'v'", "agg k='v' t"},
      {"SELECT COUNT(*) FROM t WHERE k = 'v'", "agg k='v' t"},
      {"SELECT SUM(x) FROM t WHERE k = 'v' GROUP BY k", "generic"},
      {"SELECT SUM(x) FROM t WHERE k = 'v' LIMIT 1", "generic"},
      {"SELECT x FROM t WHERE k > 'v'", "generic"},
      // Qualified columns name the FROM table, or the parser decides.
      {"SELECT t.a FROM t WHERE s = 'x'", "str [a] s='x' t"},
      {"SELECT u.a FROM t WHERE s = 'x'", "generic"},
      {"SELECT u.a FROM t", "generic"},
      {"SELECT from FROM t", "generic"},
      {"SELECT a FROM t junk", "generic"},
      {"SELECT * FROM t junk", "generic"},
      {"SELECT * FROM t, u", "generic"},
  };
  // shape returns a std::string, so this compares contents although the expected value is a plain
  // C string.
  for (const auto& c : cases) EXPECT_EQ(shape(c.sql), c.want) << c.sql;
}

// Families are coarser than shapes. SHOW TABLES is a DDL signature and so counts as "write" even
// though it changes nothing, and EXPLAIN falls under "read" with the ordinary queries.
TEST(QuerySignature, RouteFamilies) {
  const std::pair<const char*, const char*> cases[] = {
      {"INSERT INTO t VALUES (1)", "write"}, {"UPDATE t SET a = 1", "write"}, {"CREATE TABLE t (a INT)", "write"},
      {"SHOW TABLES", "write"},             {"BEGIN", "transaction"},       {"SET x = 1", "session"},
      {"SELECT 1; SELECT 2", "multi"},      {"SELECT * FROM t", "read"},    {"EXPLAIN SELECT 1", "read"},
  };
  for (const auto& [sql, family] : cases) EXPECT_EQ(route_family(compute_query_signature(sql)), family) << sql;
}

// integer_equality_of is stricter than the shapes above: a LIMIT, an ORDER BY, a second condition,
// a join or a qualified column in the filter each yield no value. An equality on _id is refused
// here as well; compute_query_signature has its own lookup shapes for that.
TEST(QuerySignature, OneIntegerEqualityIsReadOnlyWhenNothingElseIsSaid) {
  auto text = [](std::string_view sql) -> std::string {
    std::optional<IntegerEquality> eq = integer_equality_of(sql);
    // No value prints as a bare "-". A missing table also prints as "-", but after the column and
    // number, so the two cannot be confused.
    if (!eq) return "-";
    // The column list is present when the query names its columns and absent for SELECT *, which
    // is why the brackets are optional.
    return eq->column + "=" + std::to_string(eq->value) + " " + table_text(eq->table) +
           (eq->columns ? " [" + join(*eq->columns) + "]" : "");
  };
  // The value must fit a signed 64-bit integer. Eighteen nines do; nineteen nines exceed
  // 9223372036854775807 and are refused. A sign directly before the digits is read, as in k=-7,
  // but -(12) is an expression and goes to the parser, and so does "1 2" with its leftover text.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"SELECT * FROM t WHERE k = 12", "k=12 t"},
      {"select * from T where k=-7;", "k=-7 t"},
      {"SELECT a, b FROM t WHERE k = 0", "k=0 t [a,b]"},
      {"SELECT * FROM t WHERE k = 999999999999999999", "k=999999999999999999 t"},
      {"SELECT * FROM t WHERE k = 9999999999999999999", "-"},
      {"SELECT * FROM t WHERE k = 1.5", "-"},
      {"SELECT * FROM t WHERE k = '12'", "-"},
      {"SELECT * FROM t WHERE _id = 12", "-"},
      {"SELECT * FROM t WHERE k = 12 AND j = 1", "-"},
      {"SELECT * FROM t WHERE k = 12 LIMIT 1", "-"},
      {"SELECT * FROM t WHERE k = 12 ORDER BY k", "-"},
      {"SELECT * FROM t WHERE k >= 12", "-"},
      {"SELECT * FROM t WHERE k = -(12)", "-"},
      {"SELECT * FROM t WHERE k = 1 2", "-"},
      {"SELECT k + 1 FROM t WHERE k = 12", "-"},
      {"SELECT * FROM t JOIN u ON t.k = u.k WHERE k = 12", "-"},
      {"SELECT * FROM t, u WHERE k = 12", "-"},
      {"SELECT * FROM t WHERE t.k = 12", "-"},
  };
  for (const auto& [sql, want] : cases) EXPECT_EQ(text(sql), want) << sql;
}

}  // namespace
}  // namespace zarn::query
