// The one table object per table file per process.
//
// A process holds at most one `TableStorage` per table file that it hands
// out: the table's owner in this process of the `_id` counter, the rows held
// in memory, the row-log writer, the `DeltaStore` and the deletion state.
// Every way in (the engine's read-side, write-side and row-log opens, the
// storage object's open-table cache, the executor's open-storage cache and
// the Python storage object's cache) answers the object this registry holds
// for the table's path; those caches keep their keys and bookkeeping but no
// object of their own. In-memory tables ("zarndb_memory:") are not here: the
// engine's registry of them already holds one object each.
//
// The owner carries the change counter it matches (its stamp). Writers of this
// process write through the owner under the table's locks and restamp it
// before they let go (`restamp_table_owner`), so their own writes never make
// it stale. A counter that moved otherwise means that another process (or an
// object outside the registry) changed the files: the owner is then opened
// anew and swapped in, unless it still holds changes its files lack, which it
// keeps (such an object is brought in line with the file by
// refresh_kept_table under the exclusive lock before it writes).
//
// A swap never leaves a thread writing into the object swapped out: it
// happens only on the thread that holds the table's exclusive file lock, or
// while the path's in-process write lock can be had (no writer of this
// process is inside). A reader that meets a writer of this process mid-write
// is answered the owner as it stands; the writer restamps or retires it
// before it lets go. An object a reader enters while such a writer is inside
// (the owner was retired mid-write) may have been opened before the write:
// the writer's restamp leaves it stale, so that the next request opens anew. Opens run outside every lock (an open may take the
// table's locks itself); of two threads opening one table at once, the object
// entered first is kept and the other is dropped.
//
// Lock order: the table's file lock, the path's write lock (only tried, never
// waited for, by a reader), then the registry's shard lock; under the shard
// lock only the owner's own locks are read, to learn whether it holds
// unwritten changes, and nothing holding an object's lock calls in here. At
// most kMaxTableOwners owners are kept: past it, the least recently used
// owners holding nothing unwritten go.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "common/result.h"
#include "storage/table/table_storage.h"

namespace zarn::storage {

inline constexpr size_t kMaxTableOwners = 128;

using TableOpener = std::function<Result<std::shared_ptr<TableStorage>>()>;

// What a caller asks of the owner beyond matching the table's counter.
struct OwnerNeeds {
  // A writer's durability: an owner opened with another one (and holding
  // nothing unwritten) is opened anew with it. Readers take any.
  std::optional<Durability> durability;
  // The table file must not be newer than when the owner was stamped:
  // callers that also follow a file replaced without the counter moving.
  bool check_file_time = false;
  // The caller holds the path's write lock (and the table's exclusive file
  // lock when other processes may write): it may swap a stale owner.
  bool writer = false;
};

// The owner when it is current for `needs`; null otherwise. Never opens.
std::shared_ptr<TableStorage> current_table_owner(const std::filesystem::path& path, const OwnerNeeds& needs = {});

// The owner whatever its stamp, while one is entered; null otherwise.
std::shared_ptr<TableStorage> entered_table_owner(const std::filesystem::path& path);

// The current owner; when there is none, one opened by `open` (as described
// above). The opener's error is answered unchanged.
Result<std::shared_ptr<TableStorage>> acquire_table_owner(const std::filesystem::path& path, const OwnerNeeds& needs,
                                                          const TableOpener& open);

// Makes `table` the owner, stamped with the table's counter now. The caller
// holds the table's exclusive file lock, or knows that no other object of the
// path is written meanwhile.
void install_table_owner(const std::filesystem::path& path, std::shared_ptr<TableStorage> table);

// Enters `table` as the owner when none is entered or the entered one is
// stale and holds nothing unwritten; answers the owner after the call.
std::shared_ptr<TableStorage> offer_table_owner(const std::filesystem::path& path, std::shared_ptr<TableStorage> table);

// After a write of this process through the owner, under the table's locks:
// the owner's stamp becomes the table's counter and file time now.
void restamp_table_owner(const std::filesystem::path& path);
// The same after a write that appended to the table's row log only, leaving
// the table file as it was: the owner keeps the file time it was stamped
// with (a file changed meanwhile by a write that moved no counter still
// shows as newer), which spares a look at the file.
void restamp_table_owner_after_log_append(const std::filesystem::path& path);

// Drops the owner unless it holds changes its files lack: the next request
// opens the table anew. For writers that left the owner unlike the files
// (wrote through another object, or hold every row in memory).
void retire_table_owner(const std::filesystem::path& path);

// Drops the owner whatever it holds: the table was dropped or re-created.
void forget_table_owner(const std::filesystem::path& path);
// Drops every owner of a table inside the directory.
void forget_table_owners_under(const std::filesystem::path& directory);
// Drops every owner of a table inside the directory that holds no changes
// its files lack, so that nothing of those tables stays open or mapped.
void retire_table_owners_under(const std::filesystem::path& directory);

// Number of entered owners.
size_t table_owner_count();

}  // namespace zarn::storage
