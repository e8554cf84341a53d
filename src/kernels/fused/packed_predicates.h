// A WHERE compiled into a `RowTest` (row_masks.h), bound to one row group's
// chunks so that its leaves test the stored codes where they lie, 64 rows
// at a time into a selection word: a range or IN list over a bit-packed
// integer chunk becomes a range of codes or a table indexed by the code, an
// equality, IN list or range over a text or float dictionary chunk a table
// indexed by the dictionary code (each entry tested once), and plain chunks (8-byte
// values, texts) are compared in place. NULL bitmaps are ANDed in, so a NULL row never
// passes a comparison nor its negation (`x <> 3` keeps only non-NULL rows
// that differ); IS [NOT] NULL read the bitmap alone.
//
// A run-length integer chunk is tested once per run, its passing runs
// spelled out as selection words when the group is bound.
//
// Forms the kernels do not cover (run-length texts or floats, bit widths above 56,
// IN lists of more than 16 codes over a bit-packed chunk wider than 16
// bits, leaves without their values) make the binding not applicable, so
// that the caller declines as a whole; a chunk that does not hold together,
// or holds fewer rows than its group, is invalid data.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "kernels/aggregates/row_masks.h"

namespace zarn::storage {

// A WHERE as the fused kernels take it: AND, OR and NOT over storage
// filters, each of which answers exactly as the evaluator does.
struct FusedWhere {
  enum class Kind : uint8_t { Leaf, And, Or, Not };
  Kind kind = Kind::Leaf;
  std::shared_ptr<const ScanFilter> leaf;
  std::vector<FusedWhere> parts;  // And, Or: two or more; Not: one
};

// The WHERE against the file's schema, NOT pushed down to the leaves with
// SQL's three-valued logic kept: NOT over a comparison keeps the non-NULL
// rows that fail it, NOT (x IS NULL) is x IS NOT NULL, and NOT over AND and
// OR swaps them. None when a leaf does not compile.
std::optional<RowTest> compile_fused_where(const FusedWhere& where, const TableSchema& schema);

// The range test of the 64 codes of `width` (1 to 56) bits at p, which
// holds 8 width + 8 bytes: the bits of the codes in [lo, lo + span]. By the
// lane kernels where `lanes` (BMI2 must be present), else by the portable
// loop; a leaf takes the lanes only where bit deposits run fast, and tests
// hold both to one answer.
uint64_t packed_range_word(unsigned width, const uint8_t* p, uint64_t lo, uint64_t span, bool lanes);

// One leaf bound to one group's chunk.
struct PackedLeaf {
  enum class Form : uint8_t {
    Nothing,     // no row passes (the column is absent, or no code can match)
    AllValues,   // every non-NULL row passes
    PackedRange, // bit-packed codes in [lo, lo + span]
    PackedTable, // bit-packed codes of width <= 16 looked up in `table`
    PackedList,  // bit-packed codes equal to one of `list`
    IntRange,    // plain Int64 values in [int_lo, int_hi]
    IntList,     // plain Int64 values equal to one of `ints`
    FloatRange,  // plain Float64 values in [float_lo, float_hi] (NaN never)
    CodeTable,   // dictionary codes of `code_bytes` bytes looked up in `table`
    PlainText,   // plain texts (u32 offsets into `text_data`) equal to one of `texts`, or in `text_range`
    RowWords,    // the passing rows spelled out in `words` (run-length chunks, one test per run)
    IsNull,      // NULL rows
    NotNull,     // non-NULL rows
  };
  Form form = Form::Nothing;
  bool negated = false;       // non-NULL rows that do not pass
  uint64_t rows = 0;          // the group's rows
  const uint8_t* data = nullptr;  // packed bytes, plain values or dictionary codes
  uint64_t data_bytes = 0;
  unsigned width = 0;         // bits per packed code
  unsigned code_bytes = 1;    // bytes per dictionary code
  uint64_t lo = 0, span = 0;  // PackedRange
  std::vector<uint64_t> list; // PackedList
  int64_t int_lo = 0, int_hi = 0;
  std::vector<int64_t> ints;
  double float_lo = 0.0, float_hi = 0.0;
  std::vector<uint8_t> table;  // by code, each entry 0 or 1; codes past its end do not pass
  const uint8_t* text_data = nullptr;
  std::vector<std::string> texts;
  std::optional<TextRange> text_range;  // PlainText: the range in place of `texts`
  std::vector<uint64_t> words;  // RowWords: bit i of word w for row 64 w + i
  Bytes nulls;                 // the group's null bitmap of the column
};

// A bound test: the RowTest's tree with its leaves bound to the group.
struct PackedTest {
  enum class Kind : uint8_t { Leaf, And, Or };
  Kind kind = Kind::And;
  PackedLeaf leaf;
  std::vector<PackedTest> parts;
};

// Binds the test to an opened group (open_group with row_test_columns).
// Not applicable: a form the kernels do not cover. Invalid data: a chunk
// that does not hold together or holds fewer rows than the group.
FastPath<PackedTest> bind_packed_test(const RowTest& test, const OpenGroup& group, const TableSchema& schema);

// Rows [64 w, 64 w + 64) of the group that pass, bit i for row 64 w + i;
// bits of rows past the group's end are unspecified (the caller masks
// them), deleted rows are not taken out.
uint64_t packed_test_word(const PackedTest& test, uint64_t w);

// One leaf's word, as above.
uint64_t packed_leaf_word(const PackedLeaf& leaf, uint64_t w);

}  // namespace zarn::storage
