// Rows that name exactly a table's columns, appended straight to its
// pending-row log: the road of the one-row stores and the log stores.
//
// A row acknowledged here is already in the log, never only in this
// process's memory: such a row would be lost when the process ends without a
// save, and its id, which no file holds yet, could be handed out again by
// another process once the log is folded. In the log it is seen by every
// read, kept by every other write road, DDL and fold, and its id is one the
// table's log and file answer for. So no buffered row waits anywhere, and
// there is nothing for other roads to save first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "storage/file/log/row_log_append.h"
#include "storage/file/on_demand_storage.h"

namespace zarn::storage {

enum class LogStore { Plain, Durable };
// BehindEveryRow: only when the table file holds rows and the table's
// object holds none unwritten, so that every read meets the rows in the
// order of their ids, as the general store leaves them.
enum class LogOrder { Any, BehindEveryRow };
// Keep: a table with secondary indexes takes the rows and its indexes their
// keys (the road of `store`); Refuse: such a table is not applicable (the
// log stores, which answer None for it).
enum class LogIndexes { Refuse, Keep };

// Appends the rows as one log record and answers their ids, with the
// table's exclusive lock held by the caller. The caller has seen the table's
// file (a table without one gets it, with its declared columns, from the
// general stores). Not applicable, with nothing written, when the table has
// no footer yet, a constrained or derived column, or when a row does not
// name exactly its columns, each with a value of a kind its column takes (no
// nulls); with secondary indexes, unless `indexes` keeps them: then the
// indexes take the rows' keys as after the general stores, and rows holding
// a key a unique index refuses are not applicable. Durable also syncs the
// log before answering.
FastPath<std::vector<uint64_t>> append_fitting_rows(const std::filesystem::path& path, std::string_view name,
                                                    std::span<const ValueRow> rows, Durability durability,
                                                    LogStore mode, LogOrder order,
                                                    LogIndexes indexes = LogIndexes::Refuse);

}  // namespace zarn::storage
