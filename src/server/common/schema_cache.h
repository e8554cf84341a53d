// Result schemas of SQL texts already answered, shared by the servers so
// that a schema request (Flight's GetFlightInfo/GetSchema, PostgreSQL's
// Describe) runs nothing when the same text was answered before. Each entry
// keeps the data directory's stamp (`data_stamp`: the tables' change
// counters, which every process moves, and the views files) from when it was
// computed and is served only while the stamp is unchanged: a table altered
// since, here or in another process, is never answered with its old schema.
// At most `kLimit` texts are kept; an insertion that finds the cache full
// empties it first.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace arrow {
class Schema;
}

namespace zarn::server {

// The stamp of a data directory: the process's write generation, the change
// counter of each table file and the time of each views file, in the
// directory and in each database directory under it. Equal stamps mean no
// table or view changed in between.
std::string data_stamp(const std::filesystem::path& data_dir);

class SchemaCache {
 public:
  static constexpr size_t kLimit = 256;

  // Whether a text's schema may be kept: a text with a string literal may
  // name a file (READ_CSV('x.csv'), FROM 'x.parquet'), which the stamp does
  // not see change, so such texts are never kept and always run.
  static bool keeps(std::string_view sql);

  // The schema cached for the text under this stamp; none otherwise.
  std::shared_ptr<arrow::Schema> find(std::string_view sql, const std::string& stamp) const;
  // Does nothing for a text `keeps` refuses.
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

}  // namespace zarn::server
