// Estimated fractions of a table's rows that a WHERE clause keeps: from the
// table's optimizer statistics where they speak of a column, from fixed
// defaults where they do not, and a statistics-free walk that notes the
// columns a clause fixes or bounds. Pure functions; none fails or reads data.
#pragma once

#include <string>
#include <vector>

#include "query/executor/planner/table_stats.h"
#include "query/sql_parser/ast.h"

namespace zarn::query::planner {

struct WhereFeatures {
  std::vector<std::string> equality_columns;  // = and IN, in walk order, duplicates kept
  std::vector<std::string> range_columns;     // <, <=, >, >= and BETWEEN
  double selectivity = 1.0;                   // product of fixed factors
  // Set by the planner from the statement.
  bool has_aggregate = false;
  bool has_group_by = false;
  bool has_order_by = false;
  bool has_joins = false;
  bool has_limit = false;
  // Set by the walk.
  bool or_seen = false;
  bool id_equality_seen = false;
};

// Adds what `e` compares to `features`: each `=` (or IN) of a column and a
// literal an equality column and a factor 0.01 (min(0.01·n, 0.5) for IN), each
// range comparison 0.3, BETWEEN 0.2; an OR walks both sides and doubles the
// product (at most 1). Other shapes add nothing.
void collect_where_features(const sql::SqlExpr& e, WhereFeatures& features);

// The fraction of rows `e` keeps, in [0, 1], from the statistics of the
// columns it names (frequent values, distinct counts, histograms, null
// counts), with fixed defaults for what they do not cover.
double estimate_selectivity(const sql::SqlExpr& e, const TableStats& stats);

// The fraction of a column's values below (`<`, `<=`) or above (`>`, `>=`) x.
double range_selectivity(const ColumnStats& column, sql::BinaryOperator op, double x);

}  // namespace zarn::query::planner
