// Back-fills of full-text indexes running on threads of their own, one per
// (database directory, table) in the process, and what each left.
//
// Contract: starting a back-fill for a table whose earlier one still runs
// waits for the earlier one first. A finished back-fill's failure is kept
// until `take_backfill_failure` answers it once. Joining waits for the
// thread and forgets the entry (its failure with it: the caller is about to
// rebuild or remove the index).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zarn::fts {

// Runs `work` on a new thread registered under (directory, table).
Status start_backfill(const std::filesystem::path& database_dir, std::string_view table, std::function<Status()> work);
// The failure of the table's finished back-fill, once; ok while it runs,
// after it succeeded, or when none ran.
Status take_backfill_failure(const std::filesystem::path& database_dir, std::string_view table);
// True while the table's back-fill runs.
bool backfill_running(const std::filesystem::path& database_dir, std::string_view table);
// Waits until the table's back-fill, if any, has finished; its failure
// stays for `take_backfill_failure`.
void wait_for_backfill(const std::filesystem::path& database_dir, std::string_view table);
void join_backfill(const std::filesystem::path& database_dir, std::string_view table);
// Every back-fill of a table in the directory.
void join_backfills_under(const std::filesystem::path& database_dir);

}  // namespace zarn::fts
