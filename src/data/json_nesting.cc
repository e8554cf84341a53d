/*
 * Walks the text once with a depth counter and an in-string flag, stopping at the first bracket
 * that goes past the limit; with limit 2, the third "[" of "[[[" returns true.
 */
#include "data/json_nesting.h"

namespace zarn::data {

bool json_nesting_exceeds(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace zarn::data
