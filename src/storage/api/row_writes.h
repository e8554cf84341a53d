// The storage steps of INSERT, UPDATE and DELETE statements: rows stored
// under the table's write hold, cell updates recorded, saved and announced
// to the listeners of row changes, numeric cells written in place into the
// file, a numeric range deleted from the file by a staged patch, and whether
// an id is a live row. The statement executors choose the rows and check
// them; these steps are storage's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "storage/engine/in_place_updates.h"
#include "storage/table/table_writes.h"

namespace zarn::storage {

class TableStorage;

// Under the table's write hold: `prepare` runs first (it may make the table
// a catalog lists), then `rows` gives the rows to store, read off the
// table's object for writes (released before the store), and they are
// stored (store_rows). Answers their ids; `prepare`'s or `rows`' error, or
// the store's.
Result<std::vector<uint64_t>> store_rows_held(const std::filesystem::path& path, Durability durability,
                                              const std::function<Status()>& prepare,
                                              const std::function<Result<std::vector<ValueRow>>(TableStorage&)>& rows);

// Records the cells as pending cell updates of the table's object, saves
// them (a file table), and tells the listeners of row changes first that
// rows are changing and then which rows were replaced. Under the table's
// write locks (change_table).
Status record_cell_updates(const std::filesystem::path& path, TableStorage& table, std::span<const CellUpdate> cells);

// write_cells_in_place with the listeners of row changes told before and
// after (the ids as replaced) when it is applicable.
FastPath<std::vector<uint64_t>> write_cells_announced(const std::filesystem::path& path, TableStorage& table,
                                                      std::span<const uint64_t> ids,
                                                      std::span<const InPlaceColumn> columns);

// Deletes the live rows whose `column` value lies in [lo, hi] through a
// patch of the file's deletion vectors, counting one write of the table
// when any went. Not applicable, with nothing changed, unless the file
// holds every row and the column as reads see them and no delete is
// pending (a patch would count those again), or when the file cannot take
// the patch. Under the table's write locks (change_table).
FastPath<uint64_t> delete_range_by_patch(const std::filesystem::path& path, TableStorage& table,
                                         const std::string& column, double lo, double hi);

// Whether a live row has the id: not pending deletion, and stored in the
// file's row groups, held in memory or logged.
bool row_is_live(TableStorage& table, uint64_t id);

}  // namespace zarn::storage
