// Reading the pending-row log's records back (see row_log_records.h).
#include "storage/file/log/row_log_records.h"

#include <set>

#include "storage/file/format/utf8_text.h"

namespace zarn::storage::log_records {

// Steps over one column's k values in a record's group.
bool skip_values(LogReader& r, int group, uint64_t k) {
  // Groups 0 and 1 take 8 bytes a value and group 3 one byte, so a single skip covers the column;
  // group 2 values each carry a 32-bit length and must be walked.
  if (group == 0 || group == 1) return r.skip_within(8 * k);
  if (group == 3) return r.skip_within(k);
  for (uint64_t i = 0; i < k; ++i) {
    uint32_t len = 0;
    if (!r.read_le(len) || !r.skip_within(len)) return false;
  }
  return true;
}

// Steps over one record; true when the whole record lies before the limit.
// With `least`, the record's smallest id is also read (none for no rows).
bool skip_record(LogReader& r, uint64_t& rows, std::optional<uint64_t>* least) {
  uint64_t k = 0;
  // The bound keeps 8 * k from wrapping: a k of 2^61 would give 0, and the skip over the ids would
  // then succeed without moving.
  if (!r.read_le(k) || k >= kMaxRecordRows) return false;
  if (least) {
    least->reset();
    for (uint64_t i = 0; i < k; ++i) {
      uint64_t id = 0;
      if (!r.read_le(id)) return false;
      *least = *least ? std::min(**least, id) : id;
    }
  } else if (!r.skip_within(8 * k)) {
    return false;
  }
  for (int group = 0; group < 4; ++group) {
    uint32_t count = 0;
    if (!r.read_le(count)) return false;
    for (uint32_t c = 0; c < count; ++c) {
      uint16_t name_len = 0;
      if (!r.read_le(name_len) || !r.skip_within(name_len) || !skip_values(r, group, k)) return false;
    }
  }
  // Set only on success; after a false return `rows` is unchanged, though `least` may hold the
  // minimum of the ids read so far.
  rows = k;
  return true;
}

// After a false return `out` may already hold the columns decoded before the failure.
bool read_record_columns(LogReader& r, uint64_t k, PendingColumns& out) {
  std::string raw;
  std::set<std::string> seen;
  for (int group = 0; group < 4; ++group) {
    uint32_t count = 0;
    if (!r.read_le(count)) return false;
    for (uint32_t c = 0; c < count; ++c) {
      if (!r.read_name(raw)) return false;
      std::string name = utf8_lossy(raw);
      // One set serves all four groups and holds decoded names, so a name met in group 0 shuts out
      // the same name in group 2.
      const bool keep = seen.insert(name).second;
      if (group == 0 || group == 1) {
        std::vector<uint64_t> words(k);
        if (!r.read_exact_within(words.data(), 8 * k)) return false;
        // A repeated column is dropped only after its values are read, which leaves the reader at
        // the next column.
        if (!keep) continue;
        if (group == 0) {
          out.ints[name].assign(words.begin(), words.end());
        } else {
          std::vector<double>& v = out.floats[name];
          v.resize(k);
          // The words hold the doubles' bit patterns, so they are copied as bytes; assigning them
          // would convert them as integers.
          std::memcpy(v.data(), words.data(), 8 * k);
        }
      } else if (group == 2) {
        std::vector<std::string> values(k);
        for (uint64_t i = 0; i < k; ++i) {
          uint32_t len = 0;
          // Checked before the resize, so a damaged length cannot ask for up to 4 GiB.
          if (!r.read_le(len) || len > r.remaining()) return false;
          values[i].resize(len);
          if (!r.read_exact_within(values[i].data(), len)) return false;
        }
        if (keep) out.strings[name] = std::move(values);
      } else {
        std::vector<uint8_t> values(k);
        if (!r.read_exact_within(values.data(), k)) return false;
        for (uint8_t& b : values) b = b != 0;
        if (keep) out.bools[name] = std::move(values);
      }
    }
  }
  return true;
}

}  // namespace zarn::storage::log_records
