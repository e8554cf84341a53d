/*
 * Runs the file-level deletes and brings the table object's dirty flag, cached row count and
 * caches in line: an answered count leaves the table clean, while deleting a pending row leaves it
 * dirty for a later save.
 */
#include "storage/table/table_deletes.h"

#include <algorithm>

#include "storage/file/delete/delete_patches.h"
#include "storage/file/delete/deletion_vectors.h"
#include "storage/file/delete/soft_deletes.h"

namespace zarn::storage {

namespace {

// A count means the file holds every delete made so far.
FastPath<uint64_t> saved_when_counted(TableStorage& s, FastPath<uint64_t> answer) {
  if (answer.ok()) s.mark_clean();
  return answer;
}

void touched(TableStorage& s) {
  clear_storage_caches(s);
  s.mark_dirty();
}

}  // namespace

FastPath<uint64_t> delete_ids_on_disk(TableStorage& s, std::span<const uint64_t> ids,
                                      std::vector<uint64_t>* outside) {
  FastPath<uint64_t> answer = saved_when_counted(s, delete_ids_in_file(s.file_object(), ids, outside));
  // A count of zero has still marked the table clean, but keeps the caches.
  if (answer.ok() && answer.value() > 0) {
    const uint64_t cached = s.cached_row_count();
    // The min keeps the unsigned count from wrapping: 3 cached less 5 deleted gives 0.
    s.set_cached_row_count(cached - std::min(cached, answer.value()));
    clear_storage_caches(s);
  }
  return answer;
}

bool delete_id(TableStorage& s, uint64_t id) {
  // A miss keeps the caches and asks for no save.
  if (!delete_pending_id(s.file_object(), id)) return false;
  touched(s);
  return true;
}

FastPath<uint64_t> stage_delete_patch(TableStorage& s, std::string_view column, double lo, double hi) {
  FastPath<uint64_t> answer = saved_when_counted(s, stage_file_delete_patch(s.file_object(), column, lo, hi));
  if (answer.ok() && answer.value() > 0) {
    const uint64_t cached = s.cached_row_count();
    s.set_cached_row_count(cached - std::min(cached, answer.value()));
    clear_storage_caches(s);
  }
  return answer;
}

}  // namespace zarn::storage
