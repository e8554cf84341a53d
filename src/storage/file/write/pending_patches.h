// Settling what an interrupted in-place change of a table file left: the
// deletion writer's redo record, the in-place numeric journal and a staged
// delete patch. Every open and every rewrite of the file settles them first.
#pragma once

#include <string>

#include "common/result.h"

namespace zarn::storage {

// Undoes an in-place change a crash interrupted (finish_interrupted_deletion,
// replay_in_place_journal),
// then applies a record staged for the path, when there is one, under the table's
// exclusive lock: only if the file is still the one the record describes
// (otherwise the record is dropped unapplied). When the lock is not to be
// had at once the record stays staged for a later call. Write errors are
// returned and leave the record staged.
Status replay_pending_patches(const std::string& path);

// As replay_pending_patches, for a caller that already holds the table's
// exclusive file lock (a second lock of this process would wait for it).
Status replay_pending_patches_held(const std::string& path);

}  // namespace zarn::storage
