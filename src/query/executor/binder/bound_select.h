// A SELECT over one plain table, bound once before its road is chosen: the
// table it reads (opened, with the names the FROM item goes by) and what the
// statement asks of it, read from the syntax tree once. The route table's
// gates read this rather than walk the tree row by row; a route reads the
// statement itself for the details of its own shape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/executor/core/query_signature.h"
#include "query/sql_parser/ast.h"

namespace zarn::storage {
class TableStorage;
}

namespace zarn::query {

// The one handle of the table a statement reads: its open storage, its file,
// the names the FROM item goes by (the table, then its alias if any), and
// the directories the statement's other names resolve against (the
// database's, and the table a name-less statement reads).
struct BoundTable {
  std::shared_ptr<storage::TableStorage> storage;
  std::filesystem::path path;
  std::vector<std::string> names;
  std::filesystem::path base_dir;
  std::filesystem::path default_table_path;
};

// A column name resolved against the table's columns: `name` as the table
// stores it (no quotes, no table prefix), its position among the table's
// columns with its type, or the row id, or a name the table lacks (an
// output alias, another table's column, a misspelling).
struct BoundColumn {
  enum class Kind : uint8_t { stored, row_id, unknown };
  std::string name;
  Kind kind = Kind::unknown;
  std::optional<size_t> index = std::nullopt;
  std::optional<storage::DataType> type = std::nullopt;
  // Every road reads its cells as the same plain values (reads_as_plain_value).
  bool plain = false;
};

struct BoundSelect {
  const BoundTable& table;
  // The conjuncts of the WHERE's top-level AND chain, in order, split by
  // whether a scan filter selects exactly the rows the evaluator keeps for
  // them over this table (`pushed`) or not (`residual`: subqueries,
  // expressions, literals a filter would compare otherwise). They point into
  // the statement, which no route changes unless it answers.
  std::vector<const sql::SqlExpr*> pushed = {};
  std::vector<const sql::SqlExpr*> residual = {};
  bool filtered = false;
  // The conjuncts holding a subquery (all of them residual).
  size_t subquery_conjuncts = 0;
  size_t items = 0;
  // The columns the general road reads (none: every column and "_id").
  std::optional<std::vector<std::string>> read_columns = std::nullopt;
  bool aggregates = false;
  size_t group_keys = 0;
  bool having = false;
  size_t order_keys = 0;
  std::optional<uint64_t> limit = std::nullopt;
  std::optional<uint64_t> offset = std::nullopt;
  // Window items in the select list, and the bound a ROW_NUMBER() filter
  // puts on each partition's rows.
  bool windowed = false;
  std::optional<uint64_t> numbered_rows = std::nullopt;
  bool distinct = false;
  std::optional<size_t> distinct_on_keys = std::nullopt;
  // Under DISTINCT ON: the select list holds aggregate calls.
  bool distinct_on_aggregates = false;
  bool joined = false;
  // Bound from the text's signature before any parsing: the route table's
  // first stage reads it, and `key` for a text that compares one column
  // with an integer. Null for a parsed statement.
  const QuerySignature* signature = nullptr;
  std::optional<IntegerEquality> key = std::nullopt;

  // Every column the statement names, resolved once when it is bound: the
  // read columns (each of the table's columns and "_id" under `*`), group
  // and order keys, aggregate arguments and the pushed conjuncts' columns,
  // each name once, in that order.
  std::vector<BoundColumn> columns = {};

  // The column `name` spells exactly (as the table's own lookup matches:
  // no quotes or prefix are taken off, case counts): from `columns`, else
  // from every column of the table, resolved on the first such question.
  BoundColumn column(std::string_view name) const;
  // Every column of the table in its order, resolved once on first use.
  const std::vector<BoundColumn>& table_columns() const;
  // "_id", then the name of every column of the table in its order: what
  // the general road reads without a list of columns.
  std::vector<std::string> column_names_with_id() const;
  // Whether every column of the table reads as plain values.
  bool reads_plain_values() const;
  // How many of the table's columns spell `name` up to ASCII case: the
  // table's lookup ignores case where the evaluator's does not, so a route
  // that names a column by one spelling wants it to be the only one.
  size_t spellings(std::string_view name) const;

  // Filled by table_columns() (a statement's routes run on one thread).
  mutable std::optional<std::vector<BoundColumn>> all_columns = std::nullopt;
};

// Binds `stmt` over `table` (which must outlive the binding, as must the
// statement).
BoundSelect bind_select(const sql::SelectStatement& stmt, const BoundTable& table);

// Whether the signature is a shape the table may answer before its text is
// parsed (a text whose signature is generic is one when integer_equality_of
// reads it).
bool bound_before_parse(const QuerySignature& signature);

// Binds a read text from its signature, over the table its FROM names
// (which must outlive the binding, as must the signature); `key` is the
// integer equality of a generic text.
BoundSelect bind_text(const QuerySignature& signature, std::optional<IntegerEquality> key, const BoundTable& table);

}  // namespace zarn::query
