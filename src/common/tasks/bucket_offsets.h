// The placement step of a counting sort run in chunks side by side: from
// each chunk's count of items per bucket, the buckets laid out one after
// another, and within a bucket the chunks in order, so that items scattered
// chunk by chunk keep their order inside each bucket.
#pragma once

#include <cstddef>
#include <vector>

namespace zarn::parallel {

// `counts` holds chunk c's count for bucket b at [c * buckets + b]; each
// becomes the position chunk c's first item of bucket b goes to. Returns
// the buckets' starts and, last, the total.
template <class T>
std::vector<T> bucket_offsets(std::vector<T>& counts, size_t chunks, size_t buckets) {
  std::vector<T> starts(buckets + 1, 0);
  T total = 0;
  for (size_t b = 0; b < buckets; ++b) {
    starts[b] = total;
    for (size_t c = 0; c < chunks; ++c) {
      const T count = counts[c * buckets + b];
      counts[c * buckets + b] = total;
      total += count;
    }
  }
  starts[buckets] = total;
  return starts;
}

}  // namespace zarn::parallel
