// The rows of one mapped row group that a WHERE keeps, as a bitmap: the
// ground of the folds that answer aggregates straight from the table file.
// A `RowTest` is a storage `ScanFilter` compiled against the file's schema
// into tests the mapped scans answer exactly (integers, timestamps and dates
// compared as integers, UInt64 as unsigned ones, floats as IEEE doubles,
// texts byte for byte, Booleans with FALSE below TRUE); a filter with any
// other leaf does not compile, and its caller declines.
//
// Only rows of the file are seen: the caller answers only for a table whose
// every live row lies in its row groups, with nothing pending.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "storage/chunks/chunk_source.h"

namespace zarn::storage {

// The integer kinds whose stored 64-bit cell is the value as a signed
// integer: every width but UInt64 (whose cell holds the value's 64 bits).
inline bool signed_integer_cells(StorageTypeCode c) { return is_integer_code(c) && c != type_code::kUInt64; }

// One bit per row of a group, least significant first; bits past the
// group's rows are clear.
using RowMask = std::vector<uint64_t>;

// A range of texts compared byte for byte; a side left open is unbounded.
struct TextRange {
  std::optional<std::string> low, high;
  bool low_inclusive = true, high_inclusive = true;
  bool keeps(std::string_view v) const {
    if (low && (low_inclusive ? v < *low : v <= *low)) return false;
    return !high || (high_inclusive ? v <= *high : v < *high);
  }
};

struct RowTest {
  enum class Kind : uint8_t { Match, IsNull, NotNull, And, Or };
  Kind kind = Kind::And;
  size_t column = 0;                          // Match, IsNull, NotNull
  std::shared_ptr<const GroupFilter> filter;  // Match
  bool negated = false;                       // Match: non-NULL rows that do not match
  // Match over a closed range that the mask kernels compare in place; none:
  // the filter's own scan.
  std::optional<std::pair<int64_t, int64_t>> int_range;
  std::optional<std::pair<double, double>> float_range;
  // Match of an equality or IN list over an integer or text column: the
  // values listed, for kernels that test the values themselves.
  std::optional<std::vector<int64_t>> int_values;
  std::optional<std::vector<std::string>> text_values;
  // Match of a comparison (<, <=, >, >=) over a text column: its range, for
  // kernels that test the texts.
  std::optional<TextRange> text_range;
  std::vector<RowTest> parts;                 // And, Or
};

// None when a leaf names a column the schema lacks, a kind the scans do not
// compare exactly, or a literal that the evaluator could compare otherwise
// (an integer column against a fraction or an integer beyond 2^53, a float
// column against an integer beyond 2^53, text against a number).
std::optional<RowTest> compile_row_test(const ScanFilter& filter, const TableSchema& schema);

// A Match over the text column at `column` keeping the texts in `range`.
RowTest text_range_test(size_t column, TextRange range);

// Appends the schema positions the test reads.
void row_test_columns(const RowTest& test, std::vector<size_t>& out);

// A row group opened for folding: its body and the sections of the columns
// asked for (none for a column the group was written without).
struct OpenGroup {
  uint64_t rows = 0;
  GroupBody body;
  bool has_deletes = false;
  std::vector<std::pair<size_t, std::optional<ColumnSection>>> sections;

  const ColumnSection* section(size_t column) const;
  // The column's rows as the scans see them; none when the group lacks it.
  std::optional<ColumnGroup> column_group(size_t column, StorageTypeCode code) const;
  // Rows not deleted.
  RowMask live() const;
  // Rows whose cell is not NULL (every row of a column the group lacks is NULL).
  RowMask not_null(size_t column) const;
};

// Errors: "RG extends past EOF" and the other errors of a block that does
// not hold together; decompression errors.
Result<OpenGroup> open_group(Bytes map, const FileFooter& footer, uint64_t group, std::span<const size_t> columns);

// True when the zone maps show that no row of the group passes the test.
bool group_ruled_out(const RowTest& test, const FileFooter& footer, uint64_t group);

// The rows of the group that pass the test, deleted rows included (the
// caller intersects with live()). Errors: the decoder's, for a damaged chunk.
Result<RowMask> evaluate_row_test(const RowTest& test, const OpenGroup& group, const TableSchema& schema);

inline void mask_and(RowMask& a, const RowMask& b) {
  for (size_t i = 0; i < a.size(); ++i) a[i] &= i < b.size() ? b[i] : 0;
}
inline void mask_or(RowMask& a, const RowMask& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] |= b[i];
}
uint64_t mask_count(const RowMask& m);

}  // namespace zarn::storage
