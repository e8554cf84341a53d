// The full-text manager of one database directory: its "fts_indexes"
// folder, the default and per-table settings and the engines opened so far;
// and the process-wide registry of managers by database directory.
//
// Contract: an engine is opened on first use and stays registered until it
// is removed. Table names pass the storage layer's path-name check before
// they name a "<table>.zfts" file, so no name reaches outside the folder. A
// manager of an in-memory database never touches the file system.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "fts/engine.h"
#include "fts/records.h"

namespace zarn::fts {

class FtsManager {
 public:
  FtsManager(std::filesystem::path database_dir, FtsEngineConfig default_config);

  const std::filesystem::path& fts_dir() const { return fts_dir_; }
  bool in_memory() const { return in_memory_; }

  Result<std::shared_ptr<FtsEngine>> get_engine(std::string_view table);
  // The open engine, without opening one.
  std::shared_ptr<FtsEngine> find_engine(std::string_view table) const;
  std::vector<std::shared_ptr<FtsEngine>> open_engines() const;
  // Forgets the engine and the table's settings; with `delete_files` also
  // removes the table's full-text files.
  Status remove_engine(std::string_view table, bool delete_files);
  // Stores the table's settings and applies them to its open engine.
  void set_table_config(std::string_view table, const FtsEngineConfig& config);

 private:
  std::filesystem::path fts_dir_;
  FtsEngineConfig default_config_;
  bool in_memory_;
  mutable std::shared_mutex engines_lock_;
  std::map<std::string, std::shared_ptr<FtsEngine>, std::less<>> engines_;
  mutable std::shared_mutex configs_lock_;
  std::map<std::string, FtsEngineConfig, std::less<>> table_configs_;
};

// Managers by database directory, one per directory in the process.
std::shared_ptr<FtsManager> get_fts_manager(const std::filesystem::path& database_dir);
void register_fts_manager(const std::filesystem::path& database_dir, std::shared_ptr<FtsManager> manager);
// Removes the directory's manager from the registry and answers it.
std::shared_ptr<FtsManager> take_fts_manager(const std::filesystem::path& database_dir);
// A database closed or dropped: its manager leaves the registry and its
// engines are flushed (the first failure ends the flushing), so the next
// use opens them again from their files.
void flush_fts_engines_under(const std::filesystem::path& database_dir);

}  // namespace zarn::fts
