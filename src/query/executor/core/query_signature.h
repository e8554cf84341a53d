// What a SQL text is, told from the text alone before any parsing: its
// statement family (write, transaction, several statements, session, DDL,
// EXPLAIN, WITH) and, for SELECT, the few shapes a caller may answer without
// the parser (a whole-table COUNT(*), `_id` point and set lookups, plain
// scans with or without LIMIT, one string equality, one numeric comparison
// with LIMIT, one LIKE, an aggregate over one string equality, reads of data
// files). Conservative: a text
// whose shape is not matched exactly is Generic, and a signature never
// decides what a statement means: a caller that cannot serve it runs the
// text through the executor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zarn::query {

struct QuerySignature {
  using Table = std::optional<std::string>;  // lower-cased; none: the caller's table
  using Columns = std::vector<std::string>;

  struct CountStar { std::string table; };
  struct IdPointLookup { Table table; uint64_t id; };
  struct IdPointLookupProjected { Columns columns; Table table; uint64_t id; };
  struct IdSetLookup { std::vector<uint64_t> ids; Table table; };
  struct IdSetLookupProjected { std::vector<uint64_t> ids; Columns columns; Table table; };
  struct Scan { Table table; };
  struct ScanProjected { Columns columns; Table table; };
  struct ScanLimit { Table table; uint64_t limit; uint64_t offset; };
  struct ScanLimitProjected { Columns columns; Table table; uint64_t limit; uint64_t offset; };
  // WHERE column = 'value': the literal exactly as written between its
  // quotes (a literal holding a quote is never matched).
  struct StringFilterScan { std::string column; std::string value; Table table; };
  struct StringFilterScanLimit { std::string column; std::string value; Table table; uint64_t limit; uint64_t offset; };
  struct StringFilterScanProjected { Columns columns; std::string column; std::string value; Table table; };
  struct StringFilterScanLimitProjected {
    Columns columns;
    std::string column;
    std::string value;
    Table table;
    uint64_t limit;
    uint64_t offset;
  };
  // WHERE column <op> number LIMIT n [OFFSET m] as the closed interval
  // [low, high] (an infinite bound: that side is open; strict comparisons
  // moved one step to the next double). Only numbers a double holds exactly
  // as the parser reads them are matched (no integer beyond 2^53).
  struct NumericRangeScan { std::string column; Table table; double low; double high; uint64_t limit; uint64_t offset; };
  struct NumericRangeScanProjected {
    Columns columns;
    std::string column;
    Table table;
    double low;
    double high;
    uint64_t limit;
    uint64_t offset;
  };
  struct LikeScan { std::string column; std::string pattern; Table table; };
  struct TableFunctionRead {};
  struct DirectFileQuery {};
  struct DdlTarget {
    enum class Kind : uint8_t { CreateTable, DropTable, Other };
    Kind kind = Kind::Other;
    std::string table;
  };
  struct Ddl { DdlTarget target; };
  struct Write {};
  struct Transaction {};
  struct MultiStatement {};
  struct Session {};
  struct Explain {};
  struct With {};
  // An aggregate SELECT (COUNT, SUM, AVG, MIN or MAX) whose whole WHERE is
  // one string equality, with no GROUP BY, JOIN, DISTINCT, LIMIT or HAVING.
  struct AggregateStringFilter { std::string column; std::string value; Table table; };
  struct Generic {};

  // In this order: a variant's index is its number.
  using Kind = std::variant<CountStar, IdPointLookup, IdPointLookupProjected, IdSetLookup, IdSetLookupProjected, Scan,
                            ScanProjected, ScanLimit, ScanLimitProjected, StringFilterScan, StringFilterScanLimit,
                            StringFilterScanProjected, StringFilterScanLimitProjected, NumericRangeScan,
                            NumericRangeScanProjected, LikeScan, TableFunctionRead, DirectFileQuery, Ddl, Write,
                            Transaction, MultiStatement, Session, Explain, With, AggregateStringFilter, Generic>;
  Kind kind = Generic{};

  template <class T> const T* as() const { return std::get_if<T>(&kind); }
  template <class T> bool is() const { return std::holds_alternative<T>(kind); }
};

// The signature of the text; never fails. Results are kept in a process-wide
// cache of at most 512 texts, emptied whole when full.
QuerySignature compute_query_signature(std::string_view sql);

// The FROM table's name as the text writes it (a signature's table is
// lower-cased; table files keep their case): one name or db.name, quotes
// removed; none when the text names no table so.
std::optional<std::string> from_table_as_written(std::string_view sql);

// SELECT * or a list of plain columns FROM one table WHERE column = an
// integer literal (at most 18 digits, an optional minus) and nothing else;
// none for every other text. Not a signature of its own: asked only of
// texts whose signature is generic.
struct IntegerEquality {
  std::optional<QuerySignature::Columns> columns;  // none: every column
  std::string column;
  QuerySignature::Table table;
  int64_t value = 0;
};
std::optional<IntegerEquality> integer_equality_of(std::string_view sql);

// "write" (DDL, SHOW, PRAGMA, REINDEX and writes), "transaction", "multi",
// "session", or "read" for everything else.
std::string_view route_family(const QuerySignature& signature);

}  // namespace zarn::query
