// Bringing a table object's in-memory state into its file: pending rows as
// appended row groups or a whole new file, or only the schema into the
// footer; then the write-ahead log starts afresh.
#pragma once

#include "common/result.h"

namespace zarn::storage {

class OnDemandStorage;

// Writes what the object holds in memory. The whole file is rewritten from
// memory only when memory holds every row of the table (fully loaded, or the
// file holds no live row); otherwise the in-memory rows, none of which is in
// the file yet, are appended as row groups, or, with none, only the schema is
// written. In-memory tables only reset the count of unflushed rows.
Status persist(OnDemandStorage& t);

// Carries the in-memory deleted-row bitmap (bit i = the file's i-th row in
// footer order) into the deletion vectors of every row group. Rows the file
// already marks deleted stay deleted. A file with a compressed group is
// rewritten without the deleted rows instead. Synced unless durability is
// "fast". Errors: "save_deletion_vectors requires V4 format file" (invalid
// data), "File not open" (not connected), and those of reading and writing.
Status save_deletion_vectors(OnDemandStorage& t);

// Appends the rows held in memory, none of which is in the file yet, as new
// row groups, also when the file holds no live row (where persist writes the
// file anew, folding the pending deletes away: a commit keeps its rows hidden
// behind such deletes until its last step). Invalid data "write_row_group_to_disk
// requires V4 format file" for a file without a footer.
Status append_memory_rows_to_file(OnDemandStorage& t);

// Writes every row of the table into a new file and retires the pending-row
// log: from memory when memory holds every row and the log none, otherwise
// by the streaming rewrite, which folds the file's groups, the log and the
// rows held only in memory. Cell updates are folded, the write-ahead log
// starts afresh. flush_delta_log (storage/table/table_flush.h) adds the table
// object's side.
Status rewrite_all_rows(OnDemandStorage& t);

// Writes the current schema into a new footer (names, metadata, derivations;
// the stored type codes of string columns stay as the row groups were
// written). Invalid data "update_v4_footer_schema requires V4 format file";
// not connected "File not open".
Status update_footer_schema(OnDemandStorage& t);

// Starts an empty write-ahead log whose base is the current next id, when the
// object keeps a log writer (a failure leaves it without one, unreported),
// and forgets the log records kept from recovery.
void reset_wal(OnDemandStorage& t);

// Flushes the table file to stable storage.
Status sync_file(OnDemandStorage& t);

}  // namespace zarn::storage
