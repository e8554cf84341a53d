// Ranking values of stored vector rows computed from their stored form,
// without widening whole rows into float32 first: half-precision rows by
// kernels that widen element by element (F16C/FMA chosen at run time, a
// portable set otherwise; the two may differ in the last bits), and the
// bfloat16, int8 and uint8 codecs by formulas on their codes that equal the
// decoded value up to rounding; bit1 rows (every metric but L1 and LInf)
// and TurboQuant rows (L2 and cosine only at power-of-two
// dimensions) through query-side tables built once per query, a lookup per
// code byte. Bit1 rows under L2 and L2Squared from dimension 64 are first
// ranked by the Hamming distance of their sign bits to the query's, and
// only the nearest few are scored (see hamming_candidates). Int8 and UInt8
// under L2 from dimension 64
// compare the row with an 8-bit form of the query in integer arithmetic,
// summed in 64 bits so that no dimension overflows the sums.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "compute/vector_codec.h"
#include "compute/vector_topk.h"

namespace zarn::compute {

enum class HalfKernelKind : uint8_t { Portable, F16c };

// False when this processor cannot run the kind.
bool half_kernels_available(HalfKernelKind kind);

// The ranking value of one float16 row (2 * |query| bytes) under the query's
// metric, by the kernels of `kind` (the portable ones when it is not
// available).
float f16_ranking_value(const PreparedQuery& query, const uint8_t* row, HalfKernelKind kind);

// How many Bit1 rows of smallest Hamming distance are kept for exact
// scoring when k rows are wanted: max(64, 8k), saturating.
uint64_t hamming_candidates(uint64_t k);

// The first `capacity` rows in (Hamming distance, row) order among those
// offered, rows offered in ascending order: one bucket per distance, each
// keeping at most `capacity` rows, and a bound past which no offered row
// can be among them any more, so that most rows cost one comparison.
class HammingShortlist {
 public:
  HammingShortlist(uint64_t d, size_t capacity) : buckets_(d + 1), capacity_(capacity), bound_(d) {}
  void offer(uint32_t distance, uint64_t row) {
    if (distance > bound_ || buckets_[distance].size() >= capacity_) return;
    buckets_[distance].push_back(row);
    if (++held_ <= capacity_) return;
    // The farthest bucket is no longer needed once the nearer ones fill
    // the list on their own.
    while (bound_ > 0 && held_ - buckets_[bound_].size() >= capacity_) {
      held_ -= buckets_[bound_].size();
      buckets_[bound_].clear();
      --bound_;
    }
  }
  // The rows kept, in ascending row order.
  std::vector<uint64_t> rows() const;

 private:
  std::vector<std::vector<uint64_t>> buckets_;
  size_t capacity_;
  uint64_t bound_;     // rows farther than this are not kept
  size_t held_ = 0;    // rows in buckets 0..bound_
};

// Scores rows of one codec and dimension against one query from their codes.
class CodeScorer {
 public:
  // None when the codec and metric are scored on decoded rows instead:
  // Float32 rows, L1 and LInf on every codec but Float16, TurboQuant under L2, L2Squared and the cosine metrics when
  // the dimension is not a power of two. The query must hold d values.
  static std::optional<CodeScorer> make(VectorCodec codec, const PreparedQuery& query);

  // The ranking value of one row's payload (vector_row_byte_width bytes).
  float ranking(const uint8_t* payload) const;

  // Bit1 under L2 or L2Squared from dimension 64: a search first keeps the
  // hamming_candidates(k) rows of smallest `hamming` (ties to the earlier
  // row) and ranks only those by `ranking`.
  bool hamming_prefilter() const { return !signs_.empty(); }
  // The number of places where a Bit1 payload's sign bits differ from the
  // query's (bit set: a value not below zero). Padding bits are not counted.
  uint32_t hamming(const uint8_t* payload) const;

 private:
  CodeScorer(VectorCodec codec, const PreparedQuery& query);

  VectorCodec codec_;
  const PreparedQuery* query_;
  HalfKernelKind half_;
  float sum_ = 0.0f;  // W: the query's values added in index order
  // The query's 8-bit codes and their scale, for the integer estimates.
  std::vector<int8_t> codes_;
  float code_scale_ = 0.0f;
  // Bit1: per sign byte j, table[j * 256 + b] is the query's dot product with
  // the +-1 pattern of byte value b. TurboQuant: the rotated query, and for
  // 2 and 4 bits per code byte j the dot table and the table of squared
  // codebook values of byte value b (`squares`).
  std::vector<float> table_;
  std::vector<float> squares_;
  std::vector<float> rotated_;
  // Bit1 prefilter: the query's sign bits, Bit1's bit order.
  std::vector<uint8_t> signs_;
  uint32_t (*hamming_)(const uint8_t* a, const uint8_t* b, size_t bytes, uint8_t last_mask) = nullptr;
  uint8_t last_mask_ = 0xff;
  unsigned bits_ = 0;
  uint64_t padded_ = 0;
  bool byte_tables_ = false;
};

}  // namespace zarn::compute
