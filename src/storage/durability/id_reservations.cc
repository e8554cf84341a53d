/*
 * Keeps one mutex-guarded next id per table path key, which reserving moves up and forgetting sets
 * back to 0.
 */
#include "storage/durability/id_reservations.h"

#include "common/registry.h"

#include <algorithm>
#include <mutex>

#include "storage/durability/path_registry.h"

namespace zarn::storage {

namespace {

struct Floor {
  std::mutex mutex;
  uint64_t next = 0;
};

PathRegistry<Floor>& floors() {
  static Lazy<PathRegistry<Floor>> r;
  return *r;
}

}  // namespace

uint64_t reserved_id_floor(const std::filesystem::path& table_path) {
  Floor& f = floors().get(path_key(table_path));
  std::lock_guard lock(f.mutex);
  return f.next;
}

uint64_t reserve_row_ids(const std::filesystem::path& table_path, uint64_t table_next_id, uint64_t count) {
  Floor& f = floors().get(path_key(table_path));
  std::lock_guard lock(f.mutex);
  // The 1 keeps id 0 from being handed out: with floor 0, table_next_id 0 and count 3, first is 1
  // and the floor becomes 4.
  const uint64_t first = std::max({f.next, table_next_id, uint64_t{1}});
  f.next = first + count;
  return first;
}

void forget_row_id_reservations(const std::filesystem::path& table_path) {
  Floor& f = floors().get(path_key(table_path));
  std::lock_guard lock(f.mutex);
  // Reset in place, since registry entries are never removed.
  f.next = 0;
}

}  // namespace zarn::storage
