// Result schemas of SQL texts already answered, so that a repeated schema
// request runs nothing. Each entry keeps the data directory's stamp (the
// tables' change counters) from when it was computed and is served only
// while the stamp is unchanged: a table altered since is never answered with
// its old schema. At most `kLimit` texts are kept; an insertion that finds
// the cache full empties it first.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace arrow {
class Schema;
}

namespace zarn::server::flight {

class SchemaCache {
 public:
  static constexpr size_t kLimit = 256;

  // The schema cached for the text under this stamp; none otherwise.
  std::shared_ptr<arrow::Schema> find(std::string_view sql, const std::string& stamp) const;
  void insert(std::string sql, std::string stamp, std::shared_ptr<arrow::Schema> schema);
  size_t size() const;

 private:
  struct Entry {
    std::string stamp;
    std::shared_ptr<arrow::Schema> schema;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace zarn::server::flight
