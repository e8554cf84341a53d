/*
 * Keeps schemas in a map keyed by the exact SQL text; each method takes the mutex, so concurrent
 * calls can share one cache.
 */
#include "server/flight/schema_cache.h"

#include <utility>

namespace zarn::server::flight {

std::shared_ptr<arrow::Schema> SchemaCache::find(std::string_view sql, const std::string& stamp) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(std::string(sql));
  if (it == entries_.end() || it->second.stamp != stamp) return nullptr;
  return it->second.schema;
}

void SchemaCache::insert(std::string sql, std::string stamp, std::shared_ptr<arrow::Schema> schema) {
  std::lock_guard lock(mutex_);
  // Replacing a known text does not grow the map, so a full cache is emptied for a new text only.
  if (entries_.size() >= kLimit && !entries_.count(sql)) entries_.clear();
  entries_.insert_or_assign(std::move(sql), Entry{std::move(stamp), std::move(schema)});
}

size_t SchemaCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace zarn::server::flight
