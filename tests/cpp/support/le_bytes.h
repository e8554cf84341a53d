// Hand-built little-endian bytes for layout tests, written independently of
// the encoders under test.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace zarn::testing {

struct LeBytes {
  std::vector<uint8_t> b;

  template <class T>
  LeBytes& n(T v) {
    for (size_t i = 0; i < sizeof(T); ++i) b.push_back(uint8_t(uint64_t(v) >> (8 * i)));
    return *this;
  }
  LeBytes& u8(uint8_t v) { return n(v); }
  LeBytes& u16(uint16_t v) { return n(v); }
  LeBytes& u32(uint32_t v) { return n(v); }
  LeBytes& u64(uint64_t v) { return n(v); }
  LeBytes& raw(std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // A u16 length, then the text.
  LeBytes& text(std::string_view s) { return u16(uint16_t(s.size())).raw(s); }
  LeBytes& bytes(const std::vector<uint8_t>& o) {
    b.insert(b.end(), o.begin(), o.end());
    return *this;
  }
};

}  // namespace zarn::testing
