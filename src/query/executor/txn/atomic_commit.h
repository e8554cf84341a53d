// A committed transaction's writes made all or nothing, across a crash and
// for every reader, in two steps per table. Preparing a table's share runs
// every check first, then stores the inserted rows under fresh ids, hidden
// behind delete marks recorded in the table's store of pending deletes and
// cell updates, and computes that store as the commit leaves it: the marks
// taken back, the updated cells and the deleted rows recorded. Publishing
// writes that store by one rename, which shows the whole share at once. A
// process killed before it leaves only hidden rows (never read, dropped by
// the next rewrite of the file).
//
// A commit over several tables prepares every share before publishing any,
// so that a refusal or a failure leaves every table as it was, and publishes
// them through one commit record (storage/durability/commit_record.h), so
// that a crash leaves all of them changed or none.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/result.h"
#include "query/executor/dml/index_upkeep.h"
#include "storage/api/commit.h"
#include "storage/api/index_reads.h"
#include "txn/context.h"

namespace zarn::query {

// One table's share of a commit, checked, its inserted rows stored hidden.
struct PreparedShare {
  std::filesystem::path path;
  storage::DeltaStore store;  // the table's store as the commit leaves it
  std::vector<uint64_t> inserted_ids;
  std::vector<storage::ValueRow> inserted;
  std::vector<uint64_t> updated_ids;  // sorted
  std::vector<uint64_t> deleted_ids;
  IndexUpkeep updated_keys;
  IndexUpkeep deleted_keys;
  storage::IndexedWrite indexes;  // marked until the share's keys are in the indexes
  int64_t count = 0;  // the writes of the share
};

// Every check first, then the inserted rows stored hidden; nothing is
// shown. None, with nothing changed, when the table was dropped since the
// writes were buffered and they only insert (those inserts are skipped);
// a change of its rows is then the not-found error. A table created in SQL
// without a file yet gets it here. Rows earlier writes left in memory are
// saved first, and an object holding every row in memory is replaced by one
// opened anew. A file of an older layout fails to open or to save before
// any change. Inserts get the table's ids,
// written back into the writes, and their derived vector cells; updates of
// a source vector carry its quantized columns along. The caller holds the
// table's write lock until the share is published.
Result<std::optional<PreparedShare>> prepare_share(const std::filesystem::path& path,
                                                   std::span<txn::BufferedWrite* const> writes);

// Shows the share: its store saved by one rename, or, with `multi` (past its
// commit point), moved into place by it. Then the indexes, caches and
// listeners of row changes follow.
Status publish_share(PreparedShare& share, storage::MultiTableCommit* multi);

// Shows prepared shares. The commit point is the rename of the one table's
// store, or the record naming every table's new store when several tables on
// disk take part; in-memory tables' shares follow (swapping a store in memory
// does not fail). `past_point` tells whether a failure came after that
// point: a share not shown then is finished by the next open of its table.
Status show_prepared_shares(std::vector<PreparedShare>& shares, bool& past_point);

// One table's change prepared and published: the count of its writes (0
// when prepare_share answers none).
Result<int64_t> apply_commit_atomically(const std::filesystem::path& path,
                                        std::span<txn::BufferedWrite* const> writes);

// Several tables' changes made together: every share prepared (every check
// made) before any is shown, then shown as show_prepared_shares does. A
// refusal or a failure before the commit point leaves every table as it
// was. The caller holds every table's write lock. Answers the count of the
// writes.
using TableWrites = std::pair<std::filesystem::path, std::vector<txn::BufferedWrite*>>;
Result<int64_t> apply_commits_atomically(std::span<const TableWrites> tables);

}  // namespace zarn::query
