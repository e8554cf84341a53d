// Process-wide caches of per-column answers about a table, keyed by (table
// path, column name). An entry records the table file's modification time and
// the table's change counter when it was made, and is trusted only while the
// counter is unchanged and the file is not newer. Each cache holds at most
// 128 entries; a new key beyond that first removes one arbitrary entry.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zarn::storage {

// A table file's modification time; (0, 0) when it cannot be read. Named
// apart from the engine's FileTime and the delete patches' FileIdentity: a
// program holds one type of a name, and a header may meet both.
struct StampTime {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  auto operator<=>(const StampTime&) const = default;
};
StampTime file_modification_time(const std::string& path);

// Which file a path names: a table file replaced by another (a rewrite
// through a rename) is a different file even with an older time.
struct StampIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const StampIdentity&) const = default;
};

// What every entry is checked against.
struct TableStamp {
  StampTime modified;
  uint64_t epoch = 0;
  StampIdentity file;
};
// The current stamp of a table: its file's modification time and its counter.
TableStamp current_table_stamp(const std::string& table_path);

template <class V>
class ColumnAnswerCache {
 public:
  static constexpr size_t kCapacity = 128;

  std::optional<V> lookup(const std::string& table_path, std::string_view column, const TableStamp& now) const;
  void store(const std::string& table_path, std::string_view column, const TableStamp& stamp, V value);
  // Removes every entry of the table.
  void evict_table(const std::string& table_path);
  size_t size() const;

 private:
  struct Entry {
    TableStamp stamp;
    V value;
  };
  static std::string key_of(const std::string& table_path, std::string_view column);

  mutable std::shared_mutex lock_;
  std::unordered_map<std::string, Entry> entries_;
};

// Whether a column holds a NULL (TableStorage::column_has_nulls_cached).
ColumnAnswerCache<bool>& column_null_memo();
// Columns that the direct column reads sampled and found to hold too many
// distinct strings for dictionary output.
ColumnAnswerCache<bool>& direct_read_cache();
// Whether a plain text column lies in ascending byte order through the
// table file (the NOT LIKE counts of a prefix).
ColumnAnswerCache<bool>& sorted_text_memo();

// Whether a float column holds a NaN among the live rows of the table file,
// as a top-k walk over every row found it (a descending top-k then passes
// over row groups by their zone maps, which do not show NaN).
ColumnAnswerCache<bool>& float_nan_memo();

// Removes the table's entries from the process-wide result caches: the null
// memo, the direct-read cache, the sorted-text memo, the NaN memo and the
// group-code cache.
void evict_result_caches(const std::string& table_path);

}  // namespace zarn::storage
