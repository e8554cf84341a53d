/*
 * Makes, changes and searches the loaded contents of one index, a map from each key to its list of
 * row ids. Adding and removing an id update the map together with the id count, the dirty flag,
 * the changes kept for the log and, for an ordered map, a side table of its nodes by hash. A
 * lookup may build that side table even on a const index, so it needs the same lock as a change.
 */
#include "storage/index/index_data.h"

#include <algorithm>
#include <type_traits>

namespace zarn::storage {

std::vector<std::string> IndexDef::column_names() const {
  if (!columns.empty()) return columns;
  return {column};
}

IndexData IndexData::new_btree(std::string column, bool unique, std::filesystem::path path) {
  IndexData d;
  d.column = std::move(column);
  d.unique = unique;
  d.entries.emplace<BTreeEntries>();
  d.path = std::move(path);
  return d;
}

IndexData IndexData::new_hash(std::string column, bool unique, std::filesystem::path path) {
  IndexData d = new_btree(std::move(column), unique, std::move(path));
  d.entries.emplace<HashEntries>();  // a fresh hasher seed per map
  return d;
}

IndexData IndexData::new_of_kind(IndexKind kind, std::string column, bool unique, std::filesystem::path path) {
  return kind == IndexKind::Hash ? new_hash(std::move(column), unique, std::move(path))
                                 : new_btree(std::move(column), unique, std::move(path));
}

size_t IndexData::key_count() const {
  return std::visit([](const auto& m) { return m.size(); }, entries);
}

void IndexData::add(const IndexKey& key, uint64_t row_id) {
  std::visit(
      [&](auto& m) {
        // Only a new key makes a new node for the side table to point to; another id for a known
        // key grows the list in place.
        auto [it, inserted] = m.try_emplace(key);
        it->second.push_back(row_id);
        if constexpr (std::is_same_v<std::decay_t<decltype(m)>, BTreeEntries>)
          if (inserted) places.insert(&*it);
      },
      entries);
  ++entry_count;
  dirty = true;
  if (log_end > 0) unsaved.push_back(IndexChange{true, key, row_id});
}

bool IndexData::remove(const IndexKey& key, uint64_t row_id) {
  return std::visit(
      [&](auto& m) {
        auto it = m.find(key);
        if (it == m.end()) return false;
        RowIds& ids = it->second;
        auto pos = std::find(ids.begin(), ids.end(), row_id);
        if (pos == ids.end()) return false;
        *pos = ids.back();
        // Taking 4 out of 4, 7, 9 leaves 9, 7, so the list order is not kept.
        ids.pop_back();
        // The node leaves the side table before the map frees it, or a dangling pointer would stay
        // behind.
        if (ids.empty()) {
          if constexpr (std::is_same_v<std::decay_t<decltype(m)>, BTreeEntries>) places.erase(&*it);
          m.erase(it);
        }
        // The count is loaded as the file states it, not summed from the lists, so the guard keeps
        // a low one from wrapping.
        if (entry_count > 0) --entry_count;
        dirty = true;
        if (log_end > 0) unsaved.push_back(IndexChange{false, key, row_id});
        return true;
      },
      entries);
}

const RowIds* index_btree_lookup(const IndexData& index, const IndexKey& key) {
  if (const auto* tree = std::get_if<BTreeEntries>(&index.entries)) {
    if (!index.places.built() && worth_key_places(tree->size())) index.places.build(*tree);
    // A miss leaves the tree to answer: it holds Int 5 equal to UInt 5.
    if (const KeyPlaces::Node* node = index.places.find(key)) return &node->second;
  }
  return std::visit(
      [&](const auto& m) -> const RowIds* {
        auto it = m.find(key);
        return it == m.end() ? nullptr : &it->second;
      },
      index.entries);
}

}  // namespace zarn::storage
