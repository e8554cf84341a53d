/*
 * Picks the row groups that still have live rows, decodes them in parallel into one slot per
 * group, then joins the slots in footer order. Texts are views into the decoded columns, which
 * move along with them into the result's owners. This relies on a moved ColumnData keeping its
 * text bytes at the same address.
 */
#include "storage/file/mmap_scan/text_reads.h"

#include <algorithm>

#include "common/tasks/parallel.h"
#include "storage/file/mmap_scan/column_reads.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/mmap_scan/row_group_walk.h"

namespace zarn::storage {

namespace {

// Clamped because the subtraction is unsigned: 10 rows with 12 deleted give 0, not a huge count.
uint64_t live_rows(const RowGroupMeta& g) { return g.deleted_count > g.row_count ? 0 : g.row_count - g.deleted_count; }

// One group's rows as the column read decodes them, with its texts.
struct GroupTexts {
  std::vector<uint64_t> ids;
  std::vector<ColumnData> columns;
  std::vector<std::vector<std::string_view>> texts;
};

// The texts of a decoded column's rows: the offsets are checked as the Arrow
// conversion of the general read checks them, so a damaged chunk fails alike.
Status column_texts(const ColumnData& column, const std::vector<uint8_t>& null_flags, uint64_t rows,
                    std::vector<std::string_view>& out) {
  // Rows skipped below, NULL or past the column's end, keep this empty view.
  out.assign(rows, std::string_view());
  const auto* text = column.get_if<ColumnData::String>();
  if (text == nullptr) return invalid_data("RG column chunk has the wrong kind for its column");
  // One more offset than texts: offsets 0, 3, 3, 7 hold three texts, of lengths 3, 0 and 4.
  const uint64_t held = text->offsets.empty() ? 0 : text->offsets.size() - 1;
  const uint64_t n = std::min(rows, held);
  if (n == 0) return ok_status();
  for (uint64_t r = 0; r < n; ++r)
    if (text->offsets[r] > text->offsets[r + 1]) return invalid_data("Corrupt Zarn file: column offsets out of order");
  // The offsets are in ascending order by now, so checking the last one used bounds all the
  // earlier ones.
  if (text->offsets[n] > text->data.size()) return invalid_data("Corrupt Zarn file: column offsets past the data");
  const char* data = reinterpret_cast<const char*>(text->data.data());
  for (uint64_t r = 0; r < n; ++r) {
    if (r < null_flags.size() && null_flags[r]) continue;
    out[r] = std::string_view(data + text->offsets[r], text->offsets[r + 1] - text->offsets[r]);
  }
  return ok_status();
}

Status read_group(Bytes map, uint64_t index, const FileFooter& footer, std::span<const size_t> positions,
                  GroupTexts& out) {
  const RowGroupMeta& g = footer.row_groups[index];
  MmapReadRows rows;
  // Filled in the order of `positions`, so index k means the same column in the builders, null
  // flags and texts.
  for (size_t position : positions) rows.columns.emplace_back(footer.schema.columns[position].second);
  rows.null_flags.resize(positions.size());
  const uint64_t n = live_rows(g);
  ZARN_TRY(decode_row_group_rows(map, index, g, footer, positions, n, rows));
  out.ids = std::move(rows.ids);
  out.texts.resize(positions.size());
  for (size_t k = 0; k < positions.size(); ++k) {
    // The column is stored before its texts are taken, so the views point into the copy that is
    // kept.
    out.columns.push_back(std::move(rows.columns[k]).finish());
    ZARN_TRY(column_texts(out.columns.back(), rows.null_flags[k], n, out.texts[k]));
  }
  return ok_status();
}

}  // namespace

FastPath<StoredTexts> mmap_read_texts(OnDemandStorage& t, std::span<const std::string> names) {
  auto footer_or = load_footer_cached(t);
  if (!footer_or.ok()) return std::move(footer_or).error();
  if (!*footer_or) return not_applicable;
  const FileFooter& footer = **footer_or;
  std::vector<size_t> positions;
  for (const std::string& name : names) {
    const std::optional<size_t> position = footer.schema.column_index(name);
    if (!position) return not_applicable;
    const StorageTypeCode code = footer.schema.columns[*position].second;
    if (code != type_code::kString && code != type_code::kStringDict) return not_applicable;
    positions.push_back(*position);
  }

  // Holds footer indices rather than a running count, since read_group looks the group up by
  // index.
  std::vector<uint64_t> groups;
  for (uint64_t k = 0; k < footer.row_groups.size(); ++k)
    if (footer.row_groups[k].row_count > 0 && live_rows(footer.row_groups[k]) > 0) groups.push_back(k);
  std::vector<GroupTexts> parts(groups.size());
  std::vector<Status> results(groups.size());
  {
    // The lock spans the whole parallel decode, which reads the mapped bytes; the merge needs only
    // the decoded parts.
    auto locked = MappedTable::lock_or_fail(t, "File not open for mmap read");
    if (!locked.ok()) return std::move(locked).error();
    const Bytes map = locked->bytes();
    // Each task writes only slot i, so the tasks need no lock between them, and the check below
    // reports the earliest failing group in file order, whichever task finished first.
    parallel::for_each(groups.size(), [&](size_t i) { results[i] = read_group(map, groups[i], footer, positions, parts[i]); });
  }
  for (Status& s : results)
    if (!s.ok()) return std::move(s).error();

  StoredTexts out;
  uint64_t total = 0;
  for (const GroupTexts& p : parts) total += p.ids.size();
  out.ids.reserve(total);
  out.texts.resize(positions.size());
  for (auto& column : out.texts) column.reserve(total);
  for (GroupTexts& p : parts) {
    out.ids.insert(out.ids.end(), p.ids.begin(), p.ids.end());
    for (size_t k = 0; k < positions.size(); ++k)
      out.texts[k].insert(out.texts[k].end(), p.texts[k].begin(), p.texts[k].end());
    // Owners follow group by group: two groups of three columns give six.
    for (ColumnData& c : p.columns) out.owners.push_back(std::move(c));
  }
  return out;
}

}  // namespace zarn::storage
