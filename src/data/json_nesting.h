// How deep arrays and objects nest in JSON text, judged on the bytes before
// any parser meets them: parsers, writers and the freeing of a parsed
// document recurse once per level, so text nested without bound would
// exhaust the stack.
#pragma once

#include <string_view>

namespace zarn::data {

// Deepest nesting of arrays and objects JSON text may have to be parsed.
inline constexpr int kMaxJsonNesting = 512;

// Whether brackets outside strings ('[' and '{', strings with their
// escapes skipped) nest deeper than `limit` anywhere in the text. Text that
// is no JSON is judged by the same count.
bool json_nesting_exceeds(std::string_view text, int limit = kMaxJsonNesting);

}  // namespace zarn::data
