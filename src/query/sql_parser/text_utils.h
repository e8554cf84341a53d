// Text helpers of the SQL parser: UTF-8 decoding, case mapping, white space
// and number texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/ascii.h"

namespace zarn::sql {

// Decodes UTF-8 into code points; an invalid byte becomes U+FFFD and counts
// as one character so that positions always advance. `starts`, when given,
// receives the byte offset at which each character begins.
std::vector<char32_t> utf8_code_points(std::string_view s, std::vector<size_t>* starts = nullptr);
// Byte length of the UTF-8 sequence that starts with this byte (1 for an
// invalid lead byte).
size_t utf8_sequence_length(unsigned char lead);
void append_utf8(std::string& out, char32_t c);

// Full Unicode case mapping (one character may become several).
std::string unicode_upper(std::string_view s);
std::string unicode_lower(std::string_view s);
bool is_unicode_whitespace(char32_t c);
std::string_view trim_unicode_whitespace(std::string_view s);

// Reads completely as a 64-bit float: sign, digits with an optional fraction
// and exponent, or inf / infinity / nan in any case.
bool reads_as_float(std::string_view s);

}  // namespace zarn::sql
