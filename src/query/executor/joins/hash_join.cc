/*
 * Joins two record batches in two phases: matching rows are first collected as pairs of row
 * positions, and only then are the output columns assembled from those positions. One side's keys
 * fill a hash table and the other side's rows probe it in order, so the output follows the probing
 * side. The entry points resolve key names to columns, pass other join types to their own routines
 * and try a dictionary lookup before the general build and probe. Semi and anti joins need only to
 * know whether a partner exists, so they select left rows without forming pairs.
 */
#include "query/executor/joins/hash_join.h"

#include <arrow/api.h>

#include "common/cancel.h"
#include "query/executor/aggregation/memory_budget.h"
#include "query/executor/joins/column_naming.h"
#include "query/executor/joins/dictionary_key_join.h"
#include "query/executor/joins/hash_table.h"
#include "query/executor/joins/join_settings.h"
#include "query/executor/joins/outer_joins.h"

namespace zarn::query::joins {

namespace {

constexpr size_t kChargeEvery = 1 << 16;

// Charges the position lists as they grow.
class MatchCharges {
 public:
  // A null budget turns both charging calls into no-ops, so callers without a limit need no
  // separate path.
  MatchCharges(AggregationBudget* budget, uint64_t bytes_per_match) : budget_(budget), per_(bytes_per_match) {}
  // Takes the running total of matches, not an increment. With a first total of 70000 all 70000
  // are charged at once, and the next charge waits until the total reaches 135536.
  Status after(size_t matches) {
    if (!budget_ || matches - charged_ < kChargeEvery) return ok_status();
    return at_end(matches);
  }
  // Charges only what was added since the last charge, so a repeated call with the same total
  // costs nothing.
  Status at_end(size_t matches) {
    if (!budget_ || matches == charged_) return ok_status();
    Status st = budget_->charge((matches - charged_) * per_, "the join's rows", "add a more selective join key");
    charged_ = matches;
    return st;
  }

 private:
  AggregationBudget* budget_;
  uint64_t per_;
  size_t charged_ = 0;
};

std::shared_ptr<arrow::Array> column_named(const arrow::RecordBatch& b, const std::string& name) {
  // Arrow answers -1 both for an absent name and for one that several fields share, so a negative
  // index alone does not mean the column is missing.
  int i = b.schema()->GetFieldIndex(name);
  if (i < 0) {
    // Duplicate names: the first one.
    for (int k = 0; k < b.num_columns(); ++k)
      if (b.schema()->field(k)->name() == name) return b.column(k);
    return nullptr;
  }
  return b.column(i);
}

using Arrays = std::vector<std::shared_ptr<arrow::Array>>;

// Starting at 1 skips the hash table's own key; a join on a single key then gets an empty list and
// nothing further to compare.
Result<std::vector<KeyCells>> cells_of(const Arrays& arrays, size_t from) {
  std::vector<KeyCells> out;
  for (size_t i = from; i < arrays.size(); ++i) {
    ZARN_ASSIGN_OR_RETURN(KeyCells k, KeyCells::make(arrays[i]));
    out.push_back(std::move(k));
  }
  return out;
}

// The first key of each list is the hash table's; further keys (a key of
// several columns) are hashed and compared along.
Result<BatchPtr> build_and_probe(const BatchPtr& left, const BatchPtr& right, const std::string& right_key,
                                 const Arrays& lks, const Arrays& rks, sql::JoinType type, AggregationBudget* budget) {
  // Positions are held as uint32_t and kNoRow marks a missing partner, so no real row may reach
  // that value.
  if (left->num_rows() >= kNoRow || right->num_rows() >= kNoRow)
    return invalid_data("JOIN result cardinality exceeds the platform addressable range");
  ZARN_ASSIGN_OR_RETURN(KeyCells lcells, KeyCells::make(lks[0]));
  ZARN_ASSIGN_OR_RETURN(KeyCells rcells, KeyCells::make(rks[0]));
  ZARN_ASSIGN_OR_RETURN(auto lextra, cells_of(lks, 1));
  ZARN_ASSIGN_OR_RETURN(auto rextra, cells_of(rks, 1));
  // RIGHT probes with the right rows, keeping those without a partner.
  const bool build_left = type == sql::JoinType::Right ||
                          (type == sql::JoinType::Inner && right->num_rows() > 2 * left->num_rows());
  const KeyCells& build = build_left ? lcells : rcells;
  const KeyCells& probe = build_left ? rcells : lcells;
  const auto& build_extra = build_left ? lextra : rextra;
  const auto& probe_extra = build_left ? rextra : lextra;
  // LEFT never builds over the left side and RIGHT always does, so the side whose unmatched rows
  // must survive is the one probing. INNER builds over the left only when the right is more than
  // twice as long: with 100 left rows, 201 right rows switch sides and 200 do not.
  KeyHashTable table(build, &build_extra);
  MatchCharges charges(budget, 8 + bytes_per_row(*left) + bytes_per_row(*right));
  std::vector<uint32_t> lrows, rrows;
  // These are aliases of the two lists by role, so the loop fills the correct side whichever one
  // was built.
  std::vector<uint32_t>& probe_rows = build_left ? rrows : lrows;
  std::vector<uint32_t>& build_rows = build_left ? lrows : rrows;
  for (int64_t p = 0; p < probe.length(); ++p) {
    // A batch of probe rows between looks at the cancel token.
    if ((p & 4095) == 0) ZARN_TRY(check_cancelled());
    bool matched = false;
    table.for_each_match(
        probe, p,
        [&](uint32_t b) {
          // Both lists grow together, which keeps entry n of each describing the same output row.
          // Duplicate build keys add one pair each.
          probe_rows.push_back(static_cast<uint32_t>(p));
          build_rows.push_back(b);
          matched = true;
        },
        &probe_extra);
    // The probing row is a left row here, since LEFT builds over the right side.
    if (!matched && type == sql::JoinType::Left) {
      lrows.push_back(static_cast<uint32_t>(p));
      rrows.push_back(kNoRow);
    } else if (!matched && type == sql::JoinType::Right) {
      lrows.push_back(kNoRow);
      rrows.push_back(static_cast<uint32_t>(p));
    }
    ZARN_TRY(charges.after(lrows.size()));
  }
  // Picks up the remainder that stayed below the charging step, before the output columns are
  // assembled.
  ZARN_TRY(charges.at_end(lrows.size()));
  return assemble_join_output(left, right, right_key, lrows, rrows);
}

}  // namespace

Result<BatchPtr> hash_join(const BatchPtr& left, const BatchPtr& right, const std::string& left_key,
                           const std::string& right_key, sql::JoinType type, AggregationBudget* budget) {
  using J = sql::JoinType;
  switch (type) {
    case J::Semi:
    case J::Anti: return semi_anti_hash_join(left, right, left_key, right_key, type == J::Anti);
    case J::Full: return full_outer_hash_join(left, right, left_key, right_key, budget);
    case J::Cross: return cross_join(left, right, budget);
    case J::Right:
    case J::Inner:
    case J::Left: break;
  }
  auto lk = column_named(*left, left_key);
  if (!lk) return not_found("Left join key '{}' not found", left_key);
  auto rk = column_named(*right, right_key);
  if (!rk) return not_found("Right join key '{}' not found", right_key);
  // The lookup has three outcomes: an error ends the join, a result is returned as it is, and not
  // applicable falls through to the general build and probe.
  if (type != J::Right && join_fast_paths_enabled()) {
    FastPath<BatchPtr> lookup = dictionary_key_join(left, right, right_key, lk, rk, type);
    if (lookup.is_error()) return std::move(lookup).error();
    if (lookup.ok()) return std::move(lookup).value();
  }
  return build_and_probe(left, right, right_key, {lk}, {rk}, type, budget);
}

// Keys pair up by position, and the first pair becomes the hash table's key. Both lists must be
// non-empty and of equal length, because right_keys is indexed by the size of left_keys.
Result<BatchPtr> hash_join_on_keys(const BatchPtr& left, const BatchPtr& right,
                                   const std::vector<std::string>& left_keys,
                                   const std::vector<std::string>& right_keys, sql::JoinType type,
                                   AggregationBudget* budget) {
  // A single key keeps the full range of join types and the dictionary lookup, neither of which
  // the path below offers.
  if (left_keys.size() == 1) return hash_join(left, right, left_keys[0], right_keys[0], type, budget);
  if (type != sql::JoinType::Inner && type != sql::JoinType::Left && type != sql::JoinType::Right)
    return unsupported("Joins on several key columns support INNER, LEFT and RIGHT joins");
  Arrays lks, rks;
  for (size_t i = 0; i < left_keys.size(); ++i) {
    auto lk = column_named(*left, left_keys[i]);
    if (!lk) return not_found("Left join key '{}' not found", left_keys[i]);
    auto rk = column_named(*right, right_keys[i]);
    if (!rk) return not_found("Right join key '{}' not found", right_keys[i]);
    lks.push_back(lk);
    rks.push_back(rk);
  }
  return build_and_probe(left, right, right_keys[0], lks, rks, type, budget);
}

Result<BatchPtr> semi_anti_hash_join(const BatchPtr& left, const BatchPtr& right, const std::string& left_key,
                                     const std::string& right_key, bool anti) {
  auto lk = column_named(*left, left_key);
  if (!lk) return invalid_data("Left join key '{}' not found", left_key);
  auto rk = column_named(*right, right_key);
  if (!rk) return invalid_data("Right join key '{}' not found", right_key);
  // Each left row is kept at most once and in its original order, however many right rows share
  // its key.
  ZARN_ASSIGN_OR_RETURN(auto keep, rows_by_partner(lk, rk, !anti));
  return take_batch_rows(left, keep);
}

// Answers ascending probe positions whose key presence in the build side equals `matched`. For
// probe keys 5, 7, 5 and build keys 5, 5 it gives 0 and 2 when true, and 1 when false.
Result<std::vector<uint32_t>> rows_by_partner(const std::shared_ptr<arrow::Array>& probe,
                                              const std::shared_ptr<arrow::Array>& build, bool matched) {
  ZARN_ASSIGN_OR_RETURN(KeyCells pcells, KeyCells::make(probe));
  ZARN_ASSIGN_OR_RETURN(KeyCells bcells, KeyCells::make(build));
  KeyHashTable table(bcells);
  std::vector<uint32_t> out;
  for (int64_t r = 0; r < pcells.length(); ++r)
    if (table.contains(pcells, r) == matched) out.push_back(static_cast<uint32_t>(r));
  return out;
}

}  // namespace zarn::query::joins
