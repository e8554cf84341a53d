#include "storage/file/write/pending_patches.h"

#include <chrono>

#include "common/files/fs.h"
#include "storage/durability/table_lock.h"
#include "storage/file/delete/delete_patches.h"
#include "storage/file/delete/deletion_write.h"
#include "storage/file/write/in_place_numeric.h"

namespace zarn::storage {

namespace {

// A staged record waits for the table lock only this long at open: the
// caller may itself hold the lock, and the record is retried later anyway.
constexpr std::chrono::milliseconds kReplayLockWait{200};

}  // namespace

Status replay_pending_patches(const std::string& path) {
  if (!has_staged_patch(path) && !fs::exists(in_place_journal_path(path)) && !has_interrupted_deletion(path))
    return ok_status();
  if (thread_holds_table_lock(path)) return replay_pending_patches_held(path);
  auto lock = lock_table_file(path, true, kReplayLockWait);
  if (!lock.ok()) return ok_status();
  ZARN_TRY(finish_interrupted_deletion(path));
  ZARN_TRY(replay_in_place_journal(path));
  auto file_mutex = table_file_mutex(path);
  auto applied = apply_staged_patch(path, false);
  if (!applied.ok()) return std::move(applied).error();
  return ok_status();
}

Status replay_pending_patches_held(const std::string& path) {
  ZARN_TRY(finish_interrupted_deletion(path));
  ZARN_TRY(replay_in_place_journal(path));
  if (!has_staged_patch(path)) return ok_status();
  auto file_mutex = table_file_mutex(path);
  auto applied = apply_staged_patch(path, false);
  if (!applied.ok()) return std::move(applied).error();
  return ok_status();
}

}  // namespace zarn::storage
