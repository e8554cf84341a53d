/*
 * Keeps a process-wide map from path key to the dropped file's identity, guarded by one mutex.
 * Scheduling writes an entry, and the pending check looks only for the key, so a path recorded
 * without an identity still counts as pending.
 */
#include "storage/pending_removals.h"

#include <sys/stat.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "common/registry.h"
#include "storage/path_registry.h"

namespace zarn::storage {

namespace {

struct PendingRemovals {
  std::mutex mutex;
  std::unordered_map<std::string, std::optional<FileIdentity>> entries;  // by path_key
};

Lazy<PendingRemovals> g_pending;

}  // namespace

std::optional<FileIdentity> file_identity(const std::filesystem::path& table_file) {
  struct stat sb {};
  if (::stat(table_file.c_str(), &sb) != 0) return std::nullopt;
  // Seconds and the nanosecond remainder join into one number: 2 s and 5 ns give 2,000,000,005.
  const uint64_t ns = static_cast<uint64_t>(sb.st_mtim.tv_sec) * 1'000'000'000ull +
                      static_cast<uint64_t>(sb.st_mtim.tv_nsec);
  return FileIdentity{ns, static_cast<uint64_t>(sb.st_size)};
}

void schedule_table_removal(const std::filesystem::path& table_path, std::optional<FileIdentity> identity) {
  PendingRemovals& pending = g_pending.get();
  std::lock_guard lock(pending.mutex);
  // Assignment, unlike emplace, lets a later drop replace the older identity.
  pending.entries[path_key(table_path)] = identity;
}

bool table_removal_pending(const std::filesystem::path& table_path) {
  PendingRemovals& pending = g_pending.get();
  std::lock_guard lock(pending.mutex);
  return pending.entries.contains(path_key(table_path));
}

}  // namespace zarn::storage
