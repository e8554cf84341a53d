// What the GROUP BY routes over one coded key share: the key column's
// cached group codes over a table file holding every live row (one code per
// stored row, rows deleted in the file marked as such), its groups in the order of their first rows (the
// order in which the general road numbers groups), the key column of the
// groups, and the groups batch handed to the general aggregation's last
// steps (HAVING, the select list, ORDER BY, LIMIT).
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "query/executor/aggregation/driver.h"
#include "query/executor/routes/route.h"
#include "kernels/group_kernels.h"

namespace zarn::query {

// No WHERE, join, DISTINCT or window item, and one GROUP BY column named
// as it is (no expression).
bool one_plain_group_key(const sql::SelectStatement& stmt);

// Whether the select list, HAVING and ORDER BY read only the key column and
// the plan's aggregate calls.
bool reads_key_and_calls(const sql::SelectStatement& stmt, const AggregationPlan& plan, const std::string& key);

struct CodedKey {
  std::shared_ptr<const storage::GroupCodes> codes;
  storage::GroupKeyKind kind = storage::GroupKeyKind::Text;
  uint64_t rows = 0;                   // stored rows, deleted ones included
  std::vector<int64_t> rows_per_code;  // live rows, indexed by code
  std::vector<uint64_t> slots;         // codes with live rows, by first live row
};

// The codes of `column` (a Text or Integer key) over every stored row of
// the table file, deleted rows included. Not applicable while a row is held
// outside the file or a change waits beside it, or when the column has more
// distinct values than codes number.
FastPath<std::shared_ptr<const storage::GroupCodes>> file_codes(storage::TableStorage& table,
                                                               const std::string& column,
                                                               storage::GroupKeyKind kind);
// The codes a record numbers (its values or numbers).
uint32_t code_count(const storage::GroupCodes& codes);

// The key's codes with its groups from counts a fold made over them: the
// live rows of each code and the codes in the order of their first live
// rows.
CodedKey counted_key(std::shared_ptr<const storage::GroupCodes> codes, storage::GroupKeyKind kind,
                     const storage::GroupCodeCounts& counts);
// As counted_key, the codes and their counts read for the key.
FastPath<CodedKey> coded_key(storage::TableStorage& table, const std::string& column, storage::GroupKeyKind kind);

bool is_null_code(const storage::GroupCodes& codes, uint16_t code);

// How many slices the code folds cut `rows` into for the workers: slices of
// at least `least` rows (and 2^18), at most one per worker, at least one.
size_t code_fold_slices(uint64_t rows, uint64_t least);

// Walks rows [begin, end) of codes by the words of `dead` (bit r set where
// the file deletes stored row r; empty when none is): a run of rows whose
// words are clear (most of them, where few rows are deleted) goes to
// clear(from, to) whole, as a table without deletions would; the rows of a
// word with deleted rows to word(from, to, bits), bit i of bits set when row
// from + i is deleted.
template <class Word, class Clear>
void each_deletion_word(const std::vector<uint64_t>& dead, uint64_t begin, uint64_t end, Word word, Clear clear) {
  if (dead.empty()) {
    clear(begin, end);
    return;
  }
  const uint64_t* const gone = dead.data();
  for (uint64_t r = begin; r < end;) {
    const uint64_t bits = gone[r / 64] >> (r % 64);
    uint64_t stop = (r / 64 + 1) * 64;
    if (bits == 0) {
      while (stop < end && gone[stop / 64] == 0) stop += 64;
      stop = std::min(end, stop);
      clear(r, stop);
    } else {
      stop = std::min(end, stop);
      word(r, stop, bits);
    }
    r = stop;
  }
}

// Whether `dead` marks stored row r. Folds whose rows seldom bring
// something new (a combination, a pair) walk every row plainly and ask this
// only then.
inline bool row_deleted(const std::vector<uint64_t>& dead, uint64_t r) {
  return !dead.empty() && (dead[r / 64] >> (r % 64) & 1);
}

// Calls visit(r) for each row of [begin, end) that `dead` marks, in order:
// a walk over the set bits. Additive folds count every row plainly, as a
// table without deletions would, then take the deleted rows off through
// this, which costs per deleted row where masking costs per row.
template <class Visit>
void each_deleted_row(const std::vector<uint64_t>& dead, uint64_t begin, uint64_t end, Visit visit) {
  if (dead.empty() || begin >= end) return;
  for (uint64_t at = begin / 64 * 64; at < end; at += 64) {
    uint64_t word = dead[at / 64];
    if (at < begin) word &= ~uint64_t{0} << (begin - at);
    if (end - at < 64) word &= (uint64_t{1} << (end - at)) - 1;
    for (; word != 0; word &= word - 1) visit(at + static_cast<uint64_t>(std::countr_zero(word)));
  }
}

// The groups' key values, in slot order (NULL for the NULL code).
Result<std::shared_ptr<arrow::Array>> key_values(const CodedKey& key);

// One per-code count in slot order.
Result<std::shared_ptr<arrow::Array>> counts_in_slot_order(const std::vector<int64_t>& per_code,
                                                           const std::vector<uint64_t>& slots);

// The answer from the key column and one column per aggregate call (named
// by the calls' hidden names, in the plan's order).
FastPath<RouteAnswer> finish_coded_groups(RouteInput& in, const sql::SelectStatement& stmt, const AggregationPlan& plan,
                                          std::shared_ptr<arrow::Array> keys,
                                          std::vector<std::shared_ptr<arrow::Array>> calls);

}  // namespace zarn::query
