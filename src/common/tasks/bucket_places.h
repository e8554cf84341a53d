// The offsets of a stable scatter done in parallel chunks: entries counted
// per (chunk, bucket), then placed bucket by bucket and, within a bucket,
// chunk by chunk, so that each bucket keeps its entries in their order.
#pragma once

#include <cstddef>
#include <vector>

namespace zarn::parallel {

// `at[c * buckets + b]` holds the count of chunk c's entries in bucket b on
// entry and that chunk's first place in bucket b on return. Returns each
// bucket's first place, the total last (buckets + 1 values).
inline std::vector<size_t> bucket_places(std::vector<size_t>& at, size_t chunks, size_t buckets) {
  std::vector<size_t> starts(buckets + 1, 0);
  size_t total = 0;
  for (size_t b = 0; b < buckets; ++b) {
    starts[b] = total;
    for (size_t c = 0; c < chunks; ++c) {
      const size_t count = at[c * buckets + b];
      at[c * buckets + b] = total;
      total += count;
    }
  }
  starts[buckets] = total;
  return starts;
}

}  // namespace zarn::parallel
