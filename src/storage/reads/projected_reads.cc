/*
 * Reads chosen columns at row positions, which count the table's listed rows first and the live
 * rows outside that list after them. read_projected_to_arrow resolves the names, looks for cached
 * text codes, tries the mapped file and falls back to a merged read in which positions are
 * translated to ids. The predicates in the middle build on one another to tell how far the file
 * alone describes the table; cached codes are used for a projection only under the strictest of
 * them, because a code is found by its row's position. live_row_positions supplies positions for
 * an offset and a count over live rows.
 */
#include "storage/reads/projected_reads.h"
#include "common/zero_bytes.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "common/ascii.h"
#include "common/arrow_support.h"
#include "common/memory.h"
#include "storage/file/delete/soft_deletes.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/mmap_scan/row_group_walk.h"
#include "storage/file/mmap_scan/row_reads.h"
#include "storage/file/log/row_log.h"
#include "storage/table/result_caches.h"
#include "storage/file/mmap_scan/scan_filter.h"
#include "storage/chunks/group_codes_build.h"

namespace zarn::storage {

namespace {

using ArrayPtr = std::shared_ptr<arrow::Array>;

// A column with more distinct values than this is read plainly. The bound is inclusive, and it
// also keeps the highest code, at most 4095, within the uint16_t that stored_group_codes narrows
// it to.
constexpr size_t kMaxDictionaryValues = 4096;


// Compares without regard to ASCII case and answers the first match, or null when there is none.
ArrayPtr column_named(const arrow::RecordBatch& batch, std::string_view name) {
  for (int c = 0; c < batch.num_columns(); ++c)
    if (iequals_ascii(batch.schema()->field(c)->name(), name)) return batch.column(c);
  return nullptr;
}

// The file's rows at the positions, cached columns from their codes: none
// when the mapped reader cannot serve every position.
Result<std::optional<BatchPtr>> mapped_projection(TableStorage& storage, std::span<const uint64_t> positions,
                                                  const std::vector<std::string>& wanted,
                                                  const std::vector<std::optional<GroupCodesEntry>>& cached) {
  // "_id" is read even when all wanted columns are cached: it becomes the first column and is what
  // pending changes are matched by later.
  std::vector<std::string> extract{"_id"};
  for (size_t i = 0; i < wanted.size(); ++i)
    if (!cached[i]) extract.push_back(wanted[i]);
  auto rows = mmap_project_rows_at_positions(storage.file_object(), positions, extract);
  if (rows.is_error()) return std::move(rows).error();
  // The columns are lined up by position, so a partial answer is of no use: one position not found
  // sends the whole request to the general road. Only a real error is passed on.
  if (!rows.ok() || rows.value().found != positions.size()) return std::optional<BatchPtr>();
  ZARN_ASSIGN_OR_RETURN(BatchPtr read, projected_rows_to_batch(rows.value()));
  ArrayPtr ids = column_named(*read, "_id");
  if (!ids) return std::optional<BatchPtr>();
  arrow::FieldVector fields{arrow::field("_id", arrow::int64(), false)};
  arrow::ArrayVector arrays{ids};
  for (size_t i = 0; i < wanted.size(); ++i) {
    ArrayPtr column;
    if (cached[i]) {
      ZARN_ASSIGN_OR_RETURN(column, group_codes_dictionary(*cached[i]->codes, positions));
    } else {
      column = column_named(*read, wanted[i]);
      if (!column) return std::optional<BatchPtr>();
    }
    // A cached column is declared non-nullable, which holds because stored_group_codes refuses
    // codes that have a null code.
    fields.push_back(arrow::field(wanted[i], column->type(), !cached[i].has_value()));
    arrays.push_back(std::move(column));
  }
  BatchPtr batch = arrow::RecordBatch::Make(arrow::schema(std::move(fields)), static_cast<int64_t>(positions.size()),
                                            std::move(arrays));
  ZARN_TRY_ARROW(batch->Validate());
  return std::optional<BatchPtr>(std::move(batch));
}

// The ids the positions count: the stored rows of a table file with row
// groups; else the rows held in memory, in buffer order.
Result<std::vector<uint64_t>> positioned_ids(OnDemandStorage& t) {
  if (t.footer_offset() != 0) return read_stored_ids(t);
  return *t.read_ids();
}

// The general road: the merged read of the columns, taken at the rows the
// positions name.
Result<BatchPtr> from_merged_read(TableStorage& storage, std::span<const uint64_t> positions,
                                  const std::vector<std::string>& wanted) {
  // "_id" is added to the list so the rows read can be matched with the ids the positions stand
  // for.
  std::vector<std::string> list{"_id"};
  list.insert(list.end(), wanted.begin(), wanted.end());
  ZARN_ASSIGN_OR_RETURN(BatchPtr all, read_rows_to_arrow(storage, list, 0, std::nullopt));
  const std::vector<uint64_t> row_ids = batch_row_ids(*all).value_or(std::vector<uint64_t>{});
  ZARN_ASSIGN_OR_RETURN(const std::vector<uint64_t> listed, positioned_ids(storage.file_object()));

  std::unordered_map<uint64_t, uint32_t> row_of;
  row_of.reserve(row_ids.size());
  for (uint32_t r = 0; r < row_ids.size(); ++r) row_of[row_ids[r]] = r;
  // Positions past the listed ids name the live rows outside it, in read order.
  const std::unordered_set<uint64_t> in_list(listed.begin(), listed.end());
  std::vector<uint32_t> outside;
  // With listed ids {10, 11, 12} and a read giving {10, 12, 20}, row 2 (id 20) is the only one
  // outside. Positions {1, 2, 3} then take rows 1 and 2: position 1 is id 11, which is no longer
  // live and is skipped.
  for (uint32_t r = 0; r < row_ids.size(); ++r)
    if (!in_list.contains(row_ids[r])) outside.push_back(r);

  std::vector<uint32_t> rows;
  rows.reserve(positions.size());
  for (uint64_t p : positions) {
    if (p < listed.size()) {
      if (auto it = row_of.find(listed[p]); it != row_of.end()) rows.push_back(it->second);
    } else if (p - listed.size() < outside.size()) {
      rows.push_back(outside[p - listed.size()]);
    }
  }
  return take_batch_rows(all, rows);
}

// Whether every row the object's deleted-row bitmap marks (bit p: row
// position p) is marked in its row group's deletion vector too: a row
// deleted in memory alone is still live to the mapped scans. The bitmap
// mirrors the file's vectors once the ids are loaded, so this reads the
// vectors only of groups it marks rows of.
bool memory_deletes_in_file(OnDemandStorage& t) {
  // Every failure below answers false, meaning "not proven"; callers then give up a shortcut but
  // still get right rows.
  std::vector<uint8_t> memory;
  {
    // Copied out: the file's locks rank below the rows'.
    auto deleted = t.read_deleted();
    if (all_zero_bytes(*deleted)) return true;
    memory = *deleted;
  }
  auto footer = load_footer_cached(t);
  if (!footer.ok() || !*footer) return false;
  auto mapped = MappedTable::lock(t);
  if (!mapped.ok() || !*mapped) return false;
  const Bytes map = (*mapped)->bytes();
  uint64_t first = 0;
  for (const RowGroupMeta& g : (*footer)->row_groups) {
    const uint64_t end = first + g.row_count;
    // The slice is rebased to the group, so its bit 0 is the group's first row, like bit 0 of the
    // deletion vector it is compared with.
    const std::vector<uint8_t> marked = slice_bitmap(memory, first, end);
    first = end;
    if (all_zero_bytes(marked)) continue;
    if (g.deleted_count == 0) return false;
    auto block = row_group_block(map, g);
    if (!block.ok()) return false;
    // A compressed group would be restored whole only to be compared.
    auto flags = block_flags(*block);
    if (!flags.ok() || flags->codec != block_codec::kNone) return false;
    auto body = open_group_body(*block, g);
    if (!body.ok()) return false;
    const Bytes vector = body->deletion_vector();
    // Finds bits set in memory but not in the file: marked 0b0110 against 0b0010 leaves 0b0100, so
    // the answer is false. Bytes past the vector's end count as unmarked, and extra marks in the
    // file do no harm.
    for (size_t i = 0; i < marked.size(); ++i)
      if (marked[i] & ~(i < vector.size() ? vector[i] : 0)) return false;
  }
  // A mark past the stored rows is a row the file does not hold.
  const std::vector<uint8_t> beyond = slice_bitmap(memory, first, 8 * uint64_t{memory.size()});
  return all_zero_bytes(beyond);
}

}  // namespace

// Pending cell updates and soft deletes are not looked at here; the predicates below add those
// tests.
bool table_rows_only_in_file(TableStorage& storage) {
  if (!storage.buffer_is_empty() || has_delta_file(storage.path())) return false;
  return memory_deletes_in_file(storage.file_object());
}

// Pending deletes affect all columns and rule the answer out, while pending updates matter only
// for the columns asked about.
bool columns_settled_in_file(TableStorage& storage, std::span<const std::string> columns) {
  if (storage.has_pending_deletes() || !table_rows_only_in_file(storage)) return false;
  for (const std::string& c : columns)
    if (storage.column_has_pending_updates(c)) return false;
  return true;
}

bool table_rows_in_file(TableStorage& storage) {
  return !storage.has_pending_writes() && table_rows_only_in_file(storage);
}

bool table_is_settled(TableStorage& storage) {
  if (!table_rows_in_file(storage)) return false;
  auto deleted = storage.file_object().deleted_rows_summary();
  // Demands that the summary was read and reports no deletions; one that cannot be read counts as
  // not settled.
  return deleted.ok() && !deleted->has_value();
}

Result<ArrayPtr> group_codes_dictionary(const GroupCodes& codes, std::span<const uint64_t> positions) {
  // Signed keys, as the executor's other dictionary arrays have them: its
  // kernels read those.
  arrow::Int32Builder keys(memory::arrow_pool());
  arrow::StringBuilder values(memory::arrow_pool());
  ZARN_TRY_ARROW(keys.Reserve(static_cast<int64_t>(positions.size())));
  // The index is unchecked, so each position must be below codes.codes.size();
  // read_projected_to_arrow drops a cached entry that fails this. With values {"a", "b"} and codes
  // {1, 0, 1}, positions {2, 1} give the keys {1, 0}, which read "b", "a".
  for (uint64_t p : positions) keys.UnsafeAppend(codes.codes[p]);
  for (const std::string& v : codes.values)
    ZARN_TRY_ARROW(values.Append(v));
  ArrayPtr key_array, value_array;
  ZARN_TRY_ARROW(keys.Finish(&key_array));
  ZARN_TRY_ARROW(values.Finish(&value_array));
  auto dict = arrow::DictionaryArray::FromArrays(arrow::dictionary(arrow::int32(), arrow::utf8()), key_array,
                                                 value_array);
  if (!dict.ok()) return arrow_invalid_data(dict.status());
  return *dict;
}

std::vector<std::string> resolve_columns(const TableStorage& storage, const ColumnNames& names) {
  const ColumnTypes columns = storage.column_schema();
  std::vector<std::string> out;
  if (!names) {
    for (const auto& [name, type] : columns) out.push_back(name);
    return out;
  }
  for (const std::string& requested : *names) {
    const std::string_view bare = bare_column_ref(requested);
    if (bare == "_id") continue;
    for (const auto& [name, type] : columns) {
      if (!iequals_ascii(name, bare)) continue;
      // The schema's spelling is stored and not the requested one, so asking for "B" and "b"
      // yields one column. Names that match no column are dropped silently, and the request's
      // order is kept.
      if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
      break;
    }
  }
  return out;
}

std::optional<std::vector<uint64_t>> live_row_positions(TableStorage& storage, uint64_t offset, uint64_t count) {
  OnDemandStorage& t = storage.file_object();
  auto footer = load_footer_cached(t);
  if (!footer.ok() || !*footer) return std::nullopt;
  std::optional<MappedTable> mapped;
  std::vector<uint64_t> out;
  uint64_t first = 0;
  for (const RowGroupMeta& g : (*footer)->row_groups) {
    if (out.size() == count) break;
    const uint64_t start = first;
    first += g.row_count;
    // Clamped to zero, as the unsigned subtraction would wrap if the deleted count exceeded the
    // row count.
    const uint64_t live = g.deleted_count < g.row_count ? g.row_count - g.deleted_count : 0;
    // Whole groups are skipped by their counts alone. With 100 live rows in the first group and 40
    // of 50 in the second, offset 120 becomes 20, and the second group then passes over its first
    // 20 live rows.
    if (offset >= live) {
      offset -= live;
      continue;
    }
    if (g.deleted_count == 0) {
      for (uint64_t r = offset; r < g.row_count && out.size() < count; ++r) out.push_back(start + r);
      offset = 0;
      continue;
    }
    // The mapping is taken only when a group with deletions has to be read, and then kept for the
    // groups after it.
    if (!mapped) {
      auto locked = MappedTable::lock(t);
      if (!locked.ok() || !*locked) return std::nullopt;
      mapped.emplace(std::move(**locked));
    }
    auto block = row_group_block(mapped->bytes(), g);
    if (!block.ok()) return std::nullopt;
    auto body = open_group_body(*block, g);
    if (!body.ok()) return std::nullopt;
    for (uint64_t r = 0; r < body->rows && out.size() < count; ++r) {
      if (body->is_deleted(r)) continue;
      if (offset > 0) {
        --offset;
        continue;
      }
      out.push_back(start + r);
    }
    // The offset was used up in this group, so later groups start at their first live row.
    offset = 0;
  }
  return out;
}

std::optional<GroupCodesEntry> stored_group_codes(TableStorage& storage, const std::string& column) {
  if (!table_rows_in_file(storage)) return std::nullopt;
  std::shared_ptr<const GroupCodes> codes = current_file_text_codes(storage, column);
  // An empty value list is refused because the highest code is computed below as size minus one.
  // One code per row is required so that a row's position can index the codes.
  if (!codes || codes->null_code || codes->values.empty() || codes->values.size() > kMaxDictionaryValues ||
      codes->codes.size() != codes->row_count)
    return std::nullopt;
  // The codes must cover as many rows as the current footer counts, or positions would not line up
  // with them.
  auto footer = load_footer_cached(storage.file_object());
  if (!footer.ok() || !*footer || stored_row_count(**footer) != codes->row_count) return std::nullopt;
  return GroupCodesEntry{codes, false, static_cast<uint16_t>(codes->values.size() - 1)};
}

std::optional<GroupCodesEntry> current_group_codes(TableStorage& storage, const std::string& column) {
  if (!table_is_settled(storage)) return std::nullopt;
  // One code per stored row, none of them deleted: code p is row p.
  std::optional<GroupCodesEntry> entry = stored_group_codes(storage, column);
  if (!entry || entry->codes->codes.size() != storage.active_row_count()) return std::nullopt;
  return entry;
}

Result<BatchPtr> read_projected_to_arrow(TableStorage& storage, std::span<const uint64_t> positions,
                                         const ColumnNames& names) {
  if (positions.empty()) return read_rows_to_arrow(storage, std::nullopt, 0, 0);
  const std::vector<std::string> wanted = resolve_columns(storage, names);
  std::vector<std::optional<GroupCodesEntry>> cached(wanted.size());
  if (names) {
    for (size_t i = 0; i < wanted.size(); ++i) {
      cached[i] = current_group_codes(storage, wanted[i]);
      // One position past the codes drops the entry for the whole column, which is then read from
      // the file like an uncached one.
      for (uint64_t p : positions)
        if (cached[i] && p >= cached[i]->codes->codes.size()) cached[i].reset();
    }
  }
  if (storage.file_object().footer_offset() != 0) {
    ZARN_ASSIGN_OR_RETURN(std::optional<BatchPtr> mapped, mapped_projection(storage, positions, wanted, cached));
    // Cached columns exist only when nothing is pending, so the overlay returns a batch with
    // dictionary columns unchanged.
    if (mapped) return apply_pending_deltas_to_batch(storage, std::move(*mapped));
  }
  return from_merged_read(storage, positions, wanted);
}

}  // namespace zarn::storage
