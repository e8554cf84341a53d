#include "storage/table/result_caches.h"

#include <sys/stat.h>

#include <mutex>

#include "storage/durability/change_counter.h"
#include "storage/table/group_code_cache.h"
#include "storage/durability/path_registry.h"

namespace zarn::storage {

StampTime file_modification_time(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// One stat for the time and the identity: both describe the same file.
TableStamp current_table_stamp(const std::string& table_path) {
  TableStamp stamp;
  struct stat st;
  if (::stat(table_path.c_str(), &st) == 0) {
    stamp.modified = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    stamp.file = {uint64_t(st.st_dev), uint64_t(st.st_ino)};
  }
  stamp.epoch = table_epoch(table_path);
  return stamp;
}

template <class V>
std::string ColumnAnswerCache<V>::key_of(const std::string& table_path, std::string_view column) {
  // A NUL never occurs in a path, so it separates the two parts unambiguously.
  std::string key = path_key(table_path);
  key.push_back('\0');
  key.append(column);
  return key;
}

template <class V>
std::optional<V> ColumnAnswerCache<V>::lookup(const std::string& table_path, std::string_view column,
                                              const TableStamp& now) const {
  std::shared_lock read(lock_);
  auto it = entries_.find(key_of(table_path, column));
  if (it == entries_.end()) return std::nullopt;
  const TableStamp& made = it->second.stamp;
  if (made.epoch != now.epoch || made.modified < now.modified) return std::nullopt;
  return it->second.value;
}

template <class V>
void ColumnAnswerCache<V>::store(const std::string& table_path, std::string_view column, const TableStamp& stamp,
                                 V value) {
  std::string key = key_of(table_path, column);
  std::unique_lock write(lock_);
  if (entries_.size() >= kCapacity && !entries_.contains(key)) entries_.erase(entries_.begin());
  entries_.insert_or_assign(std::move(key), Entry{stamp, std::move(value)});
}

template <class V>
void ColumnAnswerCache<V>::evict_table(const std::string& table_path) {
  std::string prefix = path_key(table_path);
  prefix.push_back('\0');
  std::unique_lock write(lock_);
  std::erase_if(entries_, [&](const auto& entry) { return entry.first.starts_with(prefix); });
}

template <class V>
size_t ColumnAnswerCache<V>::size() const {
  std::shared_lock read(lock_);
  return entries_.size();
}

template class ColumnAnswerCache<bool>;

ColumnAnswerCache<bool>& column_null_memo() {
  static ColumnAnswerCache<bool> cache;
  return cache;
}

ColumnAnswerCache<bool>& direct_read_cache() {
  static ColumnAnswerCache<bool> cache;
  return cache;
}

ColumnAnswerCache<bool>& sorted_text_memo() {
  static ColumnAnswerCache<bool> cache;
  return cache;
}

ColumnAnswerCache<bool>& float_nan_memo() {
  static ColumnAnswerCache<bool> cache;
  return cache;
}

void evict_result_caches(const std::string& table_path) {
  column_null_memo().evict_table(table_path);
  direct_read_cache().evict_table(table_path);
  sorted_text_memo().evict_table(table_path);
  float_nan_memo().evict_table(table_path);
  group_code_cache().evict_table(table_path);
}

}  // namespace zarn::storage
