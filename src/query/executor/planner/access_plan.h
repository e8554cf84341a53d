// The planner's answer for one single-table SELECT: how the table is read
// (its access kind), every candidate path weighed with its estimated cost and
// rows, and the index detail an index route needs to run the chosen path.
// Plain data; the planner (access_planner.h) fills it and EXPLAIN prints it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "query/executor/planner/index_predicates.h"
#include "query/sql_parser/ast.h"

namespace zarn::query::planner {

// How an index answers a lookup. The order is stored in the plan feedback
// file and must not change.
enum class IndexLookupType : uint8_t { Equality, Range, InList, Intersection, Union, CompositePrefix, CompositeRange };
inline constexpr uint32_t kIndexLookupTypeCount = 7;

std::string_view index_lookup_type_name(IndexLookupType type);

// The access class of a plan. The alternative index is the variant number
// stored in the plan feedback file: keep the order.
struct QueryKind {
  struct OltpIndexLookup {
    std::string column;
    IndexLookupType lookup_type = IndexLookupType::Equality;
    bool operator==(const OltpIndexLookup&) const = default;
  };
  struct OltpPrimaryKey {
    int64_t id_value = 0;
    bool operator==(const OltpPrimaryKey&) const = default;
  };
  struct OlapFullScan { bool operator==(const OlapFullScan&) const = default; };
  struct OlapFilteredScan { bool operator==(const OlapFilteredScan&) const = default; };
  struct OlapAggregation { bool operator==(const OlapAggregation&) const = default; };
  struct DirectWrite { bool operator==(const DirectWrite&) const = default; };
  struct Ddl { bool operator==(const Ddl&) const = default; };

  using Variant = std::variant<OltpIndexLookup, OltpPrimaryKey, OlapFullScan, OlapFilteredScan, OlapAggregation,
                               DirectWrite, Ddl>;
  Variant v = OlapFullScan{};

  QueryKind() = default;
  template <class T>
    requires sql::is_alternative_v<std::decay_t<T>, Variant>
  QueryKind(T&& k) : v(std::forward<T>(k)) {}

  template <class T> bool is() const { return std::holds_alternative<T>(v); }
  template <class T> const T* as() const { return std::get_if<T>(&v); }
  // Index lookups and primary-key reads form the index family; every other
  // kind is read by a scan.
  bool is_index_family() const { return is<OltpIndexLookup>() || is<OltpPrimaryKey>(); }
  bool operator==(const QueryKind&) const = default;
};
inline constexpr uint32_t kQueryKindCount = 7;

// `OlapFullScan`, `OltpIndexLookup { column: "city", lookup_type: Equality }`,
// `OltpPrimaryKey { id_value: 42 }`.
std::string query_kind_debug(const QueryKind& kind);

// The index detail of a plan, built once per planning call when the SELECT
// has a WHERE clause and shared by every index candidate.
struct IndexAccessPlan {
  sql::SqlExpr where_clause = sql::SqlExpr::Literal{data::Value()};
  // A copy of the WHERE clause when it holds an OR: the index route answers
  // it as a union and re-checks each row against it.
  std::optional<sql::SqlExpr> or_filter;
  std::vector<ColumnPredicate> preds;
  // Every column of the composite index that best matches the equalities.
  std::optional<std::vector<std::string>> composite;
  // The index predicates hit an indexed column and, with a composite index,
  // every one of its columns is fixed by an equality.
  bool covering_scan = false;
  // A composite index whose every column is fixed answers the WHERE exactly.
  bool skip_residual_filter = false;
};

struct AccessPathCandidate {
  std::optional<IndexAccessPlan> index_plan;  // absent for the scan
  std::string name;
  QueryKind kind;
  double estimated_cost = 0;  // abstract units; predicted microseconds once feedback calibrated it
  double estimated_rows = 0;
  double input_rows = 0;  // rows read before LIMIT
};

struct TableAccessPlan {
  std::optional<IndexAccessPlan> index_plan;
  std::vector<AccessPathCandidate> candidates;  // generation order
  QueryKind kind;
  double estimated_cost = 0;
  double estimated_rows = 0;
  double input_rows = 0;
  uint64_t planning_time_us = 0;
  bool stats_used = false;
  bool feedback_applied = false;
  // Why planning fell back to the plain scan, when it did (an internal error
  // never fails the query; EXPLAIN prints this).
  std::optional<std::string> fallback_note;
};

// What the zone maps say of a WHERE that is one BETWEEN of a column and two
// numeric literals, computed by the caller from the row groups' bounds.
struct ZoneMapSummary {
  bool present = false;  // when false the other fields mean nothing
  uint64_t rows = 0;     // rows in the row groups that may match
  uint32_t kept_groups = 0;
  uint32_t total_groups = 0;
  bool write_buffer_empty = false;
};

}  // namespace zarn::query::planner
