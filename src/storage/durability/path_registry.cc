#include "storage/durability/path_registry.h"

#include <string_view>

namespace zarn::storage {

namespace {

// Whether the text is already its own key: no empty component but the
// root's, and no "." component but a leading one. Most paths are, and a
// write looks up its table's key some thirty times.
bool is_own_key(std::string_view text) {
  if (text.size() <= 1) return true;
  if (text.back() == '/') return false;
  for (size_t i = text.find('/'); i != std::string_view::npos; i = text.find('/', i + 1)) {
    const char next = text[i + 1];  // a '/' is never last here
    if (next == '/') return false;
    if (next == '.' && (i + 2 == text.size() || text[i + 2] == '/')) return false;
  }
  return true;
}

}  // namespace

size_t extension_start(std::string_view text) {
  const size_t slash = text.rfind('/');
  const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string_view name = text.substr(start);
  if (name == "." || name == "..") return text.size();
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? text.size() : start + dot;
}

std::string path_key(const std::filesystem::path& path) {
  // Components as a path comparison sees them: repeated and trailing
  // separators and interior "." components make no difference; a leading "."
  // and the root stay.
  const std::string& text = path.native();
  if (is_own_key(text)) return text;
  std::string key;
  key.reserve(text.size());
  if (!text.empty() && text.front() == '/') key.push_back('/');
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view part(text.data() + start, end - start);
    const bool first = key.empty() || key == "/";
    if (!part.empty() && !(part == "." && !(first && key.empty()))) {
      if (!key.empty() && key.back() != '/') key.push_back('/');
      key.append(part);
    }
    start = end + 1;
  }
  return key;
}

}  // namespace zarn::storage
