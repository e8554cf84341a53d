#include "storage/file/mmap_scan/mapped_view.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "storage/file/format/covering_groups.h"
#include "storage/file/mmap_scan/row_group_walk.h"
#include "storage/file/log/row_log.h"
#include "storage/durability/table_lock.h"

namespace zarn::storage {

namespace {

// The cached footer when the map it was read from is still in place.
SharedFooter cached_footer_for_current_map(OnDemandStorage& t) {
  auto slot = t.read_mmap();
  if (slot->mapped_length == 0) return nullptr;
  return t.footer_snapshot();
}

// The cached footer when the map another reader made meanwhile matches the
// file's size.
SharedFooter cached_footer_for_size(OnDemandStorage& t, uint64_t file_size) {
  SharedFooter footer = t.footer_snapshot();
  if (!footer) return nullptr;
  auto slot = t.read_mmap();
  if (slot->mapped_length != file_size) return nullptr;
  return footer;
}

// The footer the open read (OnDemandStorage::OpenedRead), when it still
// describes the file: no footer published since (the generation), and the
// held file as long as the map it was read through, its header the same
// bytes (an append or a change in place, by any process, moves the footer
// and so the header). Its map becomes the table's when none is held. Taken
// once: otherwise the caller reads the file as before.
SharedFooter footer_from_open(OnDemandStorage& t, uint64_t generation) {
  std::optional<OnDemandStorage::OpenedRead> opened = t.take_opened_read();
  if (!opened || opened->generation != generation) return nullptr;
  const uint64_t length = opened->map.mapped_length;
  {
    auto file = t.read_file();
    if (!file->has_value() || !(*file)->is_open()) return nullptr;
    const int fd = (*file)->fd();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != length) return nullptr;
    std::array<uint8_t, kHeaderSize> head{};
    auto got = pread_full(fd, head, 0);
    if (!got.ok() || *got != head.size() || head != opened->header.to_bytes()) return nullptr;
    // The open takes a footer without its trailer; a read of the footer
    // does not.
    std::array<uint8_t, kFooterMagic.size()> trailer{};
    got = pread_full(fd, trailer, length - trailer.size());
    if (!got.ok() || *got != trailer.size() || trailer != kFooterMagic) return nullptr;
  }
  {
    auto slot = t.edit_mmap();
    if (slot->mapped_length == 0) {
      *slot = std::move(opened->map);
    } else if (slot->mapped_length != length) {
      return nullptr;
    }
  }
  // A writer that published its footer meanwhile holds the newer one.
  if (!t.install_read_footer(opened->footer, generation)) return t.footer_snapshot();
  return std::move(opened->footer);
}

// Opens the table file by path when no handle is held. False when none can be had.
bool ensure_file_open(OnDemandStorage& t) {
  if (auto file = t.read_file(); file->has_value() && (*file)->is_open()) return true;
  auto opened = OpenFile::open_read_only(t.path());
  if (!opened.ok()) return false;
  auto file = t.edit_file();
  // Another reader may have opened it meanwhile; its handle stays.
  if (!file->has_value() || !(*file)->is_open()) *file = std::move(opened).value();
  return true;
}

// Parses the footer of a version-4 file, the mapping's length taken as the
// file's. None for a file of another version; the header's own checks and a
// damaged footer of a version-4 file are errors, so that a damaged table
// never reads as empty. Header and footer are read by positioned reads
// (read_at), which on a cold file read only their own pages.
Result<std::optional<FileFooter>> parse_mapped_footer(const MappedTable& mapped) {
  const uint64_t size = mapped.bytes().size();
  if (size < kHeaderSize) return std::optional<FileFooter>();
  prefetch_file_tail(mapped.fd(), size, kFooterPrefetchBytes);
  std::array<uint8_t, kHeaderSize> head{};
  ZARN_TRY(read_at(mapped.slot(), mapped.fd(), head.data(), head.size(), 0));
  ZARN_ASSIGN_OR_RETURN(FileHeader header, FileHeader::from_bytes(head));
  if (header.version != kFormatVersion) return std::optional<FileFooter>();
  const uint64_t offset = header.footer_offset;
  if (offset < kHeaderSize || offset >= size || size - offset < 16)
    return invalid_data("Corrupt Zarn file: invalid footer offset");
  std::vector<uint8_t> footer_bytes(size - offset);
  ZARN_TRY(read_at(mapped.slot(), mapped.fd(), footer_bytes.data(), footer_bytes.size(), offset));
  if (!std::equal(kFooterMagic.begin(), kFooterMagic.end(), footer_bytes.end() - kFooterMagic.size()))
    return invalid_data("Corrupt Zarn file: footer trailer missing");
  ZARN_ASSIGN_OR_RETURN(FileFooter footer, FileFooter::parse(footer_bytes));
  for (const RowGroupMeta& g : footer.row_groups) {
    uint64_t end = 0;
    if (!add_fits(g.offset, g.size, end) || g.offset < kHeaderSize || end > offset)
      return invalid_data("Corrupt Zarn file: row group lies outside the data region");
  }
  return std::optional<FileFooter>(std::move(footer));
}

}  // namespace

uint64_t stored_row_count(const FileFooter& footer) {
  uint64_t total = 0;
  for (const RowGroupMeta& g : footer.row_groups) total += g.row_count;
  return total;
}

Result<SharedFooter> load_footer_cached(OnDemandStorage& t) {
  const uint64_t generation = t.footer_generation();
  if (SharedFooter cached = cached_footer_for_current_map(t)) return cached;
  if (SharedFooter opened = footer_from_open(t, generation)) return opened;
  struct stat st {};
  if (::stat(t.path().c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) < kHeaderSize)
    return SharedFooter();
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);
  if (SharedFooter cached = cached_footer_for_size(t, file_size)) return cached;
  {
    auto slot = t.edit_mmap();
    if (slot->mapped_length != 0 && slot->mapped_length != file_size) invalidate_mmap(*slot);
  }
  if (!ensure_file_open(t)) return SharedFooter();

  std::optional<FileFooter> parsed;
  {
    auto map_and_parse = [&t]() -> Result<std::optional<FileFooter>> {
      ZARN_ASSIGN_OR_RETURN(auto locked, MappedTable::lock(t));
      if (!locked) return std::optional<FileFooter>();
      return parse_mapped_footer(*locked);
    };
    ZARN_ASSIGN_OR_RETURN(parsed, t.is_memory() ? map_and_parse() : read_when_settled(t.path(), map_and_parse));
  }
  if (!parsed) return SharedFooter();
  auto footer = std::make_shared<const FileFooter>(std::move(*parsed));
  // A writer that published its footer meanwhile holds the newer one.
  if (!t.install_read_footer(footer, generation))
    if (SharedFooter published = t.footer_snapshot()) return published;
  return footer;
}

Result<std::optional<uint64_t>> OnDemandStorage::deleted_rows_summary() {
  if (footer_offset_ == 0) return std::optional<uint64_t>();
  ZARN_ASSIGN_OR_RETURN(SharedFooter loaded, load_footer_cached(*this));
  if (!loaded) return std::optional<uint64_t>();
  bool any_deleted = false;
  uint64_t rows = 0;
  for (const RowGroupMeta& g : loaded->row_groups) {
    any_deleted = any_deleted || g.deleted_count != 0;
    rows += g.row_count;
  }
  return any_deleted ? std::optional<uint64_t>(rows) : std::nullopt;
}

namespace {

struct LoadedIds {
  std::vector<uint64_t> ids;
  std::vector<uint8_t> deleted;
  uint64_t largest = 0;
  bool any_group = false;
};

Result<LoadedIds> load_ids(OnDemandStorage& t, const FileFooter& footer) {
  ZARN_ASSIGN_OR_RETURN(MappedTable mapped, MappedTable::lock_or_fail(t, "File not open for V4 ID load"));
  const Bytes map = mapped.bytes();
  LoadedIds out;
  // Every stored id takes at least one bit of the file (the deletion vector),
  // so the reservation never exceeds what the file can describe.
  out.ids.reserve(std::min<uint64_t>(stored_row_count(footer), 8 * uint64_t{map.size()}));
  for (const RowGroupMeta& g : footer.row_groups) {
    if (g.row_count == 0) continue;
    ZARN_ASSIGN_OR_RETURN(Bytes block, row_group_block(map, g));
    ZARN_ASSIGN_OR_RETURN(GroupBody body, open_group_body(block, g));
    const uint64_t first_position = out.ids.size();
    for (uint64_t i = 0; i < body.rows; ++i) {
      ZARN_ASSIGN_OR_RETURN(uint64_t id, body.id_at(i));
      out.largest = std::max(out.largest, id);
      out.ids.push_back(id);
    }
    copy_bits(out.deleted, first_position, body.deletion_vector(), body.rows);
    out.any_group = true;
  }
  out.deleted.resize(bitmap_bytes(out.ids.size()), 0);
  return out;
}

}  // namespace

Status ensure_ids_loaded(OnDemandStorage& t) {
  // The file is read before the row locks are taken: its own locks rank
  // below them. A thread that loaded first wins; the others drop theirs.
  // Ids read from a footer a writer has replaced meanwhile are read again:
  // kept, they would hide the rows the write appended.
  for (;;) {
    if (!t.read_ids()->empty()) return ok_status();
    if (t.read_header()->row_count == 0) return ok_status();
    const uint64_t generation = t.footer_generation();
    ZARN_ASSIGN_OR_RETURN(auto footer, load_footer_cached(t));
    if (!footer) return ok_status();
    ZARN_ASSIGN_OR_RETURN(LoadedIds loaded, load_ids(t, *footer));
    if (!loaded.any_group) return ok_status();
    auto held = t.write_rows(row_field::kRowData);
    if (!held.ids().empty()) return ok_status();
    if (t.footer_generation() != generation) continue;
    held.ids() = std::move(loaded.ids);
    held.deleted() = std::move(loaded.deleted);
    const uint64_t next = loaded.largest == UINT64_MAX ? loaded.largest : loaded.largest + 1;
    if (t.next_id() < next) t.set_next_id(next);
    return ok_status();
  }
}

Result<std::vector<uint64_t>> read_stored_ids(OnDemandStorage& t) {
  ZARN_ASSIGN_OR_RETURN(auto footer, load_footer_cached(t));
  if (!footer) return std::vector<uint64_t>{};
  ZARN_ASSIGN_OR_RETURN(LoadedIds loaded, load_ids(t, *footer));
  return std::move(loaded.ids);
}

void build_id_position_index(OnDemandStorage& t) {
  (void)ensure_ids_loaded(t);
  auto ids = t.read_ids();
  auto held = t.write_rows(row_field::kIdToRow);
  auto& index = held.id_to_row();
  if (index.has_value()) return;
  std::unordered_map<uint64_t, uint64_t> built;
  built.reserve(ids->size());
  for (uint64_t p = 0; p < ids->size(); ++p) built[(*ids)[p]] = p;
  index = std::move(built);
}

Result<std::vector<uint64_t>> ids_for_positions(OnDemandStorage& t, std::span<const uint64_t> positions) {
  if (positions.empty()) return std::vector<uint64_t>();
  ZARN_TRY(ensure_ids_loaded(t));
  auto ids = t.read_ids();
  std::vector<uint64_t> out;
  out.reserve(positions.size());
  for (uint64_t p : positions) out.push_back(p < ids->size() ? (*ids)[p] : 0);
  return out;
}

Result<std::vector<uint64_t>> ids_for_row_range(OnDemandStorage& t, uint64_t offset,
                                                std::optional<uint64_t> limit) {
  ZARN_TRY(ensure_ids_loaded(t));
  std::vector<uint64_t> out;
  uint64_t listed = 0;
  uint64_t start = 0;
  uint64_t end = 0;
  {
    auto ids = t.read_ids();
    listed = ids->size();
    const uint64_t total = listed + delta_file_row_count(t.path());
    start = std::min(offset, total);
    end = start + (limit ? std::min(total - start, *limit) : total - start);
    const uint64_t stop = std::min(end, listed);
    if (start < stop) out.assign(ids->begin() + start, ids->begin() + stop);
  }
  if (end <= listed) return out;
  ZARN_ASSIGN_OR_RETURN(auto pending, load_delta_file(t.path()));
  if (!pending) return out;
  const uint64_t from = start > listed ? start - listed : 0;
  const uint64_t to = std::min<uint64_t>(pending->ids.size(), end - listed);
  if (from < to) out.insert(out.end(), pending->ids.begin() + from, pending->ids.begin() + to);
  return out;
}

namespace {

// The id's row within the group when the group holds it live; none when the group lacks
// the id or has it deleted; not applicable when the group cannot be probed
// in place.
FastPath<std::optional<uint64_t>> live_row_in_group(Bytes file, const RowGroupMeta& group, uint64_t id) {
  using Answer = std::optional<uint64_t>;
  auto block_or = row_group_block(file, group);
  if (!block_or.ok()) return std::move(block_or).error();
  const Bytes block = *block_or;
  if (block.size() < kRowGroupHeaderSize || block[28] != block_codec::kNone) return not_applicable;
  const bool implicit_ids = block[30] == 1;
  const Bytes body = block.subspan(kRowGroupHeaderSize);
  const uint64_t rows = group.row_count;
  const uint64_t id_bytes = implicit_ids ? 0 : 8 * rows;
  if (body.size() < id_bytes) return not_applicable;

  const uint64_t guess = id - group.first_id;  // id >= first_id here
  if (implicit_ids && guess >= rows) return Answer();
  uint64_t row = guess;
  // A guess past the rows still leaves stored ids with gaps to search.
  if (!implicit_ids && (guess >= rows || load_le<uint64_t>(body.data() + 8 * guess) != id)) {
    // Ids with gaps: binary search of the ascending id section, in place.
    uint64_t lo = 0;
    uint64_t hi = rows;
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      if (load_le<uint64_t>(body.data() + 8 * mid) < id) lo = mid + 1;
      else hi = mid;
    }
    if (lo == rows || load_le<uint64_t>(body.data() + 8 * lo) != id) return Answer();
    row = lo;
  }
  const uint64_t deletion_byte = id_bytes + row / 8;
  if (deletion_byte >= body.size()) return not_applicable;
  if ((body[deletion_byte] >> (row % 8)) & 1) return Answer();
  return Answer(row);
}

}  // namespace

FastPath<FileColumn> file_column(OnDemandStorage& t, std::string_view name, bool (*accepts)(StorageTypeCode)) {
  ZARN_ASSIGN_OR_RETURN(SharedFooter footer, load_footer_cached(t));
  if (!footer) return not_applicable;
  const auto position = footer->schema.column_index(name);
  if (!position) return not_applicable;
  const StorageTypeCode code = footer->schema.columns[*position].second;
  if (!accepts(code)) return not_applicable;
  return FileColumn{std::move(footer), *position, code};
}

FastPath<std::optional<StoredRow>> find_row_by_id(OnDemandStorage& t, uint64_t id) {
  using Answer = std::optional<StoredRow>;
  auto footer_or = load_footer_cached(t);
  if (!footer_or.ok()) return std::move(footer_or).error();
  if (!*footer_or) return not_applicable;
  const FileFooter& footer = **footer_or;
  const std::vector<size_t> covering = groups_covering_id(footer.row_groups, id);
  if (covering.empty()) return Answer();

  auto locked = MappedTable::lock(t, MappedTable::Use::Point);
  if (!locked.ok()) return std::move(locked).error();
  if (!*locked) return not_connected("File not open");
  for (size_t k : covering) {
    auto row = live_row_in_group((*locked)->bytes(), footer.row_groups[k], id);
    if (!row.applicable()) return not_applicable;
    if (row.is_error()) return std::move(row).error();
    if (!row.value()) continue;
    StoredRow found;
    found.row_group = k;
    found.row = *row.value();
    for (size_t j = 0; j < k; ++j) found.position += footer.row_groups[j].row_count;
    found.position += found.row;
    return Answer(found);
  }
  return Answer();
}

namespace {
template <class T>
std::vector<T> collect_le_range(Bytes bytes, uint64_t start, uint64_t end) {
  if (end <= start) return {};
  std::vector<T> out(end - start);
  std::memcpy(out.data(), bytes.data() + start * sizeof(T), out.size() * sizeof(T));
  return out;
}
}  // namespace

std::vector<int64_t> collect_le_i64_range(Bytes bytes, uint64_t start, uint64_t end) {
  return collect_le_range<int64_t>(bytes, start, end);
}
std::vector<uint64_t> collect_le_u64_range(Bytes bytes, uint64_t start, uint64_t end) {
  return collect_le_range<uint64_t>(bytes, start, end);
}
std::vector<double> collect_le_f64_range(Bytes bytes, uint64_t start, uint64_t end) {
  return collect_le_range<double>(bytes, start, end);
}
std::vector<uint32_t> collect_le_u32_range(Bytes bytes, uint64_t start, uint64_t end) {
  return collect_le_range<uint32_t>(bytes, start, end);
}

Error format_storage_error(std::string message) { return Error(ErrorKind::Other, std::move(message)); }

}  // namespace zarn::storage
