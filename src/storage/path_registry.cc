/*
 * Builds the text key that stands for a path, folding each run of slashes into one.
 */
#include "storage/path_registry.h"

namespace zarn::storage {

std::string path_key(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::string key;
  key.reserve(text.size());
  for (char c : text) {
    // `/a//b` becomes `/a/b`, but a trailing slash stays, so `a/` and `a` differ.
    if (c == '/' && !key.empty() && key.back() == '/') continue;
    key.push_back(c);
  }
  return key;
}

}  // namespace zarn::storage
