/*
 * Runs nearest-vector searches directly on Arrow columns. Binary columns are scanned here, in
 * parallel chunks with one hit list per task that are merged at the end, because each blob must be
 * checked and perhaps copied. Fixed-size lists already hold their floats in one run, so they are
 * passed as a span to the shared row search.
 */
#include "compute/vector_column_topk.h"

#include <arrow/array.h>
#include <arrow/type.h>

#include <algorithm>

#include "common/tasks/parallel.h"

namespace zarn::compute {

std::vector<TopkHit> binary_column_topk(const arrow::BinaryArray& array, const PreparedQuery& query, uint64_t k) {
  uint64_t n = static_cast<uint64_t>(array.length());
  if (k == 0 || n == 0 || query.values.empty()) return {};
  size_t kk = static_cast<size_t>(std::min(n, k));
  size_t want = query.values.size() * 4;
  const F32Kernels& kernels = active_kernels();
  size_t tasks = std::max<size_t>(1, parallel::concurrency());
  uint64_t chunk = (n + tasks - 1) / tasks;
  // One list per task, so the tasks insert without locking.
  std::vector<HitList> lists(tasks, HitList(kk));
  parallel::for_each(tasks, [&](size_t t) {
    uint64_t end = std::min(n, (t + 1) * chunk);
    std::vector<float> copy;
    for (uint64_t r = t * chunk; r < end; ++r) {
      if (array.IsNull(static_cast<int64_t>(r))) continue;
      std::string_view blob = array.GetView(static_cast<int64_t>(r));
      if (blob.size() != want) continue;
      const float* row;
      // Blobs can start at any byte, and reading floats in place needs an address that is a
      // multiple of 4; other blobs go through a copy.
      if (reinterpret_cast<uintptr_t>(blob.data()) % alignof(float) == 0) {
        row = reinterpret_cast<const float*>(blob.data());
      } else {
        // Kept in a variable outside the if, so that row stays valid while the blob is scored.
        copy = copy_le_f32_chunks(blob);
        row = copy.data();
      }
      float v = ranking_value(query, row, query.values.size(), kernels);
      lists[t].insert({r, ranking_key(v, query.metric), 0.0f, v});
    }
  });
  HitList merged(kk);
  for (const HitList& l : lists)
    for (const TopkHit& h : l.hits()) merged.insert(h);
  return std::move(merged).finish(query.metric);
}

Result<std::vector<TopkHit>> fixed_list_topk(const arrow::FixedSizeListArray& array, const PreparedQuery& query,
                                             uint64_t k) {
  if (k == 0 || array.length() == 0 || query.values.empty()) return std::vector<TopkHit>{};
  const auto& child = array.values();
  if (child->type_id() != arrow::Type::FLOAT) return invalid_input("FixedSizeList child must be Float32Array");
  const auto& floats = static_cast<const arrow::FloatArray&>(*child);
  // The list may be a slice: its rows start at its offset in the child.
  int64_t size = array.value_length();
  // In floats, not rows: a slice starting at list 2 with 3 values per list begins at float 6.
  int64_t first = array.offset() * size;
  // Clamped because a negative count would turn into a huge size in the cast.
  int64_t available = std::max<int64_t>(0, floats.length() - first);
  std::span<const float> data(floats.raw_values() + first, static_cast<size_t>(available));
  return f32_rows_topk(data, static_cast<uint64_t>(array.length()), query.values.size(), query, k);
}

std::optional<uint64_t> vector_column_dimension(const arrow::Array& column) {
  if (column.type_id() == arrow::Type::FIXED_SIZE_LIST)
    return static_cast<uint64_t>(static_cast<const arrow::FixedSizeListArray&>(column).value_length());
  if (column.type_id() == arrow::Type::BINARY) {
    const auto& bin = static_cast<const arrow::BinaryArray&>(column);
    // Only the first non-null blob decides, so blobs of other lengths go unnoticed here; the
    // division drops leftover bytes, and 10 bytes give 2.
    for (int64_t i = 0; i < bin.length(); ++i)
      if (!bin.IsNull(i)) return bin.GetView(i).size() / 4;
  }
  return std::nullopt;
}

}  // namespace zarn::compute
