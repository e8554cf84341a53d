/*
 * Turns dictionary chunk payloads into borrowed views and reads them by row, by code or as a whole
 * column. The two decode calls check the section sizes against the payload, then keep subspans, so
 * the payload bytes must outlive the views. The contents are not checked there: codes may lie past
 * the dictionary and string offsets may be out of order, which entry, find_code and the float
 * lookup deal with as they read.
 */
#include "storage/file/format/dict_views.h"

#include <algorithm>
#include <iterator>
#include <type_traits>
#include <limits>

namespace zarn::storage {

Result<StringDict> StringDict::decode(Bytes p, bool compact) {
  const uint64_t header = compact ? 17 : 16;
  if (p.size() < header) return invalid_data("StringDict: truncated header");
  StringDict v;
  v.rows = load_le<uint64_t>(p.data());
  v.offset_count = load_le<uint64_t>(p.data() + 8);
  if (compact) {
    v.width = p[16];
    if (v.width != 1 && v.width != 2 && v.width != 4) return invalid_data("StringDict: invalid compact index width");
  }
  uint64_t code_bytes, codes_end, offsets_end, data_start, end;
  // Each product and sum is tested for overflow before it is compared with the payload size,
  // because a wrapped total would look small enough to pass.
  if (!mul_fits(v.rows, v.width, code_bytes)) return invalid_data("StringDict: index size overflow");
  // The limit keeps 4 * offset_count within 64 bits: at 2^62 - 1 it is 2^64 - 4, and one more
  // would wrap to 0.
  if (v.offset_count > (uint64_t{1} << 62) - 1) return invalid_data("StringDict: offset size overflow");
  if (!add_fits(header, code_bytes, codes_end)) return invalid_data("StringDict: index offset overflow");
  if (!add_fits(codes_end, 4 * v.offset_count, offsets_end))
    return invalid_data("StringDict: dictionary offset overflow");
  if (!add_fits(offsets_end, 8, data_start) || p.size() < data_start)
    return invalid_data("StringDict: indices or offsets truncated");
  uint64_t data_len = load_le<uint64_t>(p.data() + offsets_end);
  if (!add_fits(data_start, data_len, end)) return invalid_data("StringDict: data size overflow");
  if (p.size() < end) return invalid_data("StringDict: data truncated");
  v.codes = p.subspan(header, code_bytes);
  v.offsets = p.subspan(codes_end, 4 * v.offset_count);
  v.data = p.subspan(data_start, data_len);
  // The payload may be followed by other bytes; length tells where it ends. With a plain header, 3
  // rows, 3 offsets and 5 data bytes it is 16 + 12 + 12 + 8 + 5 = 53.
  v.length = end;
  return v;
}

namespace {

// Little-endian codes of one width read in place and mapped to their values,
// as the range a column's values are built from: each value written once,
// with no zeroing pass before.
template <class Code, class Map>
struct MappedCodes {
  using iterator_category = std::random_access_iterator_tag;
  using value_type = std::invoke_result_t<const Map&, uint32_t>;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = value_type;
  // Stepped in bytes and read with load_le, since codes behind a 17-byte header need not be
  // aligned for their width.
  const uint8_t* at;
  const Map* map;
  value_type operator*() const { return (*map)(static_cast<uint32_t>(load_le<Code>(at))); }
  MappedCodes& operator++() {
    at += sizeof(Code);
    return *this;
  }
  MappedCodes& operator--() {
    at -= sizeof(Code);
    return *this;
  }
  MappedCodes& operator+=(difference_type n) {
    at += n * static_cast<difference_type>(sizeof(Code));
    return *this;
  }
  // Counts codes, not bytes, so assign can size the vector before it copies: 2-byte codes 6 bytes
  // apart give 3.
  difference_type operator-(const MappedCodes& o) const {
    return (at - o.at) / static_cast<difference_type>(sizeof(Code));
  }
  bool operator==(const MappedCodes& o) const { return at == o.at; }
};

template <class Code, class T, class Map>
void assign_codes(std::vector<T>& to, const uint8_t* p, uint64_t rows, const Map& map) {
  to.assign(MappedCodes<Code, Map>{p, &map}, MappedCodes<Code, Map>{p + sizeof(Code) * rows, &map});
}

}  // namespace

ColumnData StringDict::to_column_data() const {
  ColumnData::StringDict out;
  // One loop per code width: no test of the width for every row.
  const uint8_t* p = codes.data();
  const auto same = [](uint32_t code) { return code; };
  if (width == 1) {
    out.indices.assign(p, p + rows);
  } else if (width == 2) {
    assign_codes<uint16_t>(out.indices, p, rows, same);
  } else {
    assign_codes<uint32_t>(out.indices, p, rows, same);
  }
  out.dict_offsets = widen_offsets(offsets.data(), offset_count);
  out.dict_data.assign(data.begin(), data.end());
  return out;
}

std::optional<uint32_t> StringDict::code_at(uint64_t row) const {
  if (row >= rows) return std::nullopt;
  const uint8_t* p = codes.data() + row * width;
  switch (width) {
    case 1: return p[0];
    case 2: return load_le<uint16_t>(p);
    default: return load_le<uint32_t>(p);
  }
}

std::optional<std::string_view> StringDict::entry(uint64_t code) const {
  // m offsets bound m - 1 entries, and ruling out code 0 first keeps code - 1 from wrapping. With
  // offsets 0, 3, 5, code 2 gives bytes 3 to 5.
  if (code == 0 || code >= offset_count) return std::nullopt;
  uint64_t start = offset(code - 1), end = offset(code);
  if (start > end || end > data.size()) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(data.data()) + start, end - start);
}

std::optional<uint32_t> StringDict::find_code(std::string_view value) const {
  // Without two offsets there is no entry, and the subtraction below would wrap for a count of 0.
  if (offset_count < 2) return std::nullopt;
  const uint64_t entries = offset_count - 1;
  // An empty text is found at every position, so empty entries are looked for by their offsets
  // instead.
  if (value.empty()) {
    for (uint64_t e = 0; e < entries; ++e)
      if (offset(e) == offset(e + 1) && offset(e) <= data.size()) return static_cast<uint32_t>(e + 1);
    return std::nullopt;
  }
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  // Entry start offsets ascend: an occurrence is an entry when some entry
  // starts there and spans exactly the value (empty entries may share its start).
  auto starts_begin = [&](uint64_t o) {
    uint64_t lo = 0, hi = entries;
    while (lo < hi) {
      uint64_t mid = lo + (hi - lo) / 2;
      if (offset(mid) < o) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  };
  // Searching on from o + 1 rather than past the match keeps overlapping occurrences in play; one
  // that starts inside an entry or runs across two is rejected by the offset tests.
  for (size_t o = text.find(value); o != std::string_view::npos; o = text.find(value, o + 1)) {
    // With data abcd, offsets 0, 2, 2, 4 and value cd, o is 2: entry 1 starts there but is empty,
    // entry 2 spans two bytes, so the code is 3.
    for (uint64_t e = starts_begin(o); e < entries && offset(e) == o; ++e)
      if (offset(e + 1) - offset(e) == value.size() && offset(e + 1) <= data.size())
        return static_cast<uint32_t>(e + 1);
  }
  return std::nullopt;
}

Result<FloatDict> FloatDict::decode(Bytes p) {
  constexpr uint64_t kHeader = 13;
  if (p.size() < kHeader) return invalid_data("FloatDict: truncated header");
  FloatDict v;
  v.rows = load_le<uint64_t>(p.data());
  v.entries = load_le<uint32_t>(p.data() + 8);
  v.width = p[12];
  if (v.entries == 0 || (v.width != 1 && v.width != 2)) return invalid_data("FloatDict: invalid dictionary");
  uint64_t code_bytes, end;
  if (!mul_fits(v.rows, v.width, code_bytes)) return invalid_data("FloatDict: index size overflow");
  if (code_bytes > std::numeric_limits<uint64_t>::max() - 13 ||
      !add_fits(kHeader + code_bytes, 8 * uint64_t{v.entries}, end))
    return invalid_data("FloatDict: payload size overflow");
  if (p.size() < end) return invalid_data("FloatDict: truncated payload");
  v.codes = p.subspan(kHeader, code_bytes);
  v.values = p.subspan(kHeader + code_bytes, 8 * uint64_t{v.entries});
  v.length = end;
  return v;
}

ColumnData FloatDict::to_column_data() const {
  ColumnData::Float64 out;
  // The entries once, then one loop per code width; a code past them reads
  // the 0.0 placed after the last.
  std::vector<double> table(uint64_t{entries} + 1, 0.0);
  for (uint32_t c = 0; c < entries; ++c) table[c] = value(c);
  // Clamping stands in for a range test: with 3 entries, code 7 reads table[3].
  const auto lookup = [&table, last = entries](uint32_t code) { return table[std::min(code, last)]; };
  if (width == 1) {
    assign_codes<uint8_t>(out.values, codes.data(), rows, lookup);
  } else {
    assign_codes<uint16_t>(out.values, codes.data(), rows, lookup);
  }
  return out;
}

}  // namespace zarn::storage
