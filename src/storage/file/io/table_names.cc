/*
 * Decides whether a name may be kept and, for a table, turns it into a path. Path names go through
 * shape checks, then a length limit that depends on the kind of name, then the reserved names; the
 * first failure gives the error's reason. Column names take a shorter route, since they never
 * become paths. The functions hold no state and do not look at the disk.
 */
#include "storage/file/io/table_names.h"

#include "common/ascii.h"
#include "common/format.h"
#include "data/utf8.h"

namespace zarn::storage {

namespace {

// The size test must come first, or the subtraction would wrap around; a name equal to the suffix
// also matches.
bool ends_with_ascii_folded(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() && iequals_ascii(name.substr(name.size() - suffix.size()), suffix);
}

// Names of the engine's own entries in a database folder: its temporary
// tables' folder, the catalog, the schema registry and their locks. A
// database folder named like a table file or one of its side entries would
// be taken for (and removed with) that table.
bool reserved_name(std::string_view name, std::string_view what) {
  if (name.size() >= 5 && iequals_ascii(name.substr(0, 5), ".zarn")) return true;
  // A table may be called "a.wal", because its file becomes "a.wal.zarn"; a database folder gets
  // no such ending.
  if (what != "database") return false;
  static constexpr std::string_view kTableSuffixes[] = {".zarn", ".zarn.tmp", ".wal", ".delta", ".deltastore",
                                                        ".blobs", ".stats", ".idxcat", ".lock", ".meta", ".tmp",
                                                        ".inplace", ".dvredo"};
  for (std::string_view suffix : kTableSuffixes)
    if (ends_with_ascii_folded(name, suffix)) return true;
  return false;
}

}  // namespace

Status check_path_name(std::string_view name, std::string_view what) {
  auto refuse = [&](std::string_view reason) {
    return invalid_input("Invalid {} name '{}': {}", what, excerpt(name), reason);
  };
  if (name.empty()) return refuse("the name is empty");
  if (name == "." || name == "..") return refuse("the name must not be '.' or '..'");
  // Beyond naming subfolders, a leading slash would make the path absolute, and joining it to the
  // root would discard the root.
  if (name.find('/') != std::string_view::npos) return refuse("the name must not contain '/'");
  // A path handed to the system as a C string would end at this byte.
  if (name.find('\0') != std::string_view::npos) return refuse("the name must not contain a NUL byte");
  if (!data::is_valid_utf8(name)) return refuse("the name is not valid UTF-8");
  // Limits count bytes, not characters: 100 two-byte characters make 200 bytes, which fits a
  // database name but exceeds a table's 128.
  const size_t limit = what == "table" ? kMaxCatalogTableNameBytes : kMaxTableNameBytes;
  if (name.size() > limit) {
    return invalid_input("Invalid {} name '{}': longer than {} bytes", what, excerpt(name), limit);
  }
  if (reserved_name(name, what)) return refuse("the name is reserved for the engine's own files");
  return ok_status();
}

Status check_column_name(std::string_view name) {
  auto refuse = [&](std::string_view reason) {
    return invalid_input("Invalid column name '{}': {}", excerpt(name), reason);
  };
  if (name.empty()) return refuse("the name is empty");
  if (name.find('\0') != std::string_view::npos) return refuse("the name must not contain a NUL byte");
  if (!data::is_valid_utf8(name)) return refuse("the name is not valid UTF-8");
  // The comparison is exact, so "_ID" passes.
  if (name == "_id") return refuse("'_id' is reserved for the row id");
  return ok_status();
}

Result<std::filesystem::path> table_file_in(const std::filesystem::path& root, std::string_view name) {
  // The default kind applies the table limit, so the file name is at most 128 + 5 = 133 bytes.
  ZARN_TRY(check_path_name(name));
  return root / (std::string(name) + ".zarn");
}

}  // namespace zarn::storage
