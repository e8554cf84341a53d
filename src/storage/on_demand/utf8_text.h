// UTF-8 checks for stored text: strict validation and the lossy conversion
// that replaces every invalid sequence by U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace zarn::storage {

bool is_valid_utf8(std::string_view s);

// The text with each invalid sequence (a bad byte and the continuation bytes
// after it) replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace zarn::storage
