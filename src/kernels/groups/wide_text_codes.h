// Wide codes of a text key column: the text fold's slot of every row, kept
// in the table's group-code cache from the second fold of a column at one
// table stamp, so that later groupings over the column read codes instead
// of texts.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/result.h"
#include "kernels/groups/text_group_fold.h"
#include "storage/api/group_codes.h"

namespace zarn::storage {

// The most values a record of wide codes of a text column holds.
inline constexpr size_t kMaxWideGroupCodeCount = size_t{1} << 20;

// The cached record of wide codes of the text column when it was kept for
// the table as it is. `declined` is set (and none returned) when the column
// was found unfit for one at this stamp: asking the fold for its rows'
// slots again would be wasted.
std::shared_ptr<const GroupCodes> current_wide_text_codes(TableStorage& table, std::string_view column,
                                                          bool& declined);

// fold_text_groups of the request over the table's file. The first call at
// a table stamp only remembers the fold; the next one also asks for its
// rows' slots and keeps them in the cache as the key column's record of
// wide codes (`values` the groups' keys, NULL's placeholder empty),
// stamped as the table was before the fold. Kept only when the groups
// number at most kMaxWideGroupCodeCount and a quarter of the rows, and the
// record fits the cache; otherwise an entry without codes remembers the
// decline. The caller makes sure the table's rows all lie in its file.
FastPath<TextGroupFold> fold_text_groups_keeping_codes(TableStorage& table, TextGroupFoldRequest request);

// How many times fold_text_groups_keeping_codes ran in this process.
uint64_t wide_text_code_builds();

}  // namespace zarn::storage
