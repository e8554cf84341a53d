#include "storage/table/group_code_cache.h"

#include <algorithm>
#include <mutex>

#include "storage/durability/path_registry.h"

namespace zarn::storage {

namespace {

uint64_t byte_size(const GroupCodes& g) {
  uint64_t bytes = sizeof(GroupCodes) + 2 * uint64_t{g.codes.size()} + 3 * uint64_t{g.wide_codes.size()} +
                   8 * uint64_t{g.numbers.size()};
  for (const std::string& v : g.values) bytes += sizeof(std::string) + v.size();
  return bytes;
}

}  // namespace

std::string GroupCodeCache::key_of(const std::string& table_path, const std::string& key) {
  std::string out = path_key(table_path);
  out.push_back('\0');
  out += key;
  return out;
}

std::optional<GroupCodesEntry> GroupCodeCache::peek_current(const std::string& table_path, const std::string& key,
                                                            const TableStamp& now) const {
  std::shared_lock read(lock_);
  auto it = slots_.find(key_of(table_path, key));
  if (it == slots_.end()) return std::nullopt;
  const TableStamp& made = it->second.stamp;
  if (made.epoch != now.epoch || made.modified != now.modified || !(made.file == now.file)) return std::nullopt;
  return it->second.entry;
}

std::optional<GroupCodesEntry> GroupCodeCache::use_current(const std::string& table_path, const std::string& key,
                                                           const TableStamp& now) {
  std::unique_lock write(lock_);
  auto it = slots_.find(key_of(table_path, key));
  if (it == slots_.end()) return std::nullopt;
  const TableStamp& made = it->second.stamp;
  if (made.epoch != now.epoch || made.modified != now.modified || !(made.file == now.file)) return std::nullopt;
  it->second.last_use = ++tick_;
  return it->second.entry;
}

void GroupCodeCache::insert(const std::string& table_path, const std::string& key, GroupCodesEntry entry,
                            const TableStamp& stamp) {
  const uint64_t bytes = entry.codes ? byte_size(*entry.codes) : 0;
  std::unique_lock write(lock_);
  Slot& slot = slots_[key_of(table_path, key)];
  total_bytes_ -= std::min(total_bytes_, slot.bytes);
  slot = Slot{std::move(entry), stamp, ++tick_, bytes};
  total_bytes_ += bytes;
  while (slots_.size() > 1 && (slots_.size() > kMaxEntries || total_bytes_ > kMaxBytes)) {
    auto oldest = std::min_element(slots_.begin(), slots_.end(),
                                   [](const auto& a, const auto& b) { return a.second.last_use < b.second.last_use; });
    total_bytes_ -= std::min(total_bytes_, oldest->second.bytes);
    slots_.erase(oldest);
  }
}

void GroupCodeCache::evict_table(const std::string& table_path) {
  std::string prefix = path_key(table_path);
  prefix.push_back('\0');
  std::unique_lock write(lock_);
  for (auto it = slots_.begin(); it != slots_.end();) {
    if (it->first.starts_with(prefix)) {
      total_bytes_ -= std::min(total_bytes_, it->second.bytes);
      it = slots_.erase(it);
    } else {
      ++it;
    }
  }
}

uint64_t GroupCodeCache::total_bytes() const {
  std::shared_lock read(lock_);
  return total_bytes_;
}

GroupCodeCache& group_code_cache() {
  static GroupCodeCache cache;
  return cache;
}

}  // namespace zarn::storage
