// The one-line debug text of engine values (syntax tree, tokens, scalar
// values). Its exact form is part of parse error messages and of stored
// plan-feedback keys, so every producer shares these primitives.
#pragma once

#include <string>
#include <string_view>

namespace zarn {

// Shortest round-trip decimal; ".0" on integral values; exponent form
// ("1e16", "1.5e-5") at magnitudes of at least 1e16 or below 1e-4 (not zero);
// "NaN", "inf", "-inf"; "-0.0" for negative zero. A float is formatted at its
// own width, not widened.
void append_debug_float(std::string& out, double v);
void append_debug_float(std::string& out, float v);

// Double-quoted text: '"' and '\' take a backslash; tab, CR, LF and NUL are
// written \t \r \n \0; other unprintable characters and combining marks as
// \u{hex}; everything else (single quotes too) unchanged.
void append_debug_string(std::string& out, std::string_view s);

}  // namespace zarn
