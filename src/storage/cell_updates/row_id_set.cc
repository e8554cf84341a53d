/*
 * Keeps a sorted vector and an optional hash index of the same ids, so each change must reach
 * both.
 */
#include "storage/cell_updates/row_id_set.h"

#include <algorithm>

namespace zarn::storage {

RowIdSet RowIdSet::from_ids(std::vector<uint64_t> ids) {
  RowIdSet set;
  // std::unique drops only adjacent duplicates, so the sort comes first: {5, 2, 5} becomes {2, 5,
  // 5}, then {2, 5}.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  set.ids_ = std::move(ids);
  set.rebuild_index();
  return set;
}

bool RowIdSet::contains(uint64_t id) const {
  if (index_) return !index_->empty() && index_->count(id) != 0;
  return std::binary_search(ids_.begin(), ids_.end(), id);
}

void RowIdSet::insert(uint64_t id) {
  if (index_) {
    // The index tells whether the id is new, so a duplicate returns before the vector is searched
    // or shifted.
    if (!index_->insert(id).second) return;
    ids_.insert(std::lower_bound(ids_.begin(), ids_.end(), id), id);
    return;
  }
  auto pos = std::lower_bound(ids_.begin(), ids_.end(), id);
  if (pos == ids_.end() || *pos != id) ids_.insert(pos, id);
  rebuild_index();
}

void RowIdSet::rebuild_index() {
  std::unordered_set<uint64_t> index;
  index.reserve(ids_.size());
  index.insert(ids_.begin(), ids_.end());
  index_ = std::move(index);
}

void RowIdSet::erase(const std::unordered_set<uint64_t>& ids) {
  std::erase_if(ids_, [&](uint64_t id) { return ids.contains(id); });
  if (index_)
    for (uint64_t id : ids) index_->erase(id);
}

void RowIdSet::clear() {
  ids_.clear();
  index_.emplace();
}

}  // namespace zarn::storage
