/*
 * Marks rows deleted in memory and copies ranges out of the deleted-row bitmap. Both rest on one
 * bit order: row r is bit r % 8, counted from the lowest, of byte r / 8. A delete first turns the
 * id into a row index, then marks that row under the handle from write_rows, with the live count
 * and the change note updated in the same scope.
 */
#include "storage/file/delete/soft_deletes.h"

#include <algorithm>

#include "storage/durability/change_counter.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/mmap_scan/unwritten_count.h"

namespace zarn::storage {

namespace {

// Sets bit r, growing the bitmap with zero bytes; true when it was clear.
bool mark(std::vector<uint8_t>& bits, uint64_t r) {
  // Row 17 needs byte 2, so a shorter bitmap grows to 3 bytes and the mask is 1 << 1.
  if (bits.size() <= r / 8) bits.resize(r / 8 + 1, 0);
  const uint8_t mask = static_cast<uint8_t>(1u << (r % 8));
  const bool was_clear = (bits[r / 8] & mask) == 0;
  bits[r / 8] |= mask;
  return was_clear;
}

}  // namespace

std::vector<uint8_t> slice_bitmap(std::span<const uint8_t> bits, uint64_t start, uint64_t end) {
  const uint64_t count = end > start ? end - start : 0;
  std::vector<uint8_t> out((count + 7) / 8, 0);
  if (bits.empty() || count == 0) return out;
  if (start % 8 == 0) {
    const uint64_t first = start / 8;
    if (first < bits.size()) {
      const uint64_t n = std::min<uint64_t>(bits.size() - first, out.size());
      std::copy_n(bits.begin() + static_cast<ptrdiff_t>(first), n, out.begin());
    }
    // The last copied byte may hold bits of rows past `end`. With count 11 the output has 2 bytes,
    // and the mask 0b111 keeps just rows 8 to 10.
    if (count % 8 != 0) out.back() &= static_cast<uint8_t>((1u << (count % 8)) - 1);
    return out;
  }
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t b = start + i;
    if (b / 8 < bits.size() && (bits[b / 8] >> (b % 8)) & 1) out[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  return out;
}

bool delete_pending_id(OnDemandStorage& t, uint64_t id) {
  const uint64_t p = pending_row_count(t);
  if (p == 0) return false;
  uint64_t r = 0;
  {
    auto ids = t.read_ids();
    const uint64_t n = ids->size();
    if (n == 0) return false;
    if ((*ids)[n - 1] == id) {
      r = n - 1;
    } else {
      // Pending rows are the tail of the ids: with n = 10 and p = 3 the search starts at index 7.
      // The min keeps it from starting before the first id.
      const auto first = ids->begin() + static_cast<ptrdiff_t>(n - std::min(p, n));
      auto it = std::find(first, ids->end(), id);
      if (it == ids->end()) return false;
      r = static_cast<uint64_t>(it - ids->begin());
    }
  }
  {
    auto held = t.write_rows(row_field::kDeleted);
    auto& deleted = held.deleted();
    // A bit already set returns here, so deleting a row twice lowers the active count once.
    if (!mark(deleted, r)) return false;
    t.active_count_fetch_sub(1);
    note_table_write(t.path());
  }
  return true;
}

}  // namespace zarn::storage
