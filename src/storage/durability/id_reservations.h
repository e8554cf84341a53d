// Row ids handed out ahead of their rows. A transaction takes the ids of the
// rows it will insert when it buffers them, long before they are stored;
// every table object this process opens afterwards starts its counter above
// them, so no row stored meanwhile takes one of those ids.
#pragma once

#include <cstdint>
#include <filesystem>

namespace zarn::storage {

// The first id above every reservation of the table in this process (0 when
// there is none).
uint64_t reserved_id_floor(const std::filesystem::path& table_path);

// Reserves `count` ids at or above both `table_next_id` and the floor, and
// answers the first; the floor moves past them.
uint64_t reserve_row_ids(const std::filesystem::path& table_path, uint64_t table_next_id, uint64_t count);

// The table's reservations are dropped: a new table at the path starts its
// ids afresh. Only for a path no live transaction has reserved ids of.
void forget_row_id_reservations(const std::filesystem::path& table_path);

}  // namespace zarn::storage
