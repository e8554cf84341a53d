#include "storage/file/write/row_log_fold.h"

#include <algorithm>
#include <iterator>
#include <unordered_set>

#include "storage/file/log/row_log.h"
#include "storage/file/write/persist.h"
#include "storage/file/write/rewrite.h"
#include "storage/file/mmap_scan/unwritten_count.h"
#include "storage/file/on_demand_storage.h"
#include "storage/file/write/whole_decode.h"

namespace zarn::storage {

namespace {

bool has_current_footer(const OnDemandStorage& t) {
  auto h = t.read_header();
  return h->version == kFormatVersion && h->footer_offset != 0;
}

bool same_columns(const PendingColumns& a, const PendingColumns& b) {
  auto same_keys = [](const auto& x, const auto& y) {
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(),
                                              [](const auto& l, const auto& r) { return l.first == r.first; });
  };
  return same_keys(a.ints, b.ints) && same_keys(a.floats, b.floats) && same_keys(a.strings, b.strings) &&
         same_keys(a.bools, b.bools);
}

template <class Map>
void append_values(Map& into, Map& from) {
  for (auto& [name, values] : from) {
    auto& held = into[name];
    held.insert(held.end(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
  }
}

// Adds the log's records to the in-memory rows, leaving out rows whose ids
// memory already holds. The one-row roads leave one record per row: a run
// of records with the same columns is added at once, so that the rows' locks
// are taken once per run rather than once per row.
Status fold_log_into_memory(OnDemandStorage& t) {
  std::unordered_set<uint64_t> held;
  {
    auto ids = t.read_ids();
    held.reserve(ids->size());
    held.insert(ids->begin(), ids->end());
  }
  constexpr size_t kRunRows = 1 << 16;
  std::vector<uint64_t> run_ids;
  PendingColumns run;
  auto add_run = [&] {
    apply_delta_rows(t, run_ids, run);
    t.unflushed_rows_fetch_add(run_ids.size());
    run_ids.clear();
    run = PendingColumns{};
  };
  ZARN_TRY(for_each_delta_record(t.path(), [&](std::vector<uint64_t>& ids, PendingColumns& columns) {
    retain_rows(ids, columns, [&](uint64_t id) { return held.insert(id).second; });
    if (ids.empty()) return ok_status();
    if (!run_ids.empty() && (run_ids.size() >= kRunRows || !same_columns(run, columns))) add_run();
    run_ids.insert(run_ids.end(), ids.begin(), ids.end());
    append_values(run.ints, columns.ints);
    append_values(run.floats, columns.floats);
    append_values(run.strings, columns.strings);
    append_values(run.bools, columns.bools);
    return ok_status();
  }));
  if (!run_ids.empty()) add_run();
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
  // Purge on: a row the object marks deleted must not come back with the
  // new file, which starts with an empty deleted-row bitmap.
  if (!t.fully_loaded() && has_current_footer(t)) {
    ZARN_TRY(rewrite_streaming(t, /*purge=*/true));
    // The new file holds every logged row the table keeps. The log must go
    // with them: a purged row may have held the highest id, and the log's
    // insert of it, past the file's rows, would be replayed at the next open.
    reset_wal(t);
    return ok_status();
  }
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
  auto whole = [&] { return t.fully_loaded() || !has_current_footer(t); };
  if (whole()) return merge_delta_file(t);
  if (pending_row_count(t) > 0) ZARN_TRY(persist(t));
  // Memory must hold nothing the append would write beside the log's rows
  // (ids a positional read loaded included).
  if (whole() || t.held_row_count() != 0) return merge_delta_file(t);
  ZARN_TRY(fold_log_into_memory(t));
  ZARN_TRY(persist(t));
  retire_pending_log(t);
  return ok_status();
}

}  // namespace zarn::storage
