/*
 * Parses a version 2 snapshot front to back into a fresh FtsIndex: header, terms with their
 * posting bitmaps, the document set, then the token list of each document. RegionReader hands out
 * successive pieces and refuses to pass the end, and each length or count is compared with what
 * remains before memory is reserved for it. The caller's index is assigned only after the checksum
 * matches, so an error return leaves it as it was.
 */
#include "fts/files/snapshot_v2.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "common/format.h"
#include "data/utf8.h"
#include "fts/files/mapped_snapshot.h"
#include "fts/records.h"

namespace zarn::fts {

namespace {

constexpr std::string_view kShort = "unexpected end of file";

// Reads the region before the trailing checksum front to back; `remaining`
// is what is still unread of it.
class RegionReader {
 public:
  explicit RegionReader(std::string_view region) : region_(region) {}
  uint64_t remaining() const { return region_.size() - pos_; }
  bool take(size_t n, std::string_view& out) {
    // `pos_` never passes the end of the region, so `remaining` cannot wrap; a refused take moves
    // nothing.
    if (n > remaining()) return false;
    // A view into the caller's bytes, not a copy, so whatever must outlive them has to be copied
    // out.
    out = region_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  template <typename T>
  bool read(T& out) {
    std::string_view b;
    if (!take(sizeof(T), b)) return false;
    T v = 0;
    for (size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | static_cast<uint8_t>(b[i]));
    out = v;
    return true;
  }

 private:
  std::string_view region_;
  size_t pos_ = 0;
};

// The message must hold one {} placeholder, which receives the common end-of-file text.
Error short_read(std::string_view field_message) {
  return fts_index_error(format(field_message, kShort));
}

// A bitmap stored in a slot of `length` bytes, of which its encoding may use
// fewer; the rest is read and dropped.
Result<DocSet> read_slotted_set(RegionReader& in, uint64_t length, std::string_view bad_message,
                                std::string_view short_message) {
  std::string_view slot;
  // The whole slot is consumed before decoding, so the next field starts at the slot's end however
  // few bytes the encoding used.
  if (!in.take(length, slot)) return short_read(short_message);
  size_t used = 0;
  Result<DocSet> set = decode_doc_set_prefix(slot, "bitmap", used);
  if (!set.ok()) {
    std::string_view why = set.error().message;
    // Drops the decoder's own lead-in, so that "invalid bitmap: too short" becomes "too short"
    // inside the caller's message. The view points into the error held by `set`, which must stay
    // alive until the text is formatted.
    if (const size_t cut = why.find(": "); cut != std::string_view::npos) why.remove_prefix(cut + 2);
    return fts_index_error(format(bad_message, why));
  }
  return set;
}

}  // namespace

Status fts_snapshot_read_v2(std::string_view bytes, const std::string& path, FtsIndex& index) {
  // Also keeps the subtractions of 4 below from wrapping.
  if (bytes.size() < 36) return fts_index_error("truncated ZarnFTS snapshot");
  uint32_t stored_crc = 0;
  std::memcpy(&stored_crc, bytes.data() + bytes.size() - 4, 4);  // little-endian host
  const std::string_view region = bytes.substr(0, bytes.size() - 4);
  RegionReader in(region);

  std::string_view magic;
  if (!in.take(8, magic)) return short_read("truncated snapshot header: {}");
  if (magic != std::string_view("ZARNFTS1", 8)) return fts_index_error(format("unsupported index format at {}", path));
  uint32_t version = 0, analyzer = 0;
  if (!in.read(version)) return short_read("invalid snapshot version: {}");
  if (!in.read(analyzer)) return short_read("invalid analyzer version: {}");
  if (version != 2 || analyzer != 2) {
    return fts_index_error(format("index/analyzer version {}/{} is not supported", version, analyzer));
  }

  // Filled in place of `index`, which may still be left unchanged by a later error.
  FtsIndex loaded;
  uint64_t terms = 0;
  if (!in.read(terms)) return short_read("invalid term directory: {}");
  for (uint64_t t = 0; t < terms; ++t) {
    uint32_t length = 0;
    if (!in.read(length)) return short_read("invalid term length: {}");
    // The limit on a term is the same one that the mapped reader applies to its directory entries.
    if (length > kMaxTermBytes || length > in.remaining()) return fts_index_error("term exceeds snapshot bounds");
    std::string_view term;
    if (!in.take(length, term)) return short_read("truncated term: {}");
    uint32_t number = 0;
    if (!in.read(number)) return short_read("invalid term id: {}");
    uint64_t bitmap_length = 0;
    if (!in.read(bitmap_length)) return short_read("invalid bitmap length: {}");
    if (bitmap_length > in.remaining()) return fts_index_error("posting bitmap exceeds snapshot bounds");
    ZARN_ASSIGN_OR_RETURN(DocSet posting, read_slotted_set(in, bitmap_length, "invalid posting bitmap: {}",
                                                           "truncated posting bitmap: {}"));
    if (!data::is_valid_utf8(term)) return fts_index_error("invalid term UTF-8: invalid UTF-8 sequence");
    // A repeated term replaces the earlier one, though both numbers count towards `next_term_no`.
    loaded.base_terms[std::string(term)] = TermEntry{Posting::from_set(std::move(posting)), number};
    // Number 7 makes the next free one at least 8; the largest 32-bit number stays as it is,
    // because adding one would wrap to 0.
    const uint32_t next = number == std::numeric_limits<uint32_t>::max() ? number : number + 1;
    loaded.next_term_no = std::max(loaded.next_term_no, next);
  }

  uint64_t doc_length = 0;
  if (!in.read(doc_length)) return short_read("invalid document bitmap length: {}");
  if (doc_length > in.remaining()) return fts_index_error("document bitmap exceeds snapshot bounds");
  ZARN_ASSIGN_OR_RETURN(loaded.base_doc_ids, read_slotted_set(in, doc_length, "invalid document bitmap: {}",
                                                              "truncated document bitmap: {}"));

  uint64_t records = 0;
  if (!in.read(records)) return short_read("invalid token document count: {}");
  // A record takes at least 12 bytes, an 8-byte id and a 4-byte count, so 30 remaining bytes allow
  // at most two. This bounds the reserve below.
  if (records > in.remaining() / 12) return fts_index_error("token document directory exceeds snapshot bounds");
  std::vector<std::pair<uint64_t, std::vector<uint32_t>>> lists;
  lists.reserve(records);
  for (uint64_t r = 0; r < records; ++r) {
    uint64_t id = 0;
    uint32_t n = 0;
    if (!in.read(id)) return short_read("invalid token document id: {}");
    if (!in.read(n)) return short_read("invalid document token count: {}");
    // Dividing avoids overflow in 4 * n and caps the vector before it is allocated: 10 bytes left
    // allow two tokens.
    if (n > in.remaining() / 4) return fts_index_error("document tokens exceed snapshot bounds");
    std::string_view raw;
    if (!in.take(4 * static_cast<size_t>(n), raw)) return short_read("truncated document tokens: {}");
    std::vector<uint32_t> tokens(n);
    // Copying bytes works at any alignment of `raw`. The test for zero is there because an empty
    // vector may have a null data pointer.
    if (n > 0) std::memcpy(tokens.data(), raw.data(), raw.size());  // little-endian host
    lists.emplace_back(id, std::move(tokens));
  }
  if (in.remaining() != 0) return fts_index_error("unexpected data at end of snapshot");

  // Comes after the parsing, so damage that breaks the structure is reported by the field it hits,
  // and this catches changes that still parse. The steps above therefore cannot assume intact
  // bytes and check every length themselves.
  if (crc32_of(region) != stored_crc) return fts_index_error("snapshot checksum mismatch");

  loaded.base_docs = BaseDocStore::build(std::move(lists));
  loaded.started_empty = false;
  index = std::move(loaded);
  return ok_status();
}

}  // namespace zarn::fts
