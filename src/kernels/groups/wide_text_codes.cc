/*
 * Decides when a text column's grouping is worth keeping as row codes, using the table's
 * group-code cache as its only memory between calls. A column's entry moves from absent, to folded
 * once, to either a codes record or a decline. Lookups read that state; the fold advances it, and
 * its caller gets the groups whichever way the entry goes.
 */
#include "kernels/groups/wide_text_codes.h"

#include <atomic>
#include <string>

#include "storage/api/scan_kernels.h"

namespace zarn::storage {

namespace {

std::atomic<uint64_t> wide_builds{0};

// The leading zero byte keeps these entries apart from cache keys that start with a column name's
// ordinary text.
std::string wide_cache_key(std::string_view column) {
  std::string key(1, '\0');
  key += "codes:wide-text:";
  key += column;
  return key;
}

}  // namespace

uint64_t wide_text_code_builds() { return wide_builds.load(std::memory_order_relaxed); }

std::shared_ptr<const GroupCodes> current_wide_text_codes(TableStorage& table, std::string_view column,
                                                          bool& declined) {
  declined = false;
  auto hit = derived_parts(table.path())->get<GroupCodeCache>()->use(wide_cache_key(column));
  if (!hit) return nullptr;
  // An entry with neither codes nor the folded-once mark is a decline; a missing entry is not.
  declined = !hit->codes && !hit->folded_once;
  return hit->codes;
}

FastPath<TextGroupFold> fold_text_groups_keeping_codes(TableStorage& table, TextGroupFoldRequest request) {
  const std::string key = wide_cache_key(request.key);
  // Taken before the fold: a write meanwhile leaves the entry in parts
  // nobody is handed.
  auto cache = derived_parts(table.path())->get<GroupCodeCache>();
  // Kept from the second fold at a stamp on: a statement run once does
  // not pay for codes, nor for the entries they would evict.
  auto seen = cache->use(key);
  // A codes record or a decline also lands here and is overwritten by the folded-once mark, so
  // look the column up first.
  if (!seen || !seen->folded_once) {
    auto folded = fold_text_groups(table.file_object(), request);
    if (folded.ok()) {
      GroupCodesEntry once;
      once.folded_once = true;
      cache->insert(key, once);
    }
    return folded;
  }
  request.row_slots = true;
  // Counted before the fold, so failed attempts count too.
  wide_builds.fetch_add(1, std::memory_order_relaxed);
  auto folded = fold_text_groups(table.file_object(), request);
  if (!folded.ok()) return folded;
  TextGroupFold& fold = folded.value();
  const uint64_t rows = fold.row_slots.size();
  const uint64_t groups = fold.keys.size();
  uint64_t bytes = 3 * rows;
  for (const std::string& text : fold.keys) bytes += sizeof(std::string) + text.size();
  // No rows also covers slots left empty for too many groups. With 1000 rows, 250 groups pass and
  // 251 decline.
  if (rows == 0 || groups == 0 || groups > kMaxWideGroupCodeCount || 4 * groups > rows ||
      bytes > GroupCodeCache::kMaxBytes) {
    cache->insert(key, GroupCodesEntry{});
    fold.row_slots = {};
    return folded;
  }
  auto codes = std::make_shared<GroupCodes>();
  // Copied, not moved: the caller still receives the keys.
  codes->values = fold.keys;
  codes->wide_codes = std::move(fold.row_slots);
  codes->row_count = rows;
  if (fold.null_slot) codes->wide_null_code = static_cast<uint32_t>(*fold.null_slot);
  const bool nulls = fold.null_slot.has_value();
  cache->insert(key, GroupCodesEntry{std::move(codes), nulls, std::nullopt});
  fold.row_slots = {};
  return folded;
}

}  // namespace zarn::storage
