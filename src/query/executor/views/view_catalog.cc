/*
 * Loads, parses, writes, locks and saves the views of one database, kept as JSON text in its
 * directory or, for in-memory paths, in a process-wide map. Parsing sorts the members into usable
 * and broken views, and writing puts both back, so changing one view keeps the broken others. A
 * change must take the lock, load, edit and save before the lock is released. Readers do without
 * that lock: they get a copy or a shared immutable catalog, which for a file is parsed again only
 * when its text differs from the cached one.
 */
#include "query/executor/views/view_catalog.h"

#include "common/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "common/files/fs.h"
#include "query/executor/core/tree_walk.h"
#include "query/sql_json/tree_json.h"
#include "query/sql_parser/text_utils.h"

namespace zarn::query {

namespace fs = std::filesystem;
namespace json = sql::json;

namespace {

constexpr std::string_view kMemoryPrefix = "zarndb_memory:";

// A change holds `sequence` throughout and takes `mutex` only for each lookup or store in
// `by_path`. Code that already holds `mutex` must therefore not wait for `sequence`, or the two
// could deadlock.
struct MemoryViews {
  std::mutex sequence;  // held from load to save by one change at a time
  std::shared_mutex mutex;
  std::map<std::string, ViewCatalog> by_path;
};

MemoryViews& memory_views() {
  static Lazy<MemoryViews> views;
  return *views;
}

// Normalises the path as text without touching the disk, so zarndb_memory:a/./b and
// zarndb_memory:a/b share one entry.
std::string memory_key(const fs::path& base_dir) { return base_dir.lexically_normal().generic_string(); }

// The variant's index picks the name, so kNames must follow the declared order of the alternatives
// of `kind`: index 2 gives CreateView. An alternative added without its name at the same position
// would give wrong names or read past the array.
std::string_view kind_name(const sql::SqlStatement& s) {
  static constexpr std::string_view kNames[] = {
      "Select", "Union", "CreateView", "DropView", "CreateTable", "DropTable", "AlterTable", "TruncateTable",
      "CreateIndex", "DropIndex", "Insert", "InsertOnConflict", "InsertSelect", "InsertOverwrite",
      "HiveMultiInsert", "CreateTableAs", "Explain", "Delete", "Update", "Cte", "BeginTransaction", "Commit",
      "Rollback", "Savepoint", "ReleaseSavepoint", "RollbackToSavepoint", "AnalyzeTable", "CopyToParquet",
      "CopyExport", "CopyFromParquet", "CopyImport", "SetVariable", "ResetVariable", "Reindex", "Pragma",
      "CreateFtsIndex", "DropFtsIndex", "AlterFtsIndexDisable", "AlterFtsIndexEnable", "ShowTables",
      "ShowDatabases", "ShowColumns", "Describe", "ShowFtsIndexes"};
  return kNames[s.kind.index()];
}

}  // namespace

Status check_query_shape(const sql::SelectStatement& stmt) {
  // The walk only reads here.
  auto* root = const_cast<sql::SelectStatement*>(&stmt);
  // The 0 only seeds the walk's tag, which is not used here. The first statement node that is
  // neither a select nor a union ends the walk with the error; other kinds of node pass.
  return walk_tree(TreeNode(root), 0, [](TreeNode node, size_t, int) -> Status {
    auto** s = std::get_if<sql::SqlStatement*>(&node);
    if (s && !(*s)->is<sql::SelectStatement>() && !(*s)->is<sql::UnionStatement>())
      return invalid_data("a {} statement stands where only a query may", kind_name(**s));
    return ok_status();
  });
}

Status check_tree_depth(const sql::SelectStatement& stmt, size_t limit) {
  auto* root = const_cast<sql::SelectStatement*>(&stmt);
  return walk_tree(TreeNode(root), 0, [limit](TreeNode, size_t depth, int) -> Status {
    // A depth equal to the limit still passes: with a limit of 10, depth 11 is the first one
    // refused.
    if (depth > limit) return invalid_input("the query nests more than {} levels deep", limit);
    return ok_status();
  });
}

void ViewCatalog::erase(const std::string& name) {
  views.erase(name);
  // `broken` is keyed by the spelling in the file, so each key is lower-cased for the comparison:
  // erasing sales removes both Sales and SALES.
  for (auto it = broken.begin(); it != broken.end();) {
    if (sql::unicode_lower(it->first) == name) it = broken.erase(it);
    else ++it;
  }
}

bool is_memory_database(const fs::path& base_dir) { return base_dir.native().starts_with(kMemoryPrefix); }

namespace {

// Reads the views map member by member into `out`. A member whose value does
// not read as a query is stepped over and kept as broken; an error here means
// the text is not a views map at all.
Status read_views(json::JsonReader& r, std::string_view text, ViewCatalog& out) {
  return json::read_object(r, [&](const std::string& name) -> Status {
    r.skip_ws();
    // Reader positions are offsets into `text`, so `start` and the later r.pos() cut out exactly
    // the characters of this value.
    const size_t start = r.pos();
    const int depth = r.depth_left();
    std::string lower = sql::unicode_lower(name);
    out.erase(lower);  // a later member of the same name replaces the earlier one
    auto stmt = json::deserialize_select_statement_json(r);
    std::optional<Error> refused;
    if (!stmt.ok()) {
      refused = std::move(stmt).error();
      // A failed read may stop in the middle of the value, so the reader returns to its start with
      // the saved depth and skips it whole; otherwise the next member would be looked for inside
      // this one. A value refused for its shape was already read to its end and needs no rewind.
      r.rewind(start, depth);
      ZARN_TRY(r.skip_value(/*check_text=*/false));
    } else if (Status shape = check_query_shape(*stmt); !shape.ok()) {
      refused = std::move(shape).error();
    }
    if (refused) {
      // Kept under the name as written, so that it is saved with the same spelling: a member "A":1
      // becomes the broken view A with the raw text 1.
      out.broken.insert_or_assign(name, BrokenView{std::string(text.substr(start, r.pos() - start)),
                                                   std::move(refused->message)});
    } else {
      out.views.insert_or_assign(std::move(lower), std::move(stmt).value());
    }
    return ok_status();
  });
}

Status read_catalog(json::JsonReader& r, std::string_view text, ViewCatalog& out) {
  ZARN_TRY(json::read_record(r, {"views"}, 0, [&](size_t) { return read_views(r, text, out); }));
  return r.finish();
}

}  // namespace

ViewCatalog parse_view_catalog(std::string_view text) {
  ViewCatalog out;
  json::JsonReader r(text);
  // Views read before the error stay in `out` beside file_error, so a non-empty `views` does not
  // prove that the whole text was read.
  if (Status st = read_catalog(r, text, out); !st.ok()) out.file_error = std::move(st).error();
  return out;
}

std::string view_catalog_text(const ViewCatalog& catalog) {
  // The map sorts by bytes, which puts a broken B before a view a and makes the text independent
  // of the hash order of `views`.
  std::map<std::string, std::string> members;
  for (const auto& [name, raw] : catalog.broken) members.emplace(name, raw.raw_json);
  for (const auto& [name, stmt] : catalog.views) members.insert_or_assign(name, json::select_statement_to_json(stmt));
  json::JsonWriter w;
  w.raw("{\"views\":{");
  bool first = true;
  for (const auto& [name, text] : members) {
    if (!first) w.ch(',');
    first = false;
    w.string(name);
    w.ch(':');
    w.raw(text);
  }
  w.raw("}}");
  return w.take();
}

Result<ViewCatalog> load_view_catalog(const fs::path& base_dir) {
  if (is_memory_database(base_dir)) {
    MemoryViews& mem = memory_views();
    std::shared_lock lock(mem.mutex);
    auto it = mem.by_path.find(memory_key(base_dir));
    return it == mem.by_path.end() ? ViewCatalog{} : it->second;
  }
  const fs::path file = base_dir / kViewFileName;
  // Opened only to tell a missing file from one that cannot be opened; the descriptor is closed
  // unused and read_file does the reading.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ViewCatalog{};
    return os_error("open " + file.string(), errno);
  }
  ::close(fd);
  ZARN_ASSIGN_OR_RETURN(std::string text, zarn::fs::read_file(file.string()));
  ViewCatalog catalog = parse_view_catalog(text);
  if (catalog.file_error)
    catalog.file_error = invalid_data("View file '{}' cannot be read: {}", file.string(), catalog.file_error->message);
  return catalog;
}

namespace {

// The text last parsed per database directory and its catalog.
struct ParsedViews {
  std::string text;
  std::shared_ptr<const ViewCatalog> catalog;
};

struct ParsedViewCache {
  std::mutex mutex;
  std::unordered_map<std::string, ParsedViews> by_dir;
};

ParsedViewCache& parsed_views() {
  static Lazy<ParsedViewCache> cache;
  return *cache;
}

// The whole file through one descriptor.
Result<std::string> read_whole(int fd, const fs::path& file) {
  std::string text;
  char buffer[16384];
  for (;;) {
    // A read may return less than the buffer holds, so only a result of 0 ends the loop; an
    // interrupted read is tried again.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("read " + file.string(), errno);
    }
    if (n == 0) return text;
    text.append(buffer, size_t(n));
  }
}

}  // namespace

Result<std::shared_ptr<const ViewCatalog>> current_view_catalog(const fs::path& base_dir) {
  static const auto none = std::make_shared<const ViewCatalog>();
  if (is_memory_database(base_dir)) {
    ZARN_ASSIGN_OR_RETURN(ViewCatalog catalog, load_view_catalog(base_dir));
    return catalog.has_views() ? std::make_shared<const ViewCatalog>(std::move(catalog)) : none;
  }
  const fs::path file = base_dir / kViewFileName;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return none;
    return os_error("open " + file.string(), errno);
  }
  Result<std::string> text = read_whole(fd, file);
  ::close(fd);
  if (!text.ok()) return std::move(text).error();
  ParsedViewCache& cache = parsed_views();
  const std::string key = file.native();
  {
    // The full text is compared, so a change that keeps the file's size is noticed too. The mutex
    // is not held while parsing: two threads may parse at the same time, and the later store stays
    // in the cache.
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.by_dir.find(key); it != cache.by_dir.end() && it->second.text == *text)
      return it->second.catalog;
  }
  ViewCatalog catalog = parse_view_catalog(*text);
  if (catalog.file_error)
    catalog.file_error = invalid_data("View file '{}' cannot be read: {}", file.string(), catalog.file_error->message);
  auto shared = std::make_shared<const ViewCatalog>(std::move(catalog));
  // With 64 directories cached, a new one empties the cache first. Catalogs already handed out
  // live on through their shared_ptr.
  std::lock_guard lock(cache.mutex);
  // A process may meet many databases; a few are in use at once.
  if (cache.by_dir.size() >= 64 && !cache.by_dir.contains(key)) cache.by_dir.clear();
  cache.by_dir[key] = ParsedViews{std::move(*text), shared};
  return shared;
}

// The source is left with -1 and false, so its destructor releases nothing and the lock is given
// up just once.
ViewCatalogLock::ViewCatalogLock(ViewCatalogLock&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), memory_(std::exchange(o.memory_, false)) {}

ViewCatalogLock::~ViewCatalogLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the flock
  if (memory_) memory_views().sequence.unlock();
}

// Blocks until the lock is free. The flock is on a file of its own because saving renames a new
// file over the view file, and a lock on the replaced file would not hold off a process that opens
// the new one.
Result<ViewCatalogLock> lock_view_catalog(const fs::path& base_dir) {
  if (is_memory_database(base_dir)) {
    memory_views().sequence.lock();
    return ViewCatalogLock(-1, true);
  }
  // Every caller opens the lock file anew, so the flock also separates the
  // threads of this process.
  const fs::path lock_path = base_dir / kViewLockFileName;
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return os_error("open " + lock_path.string(), errno);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // Built before the close, which may overwrite errno.
    Error e = os_error("lock " + lock_path.string(), errno);
    ::close(fd);
    return e;
  }
  return ViewCatalogLock(fd, false);
}

Status save_view_catalog(const fs::path& base_dir, const ViewCatalog& catalog) {
  if (catalog.file_error) return *catalog.file_error;
  if (is_memory_database(base_dir)) {
    MemoryViews& mem = memory_views();
    std::unique_lock lock(mem.mutex);
    mem.by_path.insert_or_assign(memory_key(base_dir), catalog);
    return ok_status();
  }
  return zarn::fs::write_file_atomic((base_dir / kViewFileName).string(), view_catalog_text(catalog));
}

}  // namespace zarn::query
