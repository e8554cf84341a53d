/*
 * Keeps a set of distinct rows across calls and reports which rows of each new batch are not yet
 * in it. add_new first encodes the whole batch into local buffers and then inserts row by row,
 * into the word table for single integer cells and into the slot table for all others. Both tables
 * use linear probing and double before they pass half full, so a probe always meets a free place.
 * Slots refer to keys by index into `ends_`, so `bytes_` may be reallocated freely.
 */
#include "query/executor/set_operations/seen_rows.h"

#include <arrow/api.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <utility>

namespace zarn::query {

namespace {

// Tag and raw bytes have a fixed width for each T, so an encoded cell can be followed directly by
// the next one without a separator. The bytes are in the machine's own order, which is enough for
// comparing keys in memory.
template <class T>
void put(std::string& out, char tag, T value) {
  out.push_back(tag);
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

// The length before the text keeps neighbouring cells apart: without it the rows ("a", "bc") and
// ("ab", "c") could not be told apart by their letters.
void put_text(std::string& out, char tag, std::string_view s) {
  put(out, tag, static_cast<uint64_t>(s.size()));
  out.append(s);
}

void put_double(std::string& out, double d) {
  if (std::isnan(d)) return out.push_back('n');
  if (d == std::trunc(d) && std::fabs(d) < 9.2e18) return put(out, 'i', static_cast<int64_t>(d));
  put(out, 'f', d);  // never -0.0 here: zero took the integer form
}

// Values above INT64_MAX get a tag of their own, because UINT64_MAX has the same eight bytes as
// the signed -1.
void put_unsigned(std::string& out, uint64_t v) {
  if (v <= static_cast<uint64_t>(INT64_MAX)) return put(out, 'i', static_cast<int64_t>(v));
  put(out, 'u', v);
}

// Must agree with the cases of put_cell. add_new asks this for each column before it encodes a
// row, so a batch of an unsupported type is turned down even when it has no rows.
bool encodable(const arrow::DataType& t) {
  switch (t.id()) {
    case arrow::Type::BOOL: case arrow::Type::INT8: case arrow::Type::INT16: case arrow::Type::INT32:
    case arrow::Type::INT64: case arrow::Type::UINT8: case arrow::Type::UINT16: case arrow::Type::UINT32:
    case arrow::Type::UINT64: case arrow::Type::FLOAT: case arrow::Type::DOUBLE: case arrow::Type::DATE32:
    case arrow::Type::DATE64: case arrow::Type::TIMESTAMP: case arrow::Type::STRING: case arrow::Type::LARGE_STRING:
    case arrow::Type::BINARY: case arrow::Type::LARGE_BINARY: case arrow::Type::NA:
      return true;
    case arrow::Type::DICTIONARY: return encodable(*static_cast<const arrow::DictionaryType&>(t).value_type());
    default: return false;
  }
}

// Appends the cell's encoding (of a type `encodable` accepts).
bool put_cell(std::string& out, const arrow::Array& a, int64_t row) {
  if (a.IsNull(row)) {
    out.push_back('0');
    return true;
  }
  switch (a.type_id()) {
    // Booleans carry their own tag, so true is not the same row value as the integer 1.
    case arrow::Type::BOOL: put(out, 'b', static_cast<uint8_t>(static_cast<const arrow::BooleanArray&>(a).Value(row))); return true;
    case arrow::Type::INT8: put(out, 'i', int64_t{static_cast<const arrow::Int8Array&>(a).Value(row)}); return true;
    case arrow::Type::INT16: put(out, 'i', int64_t{static_cast<const arrow::Int16Array&>(a).Value(row)}); return true;
    case arrow::Type::INT32: put(out, 'i', int64_t{static_cast<const arrow::Int32Array&>(a).Value(row)}); return true;
    case arrow::Type::INT64: put(out, 'i', static_cast<const arrow::Int64Array&>(a).Value(row)); return true;
    case arrow::Type::UINT8: put_unsigned(out, static_cast<const arrow::UInt8Array&>(a).Value(row)); return true;
    case arrow::Type::UINT16: put_unsigned(out, static_cast<const arrow::UInt16Array&>(a).Value(row)); return true;
    case arrow::Type::UINT32: put_unsigned(out, static_cast<const arrow::UInt32Array&>(a).Value(row)); return true;
    case arrow::Type::UINT64: put_unsigned(out, static_cast<const arrow::UInt64Array&>(a).Value(row)); return true;
    case arrow::Type::FLOAT: put_double(out, static_cast<const arrow::FloatArray&>(a).Value(row)); return true;
    case arrow::Type::DOUBLE: put_double(out, static_cast<const arrow::DoubleArray&>(a).Value(row)); return true;
    // Dates and timestamps by their number, as the rows' concatenation reads
    // an integer beside them.
    case arrow::Type::DATE32: put(out, 'i', int64_t{static_cast<const arrow::Date32Array&>(a).Value(row)}); return true;
    case arrow::Type::DATE64: put(out, 'i', static_cast<const arrow::Date64Array&>(a).Value(row)); return true;
    case arrow::Type::TIMESTAMP: put(out, 'i', static_cast<const arrow::TimestampArray&>(a).Value(row)); return true;
    case arrow::Type::STRING: put_text(out, 's', static_cast<const arrow::StringArray&>(a).GetView(row)); return true;
    case arrow::Type::LARGE_STRING: put_text(out, 's', static_cast<const arrow::LargeStringArray&>(a).GetView(row)); return true;
    // Binary has a different tag from text, so equal bytes in a text and a binary column stay two
    // values.
    case arrow::Type::BINARY: put_text(out, 'x', static_cast<const arrow::BinaryArray&>(a).GetView(row)); return true;
    case arrow::Type::LARGE_BINARY: put_text(out, 'x', static_cast<const arrow::LargeBinaryArray&>(a).GetView(row)); return true;
    case arrow::Type::DICTIONARY: {
      const auto& d = static_cast<const arrow::DictionaryArray&>(a);
      // Encodes the value behind the key, so a dictionary column matches a plain one, and a NULL
      // entry in the dictionary is encoded as NULL.
      return put_cell(out, *d.dictionary(), d.GetValueIndex(row));
    }
    case arrow::Type::NA: out.push_back('0'); return true;
    default: return false;
  }
}

}  // namespace

// Key i runs from the end of key i - 1 to its own end. With ends 11 and 20, key 1 is bytes 11 to
// 19.
std::string_view SeenRows::key_at(uint64_t index) const {
  const uint64_t begin = index == 0 ? 0 : ends_[index - 1];
  return std::string_view(bytes_).substr(begin, ends_[index] - begin);
}

// Call only after grow has made room: the mask needs a table that is not empty, and the loop ends
// only at a match or a free slot. Comparing the stored hash first avoids most byte comparisons.
SeenRows::Slot& SeenRows::slot_of(std::string_view key, uint64_t hash) {
  const size_t mask = slots_.size() - 1;
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    Slot& s = slots_[at];
    if (s.key == 0 || (s.hash == hash && key_at(s.key - 1) == key)) return s;
  }
}

// Stored hashes are reused and no keys are compared, since the old slots already hold distinct
// rows. Each slot is placed anew because the mask has changed.
void SeenRows::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(std::max<size_t>(64, old.size() * 2), Slot{});
  const size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.key == 0) continue;
    size_t at = s.hash & mask;
    while (slots_[at].key != 0) at = (at + 1) & mask;
    slots_[at] = s;
  }
}

namespace {

// Fibonacci hashing: the product's high bits spread consecutive numbers
// (the usual keys) over the whole table.
size_t word_home(uint64_t word, size_t slots) {
  return static_cast<size_t>((word * 0x9E3779B97F4A7C15ull) >> (64 - std::countr_zero(slots)));
}

}  // namespace

void SeenRows::grow_words() {
  std::vector<uint64_t> old = std::move(words_);
  words_.assign(std::max<size_t>(64, old.size() * 2), 0);
  const size_t mask = words_.size() - 1;
  for (uint64_t w : old) {
    if (w == 0) continue;
    size_t at = word_home(w, words_.size());
    while (words_[at] != 0) at = (at + 1) & mask;
    words_[at] = w;
  }
}

bool SeenRows::add_word(uint64_t word) {
  // Zero marks a free place in `words_`, so the number 0 is tracked by a flag; exchange returns
  // the old flag, making only the first 0 new.
  if (word == 0) return !std::exchange(zero_seen_, true);
  // Grows before the mask is taken, which also creates the table on first use. With 64 places, the
  // 33rd word gives 66 > 64 and doubles it to 128.
  if (2 * (word_count_ + 1) > words_.size()) grow_words();
  const size_t mask = words_.size() - 1;
  for (size_t at = word_home(word, words_.size());; at = (at + 1) & mask) {
    if (words_[at] == word) return false;
    if (words_[at] == 0) {
      words_[at] = word;
      ++word_count_;
      return true;
    }
  }
}

FastPath<std::vector<int64_t>> SeenRows::add_new(const arrow::RecordBatch& rows) {
  // Taken once: a batch hands out each column under a lock.
  const arrow::ArrayVector columns = rows.columns();
  for (const auto& column : columns)
    if (!encodable(*column->type())) return not_applicable;
  const auto n = rows.num_rows();
  const bool one_cell = columns.size() == 1;
  // Every row encoded before any is kept, so that a cell that cannot be
  // encoded leaves the set as it was. A row whose encoding is one integer
  // keeps only its number (`word_row`), its encoding left out of `keys`.
  constexpr size_t kIntegerCell = 1 + sizeof(int64_t);
  std::string keys, cell;
  std::vector<size_t> ends(static_cast<size_t>(n));
  std::vector<uint8_t> word_row(one_cell ? static_cast<size_t>(n) : 0);
  std::vector<uint64_t> word(one_cell ? static_cast<size_t>(n) : 0);
  for (int64_t r = 0; r < n; ++r) {
    if (one_cell) {
      cell.clear();
      if (!put_cell(cell, *columns[0], r)) return not_applicable;
      // The size alone does not identify an integer: a fractional double, a large unsigned value
      // and an empty text also take nine bytes.
      if (cell.size() == kIntegerCell && cell[0] == 'i') {
        word_row[static_cast<size_t>(r)] = 1;
        std::memcpy(&word[static_cast<size_t>(r)], cell.data() + 1, sizeof(uint64_t));
      } else {
        keys.append(cell);
      }
    } else {
      for (const auto& column : columns)
        if (!put_cell(keys, *column, r)) return not_applicable;
    }
    // Set for word rows too, which add nothing to `keys`, so that the next row still finds its
    // start. For the cells 7 and "ab" the ends are 0 and 11.
    ends[static_cast<size_t>(r)] = keys.size();
  }
  std::vector<int64_t> fresh;
  uint64_t charge = 0;
  for (int64_t r = 0; r < n; ++r) {
    if (one_cell && word_row[static_cast<size_t>(r)]) {
      if (!add_word(word[static_cast<size_t>(r)])) continue;
      charge += 2 * sizeof(uint64_t);  // two slots
      fresh.push_back(r);
      continue;
    }
    const size_t begin = r == 0 ? 0 : ends[static_cast<size_t>(r) - 1];
    const std::string_view key = std::string_view(keys).substr(begin, ends[static_cast<size_t>(r)] - begin);
    const uint64_t hash = std::hash<std::string_view>{}(key);
    // Must come before slot_of, because growing would invalidate the reference it returns.
    if (2 * (ends_.size() + 1) > slots_.size()) grow();
    Slot& slot = slot_of(key, hash);
    if (slot.key != 0) continue;
    // The key's bytes, its end and two slots.
    charge += key.size() + sizeof(uint64_t) + 2 * sizeof(Slot);
    bytes_.append(key);
    ends_.push_back(bytes_.size());
    // Set after the push, so the size is the new key's index plus one, and the first key stores 1
    // rather than the 0 of a free slot.
    slot = Slot{hash, ends_.size()};
    fresh.push_back(r);
  }
  // One charge covers the whole step, and a step that finds nothing new charges nothing.
  if (budget_ && charge > 0) {
    if (auto st = budget_->charge(charge, "the recursive rows seen", "bound the recursion"); !st.ok())
      return std::move(st).error();
  }
  return fresh;
}

}  // namespace zarn::query
