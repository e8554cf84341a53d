// Little-endian writing and bounds-checked reading of the small binary
// records the engine keeps beside a table (statistics, plan feedback). A
// reader that runs past its input, or that a caller marks as failed, reads
// zeros and empty texts from then on, so that a record is decoded straight
// through and judged once at the end.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

namespace zarn {

inline void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}
inline void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}
inline void put_f64(std::string& out, double v) { put_u64(out, std::bit_cast<uint64_t>(v)); }
// A text as its 8-byte length and its bytes.
inline void put_text(std::string& out, std::string_view s) {
  put_u64(out, s.size());
  out += s;
}

struct ByteReader {
  std::string_view in;
  bool failed = false;

  // An unsigned integer of `width` bytes (at most 8).
  uint64_t u(size_t width) {
    if (failed || in.size() < width) {
      failed = true;
      in = {};
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= uint64_t(uint8_t(in[i])) << (8 * i);
    in.remove_prefix(width);
    return v;
  }
  uint64_t u64() { return u(8); }
  double f64() { return std::bit_cast<double>(u64()); }
  // A count of elements each at least `min_size` bytes long: a count the
  // remaining input cannot hold is damage.
  uint64_t count(size_t min_size) {
    uint64_t n = u64();
    if (min_size > 0 && n > in.size() / min_size) failed = true;
    return failed ? 0 : n;
  }
  std::string text() {
    const uint64_t n = count(1);
    if (failed) return {};
    std::string s(in.substr(0, n));
    in.remove_prefix(n);
    return s;
  }
};

}  // namespace zarn
