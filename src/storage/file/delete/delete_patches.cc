/*
 * Deletes the rows whose value in one column lies in a closed numeric range, straight from the
 * mapped table file. stage_file_delete_patch plans on copies: it sets bits in copied deletion
 * vectors and adjusts a copied footer, then packs both into a DeletePatch, whose encoded bytes go
 * into a process-wide map keyed by path_key. apply_staged_patch takes the record back out, checks
 * that it still fits the file, writes it and drops it. Only then does the table object take over
 * the new header and footer. One shared mutex guards the map, and it is not held while the file is
 * written.
 */
#include "storage/file/delete/delete_patches.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "common/registry.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/io/open_file.h"
#include "common/files/fs.h"
#include "storage/file/format/numeric_range.h"
#include "storage/file/format/row_group.h"
#include "storage/durability/path_registry.h"
#include "storage/durability/table_lock.h"

namespace zarn::storage {

namespace {

constexpr std::array<uint8_t, 4> kPatchMagic = {'Z', 'R', 'N', 'P'};
// Four magic bytes, four u64 identity fields and the u32 count: 4 + 32 + 4 = 40. decode relies on
// this size to read those fields without checking each one.
constexpr size_t kPatchFixed = 40;  // magic, identity, vector count

struct PatchRegistry {
  std::shared_mutex lock;
  std::unordered_map<std::string, std::vector<uint8_t>> records;
};
Lazy<PatchRegistry> g_patches;

// Returns a copy, so the caller can decode and write the record after the lock is released, even
// if another thread replaces the entry meanwhile.
std::optional<std::vector<uint8_t>> staged_record(const std::string& key) {
  patch_registry_lock();
  std::shared_lock read(g_patches->lock);
  auto it = g_patches->records.find(key);
  if (it == g_patches->records.end()) return std::nullopt;
  return it->second;
}

void drop_record(const std::string& key) {
  std::unique_lock write(g_patches->lock);
  g_patches->records.erase(key);
}

template <class T>
void put(std::vector<uint8_t>& out, T v) {
  const size_t at = out.size();
  out.resize(at + sizeof(T));
  store_le(out.data() + at, v);
}

// Reads little-endian fields in sequence. pos_ moves only after a length check has passed, so it
// never exceeds the size and the subtraction in those checks cannot wrap. A failed read leaves
// both the position and the output untouched.
class PatchReader {
 public:
  explicit PatchReader(std::span<const uint8_t> b) : b_(b) {}
  template <class T>
  bool read(T& v) {
    if (b_.size() - pos_ < sizeof(T)) return false;
    v = load_le<T>(b_.data() + pos_);
    pos_ += sizeof(T);
    return true;
  }
  bool take(uint64_t n, std::vector<uint8_t>& out) {
    // The length comes from the record, so it is compared with the bytes left before any iterator
    // is formed from it.
    if (b_.size() - pos_ < n) return false;
    out.assign(b_.begin() + static_cast<ptrdiff_t>(pos_), b_.begin() + static_cast<ptrdiff_t>(pos_ + n));
    pos_ += n;
    return true;
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

// Lowest bit first: row 10 is bit 2 of byte 1. A row past the end of the bitmap reads as not set.
bool bit(std::span<const uint8_t> bits, uint64_t i) { return i / 8 < bits.size() && (bits[i / 8] >> (i % 8)) & 1; }

uint32_t popcount(std::span<const uint8_t> bits) {
  uint32_t n = 0;
  for (uint8_t b : bits) n += static_cast<uint32_t>(std::popcount(b));
  return n;
}

// The values of one uncompressed block's column chunk, at most `rows` of
// them: plain or run-length 64-bit values read here, any other encoding
// (bit-packed integers among them) decoded whole. None when the chunk is too
// short or does not decode to eight-byte numbers.
std::optional<std::vector<uint64_t>> chunk_values(std::span<const uint8_t> chunk, bool encoded, uint64_t rows,
                                                  StorageTypeCode code) {
  uint8_t encoding = 0;
  if (encoded) {
    if (chunk.empty()) return std::nullopt;
    encoding = chunk[0];
    // An encoded chunk starts with its encoding byte, which the decoder still needs; it is
    // stripped only for the two forms read below, 0 for plain and 1 for run-length.
    if (encoding > 1) {
      FastPath<std::vector<uint64_t>> decoded = decoded_value_bits(chunk, code, rows);
      if (!decoded.ok()) return std::nullopt;
      return std::move(decoded).value();
    }
    chunk = chunk.subspan(1);
  }
  if (chunk.size() < 9 || encoding > 1) return std::nullopt;
  const uint64_t count = load_le<uint64_t>(chunk.data());
  const uint64_t wanted = std::min(rows, count);
  std::vector<uint64_t> values;
  if (encoding == 0) {
    // The stored count is not enough to size the copy: 25 bytes hold the 8-byte count and (25 - 8)
    // / 8 = 2 whole values, whatever the count says.
    const uint64_t n = std::min<uint64_t>(wanted, (chunk.size() - 8) / 8);
    values.resize(n);
    copy_bytes(values.data(), chunk.data() + 8, 8 * n);
    return values;
  }
  if (chunk.size() < 16) return std::nullopt;
  const uint64_t runs = load_le<uint64_t>(chunk.data() + 8);
  // Each run takes 12 bytes, a u64 value and a u32 repeat, after 16 bytes of counts. Dividing the
  // space left, rather than multiplying the run count, keeps a huge count from overflowing past
  // the check.
  if (runs > (chunk.size() - 16) / 12) return std::nullopt;
  values.reserve(wanted);
  for (uint64_t r = 0; r < runs && values.size() < wanted; ++r) {
    const uint8_t* run = chunk.data() + 16 + 12 * r;
    const uint64_t value = load_le<uint64_t>(run);
    // The last run is cut to what is still wanted: with 5 rows, runs of 7 x 3 and 9 x 4 give 7, 7,
    // 7, 9, 9, since min(4, 5 - 3) is 2.
    const uint64_t repeat = std::min<uint64_t>(load_le<uint32_t>(run + 8), wanted - values.size());
    values.insert(values.end(), repeat, value);
  }
  return values;
}

// One row group's share of a range delete.
struct GroupPatch {
  DeletionVectorWrite vector;
  // All rows the new vector marks, including those deleted earlier, so it replaces the footer's
  // count instead of being added to it.
  uint32_t deleted_count = 0;
  std::optional<std::pair<uint64_t, uint64_t>> bounds;  // new zone-map min and max
};


}  // namespace

Result<std::optional<FileHeader>> apply_staged_patch(const std::string& path, bool sync) {
  const std::string key = path_key(path);
  auto bytes = staged_record(key);
  if (!bytes) return std::optional<FileHeader>();
  auto record = DeletePatch::decode(*bytes);
  // file_identity gives none when the file cannot be examined, and none differs from any identity,
  // so a missing file drops the record too.
  if (!record || file_identity(path) != record->identity) {
    drop_record(key);
    return std::optional<FileHeader>();
  }
  auto footer = FileFooter::parse(record->footer);
  if (!footer.ok()) {
    drop_record(key);
    return std::optional<FileHeader>();
  }
  ZARN_ASSIGN_OR_RETURN(OpenFile file, OpenFile::open(path, O_RDWR));
  ZARN_ASSIGN_OR_RETURN(FileHeader header, read_stored_header(file.fd()));
  // The identity was looked up by path before the open. This check goes through the handle that
  // will be written, and the record's footer is valid only as a successor of the footer at that
  // offset.
  if (header.footer_offset != record->footer_offset) {
    drop_record(key);
    return std::optional<FileHeader>();
  }
  ZARN_ASSIGN_OR_RETURN(FileHeader written,
                        write_deletion_state(file.fd(), path, record->vectors, *footer, header, sync));
  // Reached only after a successful write; an error returned above leaves the record in the map.
  drop_record(key);
  return std::optional<FileHeader>(written);
}

std::optional<FileIdentity> file_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileIdentity id;
  // A device number with low bits 0x80000000 becomes 0xFFFFFFFF80000000. Records are compared
  // field by field, so this conversion must stay the same for staging and applying.
  id.device = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(st.st_dev)));
  id.inode = static_cast<uint64_t>(st.st_ino);
  id.length = static_cast<uint64_t>(st.st_size);
  id.modified_ns = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ULL + static_cast<uint64_t>(st.st_mtim.tv_nsec);
  return id;
}

// Must stay in step with decode, field by field. One 3-byte vector and a 10-byte footer give 40 +
// (4 + 8 + 4 + 3) + (8 + 4 + 10) = 81 bytes.
std::vector<uint8_t> DeletePatch::encode() const {
  std::vector<uint8_t> out(kPatchMagic.begin(), kPatchMagic.end());
  put(out, identity.device);
  put(out, identity.inode);
  put(out, identity.length);
  put(out, identity.modified_ns);
  put(out, static_cast<uint32_t>(vectors.size()));
  for (const DeletionVectorWrite& v : vectors) {
    put(out, v.row_group);
    put(out, v.offset);
    put(out, static_cast<uint32_t>(v.bytes.size()));
    out.insert(out.end(), v.bytes.begin(), v.bytes.end());
  }
  put(out, footer_offset);
  put(out, static_cast<uint32_t>(footer.size()));
  out.insert(out.end(), footer.begin(), footer.end());
  return out;
}

std::optional<DeletePatch> DeletePatch::decode(std::span<const uint8_t> bytes) {
  if (bytes.size() < kPatchFixed || !std::equal(kPatchMagic.begin(), kPatchMagic.end(), bytes.begin())) {
    return std::nullopt;
  }
  PatchReader r(bytes.subspan(4));
  DeletePatch p;
  uint32_t n = 0;
  // These results can go unchecked because the size test above already covers all 36 bytes read
  // here.
  r.read(p.identity.device);
  r.read(p.identity.inode);
  r.read(p.identity.length);
  r.read(p.identity.modified_ns);
  r.read(n);
  for (uint32_t i = 0; i < n; ++i) {
    DeletionVectorWrite v;
    uint32_t len = 0;
    // The vector count is not checked up front and nothing is reserved from it; a count too large
    // for the record fails at the first entry that is cut short.
    if (!r.read(v.row_group) || !r.read(v.offset) || !r.read(len) || !r.take(len, v.bytes)) return std::nullopt;
    p.vectors.push_back(std::move(v));
  }
  uint32_t footer_len = 0;
  if (!r.read(p.footer_offset) || !r.read(footer_len) || !r.take(footer_len, p.footer)) return std::nullopt;
  return p;
}

// The lock is released again on return, so callers take their own before touching the records. Do
// not call this while holding it: std::shared_mutex is not recursive.
void patch_registry_lock() {
  std::unique_lock write(g_patches->lock);
}

void stage_patch_record(const std::string& path, const DeletePatch& record) {
  patch_registry_lock();
  std::unique_lock write(g_patches->lock);
  g_patches->records[path_key(path)] = record.encode();
}

// Says only that a record exists; whether it still fits the file is decided in apply_staged_patch.
bool has_staged_patch(const std::string& path) { return staged_record(path_key(path)).has_value(); }

FastPath<uint64_t> stage_file_delete_patch(OnDemandStorage& t, std::string_view column, double lo, double hi) {
  uint64_t footer_offset = 0;
  {
    auto h = t.read_header();
    if (h->version != kFormatVersion || h->footer_offset == 0) return not_applicable;
    footer_offset = h->footer_offset;
  }
  auto loaded = load_footer_cached(t);
  if (!loaded.ok()) return std::move(loaded).error();
  if (!loaded.value()) return not_applicable;
  FileFooter footer = *loaded.value();  // a copy: this delete changes it

  const auto col = footer.schema.column_index(column);
  if (!col) return not_applicable;
  const StorageTypeCode code = footer.schema.columns[*col].second;
  if (!is_eight_byte_code(code)) {
    return not_applicable;
  }
  // NaN bounds match nothing.
  if (std::isnan(lo) || std::isnan(hi)) return uint64_t{0};
  const bool is_float = is_float_code(code);
  const NumericRange test(is_float, lo, hi);

  std::vector<GroupPatch> patches;
  std::vector<uint32_t> patch_groups;
  uint64_t matched = 0;
  FastPath<bool> planned = with_mapped_bytes(t, [&](std::span<const uint8_t> bytes) -> FastPath<bool> {
    for (size_t gi = 0; gi < footer.row_groups.size(); ++gi) {
      const RowGroupMeta& g = footer.row_groups[gi];
      const uint64_t r = g.row_count;
      if (r == 0 || g.deleted_count == r) continue;
      const ZoneMapEntry* zone = nullptr;
      if (gi < footer.zone_maps.size()) {
        for (const ZoneMapEntry& z : footer.zone_maps[gi]) {
          if (z.column == *col) zone = &z;
        }
      }
      // The zone map alone rules the group out, so its block is not examined, and even a
      // compressed group can be passed over here.
      if (zone && test.excluded_by(*zone)) continue;

      uint64_t end = 0;
      // The sum is checked for overflow before it is compared with the map, and the minimum size
      // makes the header bytes below readable.
      if (!add_fits(g.offset, g.size, end) || end > bytes.size() || g.size < kRowGroupHeaderSize) return not_applicable;
      const std::span<const uint8_t> block = bytes.subspan(g.offset, g.size);
      if (block[28] != block_codec::kNone) return not_applicable;
      const bool encoded = block[29] == 1;
      const bool implicit_ids = block[30] == 1;
      const uint64_t dv_bytes = bitmap_bytes(r);
      // Stored ids, eight bytes each, sit between the group header and the vector: 10 rows with
      // stored ids put it 80 bytes past the header, implicit ids directly after it.
      const uint64_t dv_at = kRowGroupHeaderSize + (implicit_ids ? 0 : 8 * r);
      if (dv_at + dv_bytes > block.size()) return not_applicable;
      if (gi >= footer.chunk_index.size() || *col >= footer.chunk_index[gi].size()) return not_applicable;
      // The column's chunk begins with its null bitmap, as long as the deletion vector, and its
      // values follow.
      const uint64_t nulls_at = kRowGroupHeaderSize + uint64_t{footer.chunk_index[gi][*col]};
      if (nulls_at + dv_bytes > block.size()) return not_applicable;
      const auto values = chunk_values(block.subspan(nulls_at + dv_bytes), encoded, r, code);
      if (!values) return not_applicable;

      std::vector<uint8_t> dv(block.begin() + static_cast<ptrdiff_t>(dv_at),
                              block.begin() + static_cast<ptrdiff_t>(dv_at + dv_bytes));
      const std::span<const uint8_t> nulls = block.subspan(nulls_at, dv_bytes);
      const bool had_deleted = g.deleted_count > 0;
      uint64_t counted = 0;
      for (uint64_t i = 0; i < values->size(); ++i) {
        // Rows already deleted are passed over, so counted holds only new deletions and the live
        // count is not lowered twice for one row.
        if ((had_deleted && bit(dv, i)) || bit(nulls, i)) continue;
        if (test.matches((*values)[i])) {
          dv[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
          ++counted;
        }
      }
      if (counted == 0) continue;
      matched += counted;
      GroupPatch p;
      p.deleted_count = popcount(dv);
      if (zone) {
        std::optional<std::pair<uint64_t, uint64_t>> range;
        // A second pass, because the survivors are known only once every bit is set. Values 3, 8
        // and 12 with a delete of [10, 20] leave the bounds 3 and 8.
        for (uint64_t i = 0; i < values->size(); ++i) {
          if (bit(dv, i) || bit(nulls, i)) continue;
          const uint64_t v = (*values)[i];
          if (is_float && std::isnan(std::bit_cast<double>(v))) continue;  // zone maps ignore NaN
          if (!range) {
            range = std::make_pair(v, v);
          } else {
            if (stored_value_less(is_float, v, range->first)) range->first = v;
            if (stored_value_less(is_float, range->second, v)) range->second = v;
          }
        }
        // With no value left to bound, min 1 and max 0 form an empty range; read as bit patterns
        // of doubles, 1 is still above 0.
        p.bounds = range.value_or(std::make_pair(uint64_t{1}, uint64_t{0}));
      }
      p.vector = DeletionVectorWrite{static_cast<uint32_t>(gi), g.offset + dv_at, std::move(dv)};
      patches.push_back(std::move(p));
      patch_groups.push_back(static_cast<uint32_t>(gi));
    }
    return true;
  });
  if (!planned.ok()) return std::move(planned).without_value<uint64_t>();
  if (matched == 0) return uint64_t{0};

  for (const GroupPatch& p : patches) {
    const uint32_t gi = p.vector.row_group;
    footer.row_groups[gi].deleted_count = p.deleted_count;
    if (!p.bounds) continue;
    for (ZoneMapEntry& z : footer.zone_maps[gi]) {
      if (z.column != *col) continue;
      z.min = p.bounds->first;
      z.max = p.bounds->second;
    }
  }
  // Encoded before anything is staged, so a failure here leaves neither a record nor a changed
  // file.
  auto encoded_footer = footer.encode();
  if (!encoded_footer.ok()) return std::move(encoded_footer).error();
  t.invalidate_read_caches();

  DeletePatch record;
  const auto identity = file_identity(t.path());
  if (identity) record.identity = *identity;
  for (GroupPatch& p : patches) record.vectors.push_back(std::move(p.vector));
  record.footer_offset = footer_offset;
  record.footer = std::move(encoded_footer).value();
  stage_patch_record(t.path(), record);

  // The DELETE answers only once its rows are deleted in the file: a staged
  // record alone would be lost with the process.
  const bool sync = t.durability() != Durability::Fast;
  auto file_mutex = table_file_mutex(t.path());
  auto written = apply_staged_patch(t.path(), sync);
  if (!written.ok()) return std::move(written).error();
  // The record was staged just above, so none here means one of the checks dropped it. Rows had
  // matched, so this is an error and not a count of 0.
  if (!written.value()) return other_error("table file changed while a delete was staged: {}", t.path());
  invalidate_mmap(*t.edit_mmap());
  t.set_footer(std::make_shared<const FileFooter>(std::move(footer)));
  // Taken from the header as written, not from the local footer_offset, which was read before the
  // write.
  t.set_footer_offset(written.value()->footer_offset);
  t.set_header(*written.value());
  t.invalidate_read_caches();
  // The live count covers the file's rows, as after a delete by ids.
  t.active_count_fetch_sub(std::min(matched, t.active_count()));
  if (sync) {
    t.needs_sync_fetch_and(static_cast<uint8_t>(~sync_bit::kTableFile));
  } else {
    t.needs_sync_fetch_or(sync_bit::kTableFile);
  }
  return matched;
}

void discard_staged_patches_under(const std::filesystem::path& directory) {
  const std::filesystem::path dir = directory.lexically_normal();
  patch_registry_lock();
  std::unique_lock write(g_patches->lock);
  // Compares whole path components, so /data/a covers /data/a/t but not /data/ab/t. The comparison
  // is lexical and does not resolve symbolic links.
  std::erase_if(g_patches->records, [&](const auto& entry) {
    const std::filesystem::path table = std::filesystem::path(entry.first).lexically_normal();
    auto d = dir.begin();
    auto p = table.begin();
    for (; d != dir.end() && p != table.end(); ++d, ++p) {
      if (d->empty()) continue;  // a trailing separator
      if (*d != *p) return false;
    }
    // Matches when the directory's components ran out first, or when all that remains of it is the
    // empty component left by a trailing separator.
    return d == dir.end() || (std::next(d) == dir.end() && d->empty());
  });
}

}  // namespace zarn::storage
