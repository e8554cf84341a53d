#include "server/common/schema_cache.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "common/format.h"
#include "query/executor/views/view_catalog.h"
#include "storage/durability/change_counter.h"

namespace fs = std::filesystem;

namespace zarn::server {

std::string data_stamp(const fs::path& data_dir) {
  std::vector<std::string> parts;
  parts.push_back(zarn::format("g{}", storage::global_write_generation()));
  std::error_code ec;
  // The root's tables and views, and those of each database under it (a
  // statement may name another database's table).
  auto note = [&](const fs::path& dir, bool with_databases, auto& self) -> void {
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      std::error_code kind_ec;
      if (p.extension() == ".zarn" && it->is_regular_file(kind_ec)) {
        parts.push_back(zarn::format("{}={}", p.string(), storage::table_epoch(p)));
      } else if (p.filename() == query::kViewFileName) {
        std::error_code time_ec;
        auto stamp = fs::last_write_time(p, time_ec);
        if (!time_ec) parts.push_back(zarn::format("{}@{}", p.string(), stamp.time_since_epoch().count()));
      } else if (with_databases && it->is_directory(kind_ec)) {
        std::error_code inner_ec;
        std::swap(ec, inner_ec);
        self(p, false, self);
        std::swap(ec, inner_ec);
      }
    }
  };
  note(data_dir, true, note);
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
  if (it == entries_.end() || it->second.stamp != stamp) return nullptr;
  return it->second.schema;
}

void SchemaCache::insert(std::string sql, std::string stamp, std::shared_ptr<arrow::Schema> schema) {
  if (!keeps(sql)) return;
  std::lock_guard lock(mutex_);
  if (entries_.size() >= kLimit && !entries_.count(sql)) entries_.clear();
  entries_.insert_or_assign(std::move(sql), Entry{std::move(stamp), std::move(schema)});
}

size_t SchemaCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace zarn::server
