// The arithmetic of aggregation folded batch by batch over a table scan:
// no key (the one group of an aggregate without GROUP BY), one or two key
// columns; COUNT(*), and COUNT/SUM/AVG/MIN/MAX over value columns or over
// row-wise expressions of them (arithmetic, CASE, comparisons), evaluated
// batch by batch over the selected rows only, as the general road
// evaluates them over the rows that passed WHERE.
//
// Key values are kept once per lane and turned into dense codes (0 is
// NULL); a group is the pair of its keys' codes. The plan answers exactly
// what the general grouping would: keys compare as values (-0.0 equals 0.0,
// every NaN is one key), NULLs never count in SUM/AVG/MIN/MAX, a NaN is
// greater than every number, integer sums are exact. A batch the plan
// cannot fold exactly (another column kind, a sum beyond 64 bits) makes
// the fold decline, and the caller answers by the general road instead.
// (Plan and finish in batch_group_plan.cc; the fold and merge of batches in
// batch_group_fold.cc.)
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/memory.h"
#include "common/result.h"
#include "query/executor/aggregation/driver.h"
#include "kernels/group_kernels.h"
#include "storage/api/scan_kernels.h"

namespace arrow {
class Array;
class RecordBatch;
}  // namespace arrow

namespace zarn::query {

class KeyLane {
 public:
  enum class Kind : uint8_t { Int, Float, Bool, String };
  // A key value as the lanes of two partial folds exchange it; monostate is
  // NULL. Floats travel as their canonical bit pattern.
  using Value = std::variant<std::monostate, int64_t, uint64_t, bool, std::string>;

  explicit KeyLane(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  uint64_t bytes_used() const { return bytes_; }

  uint32_t code_of_int(int64_t v);
  uint32_t code_of_float(double v);
  static uint32_t code_of_bool(bool v) { return v ? 2 : 1; }
  uint32_t code_of_text(std::string_view v);

  Value value_of(uint32_t code) const;
  // The code of a value of another lane of the same kind; none for a kind
  // mismatch.
  std::optional<uint32_t> code_of_value(const Value& v);
  // The lane's values for the given codes, as a nullable column.
  Result<std::shared_ptr<arrow::Array>> column(const std::vector<uint32_t>& codes) const;

 private:
  uint32_t add(uint64_t bits);

  Kind kind_;
  // Int and Float: value bits -> code (Int: only values past small_ints_).
  std::unordered_map<uint64_t, uint32_t> numbers_;
  // Int: the codes of small non-negative values by value (0: not seen yet),
  // grown as they come (past 65,536 places while the values met stay dense),
  // so that most keys cost no hash lookup.
  std::vector<uint32_t> small_ints_;
  // Looked up by view, so that a text already seen costs no allocation.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> texts_;
  // Texts of at most 16 bytes seen already, read into two words beside
  // their length in an open-addressed table (power-of-two size, at most
  // half full) read before texts_: most keys (names, flags, codes) are
  // short, and a hashed string lookup per row was most of a text key's cost.
  struct ShortText {
    uint64_t low = 0, high = 0;
    uint32_t length = 0;  // plus one; 0: empty entry
    uint32_t code = 0;
  };
  std::vector<ShortText> short_texts_;
  size_t short_count_ = 0;
  void remember_short(const ShortText& t);
  std::vector<uint64_t> values_;       // code - 1 -> value bits
  std::vector<std::string> strings_;   // code - 1 -> text
  uint64_t bytes_ = 0;
};

// One group's running state for one value column: the group kernels' totals.
using GroupAccumulator = storage::GroupTotals;

// Whether `e` is computed row by row from the row's own columns alone
// (columns, literals, arithmetic, comparisons, AND/OR/NOT, CASE, IN lists,
// BETWEEN, LIKE, IS NULL, CAST), so that evaluating it batch by batch
// gives the values evaluating it over all rows at once gives.
bool row_wise_expression(const sql::SqlExpr& e);

class BatchGroupPlan {
 public:
  // None when the statement is not zero, one or two plain GROUP BY columns
  // with select items, HAVING and ORDER BY that read only the keys, COUNT(*)
  // and COUNT/SUM/AVG/MIN/MAX (not DISTINCT) of columns or row-wise
  // expressions (see `row_wise_expression`). Without keys the
  // plan starts with its one group, so an empty input still answers a row.
  static std::optional<BatchGroupPlan> make(const sql::SelectStatement& stmt, const AggregationPlan& aggregation);

  // The columns a scan must hand over.
  std::vector<std::string> scan_columns() const;

  // Folds the selected rows of one batch; false when the batch does not fit
  // or an argument's evaluation fails (the plan must then not be used
  // further; the general road then answers or reports the error).
  bool fold(const storage::ScanBatch& batch);
  // Adds a partial fold of later rows (its kept float values move over);
  // false when their keys or values do not combine (the plan must then not
  // be used further).
  // With `values_stay`, a staging plan's kept float values stay in `later`,
  // their groups renamed to this plan's, for `add_kept_values`.
  bool merge(BatchGroupPlan& later, bool values_stay = false);

  // Without keys, each number column's totals as whole-column statistics
  // (columns without a value have none); with keys, none.
  std::vector<storage::ColumnStatsEntry> column_statistics() const;

  // What the fold state holds, for the memory budget.
  uint64_t charge() const;

  // The value columns SUM or AVG reads.
  size_t summed_slots() const;
  // From now on the float values SUM and AVG read are kept with their
  // groups in row order besides being counted, and `merge` appends a later
  // plan's after them (leaving its sums of them out); `settle_float_sums`
  // then adds each group's in that order, so that a fold in partitions sums
  // exactly as a serial fold of the rows does.
  void stage_float_sums() { staging_ = true; }
  void settle_float_sums();
  // The groups met so far, and the key columns.
  size_t group_count() const { return rows_.size(); }
  size_t key_count() const { return keys_.size(); }
  // The value columns and expressions the plan reads, and whether one's
  // float values are summed (its kind is known once a batch showed it).
  size_t slot_count() const { return slots_.size(); }
  bool sums_float_values(size_t slot) const;
  // Adds the slot's kept values to `sums` (indexed by group, grown as
  // needed) in row order; `set_float_sums` makes such sums the slot's.
  void add_kept_values(size_t slot, std::vector<double>& sums) const;
  // The same for slots [first, first + count) into sums[0, count): each
  // slot's sums come out as above, the slots added in one pass where their
  // values share their rows.
  void add_kept_values(size_t first, size_t count, std::vector<double>* sums) const;
  void set_float_sums(size_t slot, const std::vector<double>& sums);

  // One row per group in order of first appearance: the key columns under
  // their names, then one hidden column per aggregate call of `aggregation`.
  // Not applicable without groups (the key types are then unknown), when a
  // summed column was never seen (its type is then unknown) and for an
  // integer sum beyond 64 bits (the general road's overflow error).
  FastPath<std::shared_ptr<arrow::RecordBatch>> groups_batch(const AggregationPlan& aggregation) const;

 private:
  BatchGroupPlan() = default;
  uint32_t group_of(uint32_t code1, uint32_t code2);
  // Two text keys kept as dictionaries of few entries, with plain indices
  // and no NULL row: each selected row's group (and the batch's rows per
  // group into `counts`) by its pair of entries, a pair's codes and group
  // found at its first row, as the row-by-row road finds them. None: not
  // such keys; false: an index past its dictionary (the batch does not fit).
  std::optional<bool> group_entry_pairs(const arrow::Array& first, const arrow::Array& second,
                                        const storage::ScanBatch& batch, memory::ScratchVector<uint32_t>& row_groups,
                                        std::vector<uint64_t>& counts);
  bool resolve_lane(size_t key, const arrow::Array& column);
  bool fold_selected(const storage::ScanBatch& batch);
  void fold_values(size_t slot, const std::shared_ptr<arrow::Array>& column,
                   const memory::ScratchVector<uint32_t>& row_groups, const storage::ScanBatch& batch);
  GroupAccumulator& accumulator(uint32_t group, size_t slot) { return values_[group * slots_.size() + slot]; }
  // Filled whole by the loops that make them: left unzeroed.
  using GroupList = memory::ScratchVector<uint32_t>;
  struct StagedRun {
    // None: every value is group 0's. The slots without NULLs of one batch
    // share theirs.
    std::shared_ptr<GroupList> groups;
    // A column with NULLs, or few rows kept: the values copied, the i-th
    // value's group groups[i]. Otherwise the values stay in the batch's column
    // (`source` keeps it), the i-th the one of row picks[i] of the batch
    // (rows [0, count) without picks), and `groups` holds every row's group
    // of the batch: copying them cost more than adding them.
    memory::ScratchVector<double> values;
    std::shared_ptr<const arrow::Array> source;
    const double* at = nullptr;
    std::shared_ptr<const std::vector<uint32_t>> picks;
    size_t count = 0;      // with a source: its values kept
    size_t batch_rows = 0;  // with a source: the batch's rows
    size_t size() const { return source ? count : values.size(); }
    const double* data() const { return source ? at : values.data(); }
    const uint32_t* picked() const { return picks ? picks->data() : nullptr; }
    // The entries `groups` has (or would have).
    size_t extent() const { return source ? batch_rows : values.size(); }
  };
  StagedRun& stage(size_t slot);  // a new run, after the slot's others
  void add_run(const StagedRun& run, std::vector<double>& sums) const;
  size_t run_groups_bound(const StagedRun& run) const;  // past the run's highest group

  // Int and Float columns are summed; Other columns (read by COUNT only)
  // are only counted.
  enum class ValueKind : uint8_t { Unset, Int, Float, Other };
  struct ValueSlot {
    std::string column;  // a column's bare name, or an expression's text
    std::optional<sql::SqlExpr> expr;  // evaluated per batch
    std::vector<std::string> reads;    // the columns the expression reads
    ValueKind kind = ValueKind::Unset;
    bool counted_only = true;  // read by COUNT(column) alone
    bool summed = false;       // read by SUM or AVG
    bool extremes = false;     // read by MIN or MAX
  };

  std::vector<std::string> keys_;  // none, one or two bare names
  std::vector<ValueSlot> slots_;
  std::vector<size_t> call_slots_;  // per aggregate call; SIZE_MAX for COUNT(*)
  std::vector<std::optional<KeyLane>> lanes_;
  // With one key a group is found by its code directly; with two, by the
  // pair: in a square table while both codes are small (codes are given in
  // order of first appearance, so few groups keep them small), by hash past
  // it. A pair is in one place only, so groups come as a single map's would.
  static constexpr uint32_t kPairSide = 64;
  std::vector<uint32_t> group_by_code_;
  // One key whose codes came in the order of its groups (code g + 1 is group
  // g, as a fold without NULL keys gives them): the group is the code, and
  // group_by_code_ is filled only once they part.
  bool codes_are_groups_ = true;
  std::vector<uint32_t> group_by_small_pair_;  // code1 * kPairSide + code2
  std::unordered_map<uint64_t, uint32_t> group_by_pair_;
  std::vector<std::pair<uint32_t, uint32_t>> group_codes_;  // group -> key codes
  // From mimalloc, whose freed pages the next fold reuses: of tens of
  // thousands of groups in each partition, growing them faulted in and
  // zeroed fresh pages query after query.
  memory::ScratchVector<uint64_t> rows_;          // group -> COUNT(*)
  memory::ScratchVector<GroupAccumulator> values_;  // group * slots + slot
  bool staging_ = false;
  std::vector<std::vector<StagedRun>> staged_;  // per slot: runs in row order
  uint64_t staged_count_ = 0;
  // Past a merge that left the kept values here: the groups of the plan
  // they were renamed to (0: unknown).
  size_t kept_groups_ = 0;
  // The selected rows of the batch being folded, per group (empty when the
  // batch's rows were few against the groups and counted one by one), every
  // row's group (none without keys), and once a staged slot asked for them
  // the selected rows and (where they were few) their groups in row order.
  std::vector<uint64_t> batch_rows_;
  std::shared_ptr<GroupList> batch_groups_;
  std::shared_ptr<GroupList> batch_kept_groups_;
  std::shared_ptr<const std::vector<uint32_t>> batch_picks_;
};

}  // namespace zarn::query
