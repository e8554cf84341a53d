/*
 * Holds one process-wide listener as two atomic function pointers; a notification loads its
 * pointer and, if set, calls it on the writing thread.
 */
#include "storage/engine/row_change_hooks.h"

#include <atomic>

namespace zarn::storage {

namespace {
std::atomic<void (*)(const std::filesystem::path&)> g_changing{nullptr};
std::atomic<void (*)(const std::filesystem::path&, RowChangeKind, std::span<const uint64_t>, std::span<const ValueRow>)>
    g_changed{nullptr};
}  // namespace

// Replaces the former listener; a default-constructed one turns notifications off.
void set_row_change_listener(RowChangeListener listener) {
  g_changing.store(listener.changing);
  g_changed.store(listener.changed);
}

void notify_rows_changing(const std::filesystem::path& table_path) {
  // Testing and calling the same loaded copy keeps a concurrent replacement from nulling it in
  // between.
  if (auto f = g_changing.load(std::memory_order_acquire)) f(table_path);
}

void notify_rows_changed(const std::filesystem::path& table_path, RowChangeKind kind,
                         std::span<const uint64_t> ids, std::span<const ValueRow> rows) {
  if (auto f = g_changed.load(std::memory_order_acquire)) f(table_path, kind, ids, rows);
}

}  // namespace zarn::storage
