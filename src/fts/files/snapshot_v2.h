// The older, sequential snapshot layout (format version 2), read only: the
// magic, format and analyzer versions, then T term records (length, bytes,
// number, a posting bitmap in a length-prefixed slot), the document bitmap in
// its own length-prefixed slot, the token records, and a CRC-32 of all of it.
//
// Contract: a version-2 file is loaded wholly into memory whatever the lazy
// setting says and is rewritten as version 3 at the engine's next snapshot.
// Every length is tested against the bytes still unread before it is used;
// anything the bytes get wrong is an invalid-data error with a message naming
// the field, never a read outside the file.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "fts/index.h"

namespace zarn::fts {

inline constexpr uint32_t kSnapshotVersion2 = 2;

// Loads the version-2 snapshot bytes of the file at `path` (named in the
// messages) into the fresh `index`.
Status fts_snapshot_read_v2(std::string_view bytes, const std::string& path, FtsIndex& index);

}  // namespace zarn::fts
