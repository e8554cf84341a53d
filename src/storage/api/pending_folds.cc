#include "storage/api/pending_folds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>

#include "common/format.h"
#include "storage/api/index_presence.h"
#include "storage/cell_updates/delta_store.h"
#include "storage/durability/table_lock.h"
#include "storage/engine/storage_engine.h"
#include "storage/engine/table_changes.h"
#include "storage/file/io/open_file.h"
#include "storage/file/log/row_log.h"
#include "storage/file/log/wal_recovery.h"
#include "storage/file/read/settled_layout.h"
#include "storage/index/index_cache.h"
#include "storage/index/index_maintenance.h"

namespace zarn::storage {

namespace fs = std::filesystem;

bool has_pending_side_files(const fs::path& path) {
  if (has_delta_file(path.string())) return true;
  // A missing store reads as size -1 with an error set, not as empty.
  std::error_code ec;
  const uintmax_t store_bytes = fs::file_size(DeltaStore::path_for(path.string()), ec);
  return !ec && store_bytes > 0;
}

Status fold_pending_side_files(const fs::path& path, Durability durability) {
  if (!has_pending_side_files(path)) return ok_status();
  Result<bool> folded = change_table<bool>(path, durability, [](TableStorage& s) -> Result<bool> {
    ZARN_TRY(fold_row_log(s));
    // Deletes wait outside the file no longer than the rows they delete.
    ZARN_TRY(fold_pending_deletes(s));
    // And cell updates: reads of a file that holds every value keep their routes.
    ZARN_TRY(fold_pending_cells(s));
    return true;
  });
  return folded.ok() ? ok_status() : Status(folded.error());
}

void fold_index_logs_held(const fs::path& path) {
  if (!table_has_secondary_indexes(path, split_table_path(path).second)) return;
  std::unique_lock write_lock(table_write_lock(path));
  (void)fold_index_logs(path);
}

Status empty_applied_wal(const fs::path& path) {
  if (is_memory_table_path(path)) return ok_status();
  const std::string table = path.string();
  // The file's layout is read only for a log large enough to empty.
  return empty_wal_when_applied(table, [&]() -> Result<std::optional<uint64_t>> {
    auto file = OpenFile::open_read_only(table);
    if (!file.ok()) return std::optional<uint64_t>();  // no table file: the log is all there is
    ZARN_ASSIGN_OR_RETURN(FileLayout layout, read_file_layout_settled(table, file->fd()));
    return std::optional<uint64_t>(max_stored_id(layout.footer.row_groups).value_or(0) + 1);
  });
}

Status sync_table_files(const fs::path& path) {
  if (is_memory_table_path(path)) return ok_status();
  const std::string base = path.string();
  for (const char* suffix : {"", ".delta", ".delta.meta", ".deltastore", ".wal"}) {
    std::string file = base + suffix;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      return os_error(format("open {}", file), errno);
    }
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) return os_error(format("fsync {}", file), err);
  }
  return ok_status();
}

}  // namespace zarn::storage
