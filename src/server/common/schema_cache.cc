/*
 * Builds a text fingerprint of a data directory and uses it to decide whether a remembered schema
 * still holds. data_stamp turns the directory and one level below it into sorted lines; find
 * compares the caller's stamp with the one insert stored beside the schema. One mutex guards the
 * map, and the quote check runs before it is taken.
 */
#include "server/common/schema_cache.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "common/format.h"
#include "query/executor/views/view_catalog.h"
#include "storage/api/change_marks.h"

namespace fs = std::filesystem;

namespace zarn::server {

namespace {

// Each table file's change counter and each views file's time in `dir`;
// with `databases`, also the directories under it (the databases).
void note_directory(const fs::path& dir, bool databases, std::vector<std::string>& parts) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    std::error_code kind;
    if (p.extension() == ".zarn" && it->is_regular_file(kind)) {
      parts.push_back(zarn::format("{}={}", p.string(), storage::table_epoch(p)));
    } else if (p.filename() == query::kViewFileName) {
      const auto time = fs::last_write_time(p, kind);
      if (!kind) parts.push_back(zarn::format("{}@{}", p.string(), time.time_since_epoch().count()));
    } else if (databases && it->is_directory(kind)) {
      // Passing false ends the walk one level down: `db/t.zarn` counts, `db/sub/t.zarn` does not.
      note_directory(p, false, parts);
    }
  }
}

}  // namespace

std::string data_stamp(const fs::path& data_dir) {
  std::vector<std::string> parts{zarn::format("g{}", storage::global_write_generation())};
  note_directory(data_dir, true, parts);
  // Directory iteration has no fixed order; without the sort, two walks over unchanged files could
  // give unequal stamps.
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const auto& p : parts) out.append(p).push_back('\n');
  return out;
}

bool SchemaCache::keeps(std::string_view sql) { return sql.find('\'') == std::string_view::npos; }

std::shared_ptr<arrow::Schema> SchemaCache::find(std::string_view sql, const std::string& stamp) const {
  if (!keeps(sql)) return nullptr;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(std::string(sql));
  // An entry with an outdated stamp stays in the map until insert replaces it or empties the map.
  if (it == entries_.end() || it->second.stamp != stamp) return nullptr;
  return it->second.schema;
}

void SchemaCache::insert(std::string sql, std::string stamp, std::shared_ptr<arrow::Schema> schema) {
  if (!keeps(sql)) return;
  std::lock_guard lock(mutex_);
  // A text already held is replaced in place; with 256 entries, a new text clears them all and
  // leaves one.
  if (entries_.size() >= kLimit && !entries_.count(sql)) entries_.clear();
  entries_.insert_or_assign(std::move(sql), Entry{std::move(stamp), std::move(schema)});
}

size_t SchemaCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace zarn::server
