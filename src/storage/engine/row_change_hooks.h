// Rows written, replaced or deleted, told to a layer above the storage engine
// that keeps its own structures in step (full-text search registers here).
//
// Contract: `notify_rows_changing` runs before a write touches the table and
// `notify_rows_changed` after it succeeded, both under the table's write
// locks. Neither fails the write: a listener that cannot keep up records that
// it fell behind (and rebuilds later). Without a listener both cost one load.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "storage/file/log/row_log_append.h"

namespace zarn::storage {

enum class RowChangeKind : uint8_t {
  Stored,    // new rows
  Replaced,  // rows whose values changed
  Deleted,   // rows removed
  Rewritten,  // the table's rows were replaced wholesale (ids are empty)
  Dropped     // the table is gone (ids are empty)
};

struct RowChangeListener {
  void (*changing)(const std::filesystem::path& table_path) = nullptr;
  // `rows`, when given, are the stored rows' values (rows[i] of ids[i]).
  void (*changed)(const std::filesystem::path& table_path, RowChangeKind kind, std::span<const uint64_t> ids,
                  std::span<const ValueRow> rows) = nullptr;
};

void set_row_change_listener(RowChangeListener listener);

void notify_rows_changing(const std::filesystem::path& table_path);
void notify_rows_changed(const std::filesystem::path& table_path, RowChangeKind kind,
                         std::span<const uint64_t> ids, std::span<const ValueRow> rows = {});

}  // namespace zarn::storage
