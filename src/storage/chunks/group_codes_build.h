// Group codes of one key column of a table file: one 16-bit code per stored
// row (row positions in row-group order, deleted rows included) and the
// column's distinct values in code order, NULL a code of its own. Built from
// the mapped row groups in parallel: each group codes its rows against its
// own values (a dictionary chunk's entries, or the texts and numbers it
// meets), then the groups' values are merged in directory order and their
// codes remapped. A few groups spread over the file are looked at first:
// when their distinct values, counted by hash, already pass what codes can
// number, the column is declined before any group is coded. Records are
// kept in the process-wide group-code cache,
// stamped with the table's change counter, file time and file identity, and
// served only while the table still carries that stamp.
#pragma once

#include <memory>
#include <string_view>

#include "common/result.h"
#include "storage/file/on_demand_storage.h"
#include "storage/table/group_code_cache.h"
#include "storage/table/table_storage.h"

namespace zarn::storage {

enum class GroupKeyKind : uint8_t {
  Text,     // a String column: `values`
  Integer,  // an Int64 column: `numbers`
};

// The largest number of codes a record holds (NULL's included); the
// codes of a record are 0 .. values.size() (or numbers.size()) - 1.
inline constexpr size_t kMaxGroupCodeCount = 65536;

// Codes of the column over the table file's row groups. Not applicable: no
// version-4 file, a column the file lacks or that does not decode to the
// kind, more than kMaxGroupCodeCount codes. Invalid data: a block past the
// map's end, a damaged body or chunk, a chunk of fewer rows than its group.
FastPath<std::shared_ptr<const GroupCodes>> build_file_group_codes(OnDemandStorage& t, std::string_view column,
                                                                   GroupKeyKind kind);

// The cached record of the column when it was built for the table as it is,
// else a new one (cached). A column found to hold more than
// kMaxGroupCodeCount codes is remembered too (an entry without codes), so
// that later calls decline at once while the table keeps its stamp. The caller makes sure the table's rows all lie in
// its file; the record's row count says which rows it covers.
FastPath<std::shared_ptr<const GroupCodes>> cached_file_group_codes(TableStorage& table, std::string_view column,
                                                                    GroupKeyKind kind);

// The record cached_file_group_codes keeps for the text column when it was
// built for the table as it is; none otherwise (also for a remembered
// decline). Builds nothing and leaves the entry's use untouched.
std::shared_ptr<const GroupCodes> current_file_text_codes(TableStorage& table, std::string_view column);

// How many times codes were built from a file in this process (tests read
// it to see a remembered decline).
uint64_t file_group_code_builds();

}  // namespace zarn::storage
