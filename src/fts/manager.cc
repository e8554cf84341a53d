/*
 * Opens table engines on first use, hands out the same engine afterwards, and keeps one manager
 * per database directory in a process-wide registry. Opening a table on disk loads its snapshot,
 * replays its log and only then registers the engine. Where both of a manager's locks are held,
 * `engines_lock_` is taken before `configs_lock_`, and the registry has a mutex of its own.
 * Closing a database takes its manager out of the registry first and flushes the engines after
 * that.
 */
#include "fts/manager.h"

#include "common/registry.h"

#include <mutex>
#include <system_error>

#include "fts/upkeep/background_flush.h"
#include "fts/upkeep/backfill_registry.h"
#include "fts/files/storage.h"
#include "fts/files/wal.h"
#include "storage/file/io/table_names.h"
#include "storage/file/on_demand_storage.h"

namespace zarn::fts {

namespace fs = std::filesystem;

FtsManager::FtsManager(fs::path database_dir, FtsEngineConfig default_config)
    : fts_dir_(database_dir / "fts_indexes"),
      default_config_(default_config),
      in_memory_(storage::is_memory_path(database_dir.string())) {}

std::shared_ptr<FtsEngine> FtsManager::find_engine(std::string_view table) const {
  std::shared_lock lock(engines_lock_);
  auto it = engines_.find(table);
  return it == engines_.end() ? nullptr : it->second;
}

// Hands out shared pointers, so the caller can work on the engines without holding the lock, even
// if one is removed meanwhile.
std::vector<std::shared_ptr<FtsEngine>> FtsManager::open_engines() const {
  std::shared_lock lock(engines_lock_);
  std::vector<std::shared_ptr<FtsEngine>> out;
  for (const auto& [name, engine] : engines_) out.push_back(engine);
  return out;
}

Result<std::shared_ptr<FtsEngine>> FtsManager::get_engine(std::string_view table) {
  if (auto engine = find_engine(table)) return engine;
  ZARN_TRY(storage::check_path_name(table));
  std::unique_lock lock(engines_lock_);
  // Another thread may have opened the table between the lookup above and this lock; a second
  // engine would work on the same files.
  if (auto it = engines_.find(table); it != engines_.end()) return it->second;
  auto engine = std::make_shared<FtsEngine>();
  {
    std::shared_lock configs(configs_lock_);
    auto it = table_configs_.find(table);
    engine->config = it == table_configs_.end() ? default_config_ : it->second;
  }
  if (!in_memory_) {
    std::error_code ec;
    fs::create_directories(fts_dir_, ec);
    if (ec) return fts_io_error(ec.message());
    engine->snapshot_path = (fts_dir_ / (std::string(table) + ".zfts")).string();
    engine->wal_path = engine->snapshot_path + ".wal";
    // The snapshot comes first because the log holds changes made on top of it. The engine is
    // registered only after both succeed, so a failed opening leaves nothing behind and the next
    // call tries again.
    ZARN_TRY(fts_engine_load(*engine));
    ZARN_TRY(fts_wal_replay(*engine));
    engine->stamp = engine->current_stamp();
  }
  engines_.emplace(std::string(table), engine);
  return engine;
}

Status FtsManager::remove_engine(std::string_view table, bool delete_files) {
  std::shared_ptr<FtsEngine> removed;
  {
    std::unique_lock lock(engines_lock_);
    if (auto it = engines_.find(table); it != engines_.end()) {
      // The engine leaves the map under the lock, but its flush thread is joined outside it, so
      // other tables stay reachable during the wait.
      removed = std::move(it->second);
      engines_.erase(it);
    }
  }
  // Its consolidation must end before the files go; with the files going,
  // what it failed to write no longer matters.
  if (removed) {
    Status joined = fts_engine_join_flush_thread(*removed);
    if (!joined.ok() && !delete_files) return joined;
  }
  {
    std::unique_lock lock(configs_lock_);
    if (auto it = table_configs_.find(table); it != table_configs_.end()) table_configs_.erase(it);
  }
  if (!delete_files || in_memory_) return ok_status();
  // Only names the storage layer accepts become paths, so removal stays in
  // the full-text folder.
  ZARN_TRY(storage::check_path_name(table));
  for (const char* ext : {"zfts", "zfts.wal", "zfts.tmp", "zfts.dirty", "nfts", "nfts.wal"}) {
    fs::path p = fts_dir_ / (std::string(table) + "." + ext);
    std::error_code ec;
    if (!fs::exists(p, ec)) continue;
    // `remove` answers false without an error when the file has vanished since the check, which is
    // no failure.
    if (!fs::remove(p, ec) && ec) return fts_io_error(ec.message());
  }
  return ok_status();
}

void FtsManager::set_table_config(std::string_view table, const FtsEngineConfig& config) {
  {
    std::unique_lock lock(configs_lock_);
    table_configs_[std::string(table)] = config;
  }
  // The settings are stored first, so an engine opened from here on picks them up and one opened
  // earlier is found here. `configs_lock_` is already released; holding it while asking for
  // `engines_lock_` could deadlock with `get_engine`.
  if (auto engine = find_engine(table)) {
    std::unique_lock lock(engine->config_lock);
    engine->config = config;
  }
}

namespace {
std::mutex registry_mutex;
// "db", "db/" and "db/." name one directory.
std::string registry_key(const fs::path& dir) {
  // For "db/." normalising gives "db/" and the loop "db". The size check keeps the root "/" from
  // becoming empty.
  std::string key = dir.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}
// Callers hold `registry_mutex` for as long as they use the map.
std::map<std::string, std::shared_ptr<FtsManager>>& registry() {
  static Lazy<std::map<std::string, std::shared_ptr<FtsManager>>> managers;
  return *managers;
}
}  // namespace

std::shared_ptr<FtsManager> get_fts_manager(const fs::path& database_dir) {
  std::lock_guard lock(registry_mutex);
  auto it = registry().find(registry_key(database_dir));
  return it == registry().end() ? nullptr : it->second;
}

// Replaces a manager already registered for the directory.
void register_fts_manager(const fs::path& database_dir, std::shared_ptr<FtsManager> manager) {
  std::lock_guard lock(registry_mutex);
  registry()[registry_key(database_dir)] = std::move(manager);
}

std::shared_ptr<FtsManager> take_fts_manager(const fs::path& database_dir) {
  std::lock_guard lock(registry_mutex);
  auto it = registry().find(registry_key(database_dir));
  if (it == registry().end()) return nullptr;
  std::shared_ptr<FtsManager> manager = std::move(it->second);
  registry().erase(it);
  return manager;
}

// Backfills are joined first, so that what they indexed is part of the flush.
void flush_fts_engines_under(const fs::path& database_dir) {
  join_backfills_under(database_dir);
  std::shared_ptr<FtsManager> manager = take_fts_manager(database_dir);
  if (!manager) return;
  for (const auto& engine : manager->open_engines()) {
    if (!fts_engine_flush(*engine).ok()) return;
    // Everything is in the files now: a marker that changes only queued
    // left behind has nothing left to guard.
    if (!engine->snapshot_path.empty() && !engine->stale.load()) {
      // A stale engine keeps its marker, so its next opening rebuilds it.
      std::error_code ec;
      fs::remove(engine->snapshot_path + ".dirty", ec);
    }
  }
}

}  // namespace zarn::fts
