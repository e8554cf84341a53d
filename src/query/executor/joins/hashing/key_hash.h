// Join keys by value: the 64-bit hash of one key cell and the equality of
// two cells, for every key kind a join meets.
//
// Kinds fall into domains, and only cells of one domain can be equal:
// numbers (all integer widths, signed or not, and floats, compared as exact
// numbers: Int32 7, UInt64 7 and Float64 7.0 are one value; -0.0 is 0.0; NaN
// equals nothing), text (Utf8, LargeUtf8, dictionary-encoded text, compared
// by bytes), binary, booleans, dates (days) and timestamps (compared as
// instants whatever their unit). Equal values hash alike across the kinds of
// one domain. NULL is never equal to anything, not even NULL, and its hash
// is distinct from that of 0, false and +0.0 in every domain. The hash is
// seeded once per process from the system's entropy, so it differs between
// processes; nothing stores it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/memory.h"
#include "common/result.h"

namespace arrow {
class Array;
}

namespace zarn::query::joins {

// Asks for the line holding `p`. A function that only prefetches changes
// nothing, so the compiler takes it for pure and drops each call whose
// result is unused (a probe's look-ahead hints vanished whole): the empty
// volatile statement keeps the hint and costs no instruction.
[[gnu::always_inline]] inline void prefetch_hint(const void* p) {
  __builtin_prefetch(p);
  asm volatile("" : : "r"(p));
}

enum class KeyDomain : uint8_t { Number, Text, Binary, Boolean, Date, Timestamp, Other };

// One key column prepared for hashing and comparing: dictionaries are
// decoded, integers widened, timestamps brought to one unit.
class KeyCells {
 public:
  static Result<KeyCells> make(const std::shared_ptr<arrow::Array>& array);

  KeyDomain domain() const { return domain_; }
  int64_t length() const { return length_; }
  bool is_null(int64_t row) const { return may_hold_null_ && cell_is_null(row); }
  uint64_t hash(int64_t row) const;
  // False when either cell is NULL or the domains differ.
  bool equal(int64_t row, const KeyCells& other, int64_t other_row) const;
  // equal(), with integer words of one domain compared as words.
  bool equal_fast(int64_t row, const KeyCells& other, int64_t other_row) const {
    if (int_only_ && other.int_only_ && domain_ == other.domain_)
      return !is_null(row) && !other.is_null(other_row) && word(row) == other.word(other_row);
    return equal(row, other, other_row);
  }
  // A hint: the row's word into the cache (integer words only).
  void prefetch_cell(int64_t row) const {
    if (int_only_) prefetch_hint(words_ + row);
  }
  // True when every non-null cell is an integer of at most 64 bits whose
  // word `word(row)` alone decides equality (the fast integer road).
  bool integer_words() const { return int_only_; }
  uint64_t word(int64_t row) const { return words_[row]; }
  // The cell as an integer of 64 bits (the word a column of integer words
  // of this domain would hold); none for NULL, a float that is not a whole
  // number, a wider integer or a domain that holds no integers.
  std::optional<int64_t> whole_value(int64_t row) const;

 private:
  KeyDomain domain_ = KeyDomain::Other;
  int64_t length_ = 0;
  __int128 int_value(int64_t row) const;
  bool cell_is_null(int64_t row) const;
  bool may_hold_null_ = true;  // false once the column is known to hold none

  std::shared_ptr<arrow::Array> array_;  // dictionaries decoded
  // Integers, dates (milliseconds) and instants (nanoseconds): as 64-bit
  // words when every value fits, else as 128-bit values; floats that are
  // whole numbers join the integers, other floats keep their double.
  // A column of 64-bit integers is read in place (its array is held by
  // array_); other kinds' words are made into owned_words_, shared by the
  // copies so that words_ stays valid in each.
  const uint64_t* words_ = nullptr;
  std::shared_ptr<memory::ScratchVector<uint64_t>> owned_words_;
  std::vector<__int128> ints_;
  std::vector<double> floats_;
  std::vector<uint8_t> is_float_;
  bool int_only_ = false;
};

// True when a keyed join can match the two columns: their domains agree (a
// join of text against numbers is left to the evaluator's comparison).
bool comparable_key_domains(KeyDomain a, KeyDomain b);

// The hash of one cell of any array (NULL included), as KeyCells gives it.
// Callers hashing many rows build KeyCells once instead.
uint64_t hash_array_value(const std::shared_ptr<arrow::Array>& array, int64_t row);

// Equality of two cells of any arrays by the rules above.
bool join_keys_equal(const std::shared_ptr<arrow::Array>& a, int64_t row_a, const std::shared_ptr<arrow::Array>& b,
                     int64_t row_b);

// An estimate of the distinct non-NULL keys of a column (by the equality
// above) from a sample of about 8,192 rows spread over it: exact when
// the sample is the column; a sample of nearly all different keys is
// scaled to the column's rows.
double estimated_distinct_keys(const std::shared_ptr<arrow::Array>& array);

// The process-wide seeded hash of one word and of a byte string.
uint64_t seeded_word_hash(uint64_t word);
uint64_t seeded_bytes_hash(std::string_view bytes);

}  // namespace zarn::query::joins
