#include "storage/file/mmap_scan/text_filters/plain_text_equal.h"

#include <algorithm>

#include "common/byte_search.h"
#include "storage/file/mmap_scan/text_filters/text_chunk_scan.h"

namespace zarn::storage {

namespace {

// Enough of the data area to tell the needle's rare bytes from its common
// ones (a shared prefix, digits), yet little next to a group's texts.
constexpr uint64_t kSampleBytes = 4096;

// The last row in [from, rows) that starts at or before `at`, given that
// `from` does: galloping from `from`, since the places found ascend.
uint64_t last_row_starting_by(const PlainTexts& texts, uint64_t from, uint64_t rows, uint64_t at) {
  uint64_t lo = from, step = 1;
  while (lo + step < rows && texts.offset(lo + step) <= at) {
    lo += step;
    step *= 2;
  }
  uint64_t hi = std::min(rows, lo + step);
  while (hi - lo > 1) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (texts.offset(mid) <= at) lo = mid;
    else hi = mid;
  }
  return lo;
}

}  // namespace

bool scan_plain_equal(std::string_view value, const ColumnGroup& g, uint64_t cap, std::vector<uint64_t>& out) {
  const std::optional<PlainTexts> texts = plain_texts(g);
  if (!texts) return false;
  const uint64_t rows = g.rows;
  if (value.empty()) {
    collect_rows(g, 0, rows, cap, g.all_live(), out,
                 [&](uint64_t r) { return texts->offset(r + 1) == texts->offset(r); });
    return true;
  }
  if (rows == 0) return true;
  // Rows past the group's row count are not the group's: their bytes are
  // not searched.
  const uint64_t end = texts->offset(rows), k = value.size();
  const ByteSearcher searcher(value, Bytes(texts->data, std::min(end, kSampleBytes)));
  uint64_t row = 0;
  for (uint64_t at = searcher.find(texts->data, end, 0); at < end && out.size() < cap;) {
    // Rows of length zero share their start with the row after them: the
    // last row starting by `at` is the one that can hold the text there.
    row = last_row_starting_by(*texts, row, rows, at);
    if (texts->offset(row) == at && texts->offset(row + 1) - at == k) {
      if (g.live(row)) out.push_back(g.first_position + row);
      at = searcher.find(texts->data, end, at + k);
    } else {
      at = searcher.find(texts->data, end, at + 1);
    }
  }
  return true;
}

}  // namespace zarn::storage
