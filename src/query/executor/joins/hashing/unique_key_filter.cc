/*
 * Building takes two passes over the left keys: one finds their range and count, the other sets a
 * bit per key and gives up on the first repeat. Folding then cuts the right rows into pieces,
 * tests them in parallel waves and hands the survivors on. A wave's closes wait until all its
 * folds have returned, so they run one at a time and in row order.
 */
#include "query/executor/joins/hashing/unique_key_filter.h"

#include <arrow/api.h>

#include <algorithm>
#include <limits>

#include "common/tasks/cancel.h"
#include "common/tasks/parallel.h"

namespace zarn::query::joins {

namespace {

// Pieces of the size the hash join's probe hands a fold that carries them
// through further joins.
constexpr int64_t kPieceRows = 1 << 14;
constexpr int64_t kFewestPieceRows = 1 << 13;
// A full span takes 2^28 bits, or 32 MiB; at 64 values a key the bitmap holds at most one 8-byte
// word per key.
constexpr uint64_t kWidestSpan = uint64_t{1} << 28;
constexpr uint64_t kSpanPerKey = 64;

}  // namespace

FastPath<UniqueKeyFilter> UniqueKeyFilter::of(const arrow::Array& left_keys) {
  if (left_keys.type_id() != arrow::Type::INT64) return not_applicable;
  const auto& keys = static_cast<const arrow::Int64Array&>(left_keys);
  const int64_t n = keys.length();
  int64_t low = std::numeric_limits<int64_t>::max(), high = std::numeric_limits<int64_t>::min();
  int64_t held = 0;
  for (int64_t r = 0; r < n; ++r) {
    if (keys.IsNull(r)) continue;
    low = std::min(low, keys.Value(r));
    high = std::max(high, keys.Value(r));
    ++held;
  }
  UniqueKeyFilter f;
  // The span stays 0, so the range test rejects every value before the empty bitmap is read.
  if (held == 0) return f;  // holds nothing
  // Unsigned arithmetic keeps distant keys from overflowing; keys at both ends of the int64 range
  // wrap the span to 0, which is declined below.
  const uint64_t span = static_cast<uint64_t>(high) - static_cast<uint64_t>(low) + 1;
  if (span == 0 || span > kWidestSpan || span > kSpanPerKey * static_cast<uint64_t>(held)) return not_applicable;
  f.low_ = low;
  f.span_ = span;
  f.bits_.assign((span + 63) / 64, 0);
  for (int64_t r = 0; r < n; ++r) {
    if (keys.IsNull(r)) continue;
    // With low 100, key 170 is at 70: word 1, bit 6.
    const uint64_t at = static_cast<uint64_t>(keys.Value(r)) - static_cast<uint64_t>(low);
    uint64_t& word = f.bits_[at >> 6];
    const uint64_t bit = uint64_t{1} << (at & 63);
    // A repeated key would give its right rows once per left row.
    if (word & bit) return not_applicable;
    word |= bit;
  }
  return f;
}

Status UniqueKeyFilter::fold_pieces(const BatchPtr& rows, const arrow::Array& keys, const JoinPieceFold& fold) const {
  if (keys.type_id() != arrow::Type::INT64 || keys.length() != rows->num_rows())
    return invalid_data("a key filter's keys must be 64-bit integers beside its rows");
  const auto& probe = static_cast<const arrow::Int64Array&>(keys);
  // The pointer already accounts for a sliced array's offset, so it and IsNull take the same row
  // numbers.
  const int64_t* value = probe.raw_values();
  const bool nulls = probe.null_count() != 0;
  const int64_t n = rows->num_rows();
  const size_t workers = std::max<size_t>(1, parallel::concurrency());
  // Aims at two pieces per worker, rounded up: 200000 rows on 8 workers give 12500 a piece, within
  // the bounds, hence 16 pieces in two waves.
  const int64_t fair = (n + static_cast<int64_t>(2 * workers) - 1) / static_cast<int64_t>(2 * workers);
  const int64_t piece_rows = std::clamp<int64_t>(fair, kFewestPieceRows, kPieceRows);
  // Without rows there is still one empty piece, so the fold is called and closed once.
  const auto pieces = static_cast<size_t>(std::max<int64_t>(1, (n + piece_rows - 1) / piece_rows));
  for (size_t w0 = 0; w0 < pieces; w0 += workers) {
    ZARN_TRY(check_cancelled());
    const size_t count = std::min(workers, pieces - w0);
    // Each task writes only its own slot, so no lock is needed.
    std::vector<Status> status(count);
    parallel::for_each(count, [&](size_t k) {
      const int64_t from = static_cast<int64_t>(w0 + k) * piece_rows;
      const int64_t to = std::min(n, from + piece_rows);
      std::vector<uint32_t> kept;
      kept.reserve(static_cast<size_t>(to - from));
      // Kept positions count from the piece's start, as they index the slice taken below.
      for (int64_t r = from; r < to; ++r)
        if (holds(value[r]) && !(nulls && probe.IsNull(r))) kept.push_back(static_cast<uint32_t>(r - from));
      BatchPtr piece = rows->Slice(from, to - from);
      if (static_cast<int64_t>(kept.size()) != to - from) {
        auto taken = take_batch_rows(piece, kept);
        if (!taken.ok()) {
          status[k] = std::move(taken).error();
          return;
        }
        piece = std::move(*taken);
      }
      status[k] = fold.fold(w0 + k, std::move(piece));
    });
    // The first error in piece order ends the loop, leaving that piece and later ones unclosed
    // even if their folds succeeded.
    for (size_t k = 0; k < count; ++k) {
      ZARN_TRY(std::move(status[k]));
      ZARN_TRY(fold.close(w0 + k));
    }
  }
  return ok_status();
}

}  // namespace zarn::query::joins
