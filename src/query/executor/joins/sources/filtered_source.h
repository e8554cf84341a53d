// A join source's stored table read with the WHERE conjuncts that read it
// alone pushed into the scan: the row groups are scanned in parallel, text
// kept as dictionaries until the filter has chosen the rows, and only the
// chosen rows are built. The rows, their order and their columns are those
// of the merged read followed by the evaluator's filter, so the join that
// filters them again answers as before.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "data/like_pattern.h"
#include "query/executor/joins/hashing/hash_table.h"
#include "query/sql_parser/ast.h"
#include "storage/api/scan_kernels.h"

namespace arrow {
class RecordBatch;
}

namespace zarn::storage {
class TableStorage;
}

namespace zarn::query::joins {

// The filter of the conjuncts of `where` that read only the table a source
// names `qualifier` (an unqualified column counts when no other source has
// it: `elsewhere` tells), have no subquery and a scan filter answers exactly
// as the evaluator; none when no conjunct qualifies. With `taken`, the
// texts of the conjuncts the filter holds are added to it.
std::optional<storage::ScanFilter> own_conjuncts_filter(const storage::TableStorage& table, const sql::SqlExpr& where,
                                                        const std::string& qualifier,
                                                        const std::function<bool(const std::string&)>& elsewhere,
                                                        std::vector<std::string>* taken = nullptr);

// The filter of the whole of `where` when every conjunct reads only that
// table (names resolved as own_conjuncts_filter does) and a scan filter
// answers it exactly as the evaluator; none otherwise.
std::optional<storage::ScanFilter> whole_where_filter(const storage::TableStorage& table, const sql::SqlExpr& where,
                                                     const std::string& qualifier,
                                                     const std::function<bool(const std::string&)>& elsewhere);

// `left op right` over two columns of one source of the same kind (texts,
// or numbers, dates or instants of one type; op one of the six
// comparisons), a WHERE conjunct every row of the answer passes.
struct ColumnComparison {
  std::string left, right;
  storage::ScanOperator op;
};

// A column of whether each row passes every one of `comparisons` (false
// where a side is NULL, as a WHERE would drop it), computed by the read
// from the compared columns, texts on their dictionary codes: a caller that
// needs the outcome only is handed neither column.
struct ComparisonFlag {
  std::string name;
  std::vector<ColumnComparison> comparisons;
};

// The conjuncts of `where` comparing two such columns of the source named
// `qualifier` (names resolved as own_conjuncts_filter does); a column whose
// name another shares up to case is left to the evaluator. With `written`,
// each one's conjunct as written is added to it, in the same order.
std::vector<ColumnComparison> own_column_comparisons(const storage::TableStorage& table, const sql::SqlExpr& where,
                                                     const std::string& qualifier,
                                                     const std::function<bool(const std::string&)>& elsewhere,
                                                     std::vector<sql::SqlExpr>* written = nullptr);

// `column LIKE pattern` or `column NOT LIKE pattern` over a text column of
// one source, a condition every row the source hands on passes (a NULL
// text passes neither form). Over dictionary text the pattern is tried once
// per dictionary entry and the rows kept by their codes.
struct TextPatternCondition {
  std::string column;
  std::shared_ptr<const data::LikePattern> pattern;
  bool negated = false;
  sql::SqlExpr conjunct;  // as written, for a read that cannot take it in the scan
};

// The conjuncts of `e` that are such conditions over a text column of the
// source named `qualifier` (names resolved as own_conjuncts_filter does);
// a pattern that does not compile is left to the evaluator.
std::vector<TextPatternCondition> own_text_patterns(const storage::TableStorage& table, const sql::SqlExpr& e,
                                                    const std::string& qualifier,
                                                    const std::function<bool(const std::string&)>& elsewhere);

// The keys another source holds in a column: a row whose `column` equals
// none of them (or is NULL) meets no partner in an inner join on that
// equality and is dropped from the scan before its other columns are built.
class KeySet {
 public:
  // Not applicable for key kinds a join does not match by value.
  static FastPath<std::shared_ptr<const KeySet>> of(std::string column, const std::shared_ptr<arrow::Array>& keys);
  const std::string& column() const { return column_; }
  int64_t size() const { return cells_.length(); }  // keys given, repeats and NULLs counted
  // Whether the cells' domain can equal these keys at all.
  bool comparable(const KeyCells& cells) const;
  bool contains(const KeyCells& cells, int64_t row) const {
    if (by_bitmap(cells)) return !cells.is_null(row) && holds_integer(static_cast<int64_t>(cells.word(row)));
    return table().contains(cells, row);
  }
  void prefetch(const KeyCells& cells, int64_t row) const {
    if (!by_bitmap(cells)) table().prefetch(cells, row);
  }
  // Integer keys of a narrow range are also held as a bitmap over it: an
  // Int64 column is then tested on its values, without key cells.
  bool has_bitmap() const { return !bits_.empty(); }
  bool holds_integer(int64_t v) const {
    // Without a branch: a value outside reads bit 0 and is then refused.
    const uint64_t at = static_cast<uint64_t>(v) - static_cast<uint64_t>(low_);
    const bool inside = at < span_;
    const uint64_t bit = inside ? at : 0;
    return inside & static_cast<bool>(bits_[bit >> 6] >> (bit & 63) & 1);
  }
  // With a bitmap: of rows `rows[0..count)` (0..count-1 when `rows` is
  // null), those whose value in `values` is a key, written in order to
  // `kept` (room for `count`); answers how many.
  size_t keep_integers(const int64_t* values, const uint32_t* rows, size_t count, uint32_t* kept) const;

 private:
  // Integer cells are answered by the bitmap where there is one, whose
  // words decide equality on both sides.
  bool by_bitmap(const KeyCells& cells) const {
    return has_bitmap() && cells.domain() == KeyDomain::Number && cells.integer_words();
  }
  // The hash table of the keys, built at its first use where a bitmap
  // answers most probes.
  const KeyHashTable& table() const;

  std::string column_;
  KeyCells cells_;
  mutable std::once_flag table_once_;
  mutable std::unique_ptr<KeyHashTable> table_;
  std::vector<uint64_t> bits_;
  int64_t low_ = 0;
  uint64_t span_ = 0;
};

// The rows of `columns` ("_id" first when `with_id`, then the others in list
// order, as the merged read gives them) that pass `filter` (every row when
// it is null: the parallel scan beats the merged read); with every row
// group passed over by the zone maps, no row in the merged read's shape.
// Not applicable when rows are held in memory, a column is not read as a plain value by
// every road, or the scan cannot read the filter. Rows failing one of
// `comparisons` (or NULL under it) are dropped too, where both its columns
// are read, a batch's column at a time; text held as dictionary codes is
// compared before it is decoded, so a caller may leave a compared column
// out of `output` and trust the read for the comparison (not applicable
// where a batch holds the two columns as arrays of different types).
// So are rows whose column of a key set holds none of its keys, and rows
// failing one of `patterns`. With `output`, only those of the columns (in
// the same order) are handed on: the others were read for the conditions.
// With `row_groups`, row groups are passed over by it in place of `filter`
// (a caller's `filter` and a range its key sets imply together), which is
// not tested row by row. Each of `flags` follows the columns handed on, a
// Boolean column named as it is; its compared columns are read, and handed
// on only where `output` (or, without it, `columns`) names them. Not
// applicable where a flag's two columns are read as arrays of different
// kinds. The first `keys_first` key sets are known to keep few rows: a row
// group read filter first tests them before `filter`.
FastPath<std::shared_ptr<arrow::RecordBatch>> read_filtered_source(
    storage::TableStorage& table, const std::vector<std::string>& columns, bool with_id,
    const storage::ScanFilter* filter, const std::vector<ColumnComparison>& comparisons = {},
    const std::vector<std::shared_ptr<const KeySet>>& key_sets = {},
    const std::vector<TextPatternCondition>& patterns = {}, const std::vector<std::string>* output = nullptr,
    const storage::ScanFilter* row_groups = nullptr, const std::vector<ComparisonFlag>& flags = {},
    size_t keys_first = 0);

}  // namespace zarn::query::joins
