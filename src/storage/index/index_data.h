// The definition and the loaded contents of one secondary index.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "storage/index/index_keys.h"
#include "storage/index/index_log.h"
#include "storage/index/key_places.h"
#include "storage/file/format/column_types.h"

namespace zarn::storage {

// The order is the stored variant index.
enum class IndexKind : uint8_t { BTree, Hash };
inline constexpr uint32_t kIndexKindCount = 2;

struct IndexDef {
  std::string name;
  std::string column;  // the first indexed column
  IndexKind kind = IndexKind::BTree;
  bool unique = false;
  DataType data_type = DataType::Null;  // of the first column
  int64_t created_at = 0;               // seconds since the Unix epoch
  std::vector<std::string> columns;     // every indexed column, in key order
  uint8_t key_format = 0;               // 1: Composite keys; 0: one column (or an older layout)

  // `columns`, or just `column` for definitions written before the list existed.
  std::vector<std::string> column_names() const;
  bool is_composite() const { return columns.size() >= 2; }
};

using RowIds = std::vector<uint64_t>;
using BTreeEntries = std::map<IndexKey, RowIds, IndexKeyLess>;
using HashEntries = std::unordered_map<IndexKey, RowIds, data::IndexKeyHash>;
static_assert(std::is_same_v<BTreeEntries, KeyPlaces::Tree>);

struct IndexData {
  std::string column;  // first indexed column, as stored in the file
  bool unique = false;
  std::variant<BTreeEntries, HashEntries> entries;
  uint64_t entry_count = 0;  // row ids held
  std::filesystem::path path;
  bool dirty = false;  // changed since last written
  // While the file has a log that extends it (`log_end` > 0), the changes
  // since the last save, which a save inside a write appends to the log
  // instead of writing the file whole; `log` is opened by the first append.
  uint64_t log_end = 0;
  uint64_t file_bytes = 0;  // size of the file the log extends
  std::vector<IndexChange> unsaved;
  std::shared_ptr<IndexLogFile> log;
  // An ordered index's keys by hash, built by the first equality probe of a
  // large tree and kept by add and remove (the tree changes only through
  // them once it is built). Used under the manager's mutex, like the rest.
  mutable KeyPlaces places;

  static IndexData new_btree(std::string column, bool unique, std::filesystem::path path);
  static IndexData new_hash(std::string column, bool unique, std::filesystem::path path);
  static IndexData new_of_kind(IndexKind kind, std::string column, bool unique, std::filesystem::path path);

  IndexKind kind() const { return entries.index() == 0 ? IndexKind::BTree : IndexKind::Hash; }
  size_t key_count() const;

  // Appends a row id to the key's list (creating the key), counts it and marks
  // the index dirty.
  void add(const IndexKey& key, uint64_t row_id);
  // Takes the first occurrence of the id out of the key's list (the list's last
  // id moves into its place; an emptied key goes away). False when absent.
  bool remove(const IndexKey& key, uint64_t row_id);
};

// The row ids stored under exactly this key: an ordered index searches by
// index_key_cmp (Int 5 finds UInt 5; a large one first by hash through
// `places`), a hash index by exact equality. Null when the key is absent.
const RowIds* index_btree_lookup(const IndexData& index, const IndexKey& key);

}  // namespace zarn::storage
