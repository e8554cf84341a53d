// UTF-8 checks shared by every layer that turns stored bytes into text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zarn::data {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is
// invalid (overlong forms, surrogates and code points above U+10FFFF included).
size_t utf8_sequence_length(std::string_view s, size_t i);

bool is_valid_utf8(std::string_view s);
inline bool is_valid_utf8(const uint8_t* data, size_t size) {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
}

// The text with each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace zarn::data
