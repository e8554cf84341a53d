// Correlated subqueries linked to the outer row by equalities between their
// own columns and outer references (WHERE l_orderkey = o_orderkey AND ...),
// answered by running the subquery once for all outer rows instead of once
// per outer row or per key:
// - EXISTS: the linked values of the inner rows passing the conjuncts free of
//   the outer row, as a set; one further correlated comparison of an inner
//   column with an outer one (l2.l_suppkey <> l1.l_suppkey) is answered from
//   the least and greatest value of each key, other further correlated
//   conjuncts are evaluated once over every pair of an outer row and an
//   inner row of its key, never over other keys' rows;
// - IN: per key, the values the subquery gives and whether one is NULL;
// - a scalar subquery: an aggregate runs grouped by the linked columns, keys
//   no inner row has taking the statement's answer over no rows (COUNT 0,
//   SUM NULL); a plain column gives its one row per key (more than one is
//   the usual error).
// A subquery of one table is read under `key IN (the outer rows' keys)` where
// that pays (grouped by one key, or rows read by position because the scan
// cannot take the rest of its WHERE). Keys match as `=` does: NULL and NaN
// match nothing, numbers meet across widths, keys of two different kinds
// (text against a number) are declined.
// Every function answers "not applicable" for a shape it does not cover
// (nested subqueries, LIMIT, windows, outer references outside the WHERE,
// `_id`, the join fast paths switched off) and the caller takes the road per
// key or per outer row, which gives the same answers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "query/sql_parser/ast.h"

namespace arrow {
class Array;
class DataType;
class RecordBatch;
}  // namespace arrow

namespace zarn::query {

// The kind family `=` compares within without converting.
enum class KeyFamily { Number, Text, Date, Time, Bool, Bytes, Other };
KeyFamily key_family(const arrow::DataType& t);

// The key of row `row` over the columns, or none when a cell is NULL or NaN
// (such a row matches nothing). Equal keys are equal values under `=`.
std::optional<std::string> correlation_key(const std::vector<std::shared_ptr<arrow::Array>>& columns, int64_t row);

// What the subquery needs to know of its outer rows: its outer references
// (correlated_outer_columns) and its own tables' columns.
struct CorrelatedSubquery {
  const sql::SelectStatement& stmt;
  const arrow::RecordBatch& outer;
  const std::vector<std::string>& outer_refs;
  const std::vector<std::string>& inner_columns;
  const std::filesystem::path& table_path;
};

// One flag per outer row: 1 when the subquery has a row for it.
FastPath<std::vector<uint8_t>> decorrelated_exists(const CorrelatedSubquery& sub);

// The flags of several EXISTS over one outer batch (before any negation),
// each as decorrelated_exists gives them, where every one reads the same
// stored table alone, linked by the same integer keys to the same outer
// columns, and compares one integer column of it with an outer one
// (l3.l_suppkey <> l1.l_suppkey): the table is read once for all of them
// under the conjuncts they share, each one's other conjuncts deciding which
// rows count for it, and the keys numbered once.
FastPath<std::vector<std::vector<uint8_t>>> decorrelated_exists_together(const std::vector<CorrelatedSubquery>& subs);

// Membership of each outer row's `left` value in the subquery's rows for it,
// before any negation: 0 false, 1 true, 2 unknown (NULL left value, or no
// match among values one of which is NULL); no rows give false.
FastPath<std::vector<uint8_t>> decorrelated_in(const CorrelatedSubquery& sub, const arrow::Array& left);

// The scalar subquery's value for each outer row, typed as the per-row road
// types it (all NULL: a 64-bit integer column of NULLs).
FastPath<std::shared_ptr<arrow::Array>> decorrelated_scalar(const CorrelatedSubquery& sub);

}  // namespace zarn::query
