#include "storage/file/write/in_place_numeric.h"

#include <fcntl.h>

#include <bit>
#include <cmath>
#include <limits>
#include <algorithm>
#include <map>
#include <optional>
#include <system_error>

#include "common/files/fs.h"
#include "common/files/fs_faults.h"
#include "storage/durability/change_counter.h"
#include "storage/durability/table_lock.h"
#include "storage/file/delete/delete_patches.h"
#include "storage/file/delete/deletion_write.h"
#include "storage/file/format/block_codec.h"
#include "storage/file/format/chunk_decoding.h"
#include "storage/file/format/chunk_encoding.h"
#include "storage/file/format/column_stats.h"
#include "storage/file/format/numeric_range.h"
#include "storage/file/format/row_group.h"
#include "storage/file/io/open_file.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/read/cell_reads.h"
#include "storage/file/format/covering_groups.h"

namespace zarn::storage {

namespace {

constexpr std::array<uint8_t, 4> kJournalMagic = {'Z', 'R', 'N', 'U'};

// Bytes of the file to overwrite: the new ones, and the old ones the journal
// keeps to undo them.
struct Region {
  uint64_t offset = 0;
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> old;
};

// A row group's block copied whole with some chunks stored anew.
struct MovedBlock {
  size_t group = 0;
  std::vector<uint8_t> bytes;
};

struct Plan {
  FileFooter footer;  // a copy, zone maps widened, moved groups named at their copies
  bool footer_changed = false;
  std::vector<Region> values;  // written before the null bits they clear
  std::vector<Region> nulls;
  uint64_t append_at = 0;  // the file's length: moved blocks go from here on
  std::vector<MovedBlock> moved;
  InPlaceOutcome outcome;
};

bool bit_at(const uint8_t* bits, uint64_t i) { return (bits[i / 8] >> (i % 8)) & 1; }

// One uncompressed row group as the writer reads it: every offset is
// relative to the block, whose 32-byte header comes first.
struct Block {
  std::span<const uint8_t> bytes;
  uint64_t file_offset = 0;
  uint64_t rows = 0;
  uint64_t deletions_at = 0;
  bool has_deleted = false;
  bool implicit_ids = false;

  bool deleted(uint64_t i) const { return has_deleted && bit_at(bytes.data() + deletions_at, i); }
  uint64_t id_at(uint64_t i, uint64_t first_id) const {
    return implicit_ids ? first_id + i : load_le<uint64_t>(bytes.data() + kRowGroupHeaderSize + 8 * i);
  }
};

std::optional<Block> block_of(std::span<const uint8_t> map, const FileFooter& footer, size_t gi) {
  const RowGroupMeta& g = footer.row_groups[gi];
  uint64_t end = 0;
  if (!add_fits(g.offset, g.size, end) || end > map.size() || g.size < kRowGroupHeaderSize) return std::nullopt;
  Block b;
  b.bytes = map.subspan(g.offset, g.size);
  // Only plain, uncompressed blocks whose chunks carry their encoding byte.
  if (b.bytes[28] != block_codec::kNone || b.bytes[29] != 1) return std::nullopt;
  b.file_offset = g.offset;
  b.rows = g.row_count;
  b.implicit_ids = b.bytes[30] == 1;
  b.deletions_at = kRowGroupHeaderSize + (b.implicit_ids ? 0 : 8 * b.rows);
  if (b.deletions_at + bitmap_bytes(b.rows) > b.bytes.size()) return std::nullopt;
  b.has_deleted = g.deleted_count > 0;
  return b;
}

// Where one column's null bitmap and chunk start inside a block.
struct Chunk {
  uint64_t nulls_at = 0;
  uint64_t chunk_at = 0;  // its encoding byte
};

std::optional<Chunk> chunk_of(const Block& b, const FileFooter& footer, size_t gi, size_t column) {
  if (gi >= footer.chunk_index.size() || column >= footer.chunk_index[gi].size()) return std::nullopt;
  Chunk c;
  c.nulls_at = kRowGroupHeaderSize + uint64_t{footer.chunk_index[gi][column]};
  c.chunk_at = c.nulls_at + bitmap_bytes(b.rows);
  if (c.chunk_at >= b.bytes.size()) return std::nullopt;
  return c;
}

// The value slots of a chunk that holds every row of its block: plain
// eight-byte values, or bit-packed fields (base + a width-bit field, least
// significant bit first) that take a new value only when it fits the width.
struct Slots {
  bool packed = false;
  uint64_t at = 0;  // block offset of row 0's value, or of the packed bytes
  unsigned width = 64;
  uint64_t base = 0;

  uint64_t first_byte(uint64_t row) const { return packed ? at + row * width / 8 : at + 8 * row; }
  uint64_t end_byte(uint64_t row) const { return packed ? at + ((row + 1) * width + 7) / 8 : at + 8 * row + 8; }
  bool fits(uint64_t v) const { return !packed || width >= 64 || ((v - base) >> width) == 0; }

  // Row's value out of bytes that begin at block offset `from`.
  uint64_t read(const uint8_t* bytes, uint64_t from, uint64_t row) const {
    if (!packed) return load_le<uint64_t>(bytes + (at + 8 * row - from));
    uint64_t field = 0;
    const uint64_t bit0 = (at - from) * 8 + row * width;
    for (unsigned j = 0; j < width; ++j) field |= uint64_t((bytes[(bit0 + j) / 8] >> ((bit0 + j) % 8)) & 1) << j;
    return base + field;
  }
  void write(uint8_t* bytes, uint64_t from, uint64_t row, uint64_t v) const {
    if (!packed) return store_le(bytes + (at + 8 * row - from), v);
    const uint64_t field = v - base;
    const uint64_t bit0 = (at - from) * 8 + row * width;
    for (unsigned j = 0; j < width; ++j) {
      uint8_t& byte = bytes[(bit0 + j) / 8];
      const uint8_t mask = uint8_t(1u << ((bit0 + j) % 8));
      byte = (field >> j) & 1 ? uint8_t(byte | mask) : uint8_t(byte & ~mask);
    }
  }
};

std::optional<Slots> slots_of(const Block& b, const Chunk& c) {
  const uint64_t payload = c.chunk_at + 1;
  const uint8_t encoding = b.bytes[c.chunk_at];
  if (encoding == 0) {
    if (payload + 8 > b.bytes.size() || load_le<uint64_t>(b.bytes.data() + payload) < b.rows) return std::nullopt;
    if (payload + 8 + 8 * b.rows > b.bytes.size()) return std::nullopt;
    return Slots{false, payload + 8, 64, 0};
  }
  if (encoding != 2 || payload + kBitPackHeader > b.bytes.size()) return std::nullopt;
  Slots s{true, payload + kBitPackHeader, b.bytes[payload + 8], load_le<uint64_t>(b.bytes.data() + payload + 9)};
  if (s.width > 64 || load_le<uint64_t>(b.bytes.data() + payload) < b.rows) return std::nullopt;
  if (s.at + (b.rows * s.width + 7) / 8 > b.bytes.size()) return std::nullopt;
  return s;
}

// The columns to write, resolved against the footer's schema.
struct Target {
  size_t column = 0;
  bool is_float = false;
  const InPlaceColumn* values = nullptr;
};

std::optional<std::vector<Target>> resolve_targets(const FileFooter& footer, std::span<const InPlaceColumn> columns) {
  std::vector<Target> out;
  for (const InPlaceColumn& c : columns) {
    const auto at = footer.schema.column_index(c.name);
    if (c.name == "_id" || !at) return std::nullopt;
    const StorageTypeCode code = footer.schema.columns[*at].second;
    if (!is_eight_byte_code(code)) return std::nullopt;
    out.push_back(Target{*at, is_float_code(code), &c});
  }
  return out;
}

// Widens the zone-map entry of the column in the group to hold the value
// (floats leave a NaN out, as the writer does).
bool widen_zone(FileFooter& footer, size_t gi, size_t column, uint64_t v) {
  if (gi >= footer.zone_maps.size()) return false;
  for (ZoneMapEntry& z : footer.zone_maps[gi]) {
    if (z.column != column) continue;
    ZoneMapEntry before = z;
    if (z.is_float) {
      const double d = std::bit_cast<double>(v);
      if (std::isnan(d)) return false;
      const bool empty = !(z.min_float() <= z.max_float());
      if (empty || d < z.min_float()) z.min = v;
      if (empty || d > z.max_float()) z.max = v;
    } else {
      const auto i = static_cast<int64_t>(v);
      const bool empty = z.min_int() > z.max_int();
      if (empty || i < z.min_int()) z.min = v;
      if (empty || i > z.max_int()) z.max = v;
    }
    return !(before == z);
  }
  return false;
}

// The changed rows of one column of one group, in ascending row order, with
// their new bits.
struct ColumnChange {
  std::vector<std::pair<uint64_t, uint64_t>> rows;
  bool clears_null = false;
};

// Puts one column's changes of a group into the plan: one region of value
// bytes from the first to the last changed row, and one of null-bitmap
// bytes when a NULL is overwritten.
void plan_group_column(Plan& plan, const Block& b, const Chunk& c, const Slots& slots, const ColumnChange& change) {
  if (change.rows.empty()) return;
  const uint64_t first = change.rows.front().first, last = change.rows.back().first;
  const uint64_t from = slots.first_byte(first), to = slots.end_byte(last);
  Region values;
  values.offset = b.file_offset + from;
  values.old.assign(b.bytes.begin() + ptrdiff_t(from), b.bytes.begin() + ptrdiff_t(to));
  values.bytes = values.old;
  for (const auto& [row, v] : change.rows) slots.write(values.bytes.data(), from, row, v);
  plan.values.push_back(std::move(values));
  if (!change.clears_null) return;
  Region nulls;
  nulls.offset = b.file_offset + c.nulls_at + first / 8;
  nulls.old.assign(b.bytes.begin() + ptrdiff_t(c.nulls_at + first / 8), b.bytes.begin() + ptrdiff_t(c.nulls_at + last / 8 + 1));
  nulls.bytes = nulls.old;
  for (const auto& [row, v] : change.rows) nulls.bytes[row / 8 - first / 8] &= uint8_t(~(1u << (row % 8)));
  plan.nulls.push_back(std::move(nulls));
}

// The rows of one group the change touches, by ascending position, with the
// index of each one's value (one value for all rows of a range).
using GroupRows = std::vector<std::pair<uint64_t, size_t>>;

// The rows of a group whose target value differs from the stored one
// (`current(row)`, read only where the row is not NULL), widening the
// group's zone map to the new values.
template <class Current>
ColumnChange changed_rows(Plan& plan, size_t gi, const Target& t, const uint8_t* nulls, const GroupRows& rows,
                          Current&& current) {
  ColumnChange change;
  std::optional<uint64_t> low, high;  // of the new values, for the zone map
  for (const auto& [row, value] : rows) {
    const uint64_t v = t.values->bits[value];
    const bool null = bit_at(nulls, row);
    if (!null && current(row) == v) continue;
    change.rows.emplace_back(row, v);
    change.clears_null = change.clears_null || null;
    if (t.is_float && std::isnan(std::bit_cast<double>(v))) continue;
    if (!low || stored_value_less(t.is_float, v, *low)) low = v;
    if (!high || stored_value_less(t.is_float, *high, v)) high = v;
  }
  if (low) {
    plan.footer_changed = widen_zone(plan.footer, gi, t.column, *low) || plan.footer_changed;
    plan.footer_changed = widen_zone(plan.footer, gi, t.column, *high) || plan.footer_changed;
  }
  return change;
}

// A group some target chunk of which cannot take its new values where they
// lie (packed too narrow, run-length or dictionary encoded): the whole block
// is copied with those chunks stored plain and every change applied, to be
// written past the end of the file, and the footer's directory entry and
// chunk index name the copy. Later values fit a plain chunk, so a column is
// moved once per group. Not applicable when a section does not lie inside
// its block.
FastPath<bool> plan_moved_group(Plan& plan, const Block& b, size_t gi, const std::vector<Target>& targets,
                                const GroupRows& rows) {
  std::vector<uint8_t> block(b.bytes.begin(), b.bytes.end());
  std::vector<uint32_t>& index = plan.footer.chunk_index[gi];
  for (const Target& t : targets) {
    const uint64_t nulls_at = kRowGroupHeaderSize + uint64_t{index[t.column]};
    const uint64_t chunk_at = nulls_at + bitmap_bytes(b.rows);
    const uint64_t end = t.column + 1 < index.size() ? kRowGroupHeaderSize + uint64_t{index[t.column + 1]} : block.size();
    if (chunk_at >= end || end > block.size()) return not_applicable;
    const StorageTypeCode code = plan.footer.schema.columns[t.column].second;
    FastPath<std::vector<uint64_t>> decoded =
        decoded_value_bits(std::span<const uint8_t>(block).subspan(chunk_at, end - chunk_at), code, b.rows);
    if (!decoded.ok()) return std::move(decoded).without_value<bool>();
    std::vector<uint64_t> values = std::move(decoded).value();
    const ColumnChange change =
        changed_rows(plan, gi, t, block.data() + nulls_at, rows, [&](uint64_t row) { return values[row]; });
    if (change.rows.empty()) continue;
    for (const auto& [row, v] : change.rows) {
      values[row] = v;
      block[nulls_at + row / 8] &= uint8_t(~(1u << (row % 8)));
    }
    std::vector<uint8_t> plain(1 + 8 + 8 * b.rows);
    // The plain layout: u64 rows, then one eight-byte value per row.
    plain[0] = static_cast<uint8_t>(ChunkEncoding::Plain);
    store_le(plain.data() + 1, b.rows);
    copy_bytes(plain.data() + 9, values.data(), 8 * b.rows);
    // The later sections move by the change of length (a compact chunk of
    // many runs may be longer than the plain one).
    const int64_t moved_by = int64_t(plain.size()) - int64_t(end - chunk_at);
    for (size_t j = t.column + 1; j < index.size(); ++j) {
      const int64_t at = int64_t{index[j]} + moved_by;
      if (at < 0 || at > int64_t{std::numeric_limits<uint32_t>::max()}) return not_applicable;
      index[j] = uint32_t(at);
    }
    block.erase(block.begin() + ptrdiff_t(chunk_at), block.begin() + ptrdiff_t(end));
    block.insert(block.begin() + ptrdiff_t(chunk_at), plain.begin(), plain.end());
  }
  RowGroupMeta& g = plan.footer.row_groups[gi];
  g.offset = plan.append_at;
  for (const MovedBlock& m : plan.moved) g.offset += m.bytes.size();
  g.size = block.size();
  plan.moved.push_back(MovedBlock{gi, std::move(block)});
  plan.footer_changed = true;
  return true;
}

// Plans the writes of every target for the chosen rows of each group: in
// the value slots where every target chunk takes its values, else by a
// moved copy of the block.
FastPath<bool> plan_targets(Plan& plan, const std::string& path, std::span<const uint8_t> map,
                            const std::vector<Target>& targets, const std::map<size_t, GroupRows>& groups) {
  for (const auto& [gi, rows] : groups) {
    const auto b = block_of(map, plan.footer, gi);
    if (!b) return not_applicable;
    std::vector<std::pair<Chunk, Slots>> places;
    bool in_place = true;
    for (const Target& t : targets) {
      const auto c = chunk_of(*b, plan.footer, gi, t.column);
      if (!c) return not_applicable;
      const auto slots = slots_of(*b, *c);
      in_place = in_place && slots && std::all_of(rows.begin(), rows.end(), [&](const auto& r) {
        return slots->fits(t.values->bits[r.second]);
      });
      if (in_place) places.emplace_back(*c, *slots);
    }
    if (!in_place) {
      if (plan.moved.empty()) {
        const auto identity = file_identity(path);
        if (!identity) return os_error("stat " + path, errno);
        plan.append_at = identity->length;
      }
      FastPath<bool> moved = plan_moved_group(plan, *b, gi, targets, rows);
      if (!moved.ok()) return moved;
      continue;
    }
    for (size_t k = 0; k < targets.size(); ++k) {
      const auto& [c, slots] = places[k];
      const ColumnChange change = changed_rows(plan, gi, targets[k], b->bytes.data() + c.nulls_at, rows,
                                               [&](uint64_t row) { return slots.read(b->bytes.data(), 0, row); });
      plan_group_column(plan, *b, c, slots, change);
    }
  }
  return true;
}

// ---- the journal of old bytes ----

struct Journal {
  FileIdentity identity;
  uint64_t footer_offset = 0;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> old;  // file offset, bytes
};

std::string encode_journal(const Journal& j) {
  std::vector<uint8_t> out(kJournalMagic.begin(), kJournalMagic.end());
  auto put = [&out](auto v) {
    const size_t at = out.size();
    out.resize(at + sizeof(v));
    store_le(out.data() + at, v);
  };
  put(j.identity.device);
  put(j.identity.inode);
  put(j.identity.length);
  put(j.footer_offset);
  put(uint64_t(j.old.size()));
  for (const auto& [offset, bytes] : j.old) {
    put(offset);
    put(uint64_t(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return std::string(out.begin(), out.end());
}

std::optional<Journal> decode_journal(std::string_view text) {
  std::span<const uint8_t> in(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (in.size() < 4 || !std::equal(kJournalMagic.begin(), kJournalMagic.end(), in.begin())) return std::nullopt;
  size_t at = 4;
  auto get = [&](uint64_t& v) {
    if (in.size() - at < 8) return false;
    v = load_le<uint64_t>(in.data() + at);
    at += 8;
    return true;
  };
  Journal j;
  uint64_t n = 0;
  if (!get(j.identity.device) || !get(j.identity.inode) || !get(j.identity.length) || !get(j.footer_offset) ||
      !get(n))
    return std::nullopt;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t offset = 0, length = 0;
    if (!get(offset) || !get(length) || in.size() - at < length) return std::nullopt;
    j.old.emplace_back(offset, std::vector<uint8_t>(in.begin() + ptrdiff_t(at), in.begin() + ptrdiff_t(at + length)));
    at += length;
  }
  return j;
}

Status remove_file(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return os_error("remove " + path, ec.value());
  return ok_status();
}

// Writes the plan: the widened footer first (a wider zone map is never
// wrong), then the journal when more than one value slot changes, the value
// slots, the null bits; a failed write is undone from the old bytes.
Status write_plan(OnDemandStorage& t, Plan& plan) {
  const bool sync = t.durability() != Durability::Fast;
  ZARN_TRY(remove_stats_sidecar(t.path()));
  auto file_mutex = table_file_mutex(t.path());
  ZARN_ASSIGN_OR_RETURN(OpenFile file, OpenFile::open(t.path(), O_RDWR));
  FileHeader header = *t.read_header();
  if (plan.footer_changed) {
    ZARN_ASSIGN_OR_RETURN(header, write_deletion_state(file.fd(), t.path(), {}, plan.footer, header, sync));
    // The file now ends with the wider footer, whatever follows.
    t.set_footer(std::make_shared<const FileFooter>(plan.footer));
    t.set_footer_offset(header.footer_offset);
    t.set_header(header);
  }
  const std::string journal_path = in_place_journal_path(t.path());
  const bool journaled = plan.values.size() > 1 || plan.values[0].bytes.size() > 8;
  if (journaled) {
    Journal j;
    const auto identity = file_identity(t.path());
    if (!identity) return os_error("stat " + t.path(), errno);
    j.identity = *identity;
    j.footer_offset = header.footer_offset;
    for (const auto* list : {&plan.values, &plan.nulls})
      for (const Region& r : *list) j.old.emplace_back(r.offset, r.old);
    ZARN_TRY(fs::write_file_atomic(journal_path, encode_journal(j), sync));
  }
  {
    // Readers of this object wait for the whole change.
    auto slot = t.edit_mmap();
    Status written = ok_status();
    for (const auto* list : {&plan.values, &plan.nulls})
      for (const Region& r : *list)
        if (written.ok()) written = write_all_at(file.fd(), r.bytes, r.offset, t.path());
    if (written.ok() && sync) written = fs::sync_fd(file.fd(), t.path());
    if (!written.ok()) {
      // The statement fails whole: the old bytes go back now, and a journal
      // that could not be acted on stays for the next replay.
      bool undone = true;
      for (const auto* list : {&plan.values, &plan.nulls})
        for (const Region& r : *list) undone = undone && write_all_at(file.fd(), r.old, r.offset, t.path()).ok();
      if (undone && journaled) (void)remove_file(journal_path);
      invalidate_mmap(*slot);
      t.invalidate_read_caches();
      return written;
    }
    // A shared map shows the overwritten bytes; only a new footer, which
    // lengthens the file, needs a new map.
    if (plan.footer_changed) invalidate_mmap(*slot);
  }
  if (journaled) {
    ZARN_TRY(remove_file(journal_path));
    if (sync) ZARN_TRY(fs::sync_parent_dir(journal_path));
  }
  t.invalidate_read_caches();
  t.set_footer(std::make_shared<const FileFooter>(std::move(plan.footer)));
  t.set_footer_offset(header.footer_offset);
  t.set_header(header);
  if (!sync) t.needs_sync_fetch_or(sync_bit::kTableFile);
  plan.outcome.written = true;
  return ok_status();
}

// Puts back what a failed write of a plan that moves blocks may have
// written: the old value slots and null bits, the header and the length.
Status undo_moved_plan(int fd, const std::string& path, const Plan& plan, const FileHeader& stored, bool sync) {
  for (const auto* list : {&plan.values, &plan.nulls})
    for (const Region& r : *list) ZARN_TRY(write_all_at(fd, r.old, r.offset, path));
  const auto head = stored.to_bytes();
  ZARN_TRY(write_all_at(fd, head, 0, path));
  if (zarn::fs::ftruncate(fd, static_cast<off_t>(plan.append_at)) != 0) return os_error("set length " + path, errno);
  return sync ? fs::sync_fd(fd, path) : ok_status();
}

// Writes a plan that moves blocks: the copies past the end of the file, the
// value slots and null bits of the groups left in place, the footer naming
// the copies and the header all go through the deletion writer's redo
// record, so that a crash anywhere leaves the change whole or absent and the
// old blocks are read until the header names the new footer.
Status write_moved_plan(OnDemandStorage& t, Plan& plan) {
  const bool sync = t.durability() != Durability::Fast;
  ZARN_TRY(remove_stats_sidecar(t.path()));
  auto file_mutex = table_file_mutex(t.path());
  ZARN_ASSIGN_OR_RETURN(OpenFile file, OpenFile::open(t.path(), O_RDWR));
  std::vector<DeletionVectorWrite> writes;
  for (MovedBlock& m : plan.moved)
    writes.push_back(DeletionVectorWrite{uint32_t(m.group), plan.footer.row_groups[m.group].offset, std::move(m.bytes)});
  for (const auto* list : {&plan.values, &plan.nulls})
    for (const Region& r : *list) writes.push_back(DeletionVectorWrite{0, r.offset, r.bytes});
  ZARN_ASSIGN_OR_RETURN(const FileHeader stored, read_stored_header(file.fd()));
  Result<FileHeader> header = invalid_data("unwritten");
  {
    // Readers of this object wait for the whole change.
    auto slot = t.edit_mmap();
    header = write_deletion_state(file.fd(), t.path(), writes, plan.footer, *t.read_header(), sync);
    // The statement fails whole: a record left waiting would write the
    // change at the next open, so the old bytes, header and length go back
    // and the record with them; one that cannot be undone stays, and the
    // change then lands whole.
    if (!header.ok() && has_interrupted_deletion(t.path()) && undo_moved_plan(file.fd(), t.path(), plan, stored, sync).ok())
      (void)remove_file(deletion_redo_path(t.path()));
    invalidate_mmap(*slot);
  }
  t.invalidate_read_caches();
  if (!header.ok()) return std::move(header).error();
  t.set_footer(std::make_shared<const FileFooter>(std::move(plan.footer)));
  t.set_footer_offset(header->footer_offset);
  t.set_header(*header);
  if (!sync) t.needs_sync_fetch_or(sync_bit::kTableFile);
  plan.outcome.written = true;
  return ok_status();
}

// The footer to plan against; none when the file is not one this writer reads.
FastPath<FileFooter> current_footer(OnDemandStorage& t) {
  {
    auto h = t.read_header();
    if (h->version != kFormatVersion || h->footer_offset == 0) return not_applicable;
  }
  auto loaded = load_footer_cached(t);
  if (!loaded.ok()) return std::move(loaded).error();
  if (!loaded.value()) return not_applicable;
  return FileFooter(*loaded.value());
}

// Plans under the file and map locks, then writes.
template <class Choose>
FastPath<InPlaceOutcome> plan_and_write(OnDemandStorage& t, std::span<const InPlaceColumn> columns, Choose&& choose) {
  FastPath<FileFooter> footer = current_footer(t);
  if (!footer.ok()) return std::move(footer).without_value<InPlaceOutcome>();
  Plan plan;
  plan.footer = std::move(footer).value();
  const auto targets = resolve_targets(plan.footer, columns);
  if (!targets) return not_applicable;
  FastPath<bool> planned = with_mapped_bytes(t, [&](std::span<const uint8_t> bytes) -> FastPath<bool> {
    std::map<size_t, GroupRows> groups;
    FastPath<bool> chosen = choose(plan, bytes, groups);
    if (!chosen.ok()) return chosen;
    return plan_targets(plan, t.path(), bytes, *targets, groups);
  });
  if (!planned.ok()) return std::move(planned).without_value<InPlaceOutcome>();
  if (plan.values.empty() && plan.moved.empty()) return std::move(plan.outcome);
  Status written = plan.moved.empty() ? write_plan(t, plan) : write_moved_plan(t, plan);
  if (!written.ok()) return std::move(written).error();
  return std::move(plan.outcome);
}

// The filter's values of a group as i64 or f64 bits, plain chunks read in
// place, other encodings decoded.
FastPath<std::vector<uint64_t>> filter_values(const Block& b, const Chunk& c, StorageTypeCode code) {
  if (auto slots = slots_of(b, c); slots && !slots->packed) {
    std::vector<uint64_t> out(b.rows);
    copy_bytes(out.data(), b.bytes.data() + slots->at, 8 * b.rows);
    return out;
  }
  return decoded_value_bits(b.bytes.subspan(c.chunk_at), code, b.rows);
}

}  // namespace

std::string in_place_journal_path(const std::string& table_path) { return table_path + ".inplace"; }

FastPath<InPlaceOutcome> update_numeric_in_place(OnDemandStorage& t, std::span<const uint64_t> ids,
                                                 std::span<const InPlaceColumn> columns) {
  for (const InPlaceColumn& c : columns)
    if (c.bits.size() != ids.size()) return invalid_input("in-place update: {} values for {} rows", c.bits.size(), ids.size());
  return plan_and_write(t, columns, [&](Plan& plan, std::span<const uint8_t> map, std::map<size_t, GroupRows>& groups) -> FastPath<bool> {
    const FileFooter& f = plan.footer;
    plan.outcome.rows.assign(ids.size(), 0);
    for (size_t k = 0; k < ids.size(); ++k) {
      // The row is the latest live copy of the id, found as every read by id
      // finds it: a later group may repeat an id, and a group's ids may have
      // gaps.
      for (size_t gi : groups_covering_id(f.row_groups, ids[k])) {
        const auto b = block_of(map, f, gi);
        if (!b) return not_applicable;
        const GroupLayout layout{b->rows, f.row_groups[gi].first_id, b->implicit_ids};
        auto found = find_row_in_group(MemoryBody(b->bytes.subspan(kRowGroupHeaderSize)), layout, ids[k]);
        if (!found.ok()) return std::move(found).error();
        if (!*found || b->deleted(**found)) continue;
        plan.outcome.rows[k] = 1;
        groups[gi].emplace_back(**found, k);
        break;
      }
    }
    for (auto& [gi, rows] : groups) {
      // In row order; of an id given twice the later value wins, as pending
      // cell updates would.
      std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      GroupRows last;
      for (size_t r = 0; r < rows.size(); ++r)
        if (r + 1 == rows.size() || rows[r + 1].first != rows[r].first) last.push_back(rows[r]);
      rows = std::move(last);
    }
    return true;
  });
}

FastPath<InPlaceOutcome> update_numeric_in_place_by_range(OnDemandStorage& t, std::string_view filter, double lo,
                                                          double hi, std::span<const InPlaceColumn> columns,
                                                          const RowIdSet& left_out) {
  for (const InPlaceColumn& c : columns)
    if (c.bits.size() != 1) return invalid_input("in-place update: one value per column for a range");
  return plan_and_write(t, columns, [&](Plan& plan, std::span<const uint8_t> map, std::map<size_t, GroupRows>& groups) -> FastPath<bool> {
    const FileFooter& f = plan.footer;
    plan.outcome.rows.assign(1, 0);
    const auto col = f.schema.column_index(filter);
    if (!col) return not_applicable;
    const StorageTypeCode code = f.schema.columns[*col].second;
    if (!is_eight_byte_code(code) || code == type_code::kUInt64) return not_applicable;
    if (std::isnan(lo) || std::isnan(hi)) return true;
    const NumericRange range(is_float_code(code), lo, hi);
    for (size_t gi = 0; gi < f.row_groups.size(); ++gi) {
      if (f.row_groups[gi].row_count == 0) continue;
      const auto b = block_of(map, f, gi);
      if (!b) return not_applicable;
      bool skip = false;
      if (gi < f.zone_maps.size())
        for (const ZoneMapEntry& z : f.zone_maps[gi])
          if (z.column == *col) skip = range.excluded_by(z);
      if (skip) continue;
      const auto c = chunk_of(*b, f, gi, *col);
      if (!c) return not_applicable;
      FastPath<std::vector<uint64_t>> values = filter_values(*b, *c, code);
      if (!values.ok()) return std::move(values).without_value<bool>();
      const std::vector<uint64_t>& v = values.value();
      GroupRows rows;
      for (uint64_t i = 0; i < b->rows; ++i) {
        if (b->deleted(i) || bit_at(b->bytes.data() + c->nulls_at, i) || !range.matches(v[i])) continue;
        if (!left_out.empty() && left_out.contains(b->id_at(i, f.row_groups[gi].first_id))) continue;
        rows.emplace_back(i, 0);
      }
      plan.outcome.rows[0] += rows.size();
      if (!rows.empty()) groups.emplace(gi, std::move(rows));
    }
    return true;
  });
}

Status replay_in_place_journal(const std::string& table_path) {
  const std::string path = in_place_journal_path(table_path);
  if (!fs::exists(path)) return ok_status();
  auto text = fs::read_file(path);
  if (!text.ok()) return std::move(text).error();
  const auto journal = decode_journal(*text);
  const auto identity = file_identity(table_path);
  const auto same_file = [&](const FileIdentity& a, const FileIdentity& b) {
    return a.device == b.device && a.inode == b.inode && a.length == b.length;
  };
  // Regions beyond the file it describes mark a journal that is not one.
  const bool fits = journal && std::all_of(journal->old.begin(), journal->old.end(), [&](const auto& region) {
    return region.first <= journal->identity.length &&
           region.second.size() <= journal->identity.length - region.first;
  });
  if (fits && identity && same_file(*identity, journal->identity)) {
    ZARN_ASSIGN_OR_RETURN(OpenFile file, OpenFile::open(table_path, O_RDWR));
    ZARN_ASSIGN_OR_RETURN(FileHeader header, read_stored_header(file.fd()));
    if (header.footer_offset == journal->footer_offset) {
      for (const auto& [offset, bytes] : journal->old) ZARN_TRY(write_all_at(file.fd(), bytes, offset, table_path));
      ZARN_TRY(fs::sync_fd(file.fd(), table_path));
      note_table_write(table_path);
    }
  }
  // Written whole by rename, a journal that does not decode or describes
  // another file has nothing to undo here.
  ZARN_TRY(remove_file(path));
  return fs::sync_parent_dir(path);
}

}  // namespace zarn::storage
