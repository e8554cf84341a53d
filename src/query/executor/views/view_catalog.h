// The stored views of one database: the file ".zarn_views.json" in the
// database directory ({"views":{name: SELECT body, ...}}), or, for an
// in-memory database ("zarndb_memory:..."), a process-wide registry.
//
// The file is data that someone else may have written, so it is read view by
// view: a view whose text does not read back as a query (a statement that is
// no query wherever one may stand, nesting beyond the reader's limit,
// non-finite numbers, invalid UTF-8) is kept aside as broken with its reason
// and its raw text, and the other views stay usable. Only a missing file
// means "no views"; a file that cannot be opened is an I/O error, and text
// that is not a views map at all marks the whole file unreadable, which
// stops every change of the catalog (nothing is saved over it).
//
// Changes are read-change-write sequences under `lock_view_catalog`, a lock
// across processes and threads; the file is replaced by writing a temporary
// file, syncing it, renaming it into place and syncing the directory, so a
// crash leaves either the old or the new file.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.h"
#include "query/sql_parser/ast.h"

namespace zarn::query {

inline constexpr std::string_view kViewFileName = ".zarn_views.json";
inline constexpr std::string_view kViewLockFileName = ".zarn_views.lock";

struct BrokenView {
  std::string raw_json;  // the member's value as it stood in the file
  std::string reason;
};

struct ViewCatalog {
  std::unordered_map<std::string, sql::SelectStatement> views;  // by lower-cased name
  std::map<std::string, BrokenView> broken;                     // by name as stored
  std::optional<Error> file_error;  // the file does not read as a views map

  bool has_views() const { return !views.empty() || !broken.empty() || file_error.has_value(); }
  // Drops the view of that (lower-cased) name, readable or broken.
  void erase(const std::string& name);
};

bool is_memory_database(const std::filesystem::path& base_dir);

// The catalog as stored now; errors only when the file exists but cannot be
// read (an I/O error).
Result<ViewCatalog> load_view_catalog(const std::filesystem::path& base_dir);

// The catalog as stored now, for statements that only read it: the file's
// text is read each time and parsed only when it differs from the text last
// parsed for the directory, whose catalog is then shared (every change of
// the file shows at once, whoever wrote it). Errors as load_view_catalog.
Result<std::shared_ptr<const ViewCatalog>> current_view_catalog(const std::filesystem::path& base_dir);

// The catalog held in a text of the file (for loading and tests).
ViewCatalog parse_view_catalog(std::string_view text);
// The file's text: compact, members in ascending byte order of their names,
// broken views written back as they were read.
std::string view_catalog_text(const ViewCatalog& catalog);

// Refuses a stored query that is not a query wherever a statement stands:
// FROM subqueries (at any depth, in joins and in expression subqueries too)
// must be SELECTs or set operations of queries.
Status check_query_shape(const sql::SelectStatement& stmt);
// Refuses a tree more than `limit` nodes deep (such a tree would not read
// back, and writing it would recurse as deep).
Status check_tree_depth(const sql::SelectStatement& stmt, size_t limit);

// Held while a catalog is read, changed and written.
class [[nodiscard]] ViewCatalogLock {
 public:
  ViewCatalogLock(ViewCatalogLock&& o) noexcept;
  ViewCatalogLock& operator=(ViewCatalogLock&&) = delete;
  ViewCatalogLock(const ViewCatalogLock&) = delete;
  ~ViewCatalogLock();

 private:
  friend Result<ViewCatalogLock> lock_view_catalog(const std::filesystem::path& base_dir);
  ViewCatalogLock(int fd, bool memory) : fd_(fd), memory_(memory) {}
  int fd_ = -1;
  bool memory_ = false;
};

Result<ViewCatalogLock> lock_view_catalog(const std::filesystem::path& base_dir);

// Stores the catalog (the caller holds the lock). Refused, leaving the file
// as it is, when the loaded file was unreadable.
Status save_view_catalog(const std::filesystem::path& base_dir, const ViewCatalog& catalog);

}  // namespace zarn::query
