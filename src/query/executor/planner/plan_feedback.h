// Plan feedback: what EXPLAIN ANALYZE measured of earlier runs of a SELECT
// (estimated against actual rows, estimated cost against measured time, per
// family of route), kept per table in a process-wide cache and in the side
// file "<table>.plan_feedback", which the planner uses to correct its costs.
//
// The file is replaced whole by temporary file and rename. A file that is
// damaged, of another format version or written on another kind of machine
// is ignored (never trusted) and replaced by the next record. Nothing here
// fails a query: only recording reports whether its file was written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "common/result.h"
#include "query/executor/planner/access_plan.h"
#include "query/sql_parser/ast.h"

namespace zarn::query::planner {

struct PlanFeedback {
  QueryKind kind;  // of the last plan recorded
  double mean_estimated_rows = 0;
  double mean_actual_rows = 0;
  uint64_t row_samples = 0;
  double scan_mean_cost = 0;
  double scan_mean_time_us = 0;
  uint64_t scan_samples = 0;
  double index_mean_cost = 0;
  double index_mean_time_us = 0;
  uint64_t index_samples = 0;
  double parallel_mean_cost = 0;
  double parallel_mean_time_us = 0;
  uint64_t parallel_samples = 0;
  bool operator==(const PlanFeedback&) const = default;
};

using FeedbackEntries = std::map<uint64_t, PlanFeedback>;

enum class RouteClass : uint8_t { Scan, Index, ParallelScan };

std::filesystem::path plan_feedback_path(const std::filesystem::path& table_path);

// "<os>/<architecture>/<hardware threads>": feedback times are only
// comparable on the same kind of machine.
const std::string& machine_fingerprint();

// The key of one statement over one table: a hash of the table path and the
// statement's debug text, so any change of literal, limit or column gives
// another key; stable across processes.
uint64_t plan_feedback_key(const std::filesystem::path& table_path, const sql::SelectStatement& select);

// The file's bytes (version 3, the fingerprint, the entries).
std::string encode_plan_feedback(const std::string& fingerprint, const FeedbackEntries& entries);
// Invalid data for a truncated, malformed or trailing-garbage record.
struct DecodedFeedback {
  uint32_t version = 0;
  std::string fingerprint;
  FeedbackEntries entries;
};
Result<DecodedFeedback> decode_plan_feedback(std::string_view bytes);

// Reads the table's feedback file into the cache once per process (again
// after `discard_plan_feedback`). A missing, damaged, foreign or stale file
// loads nothing.
void load_plan_feedback(const std::filesystem::path& table_path);

// The entry recorded for the statement over the table, if any (loads the
// table's file first).
std::optional<PlanFeedback> find_plan_feedback(const std::filesystem::path& table_path,
                                               const sql::SelectStatement& select);

struct FeedbackSample {
  QueryKind kind;             // the plan's
  double estimated_rows = 0;  // the plan's
  uint64_t actual_rows = 0;
  double observed_cost = 0;  // estimated cost of the candidate of the route's family
  double elapsed_us = 0;
  RouteClass route = RouteClass::Scan;
};

// Folds one measured run into the statement's entry and rewrites the table's
// feedback file. A route family's time and cost means leave out its first
// run once a second is measured (the first pays one-off opening costs).
// The error says why the file could not be written (the
// cache keeps the sample either way); in-memory tables keep feedback in the
// cache only and succeed.
Status record_plan_feedback(const std::filesystem::path& table_path, const sql::SelectStatement& select,
                            const FeedbackSample& sample);

// Forgets everything optimizer-related about the table: its cached
// statistics and feedback, and the feedback file (DROP TABLE, ALTER TABLE).
void discard_plan_feedback(const std::filesystem::path& table_path);

}  // namespace zarn::query::planner
