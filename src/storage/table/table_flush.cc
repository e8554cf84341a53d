#include "storage/table/table_flush.h"

#include "storage/file/write/persist.h"
#include "storage/file/write/save_flush.h"

namespace zarn::storage {

Status flush_delta_log(TableStorage& s) {
  ZARN_TRY(rewrite_all_rows(s.file_object()));
  s.mark_clean();
  return ok_status();
}

Result<bool> compact_when_mostly_dead(TableStorage& s) {
  if (!mostly_dead(s.file_object())) return false;
  ZARN_TRY(flush_delta_log(s));
  // Cached answers may name row positions of the old file.
  clear_storage_caches(s);
  return true;
}

}  // namespace zarn::storage
