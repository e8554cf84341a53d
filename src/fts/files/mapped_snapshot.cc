/*
 * Serves terms and postings straight from the bytes of a snapshot, decoding a directory entry each
 * time it is needed. SnapshotMapping owns the bytes, either mapped or held in a string, and
 * MappedSnapshot shares that ownership, so the views it returns last as long as the mapping. Its
 * open walks the whole directory once and proves the order that find depends on. Postings go
 * through entry, then posting, which consults the cache and falls back to decode.
 */
#include "fts/files/mapped_snapshot.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include <roaring/roaring.h>
#include <zlib.h>

#include "common/files/file_mapping.h"
#include "common/format.h"
#include "data/utf8.h"
#include "fts/analyzer.h"
#include "fts/records.h"

namespace zarn::fts {

namespace {

// Entry i starts at 72 + 40 * i, so entry 2 starts at byte 152.
constexpr uint64_t kDirectoryOffset = 72;
constexpr uint64_t kEntryBytes = 40;

template <class T>
bool read_le(std::string_view b, uint64_t at, T& out) {
  // Testing `at` first keeps the subtraction from wrapping below zero.
  if (at > b.size() || b.size() - at < sizeof(T)) return false;
  out = 0;
  // Goes from the highest byte down, so the result depends on neither host byte order nor
  // alignment: bytes 01 02 00 00 give 2, then 2 * 256 + 1 = 513.
  for (size_t i = sizeof(T); i-- > 0;) out = static_cast<T>((out << 8) | static_cast<uint8_t>(b[at + i]));
  return true;
}

}  // namespace

Result<std::shared_ptr<const SnapshotMapping>> SnapshotMapping::open(const std::string& path) {
  Result<fs::FileMapping> mapped = fs::map_whole_file(path, false, 1, "full-text snapshot", false);
  if (!mapped.ok()) {
    if (mapped.error().kind == ErrorKind::InvalidData) return fts_index_error("truncated ZarnFTS snapshot");
    return fts_io_error(mapped.error().message);
  }
  return std::shared_ptr<const SnapshotMapping>(new SnapshotMapping(mapped->data, mapped->length, true));
}

// The pointer is taken only after the string has reached its final place, because a short string
// keeps its characters inside the object and moving it would leave an earlier pointer dangling.
// With `mapped_` false the destructor does not unmap it.
std::shared_ptr<const SnapshotMapping> SnapshotMapping::of_bytes(std::string bytes) {
  auto* m = new SnapshotMapping(nullptr, 0, false);
  m->owned_ = std::move(bytes);
  m->data_ = reinterpret_cast<const uint8_t*>(m->owned_.data());
  m->length_ = m->owned_.size();
  return std::shared_ptr<const SnapshotMapping>(m);
}

SnapshotMapping::~SnapshotMapping() {
  if (mapped_ && data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), length_);
}

uint32_t crc32_of(std::string_view bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  size_t done = 0;
  while (done < bytes.size()) {
    // zlib takes a 32-bit length, so longer input is fed in pieces of at most 1 GiB, each
    // continuing the checksum of the one before.
    const uInt n = static_cast<uInt>(std::min<size_t>(bytes.size() - done, 1u << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data() + done), n);
    done += n;
  }
  return static_cast<uint32_t>(crc);
}

Result<DocSet> decode_doc_set_prefix(std::string_view bytes, std::string_view what, size_t& used_bytes) {
  auto bad = [&](std::string_view why) { return fts_index_error(format("invalid {}: {}", what, why)); };
  uint64_t count = 0;
  if (!read_le(bytes, 0, count)) return bad("too short");
  size_t pos = 8;
  // Each bitmap needs a 4-byte key and at least 8 bytes of its own. With 31 bytes in all, (31 - 8)
  // / 12 allows one, so a count of 2 is refused before the loop.
  if (count > (bytes.size() - pos) / 12) return bad("bitmap count exceeds its bytes");
  DocSet out;
  std::vector<uint32_t> lows;
  for (uint64_t k = 0; k < count; ++k) {
    uint32_t key = 0;
    if (!read_le(bytes, pos, key)) return bad("truncated");
    pos += 4;
    roaring_bitmap_t* r = roaring_bitmap_portable_deserialize_safe(bytes.data() + pos, bytes.size() - pos);
    if (r == nullptr) return bad("corrupt bitmap");
    // The decoder does not report how much it read, so the length is worked out from the bitmap,
    // which must happen before it is freed.
    const size_t used = roaring_bitmap_portable_size_in_bytes(r);
    lows.resize(roaring_bitmap_get_cardinality(r));
    roaring_bitmap_to_uint32_array(r, lows.data());
    roaring_bitmap_free(r);
    // Checked before `pos` advances, since the later subtractions need `pos` to stay within the
    // input.
    if (used > bytes.size() - pos) return bad("truncated");
    pos += used;
    // The key supplies the upper 32 bits: key 1 with low value 5 is document 4294967301.
    for (uint32_t low : lows) out.add((static_cast<uint64_t>(key) << 32) | low);
  }
  used_bytes = pos;
  return out;
}

Result<DocSet> decode_doc_set(std::string_view bytes, std::string_view what) {
  size_t used = 0;
  ZARN_ASSIGN_OR_RETURN(DocSet out, decode_doc_set_prefix(bytes, what, used));
  if (used != bytes.size()) return fts_index_error(format("unexpected bytes after {}", what));
  return out;
}

Result<std::shared_ptr<const MappedSnapshot>> MappedSnapshot::open(std::shared_ptr<const SnapshotMapping> mapping,
                                                                   uint64_t term_count, size_t cache_capacity) {
  // Not yet const, because the loop below still fills in `largest_`.
  std::shared_ptr<MappedSnapshot> snapshot(new MappedSnapshot(std::move(mapping), term_count, cache_capacity));
  std::string_view previous;
  for (uint64_t i = 0; i < term_count; ++i) {
    ZARN_ASSIGN_OR_RETURN(SnapshotTermEntry e, snapshot->entry(i));
    std::string_view t = snapshot->term(e);
    if (!data::is_valid_utf8(t)) return fts_index_error("invalid term UTF-8");
    // Strict order also rules out duplicate terms. The comparison is bytewise, the same one that
    // find uses to choose a half.
    if (i > 0 && !(previous < t)) return fts_index_error("mmap term directory is not strictly sorted");
    previous = t;
    snapshot->largest_ = std::max(snapshot->largest_.value_or(0), e.number);
  }
  return std::shared_ptr<const MappedSnapshot>(std::move(snapshot));
}

Result<SnapshotTermEntry> MappedSnapshot::entry(uint64_t i) const {
  if (i >= term_count_) return fts_index_error("term directory index out of bounds");
  const std::string_view b = mapping_->bytes();
  const uint64_t at = kDirectoryOffset + kEntryBytes * i;
  SnapshotTermEntry e;
  if (!read_le(b, at, e.term_offset) || !read_le(b, at + 8, e.term_length) || !read_le(b, at + 12, e.number) ||
      !read_le(b, at + 16, e.posting) || !read_le(b, at + 24, e.posting_length) || !read_le(b, at + 32, e.codec)) {
    return fts_index_error("term directory exceeds snapshot bounds");
  }
  // The trailing checksum is never term or posting data.
  const uint64_t data_end = b.size() < 4 ? 0 : b.size() - 4;
  // The offset is tested before it is subtracted, so nothing wraps. In a file of 1000 bytes the
  // data ends at 996: a term at 990 may have 6 bytes but not 7.
  if (e.term_length > kMaxTermBytes || e.term_offset > data_end || data_end - e.term_offset < e.term_length) {
    return fts_index_error("term entry exceeds snapshot bounds");
  }
  if (e.codec == 0) {
    if (e.posting > data_end || data_end - e.posting < e.posting_length) {
      return fts_index_error("posting entry exceeds snapshot bounds");
    }
  } else if (e.codec == 1) {
    // Here `posting` is a document id and not an offset, so it has no bounds to check.
    if (e.posting_length != 0) return fts_index_error("single-document posting has a payload");
  } else {
    return fts_index_error(format("unsupported posting codec {}", e.codec));
  }
  return e;
}

std::string_view MappedSnapshot::term(const SnapshotTermEntry& e) const {
  return mapping_->bytes().substr(e.term_offset, e.term_length);
}

Result<std::optional<SnapshotTermEntry>> MappedSnapshot::find(std::string_view wanted) const {
  uint64_t lo = 0, hi = term_count_;
  // The term, if present, lies in [lo, hi). With five terms the first probe is 2; a larger wanted
  // term moves `lo` to 3 and the next probe is 4.
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    ZARN_ASSIGN_OR_RETURN(SnapshotTermEntry e, entry(mid));
    const int order = term(e).compare(wanted);
    if (order == 0) return std::optional<SnapshotTermEntry>(e);
    if (order > 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return std::optional<SnapshotTermEntry>();
}

Result<Posting> MappedSnapshot::decode(const SnapshotTermEntry& e) const {
  Posting p;
  if (e.codec == 1) {
    p.insert(e.posting);
    return p;
  }
  // The whole slice must be used up, so a posting length that is too long is an error too.
  ZARN_ASSIGN_OR_RETURN(DocSet set, decode_doc_set(mapping_->bytes().substr(e.posting, e.posting_length),
                                                   "mmap posting"));
  return Posting::from_set(std::move(set));
}

Result<Posting> MappedSnapshot::posting(const SnapshotTermEntry& e) const {
  // A single-document posting is served from its entry alone.
  if (e.codec == 1 || capacity_ == 0) return decode(e);
  const uint64_t key = e.posting;  // each bitmap has its own offset
  {
    std::lock_guard lock(cache_mutex_);
    if (auto it = cached_.find(key); it != cached_.end()) {
      // Splicing moves the node without invalidating the iterators stored in `cached_`.
      lru_.splice(lru_.begin(), lru_, it->second);
      return it->second->second;
    }
  }
  // Decoding runs without the lock, so two threads may decode the same posting at once.
  ZARN_ASSIGN_OR_RETURN(Posting p, decode(e));
  std::lock_guard lock(cache_mutex_);
  // Looked up again because another thread may have added the key meanwhile. A second node for it
  // would break the pairing: evicting the older node would erase the map entry of the newer one.
  if (cached_.find(key) == cached_.end()) {
    lru_.emplace_front(key, p);
    cached_[key] = lru_.begin();
    while (lru_.size() > capacity_) {
      // The map entry goes first, as its key is read from the node about to be dropped.
      cached_.erase(lru_.back().first);
      lru_.pop_back();
    }
  }
  return p;
}

Result<std::unordered_map<std::string, TermEntry>> MappedSnapshot::materialize() const {
  std::unordered_map<std::string, TermEntry> out;
  // The count is bounded by the file's size, since open has already read an entry for every index.
  out.reserve(term_count_);
  for (uint64_t i = 0; i < term_count_; ++i) {
    ZARN_ASSIGN_OR_RETURN(SnapshotTermEntry e, entry(i));
    TermEntry t;
    t.number = e.number;
    // Calls decode directly, so a full pass does not push out the postings that lookups have
    // cached.
    ZARN_ASSIGN_OR_RETURN(t.posting, decode(e));
    out.emplace(std::string(term(e)), std::move(t));
  }
  return out;
}

}  // namespace zarn::fts
