#include "storage/file/io/table_names.h"

#include "data/utf8.h"

namespace zarn::storage {

namespace {

// The name for a message: NUL bytes shown as "\0" so the text stays readable.
std::string printable(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Status check_path_name(std::string_view name, std::string_view what) {
  auto refuse = [&](std::string_view reason) {
    return invalid_input("Invalid {} name '{}': {}", what, printable(name), reason);
  };
  if (name.empty()) return refuse("the name is empty");
  if (name == "." || name == "..") return refuse("the name must not be '.' or '..'");
  if (name.find('/') != std::string_view::npos) return refuse("the name must not contain '/'");
  if (name.find('\0') != std::string_view::npos) return refuse("the name must not contain a NUL byte");
  if (!data::is_valid_utf8(name)) return refuse("the name is not valid UTF-8");
  if (name.size() > kMaxTableNameBytes) {
    return invalid_input("Invalid {} name '{}': longer than {} bytes", what, printable(name), kMaxTableNameBytes);
  }
  return ok_status();
}

Result<std::filesystem::path> table_file_in(const std::filesystem::path& root, std::string_view name) {
  ZARN_TRY(check_path_name(name));
  return root / (std::string(name) + ".zarn");
}

}  // namespace zarn::storage
