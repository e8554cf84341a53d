// The filtered retrieval methods: rows of the selected table whose text
// column equals a value (the first row, or a page), rows whose numeric
// column stands in a comparison with a number, and aggregates over those.
// Each answers exactly what the equivalent SELECT answers, or None when it
// cannot (a malformed request, a column of another kind, a table that does
// not open, a transaction open on the object): None tells the caller to run
// the SELECT instead. The reads are the session's (row_methods.h).
#include <arrow/record_batch.h>

#include "common/ascii.h"
#include "python/bindings/base/conversions.h"
#include "python/bindings/base/errors.h"
#include "python/bindings/base/frame.h"
#include "python/bindings/base/registry.h"
#include "python/bindings/sql/sql.h"
#include "python/bindings/sql/sql_transactions.h"
#include "python/bindings/base/table_access.h"
#include "query/session/row_methods.h"
#include "query/sql_parser/parser.h"

namespace nb = nanobind;

namespace zarn::python {

namespace {

using query::BatchPtr;
using query::NumericComparison;

// The session's row methods over the selected table, or none (the method
// answers None) while a transaction is open on the object.
std::optional<query::TableRows> selected_table(ZarnStorage& self) {
  // Path and name are taken while the interpreter lock is held, then moved into the row methods,
  // so the later read needs nothing from the Python object.
  auto [path, name] = current_table_path_and_name(self);
  if (transaction_open(self)) return std::nullopt;
  return self.session.table_rows(std::move(path), std::move(name));
}

// The read with the interpreter lock released: the reads are the engine's.
template <class Read>
Result<std::optional<BatchPtr>> released(Read&& read) {
  // The lock is taken back when this scope ends, after the result has been built. `read` must
  // therefore not touch Python objects; the callers copy their arguments into C++ values first.
  nb::gil_scoped_release release;
  return read();
}

// Turns a finished read into the Python answer. An engine error is raised, while a read that could
// not be done here becomes None. The first-row methods pass none_when_empty as true, so no match
// is None as well; the page and aggregate methods pass false and hand back a batch of zero rows as
// columns.
PyObject* answer(const Result<std::optional<BatchPtr>>& rows, bool none_when_empty) {
  if (!rows.ok()) raise_io(rows.error());
  // The optional is tested before it is looked into: the row count may be read only when a batch
  // is there.
  if (!*rows || (none_when_empty && (**rows)->num_rows() == 0)) Py_RETURN_NONE;
  return columns_result(batch_to_pydict(***rows), 0);
}

// A number as the comparison takes it: Python integers exactly (none beyond
// 64 bits), anything else through float().
std::optional<std::variant<int64_t, double>> arg_number(PyObject* obj, const char* name) {
  // Python's bool is a subclass of int, so True takes this branch and compares as 1.
  if (PyLong_Check(obj)) {
    int overflow = 0;
    // Integers stay integers because a double cannot hold them all: 9007199254740993 would become
    // 9007199254740992 and match other rows.
    long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    // Overflow is reported through the flag without a Python error, so 9223372036854775808 ends as
    // None from the method instead of an exception.
    if (overflow) return std::nullopt;
    // -1 is both a valid value and the error mark; the pending error tells them apart.
    if (v == -1 && PyErr_Occurred()) throw_pending();
    return std::variant<int64_t, double>(int64_t(v));
  }
  return std::variant<int64_t, double>(arg_f64(obj, name));
}

PyObject* first_by_string_eq(ZarnStorage& self, PyObject* const* a) {
  std::string column = arg_text(a[0], "column");
  std::string value = arg_text(a[1], "value");
  // Checked after both arguments are converted, so a wrongly typed argument is reported before an
  // empty column name leads to None.
  if (column.empty()) Py_RETURN_NONE;
  auto selected = selected_table(self);
  if (!selected) Py_RETURN_NONE;
  // No projection means every column; the last two arguments are limit 1 and offset 0. The lambda
  // may capture locals by reference because released runs it before returning.
  return answer(released([&] { return selected->string_eq_rows(std::nullopt, column, value, 1, 0); }),
                true);
}

PyObject* projected_first_by_string_eq(ZarnStorage& self, PyObject* const* a) {
  std::string column = arg_text(a[0], "filter_column");
  std::string value = arg_text(a[1], "value");
  std::vector<std::string> columns = arg_text_list(a[2], "columns");
  // An empty column list gives None too, and does not stand for every column.
  if (column.empty() || columns.empty()) Py_RETURN_NONE;
  auto selected = selected_table(self);
  if (!selected) Py_RETURN_NONE;
  return answer(released([&] { return selected->string_eq_rows(columns, column, value, 1, 0); }), true);
}

PyObject* projected_by_string_eq(ZarnStorage& self, PyObject* const* a) {
  std::string column = arg_text(a[0], "filter_column");
  std::string value = arg_text(a[1], "value");
  std::vector<std::string> columns = arg_text_list(a[2], "columns");
  uint64_t limit = arg_u64(a[3], "limit");
  uint64_t offset = arg_u64(a[4], "offset");
  if (column.empty() || columns.empty()) Py_RETURN_NONE;
  auto selected = selected_table(self);
  if (!selected) Py_RETURN_NONE;
  // Unlike the first-row methods, an empty page is an answer of its own, so None here keeps the
  // meaning that the request was not answered.
  return answer(
      released([&] { return selected->string_eq_rows(columns, column, value, limit, offset); }), false);
}

PyObject* by_numeric_range(ZarnStorage& self, PyObject* const* a) {
  std::string column = arg_text(a[0], "filter_column");
  std::string op_text = arg_text(a[1], "op");
  std::optional<std::variant<int64_t, double>> number = arg_number(a[2], "value");
  uint64_t limit = arg_u64(a[3], "limit");
  uint64_t offset = arg_u64(a[4], "offset");
  // Operator text that is not recognised gives no operator, and the next line turns that into
  // None.
  std::optional<sql::BinaryOperator> op = query::comparison_operator(op_text);
  if (column.empty() || !op || !number) Py_RETURN_NONE;
  auto selected = selected_table(self);
  if (!selected) Py_RETURN_NONE;
  // Built from the Python object before released gives up the lock; the lambda then sees just the
  // finished context.
  const query::ExecutionContext ctx = execution_context(self);
  return answer(released([&] {
                  return selected->numeric_comparison_rows(ctx, std::nullopt, column, NumericComparison{*op, *number},
                                                           limit, offset);
                }),
                false);
}

// The select list of a text that is nothing but SELECT <list> [FROM <table>];
// none for any other text.
std::optional<std::vector<sql::SelectColumn>> plain_select_list(const std::string& text) {
  // Parsing works on the copied text, so the lock can be released for it; the lambda's end takes
  // it back before the result is examined.
  Result<sql::SqlStatement> parsed = [&] {
    nb::gil_scoped_release release;
    return sql::parse_statement(text);
  }();
  // A syntax error is not raised here: the method answers None, and running the SELECT reports it.
  if (!parsed.ok()) return std::nullopt;
  const auto* select = std::get_if<sql::SelectStatement>(&parsed->kind);
  // Each clause listed would change the rows or the shape of the result, and the caller uses
  // nothing but the select list. SELECT COUNT(*) FROM t LIMIT 0 is turned away for its limit, for
  // instance. A clause added to SelectStatement has to be added here too, or it would be silently
  // ignored.
  if (!select || select->distinct || select->distinct_on || !select->joins.empty() || select->where_clause ||
      !select->group_by.empty() || !select->group_by_exprs.empty() || select->having || !select->order_by.empty() ||
      select->limit || select->offset || select->window_row_number_limit)
    return std::nullopt;
  // FROM may be left out, but if present it must be a plain table, not a subquery or another
  // source. The table to read comes from the caller's `table` argument.
  if (select->from && !select->from->as<sql::FromItem::Table>()) return std::nullopt;
  return select->columns;
}

PyObject* filtered_numeric_agg(ZarnStorage& self, PyObject* const* a) {
  std::string text = arg_text(a[0], "sql");
  std::string table_arg = arg_text(a[1], "table");
  std::string column = arg_text(a[2], "filter_column");
  std::string op_text = arg_text(a[3], "op");
  std::optional<std::variant<int64_t, double>> number = arg_number(a[4], "value");
  std::optional<sql::BinaryOperator> op = query::comparison_operator(op_text);
  if (table_arg.empty() || column.empty() || !op || !number) Py_RETURN_NONE;
  std::optional<std::vector<sql::SelectColumn>> items = plain_select_list(text);
  if (!items || items->empty()) Py_RETURN_NONE;
  auto [selected_path, selected_name] = current_table_path_and_name(self);
  const std::string name = strip_name_quotes(table_arg);
  // A name made of quotes alone is not empty until they are stripped, hence this second test.
  if (name.empty()) Py_RETURN_NONE;
  fs::path path;
  // "default" in any letter case stands for the selected table, as does its own name.
  if (iequals_ascii(name, "default") || name == selected_name) {
    path = selected_path;
  } else {
    // A name the session has mapped keeps its mapped path; otherwise sales becomes sales.zarn in
    // the database directory.
    path = self.session.table_path(name).value_or(self.session.database_dir() / (name + ".zarn"));
  }
  // This method does not go through selected_table, so it makes the transaction check itself.
  if (transaction_open(self)) Py_RETURN_NONE;
  query::TableRows table = self.session.table_rows(path, name);
  // When the path is the selected table's, its real name is used, so "default" is not passed on as
  // the FROM name.
  const std::string from = path == selected_path ? selected_name : name;
  const query::ExecutionContext ctx = execution_context(self);
  return answer(released([&] {
                  return table.numeric_comparison_aggregates(ctx, from, *items, column, NumericComparison{*op, *number});
                }),
                false);
}

// The order in these arrays is the order in which the methods index `a`: in kRangePage, a[1] is
// the operator and a[2] the number. The count in each MethodSpec below must equal the length of
// its array.
constexpr Param kColumnValue[] = {{"column"}, {"value"}};
constexpr Param kFilterColumns[] = {{"filter_column"}, {"value"}, {"columns"}};
constexpr Param kFilterColumnsPage[] = {{"filter_column"}, {"value"}, {"columns"}, {"limit"}, {"offset"}};
constexpr Param kRangePage[] = {{"filter_column"}, {"op"}, {"value"}, {"limit"}, {"offset"}};
constexpr Param kAggregate[] = {{"sql"}, {"table"}, {"filter_column"}, {"op"}, {"value"}};

// The first line of the doc string, up to the "--" line, follows CPython's convention for a text
// signature: Python takes it out of __doc__ and shows it as the method's signature, so it must
// match the parameter array.
constexpr MethodSpec kFirst{
    "retrieve_first_by_string_eq_limit1", kColumnValue, 2, first_by_string_eq,
    "retrieve_first_by_string_eq_limit1(column, value)\n--\n\n"
    "The first row whose text column equals the value, every column, as\n"
    "SELECT * ... WHERE column = value LIMIT 1 gives it; None when no row matches\n"
    "or the request cannot be answered here (run the SELECT instead)."};
constexpr MethodSpec kProjectedFirst{
    "retrieve_projected_first_by_string_eq_limit1", kFilterColumns, 3, projected_first_by_string_eq,
    "retrieve_projected_first_by_string_eq_limit1(filter_column, value, columns)\n--\n\n"
    "The listed columns of the first row whose text column equals the value;\n"
    "None when no row matches or the request cannot be answered here."};
constexpr MethodSpec kProjectedPage{
    "retrieve_projected_by_string_eq_limit", kFilterColumnsPage, 5, projected_by_string_eq,
    "retrieve_projected_by_string_eq_limit(filter_column, value, columns, limit, offset)\n--\n\n"
    "The listed columns of the rows whose text column equals the value, after\n"
    "`offset` rows and up to `limit`; None when the request cannot be answered here."};
constexpr MethodSpec kRangePageMethod{
    "retrieve_by_numeric_range_limit", kRangePage, 5, by_numeric_range,
    "retrieve_by_numeric_range_limit(filter_column, op, value, limit, offset)\n--\n\n"
    "Every column of the rows for which `filter_column op value` holds (op: =, <,\n"
    "<=, >, >=), after `offset` rows and up to `limit`; None when the request cannot\n"
    "be answered here."};
constexpr MethodSpec kAggregateMethod{
    "execute_filtered_numeric_agg", kAggregate, 5, filtered_numeric_agg,
    "execute_filtered_numeric_agg(sql, table, filter_column, op, value)\n--\n\n"
    "The aggregates of the select list of `sql` (COUNT, SUM, AVG, MIN, MAX) over the\n"
    "rows of `table` for which `filter_column op value` holds; None when the request\n"
    "cannot be answered here."};

}  // namespace

void install_filtered_methods(nb::handle cls) {
  MethodGroup group;
  // The specs are template arguments, so they must be compile-time constants. A spec not added
  // here is not put on the class.
  group.add<kFirst>().add<kProjectedFirst>().add<kProjectedPage>().add<kRangePageMethod>().add<kAggregateMethod>();
  group.install(cls);
}

}  // namespace zarn::python
