// UTF-8 validation shared by the value text form and the record readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zarn::data {

// Strict check: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(const uint8_t* data, size_t size);
inline bool is_valid_utf8(std::string_view s) {
  return is_valid_utf8(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace zarn::data
