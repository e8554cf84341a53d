// The group codes of key columns, kept in the table's derived state (see
// table_state.h): per key text the column's distinct strings in code order
// and one 16-bit code per row (24-bit for a text column of more values than
// those number). The aggregation kernels build and validate entries; readers
// of dictionary output look up current ones.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/memory.h"
#include "storage/table/table_state.h"

namespace zarn::storage {

// Codes of up to 24 bits, one per row, kept as their low 16 bits and their
// high 8 apart: three bytes a row, where whole 32-bit codes took four.
// Left unset when sized, so that the workers that fill them first touch
// their pages (zeroing them first cost a serial pass over every row).
struct WideCodes {
  memory::ScratchVector<uint16_t> low;
  memory::ScratchVector<uint8_t> high;

  static constexpr uint32_t kMaxCodes = uint32_t{1} << 24;
  uint64_t size() const { return low.size(); }
  bool empty() const { return low.empty(); }
  uint32_t at(uint64_t row) const { return low[row] | uint32_t{high[row]} << 16; }
};

// What the file's deleted rows take from a record's codes: each code's
// deleted rows and its first live row.
struct DeletedCodeCounts {
  std::vector<uint64_t> deleted;     // per code: its deleted rows
  std::vector<uint64_t> first_live;  // per code: its first live row; UINT64_MAX for none
};

// DeletedCodeCounts kept with a record for the footer (held weakly, as any
// object) they were counted over. Deleted rows change only with the
// footer, so a table read again and again after a DELETE walks its deleted
// rows once, not per statement. A copy starts empty.
class DeletedCodeMemo {
 public:
  DeletedCodeMemo() = default;
  DeletedCodeMemo(const DeletedCodeMemo&) {}
  DeletedCodeMemo& operator=(const DeletedCodeMemo&) {
    std::lock_guard hold(lock_);
    footer_.reset();
    counts_.reset();
    return *this;
  }
  // The counts kept for this footer, or null.
  std::shared_ptr<const DeletedCodeCounts> for_footer(const std::shared_ptr<const void>& footer) const {
    std::lock_guard hold(lock_);
    return footer_.lock() == footer ? counts_ : nullptr;
  }
  void keep(const std::shared_ptr<const void>& footer, std::shared_ptr<const DeletedCodeCounts> counts) const {
    std::lock_guard hold(lock_);
    footer_ = footer;
    counts_ = std::move(counts);
  }

 private:
  mutable std::mutex lock_;
  mutable std::weak_ptr<const void> footer_;
  mutable std::shared_ptr<const DeletedCodeCounts> counts_;
};

struct GroupCodes {
  std::vector<std::string> values;  // distinct strings, in code order
  // One per table row, indexing `values`; left unset when sized, so that
  // the workers that fill it first touch its pages.
  memory::ScratchVector<uint16_t> codes;
  uint64_t row_count = 0;           // rows the codes were built for
  // Records of an integer column hold its values here, in code order
  // (`values` then stays empty).
  std::vector<int64_t> numbers;
  // Records that keep NULL apart give it a code of its own; its place in
  // the value list holds a placeholder.
  std::optional<uint16_t> null_code;
  // Records of a text column of more values than 16-bit codes number hold
  // one code per row here instead (`codes` then stays empty), NULL's code
  // in wide_null_code. A deleted row's code is any code of the record.
  WideCodes wide_codes;
  std::optional<uint32_t> wide_null_code;
  // Filled by the code counts on a file with deleted rows.
  DeletedCodeMemo deleted_memo;
};

// An entry as handed out: the shared codes and the small results kept with
// them.
struct GroupCodesEntry {
  std::shared_ptr<const GroupCodes> codes;
  bool has_nulls = false;
  std::optional<uint16_t> max_code;  // none when there are no codes
  // An entry without codes that is no decline: the column was grouped once
  // at the entry's stamp, its codes not kept yet.
  bool folded_once = false;
};

// The group codes of one stamp of a table, a part of its derived state. The
// entries of every table share one bound: at most kMaxEntries entries and
// kMaxBytes bytes, the least recently used going first; parts a change
// dropped give their entries and bytes back as they go.
class GroupCodeCache {
 public:
  static constexpr size_t kMaxEntries = 63;
  static constexpr uint64_t kMaxBytes = uint64_t{256} << 20;

  GroupCodeCache();
  ~GroupCodeCache();
  GroupCodeCache(const GroupCodeCache&) = delete;
  GroupCodeCache& operator=(const GroupCodeCache&) = delete;

  // The entry, without touching its use.
  std::optional<GroupCodesEntry> peek(const std::string& key) const;
  // The entry, which counts as used now (eviction takes the least recently
  // used first).
  std::optional<GroupCodesEntry> use(const std::string& key);
  // Stores the entry, then evicts the least recently used entries of every
  // table until the bound holds.
  void insert(const std::string& key, GroupCodesEntry entry);

  // The bytes of every table's entries.
  static uint64_t total_bytes();

 private:
  friend struct GroupCodeBudget;
  struct Slot {
    GroupCodesEntry entry;
    uint64_t last_use = 0;
    uint64_t bytes = 0;
  };
  // Guarded by the shared bound's lock.
  std::unordered_map<std::string, Slot> slots_;
};

}  // namespace zarn::storage
