// Case-insensitive comparison of ASCII text (names of columns, keywords).
#pragma once

#include <string_view>

namespace zarn {

// True when a and b are equal once ASCII letters are folded to one case;
// other bytes compare as they are.
inline bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

}  // namespace zarn
