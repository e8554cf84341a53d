#include "storage/durability/path_registry.h"

namespace zarn::storage {

std::string path_key(const std::filesystem::path& path) {
  // Components as a path comparison sees them: repeated and trailing
  // separators and interior "." components make no difference; a leading "."
  // and the root stay.
  const std::string& text = path.native();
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
