// Text functions over whole values: LENGTH, UPPER/LOWER, INITCAP, TRIM,
// LTRIM, RTRIM, REVERSE, ASCII, CHR, SPACE, REPEAT and MD5. Lengths count
// characters; results larger than the per-value limit are refused.
#pragma once

#include "query/executor/expressions/functions/function_args.h"

namespace zarn::query {

Result<ArrayPtr> fn_length(const FunctionCall& call);
Result<ArrayPtr> fn_upper_lower(const FunctionCall& call);
Result<ArrayPtr> fn_initcap(const FunctionCall& call);
Result<ArrayPtr> fn_trim(const FunctionCall& call);  // TRIM, LTRIM, RTRIM
Result<ArrayPtr> fn_reverse(const FunctionCall& call);
Result<ArrayPtr> fn_ascii(const FunctionCall& call);
Result<ArrayPtr> fn_chr(const FunctionCall& call);
Result<ArrayPtr> fn_space(const FunctionCall& call);
Result<ArrayPtr> fn_repeat(const FunctionCall& call);
Result<ArrayPtr> fn_md5(const FunctionCall& call);

// Full Unicode case mapping of a whole text (lower-casing with final sigma).
std::string upper_text(std::string_view s);
std::string lower_text(std::string_view s);

// The characters of UTF-8 text: code point and byte length at offset i
// (an invalid byte counts as one character of its own).
struct Utf8Char { int32_t code; size_t bytes; };
Utf8Char utf8_char_at(std::string_view s, size_t i);
size_t utf8_char_count(std::string_view s);
// Byte offset of character `k` (the text's size when k is past the end).
size_t utf8_offset_of_char(std::string_view s, size_t k);
void append_utf8(std::string& out, int32_t code);
// The text without Unicode white space at its start (left) and end (right).
std::string_view trim_unicode_space(std::string_view s, bool left = true, bool right = true);

}  // namespace zarn::query
