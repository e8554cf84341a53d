#include "storage/file/log/row_log_fold.h"

#include <unordered_set>

#include "storage/file/log/row_log.h"
#include "storage/file/write/persist.h"
#include "storage/file/write/rewrite.h"
#include "storage/file/write/unwritten_count.h"
#include "storage/file/on_demand_storage.h"
#include "storage/file/read/whole_decode.h"

namespace zarn::storage {

namespace {

// Adds the log's records to the in-memory rows, one record at a time, leaving
// out rows whose ids memory already holds.
Status fold_log_into_memory(OnDemandStorage& t) {
  std::unordered_set<uint64_t> held;
  {
    auto ids = t.read_ids();
    held.insert(ids->begin(), ids->end());
  }
  ZARN_TRY(for_each_delta_record(t.path(), [&](std::vector<uint64_t>& ids, PendingColumns& columns) {
    retain_rows(ids, columns, [&](uint64_t id) { return held.insert(id).second; });
    apply_delta_rows(t, ids, columns);
    t.unflushed_rows_fetch_add(ids.size());
    return ok_status();
  }));
  // A row group appended after the log's rows holds higher ids than they.
  order_memory_rows_by_id(t);
  return ok_status();
}

}  // namespace

Status merge_delta_file(OnDemandStorage& t) {
  if (t.is_memory()) return ok_status();
  const bool has_log = has_delta_file(t.path());
  if (!has_log && !t.has_pending_delta_store()) return ok_status();
  RowMoves::Scope moving(t.row_moves);
  bool with_footer;
  {
    auto h = t.read_header();
    with_footer = h->version == kFormatVersion && h->footer_offset != 0;
  }
  // Purge on: a row the object marks deleted must not come back with the
  // new file, which starts with an empty deleted-row bitmap.
  if (!t.fully_loaded() && with_footer) return rewrite_streaming(t, /*purge=*/true);
  // Decoding a loaded table again would replace rows not yet in the file.
  if (!t.fully_loaded()) ZARN_TRY(read_file_into_memory(t));
  if (has_log) ZARN_TRY(fold_log_into_memory(t));
  ZARN_TRY(persist(t));
  retire_pending_log(t);
  return ok_status();
}

Status fold_log_into_row_groups(OnDemandStorage& t) {
  if (t.is_memory() || !has_delta_file(t.path())) return ok_status();
  RowMoves::Scope moving(t.row_moves);
  auto with_footer = [&] {
    auto h = t.read_header();
    return h->version == kFormatVersion && h->footer_offset != 0;
  };
  if (t.fully_loaded() || !with_footer()) return merge_delta_file(t);
  if (pending_row_count(t) > 0) ZARN_TRY(persist(t));
  // Memory must hold nothing the append would write beside the log's rows
  // (ids a positional read loaded included).
  if (t.fully_loaded() || !with_footer() || t.held_row_count() != 0) return merge_delta_file(t);
  ZARN_TRY(fold_log_into_memory(t));
  ZARN_TRY(persist(t));
  retire_pending_log(t);
  return ok_status();
}

}  // namespace zarn::storage
