// The placement step of a counting sort run in chunks side by side: from
// each chunk's count of items per bucket, the buckets laid out one after
// another, and within a bucket the chunks in order, so that items scattered
// chunk by chunk keep their order inside each bucket.
#pragma once

#include <cstddef>
#include <vector>

#include "common/tasks/parallel.h"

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

// The whole counting sort's placement of n items over `chunks` chunks on
// the pool: each chunk's items counted per bucket (`bucket_of(i)`, asked
// twice per item and answering alike), the buckets laid out as above, then
// `place(i, position)` for every item, a chunk's items in order, so that
// items keep their order within a bucket. Returns the buckets' starts and,
// last, the total.
template <class T, class BucketOf, class Place>
std::vector<T> place_by_bucket(size_t n, size_t chunks, size_t buckets, BucketOf&& bucket_of, Place&& place) {
  auto chunk_begin = [&](size_t c) { return c * n / chunks; };
  std::vector<T> at(chunks * buckets, 0);  // counts, then each chunk's next position per bucket
  for_each(chunks, [&](size_t c) {
    T* count = at.data() + c * buckets;
    for (size_t i = chunk_begin(c), e = chunk_begin(c + 1); i < e; ++i) ++count[bucket_of(i)];
  });
  std::vector<T> starts = bucket_offsets(at, chunks, buckets);
  for_each(chunks, [&](size_t c) {
    T* next = at.data() + c * buckets;
    for (size_t i = chunk_begin(c), e = chunk_begin(c + 1); i < e; ++i) place(i, next[bucket_of(i)]++);
  });
  return starts;
}

}  // namespace zarn::parallel
