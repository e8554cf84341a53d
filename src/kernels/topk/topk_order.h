// The order of ORDER BY keys over stored values, and the bounded selection of
// the first rows in that order.
//
// The order is the general road's sort: each key ascending or descending,
// NULLs first or last as asked, NaN greater than every number, -0.0 equal to
// 0.0, integers compared as integers, texts byte by byte; rows equal on every
// key keep their row position order. With the position as the last key the
// order is total, so the rows selected do not depend on how the rows were
// split between workers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::storage {

enum class TopkKeyKind : uint8_t {
  Integer,     // Int64 values
  Real,        // Float64 values
  Text,        // texts in byte order
  TextLength,  // a number measured from a text (its character count)
};

// How a text is measured for a TextLength key; the caller's one rule.
using TextMeasure = int64_t (*)(std::string_view);

struct TopkKey {
  size_t column = 0;  // schema position
  TopkKeyKind kind = TopkKeyKind::Integer;
  bool descending = false;
  bool nulls_first = false;
  TextMeasure measure = nullptr;  // TextLength only
};

inline constexpr size_t kMaxTopkKeys = 4;

// One row's value of one key. TextLength keys carry the measure as `integer`.
struct KeyCell {
  bool null = true;
  int64_t integer = 0;
  double real = 0;
  std::string_view text;
};

// Negative when `a` comes before `b` under the key, positive after, zero
// when they tie.
int compare_key_cells(const KeyCell& a, const KeyCell& b, const TopkKey& key);

// The first `budget` rows under the keys, then the row position, of the rows
// offered to it. Rows that may still be among them are gathered and, once
// there are about twice as many as needed, cut back to the best `budget`
// (a selection, not a sort): the worst row kept then bounds what is
// admitted, so each row offered costs a constant amount on average, in any
// input order. Memory grows with the rows kept, never with the budget alone.
//
// Texts of the cells offered are held as views: the bytes they point to must
// live until keep_texts() is called or the selector is done with.
class TopkSelector {
 public:
  TopkSelector(std::span<const TopkKey> keys, uint64_t budget);

  // Whether a row may still be among the first `budget`: fewer than that many
  // were offered since the last cut, or it comes before the bound the last
  // cut left.
  bool admits(std::span<const KeyCell> cells, uint64_t position) const;
  // Keeps the row when it is admitted (texts as views).
  void offer(std::span<const KeyCell> cells, uint64_t position);
  // Offers every row the other selector holds (texts as views into it).
  void merge(const TopkSelector& other);
  // Cuts now when the rows held pass the budget by a share of it: a scan
  // that passes over rows by the bound keeps the bound tight this way, at
  // a constant cost per row admitted.
  void tighten();
  // Cuts now whenever more than `budget` rows are held, so that the bound is
  // the budget-th row's: for a merge of selections whose bound then decides
  // what others read.
  void cut_to_budget() { cut(); }
  // Copies the texts of the rows held into the selector's own storage.
  void keep_texts();

  // The first key's cell of the row that bounds what is admitted; none
  // before the first cut. A row whose first key comes after it is not
  // admitted, which lets a scan pass over it cheaply.
  const KeyCell* first_bound() const { return bounded_ ? &bound_.cells[0] : nullptr; }
  // Key k's cell of that row (k below the key count); none before the first
  // cut.
  const KeyCell* bound(size_t k) const { return bounded_ ? &bound_.cells[k] : nullptr; }

  // The positions of the first `budget` rows offered, in key order.
  std::vector<uint64_t> ordered_positions();

 private:
  struct Entry {
    std::array<KeyCell, kMaxTopkKeys> cells;
    uint64_t position = 0;
  };
  // Whether the row comes before the entry.
  bool before(std::span<const KeyCell> cells, uint64_t position, const Entry& e) const;
  bool entry_before(const Entry& a, const Entry& b) const;
  // Keeps only the best `budget` rows and sets the bound from the last.
  void cut();

  std::vector<TopkKey> keys_;
  uint64_t budget_ = 0;
  size_t cut_at_ = 0;
  std::vector<Entry> rows_;
  bool bounded_ = false;
  Entry bound_;
  std::vector<char> texts_;
};

}  // namespace zarn::storage
