// The set of row ids deleted but not yet removed from the table file. It is
// kept as an ascending vector (what gets saved) plus a hash index of the same
// ids, because readers test membership once per scanned row.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

namespace zarn::storage {

class RowIdSet {
 public:
  // An empty set without an index; membership is a binary search until the
  // first insertion builds the index.
  RowIdSet() = default;

  // A set of the given ids (sorted and de-duplicated), with its index built.
  static RowIdSet from_ids(std::vector<uint64_t> ids);

  bool contains(uint64_t id) const;

  // Adds the id; adding an id already present changes nothing. Builds the
  // index when the set has none.
  void insert(uint64_t id);

  // Removes the ids that are present.
  void erase(const std::unordered_set<uint64_t>& ids);

  // Replaces the index by one built from the vector.
  void rebuild_index();

  // Empties the set; it keeps an (empty) index.
  void clear();

  size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  bool has_index() const { return index_.has_value(); }

  // The ids in ascending order.
  const std::vector<uint64_t>& ids() const { return ids_; }

 private:
  std::vector<uint64_t> ids_;
  std::optional<std::unordered_set<uint64_t>> index_;
};

}  // namespace zarn::storage
