// The full-text configuration document of a database, "fts_config.json":
// one entry per table with a full-text index ("enabled", "index_fields",
// "config" with "lazy_load" and "cache_size"). An in-memory database keeps it
// in a process-wide map instead.
//
// Contract: a missing document reads as {}; one that does not parse is an
// invalid-data error and is never overwritten. Changes load, modify and save
// under a lock ("fts_config.lock", also between processes) and write through
// a temporary file that is synced and renamed, so no change is lost to a
// concurrent one and a reader sees the old or the new document whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "fts/records.h"

namespace zarn::fts {

using Json = nlohmann::json;

inline constexpr char kFtsConfigFileName[] = "fts_config.json";
inline constexpr uint64_t kDefaultCacheSize = 10000;

// One table's entry as the readers see it: absent or mistyped members take
// their defaults.
struct FtsTableEntry {
  bool enabled = false;
  std::optional<std::vector<std::string>> fields;  // none: every text column
  bool lazy_load = false;
  uint64_t cache_size = kDefaultCacheSize;
};

Result<Json> load_fts_config(const std::filesystem::path& database_dir);

// Loads, changes and saves the document under its lock. The change sees a
// JSON object (any other document is "Corrupt fts_config.json"); when it
// fails nothing is written.
Status update_fts_config(const std::filesystem::path& database_dir, const std::function<Status(Json&)>& change);

// The table's entry when the document holds an object under its name.
std::optional<FtsTableEntry> fts_table_entry(const Json& document, std::string_view table);

// Records the table's index: enabled, the fields (null for all text
// columns) and the two engine settings; any earlier entry is replaced whole.
Status set_fts_index_config(const std::filesystem::path& database_dir, std::string_view table,
                            const std::optional<std::vector<std::string>>& fields, bool lazy_load,
                            uint64_t cache_size);

// Removes the table's entry; a document without one is left as it is.
Status remove_fts_index_config(const std::filesystem::path& database_dir, std::string_view table);

// The enabled entry of the table, read through a cache keyed by the file's
// size and time, so that writes to tables without an index pay one stat.
// An unreadable document is its error.
Result<std::optional<FtsTableEntry>> enabled_fts_entry(const std::filesystem::path& database_dir,
                                                       std::string_view table);

// The engine settings of an entry: the defaults with its cache size and lazy load.
FtsEngineConfig engine_config_of(const FtsTableEntry& entry);

}  // namespace zarn::fts
