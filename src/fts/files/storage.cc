/*
 * Turns an index into one checksummed byte string and back, and swaps that string in as the
 * snapshot on disk. Saving runs in a fixed order: the delta layer is folded into the base, the
 * base is encoded, the file is replaced, the log is removed, and only then are the covered changes
 * dropped from the queue. Loading picks a reader by format version, tests the section offsets
 * against the file size and fills a separate index that replaces the caller's at the end. With
 * lazy loading the terms stay in the mapped file, so consolidation first has to bring them back
 * into memory.
 */
#include "fts/files/storage.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <filesystem>
#include <system_error>

#include <roaring/roaring.h>

#include "common/format.h"
#include "common/files/fs.h"
#include "common/files/fs_faults.h"
#include "data/utf8.h"
#include "fts/analyzer.h"
#include "fts/files/mapped_snapshot.h"
#include "fts/files/snapshot_v2.h"

namespace zarn::fts {

namespace {

// Magic 8, two u32 versions 8 and seven u64 fields 56 make 72 bytes.
constexpr uint64_t kHeaderBytes = 72;
// A directory entry is 8 + 4 + 4 + 8 + 8 + 4 + 4 = 40 bytes: term offset, term length, term
// number, posting offset or document id, posting length, inline flag and a zero word.
constexpr uint64_t kEntryBytes = 40;

void put_u32(std::string& out, uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out.append(b, 4);
}
void put_u64(std::string& out, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out.append(b, 8);
}
// Serializes in place in Roaring's portable form. The `true` must agree in both calls, and with
// every size computed in the encoder, or the section offsets no longer match the bytes.
void put_bitmap(std::string& out, const DocSet& set) {
  const size_t at = out.size();
  out.resize(at + set.getSizeInBytes(true));
  set.write(out.data() + at, true);
}

Error truncated() { return fts_index_error("truncated ZarnFTS v3 metadata"); }

// The bounds test subtracts instead of adding to `at`, because an offset taken from a damaged file
// could make `at + 8` wrap around and pass.
Result<uint64_t> read_u64(std::string_view b, uint64_t at) {
  if (at > b.size() || b.size() - at < 8) return truncated();
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + static_cast<uint64_t>(i)]);
  return v;
}
Result<uint32_t> read_u32(std::string_view b, uint64_t at) {
  if (at > b.size() || b.size() - at < 4) return truncated();
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + static_cast<uint64_t>(i)]);
  return v;
}

Posting posting_of(DocSet set) { return Posting::from_set(std::move(set)); }

// Compares in blocks of up to 256 ids, so 600 ids take reads of 256, 256 and 88. The counts are
// compared first, and a read that yields nothing ends the loop instead of spinning.
bool same_ids(const std::vector<uint64_t>& ids, const DocSet& set) {
  if (ids.size() != doc_count(set)) return false;
  DocSetReader reader(set);
  uint64_t chunk[256];
  for (size_t at = 0; at < ids.size();) {
    const size_t n = reader.read(chunk, std::min<size_t>(256, ids.size() - at));
    if (n == 0 || !std::equal(chunk, chunk + n, ids.begin() + static_cast<std::ptrdiff_t>(at))) return false;
    at += n;
  }
  return true;
}

}  // namespace

// Runs as an ordered merge: mapped terms into memory, overridden ids out of the base postings,
// delta postings in, token lists rebuilt, deleted ids out, and last the change sets emptied. Only
// the first step can fail, and it does so before anything in the index has changed.
Status fts_index_consolidate(FtsIndex& index) {
  if (index.snapshot) {
    // The mapped terms come into memory to take the delta layer; the
    // mapping stays if they cannot be read.
    ZARN_ASSIGN_OR_RETURN(auto terms, index.snapshot->materialize());
    index.base_terms = std::move(terms);
    index.snapshot.reset();
  }
  // Old versions must leave before the delta is merged, or this step would strip the new postings
  // too. If document 5 changed from "cat" to "dog", base cat {5} and dog {9} with delta dog {5}
  // become just dog {5, 9}; "cat" is erased because nothing is left in it.
  if (!no_docs(index.overridden)) {
    for (auto it = index.base_terms.begin(); it != index.base_terms.end();) {
      Posting& p = it->second.posting;
      if (p.kind() == Posting::Kind::Many) {
        DocSet left = p.many() - index.overridden;
        p = posting_of(left);
      } else if (p.kind() == Posting::Kind::Single && index.overridden.contains(p.single())) {
        p = Posting();
      }
      // `erase` hands back the next iterator, so the loop advances exactly once whether or not the
      // term survives.
      it = p.empty() ? index.base_terms.erase(it) : std::next(it);
    }
    index.base_doc_ids -= index.overridden;
  }
  for (auto& [term, entry] : index.delta_terms) {
    auto [it, inserted] = index.base_terms.try_emplace(term);
    if (inserted) {
      it->second = std::move(entry);
      continue;
    }
    // A term known to both layers keeps its base entry, and with it the base term number; only the
    // posting is replaced by the union.
    DocSet merged = it->second.posting.to_set();
    entry.posting.add_to(merged);
    it->second.posting = posting_of(merged);
  }
  index.delta_terms.clear();

  // Without changes the store already holds exactly these lists: it stays,
  // and so does what was built from it.
  const bool unchanged = index.delta_docs.empty() && no_docs(index.deleted) && no_docs(index.live_docs) &&
                         same_ids(index.base_docs.ids(), index.base_doc_ids);
  // Overridden ids need no test of their own above: they have already left `base_doc_ids`, so a
  // replaced base document shows up as a mismatch in `same_ids`.
  if (!unchanged) {
    std::vector<std::pair<uint64_t, std::vector<uint32_t>>> lists;
    // `base_doc_ids` no longer holds overridden ids, so the old token list of a replaced document
    // is not carried over; its new list comes from `delta_docs` below.
    for (uint64_t id : index.base_doc_ids) {
      if (index.deleted.contains(id)) continue;
      if (const std::vector<uint32_t>* tokens = index.base_docs.tokens(id)) lists.emplace_back(id, *tokens);
    }
    for (auto& [id, tokens] : index.delta_docs) {
      if (!index.deleted.contains(id)) lists.emplace_back(id, std::move(tokens));
    }
    index.delta_docs.clear();
    index.base_docs = BaseDocStore::build(std::move(lists));
  }
  // Additions go before removals, so an id present in both sets ends up deleted.
  index.base_doc_ids |= index.live_docs;
  index.base_doc_ids -= index.deleted;
  // Deleted ids may still sit in base postings (their base version was
  // never overridden by an upsert); the snapshot must not list them.
  if (!no_docs(index.deleted)) {
    for (auto it = index.base_terms.begin(); it != index.base_terms.end();) {
      DocSet left = it->second.posting.to_set() - index.deleted;
      // `left` is a subset of the posting, so equal counts mean equal sets and the posting need
      // not be rebuilt.
      if (doc_count(left) != it->second.posting.cardinality()) it->second.posting = posting_of(left);
      it = it->second.posting.empty() ? index.base_terms.erase(it) : std::next(it);
    }
  }
  index.live_docs = DocSet();
  index.overridden = DocSet();
  index.deleted = DocSet();
  index.started_empty = false;
  return ok_status();
}

// Works in two passes: the first computes every section offset, the second writes the bytes in
// that same order. It reads only the base layer held in memory, so delta changes and terms still
// in a mapped snapshot would be left out; callers consolidate first.
Result<std::string> fts_snapshot_encode(const FtsIndex& index) {
  std::vector<std::pair<const std::string*, const TermEntry*>> entries;
  entries.reserve(index.base_terms.size());
  for (const auto& [term, entry] : index.base_terms) {
    // Empty postings and terms above the length limit are left out here, before the count and the
    // offsets are derived, so the directory agrees with what is written.
    if (!entry.posting.empty() && term.size() <= kMaxTermBytes) entries.emplace_back(&term, &entry);
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  const uint64_t t = entries.size();
  // With the two terms "ab" and "cde" the term bytes start at 72 + 2 * 40 = 152 and the postings
  // at 152 + 5 = 157.
  const uint64_t term_bytes_off = kHeaderBytes + kEntryBytes * t;
  uint64_t term_total = 0, posting_total = 0;
  for (const auto& [term, entry] : entries) {
    term_total += term->size();
    if (entry->posting.kind() == Posting::Kind::Many) posting_total += entry->posting.many().getSizeInBytes(true);
  }
  const uint64_t postings_off = term_bytes_off + term_total;
  const uint64_t doc_bitmap_off = postings_off + posting_total;
  const uint64_t tokens_off = doc_bitmap_off + 8 + index.base_doc_ids.getSizeInBytes(true);
  uint64_t token_bytes = 0;
  std::vector<std::pair<uint64_t, const std::vector<uint32_t>*>> docs;
  for (uint64_t id : index.base_doc_ids) {
    // A document without a token list stays in the document bitmap but gets no token record, which
    // is why the record count comes from `docs` and not from the bitmap.
    if (const std::vector<uint32_t>* tokens = index.base_docs.tokens(id)) {
      docs.emplace_back(id, tokens);
      token_bytes += 12 + 4 * static_cast<uint64_t>(tokens->size());
    }
  }
  const uint64_t data_end = tokens_off + 8 + token_bytes;

  std::string out;
  out.reserve(data_end + 4);
  out.append(kSnapshotMagic, 8);
  put_u32(out, kSnapshotVersion);
  put_u32(out, kAnalyzerVersion);
  // `fts_snapshot_read_mapped` reads these seven values back by position, so their order is part
  // of the format.
  for (uint64_t v : {t, kHeaderBytes, term_bytes_off, postings_off, doc_bitmap_off, tokens_off, data_end}) put_u64(out, v);
  uint64_t term_at = term_bytes_off, posting_at = postings_off;
  for (const auto& [term, entry] : entries) {
    put_u64(out, term_at);
    put_u32(out, static_cast<uint32_t>(term->size()));
    put_u32(out, entry->number);
    // A single-document posting lives in the directory entry: the offset field holds the document
    // id, the length is 0 and the flag is 1. It takes no room in the postings section, so
    // `posting_at` stays put.
    if (entry->posting.kind() == Posting::Kind::Single) {
      put_u64(out, entry->posting.single());
      put_u64(out, 0);
      put_u32(out, 1);
    } else {
      const uint64_t len = entry->posting.many().getSizeInBytes(true);
      put_u64(out, posting_at);
      put_u64(out, len);
      put_u32(out, 0);
      posting_at += len;
    }
    put_u32(out, 0);
    term_at += term->size();
  }
  for (const auto& [term, entry] : entries) out.append(*term);
  // Bitmaps must follow in directory order, since the offsets above were handed out by adding up
  // their lengths in that order.
  for (const auto& [term, entry] : entries) {
    if (entry->posting.kind() == Posting::Kind::Many) put_bitmap(out, entry->posting.many());
  }
  put_u64(out, index.base_doc_ids.getSizeInBytes(true));
  put_bitmap(out, index.base_doc_ids);
  put_u64(out, docs.size());
  for (const auto& [id, tokens] : docs) {
    put_u64(out, id);
    put_u32(out, static_cast<uint32_t>(tokens->size()));
    for (uint32_t tok : *tokens) put_u32(out, tok);
  }
  // Every stored offset came from the first pass, so a differing size would mean they point at the
  // wrong bytes. The checksum then covers exactly the first `data_end` bytes.
  if (out.size() != data_end) return fts_index_error("snapshot size overflow");
  put_u32(out, crc32_of(out));
  return out;
}

// Takes the write mutex first, then the index files lock, and the index lock only for short
// stretches, so the file is written while searches can go on. Changes arriving meanwhile stay
// queued, because only the first `covered` operations are dropped at the end.
Result<uint64_t> fts_snapshot_write(FtsEngine& engine, bool only_own_files, bool* skipped) {
  if (engine.snapshot_path.empty()) return uint64_t{0};
  std::lock_guard writer(engine.write_mutex);
  ZARN_ASSIGN_OR_RETURN(IndexFilesLock files, IndexFilesLock::take(engine));
  // Compared under the files lock. A differing stamp means the files on disk are not the ones this
  // engine last recorded, and replacing them would lose changes its index lacks.
  if (only_own_files && engine.current_stamp() != engine.stamp) {
    if (skipped != nullptr) *skipped = true;
    return uint64_t{0};
  }
  size_t covered = 0;
  {
    std::unique_lock lock(engine.index_lock);
    ZARN_TRY(fts_index_consolidate(engine.index));
    // Counted under the same lock as the fold, so it is exactly the number of queued changes the
    // new snapshot contains.
    covered = engine.index.pending_ops.size();
  }
  std::string bytes;
  uint64_t terms = 0;
  {
    // A shared lock is enough because encoding changes nothing.
    std::shared_lock lock(engine.index_lock);
    ZARN_ASSIGN_OR_RETURN(bytes, fts_snapshot_encode(engine.index));
    // Offset 16 holds the term count, the first field after the magic and the two versions. It can
    // be lower than `base_terms.size()`, as the encoder leaves some terms out.
    terms = static_cast<uint64_t>(*read_u64(bytes, 16));
  }
  // Temporary file, sync, rename, directory sync: the old snapshot and its
  // log stay whole until the new snapshot is durable.
  if (Status st = fs::write_file_atomic(engine.snapshot_path, bytes, true); !st.ok()) {
    return fts_io_error(st.error().message);
  }
  std::error_code ec;
  if (std::filesystem::exists(engine.wal_path, ec)) {
    if (!std::filesystem::remove(engine.wal_path, ec) && ec) return fts_io_error(ec.message());
    if (Status st = fs::sync_parent_dir(engine.wal_path); !st.ok()) return fts_io_error(st.error().message);
  }
  {
    // The queued changes the durable snapshot holds are done; later ones
    // stay for the next flush. Until now a failure kept them all queued.
    std::unique_lock lock(engine.index_lock);
    auto& ops = engine.index.pending_ops;
    ops.erase(ops.begin(), ops.begin() + static_cast<ptrdiff_t>(std::min(covered, ops.size())));
  }
  engine.logged_records = 0;
  engine.logged_bytes = 0;
  // Taken after the last file change and still under the files lock, so the engine's own write
  // does not look like another process's at the next comparison.
  engine.stamp = engine.current_stamp();
  const FtsEngineConfig config = engine.config_copy();
  if (config.lazy_load) {
    // The new file is used in place and the terms leave memory.
    ZARN_ASSIGN_OR_RETURN(std::shared_ptr<const SnapshotMapping> mapping, SnapshotMapping::open(engine.snapshot_path));
    ZARN_ASSIGN_OR_RETURN(std::shared_ptr<const MappedSnapshot> mapped,
                          MappedSnapshot::open(std::move(mapping), terms, config.cache_size));
    std::unique_lock lock(engine.index_lock);
    // Terms that arrived since the consolidation are in the delta layer.
    engine.index.base_terms.clear();
    engine.index.snapshot = std::move(mapped);
  }
  return terms;
}

// Checks the header and section offsets, then decodes the document bitmap and token records, and
// takes the terms last. Everything goes into `loaded`, so the caller's `index` is untouched when
// any step answers an error.
Status fts_snapshot_read_mapped(std::shared_ptr<const SnapshotMapping> mapping, FtsIndex& index, size_t cache_size,
                                bool lazy_load) {
  const std::string_view b = mapping->bytes();
  // 76 bytes are the 72-byte header plus the 4-byte checksum, the least that any version-3 file
  // has.
  if (b.size() < 76) return fts_index_error("truncated ZarnFTS v3 snapshot");
  ZARN_ASSIGN_OR_RETURN(uint32_t analyzer, read_u32(b, 12));
  if (analyzer != kAnalyzerVersion) return fts_index_error(format("analyzer version {} is not supported", analyzer));
  uint64_t h[7];
  for (int i = 0; i < 7; ++i) {
    ZARN_ASSIGN_OR_RETURN(h[i], read_u64(b, 16 + 8 * static_cast<uint64_t>(i)));
  }
  const uint64_t t = h[0], dir_off = h[1], term_off = h[2], post_off = h[3], doc_off = h[4], tok_off = h[5],
                 data_end = h[6];
  // Keeps `kHeaderBytes + kEntryBytes * t` in the next test from wrapping around for a huge count.
  if (t > (std::numeric_limits<uint64_t>::max() - kHeaderBytes) / kEntryBytes) {
    return fts_index_error("term directory overflow");
  }
  // The sections must come in file order, and the checksum must be the last 4 bytes of the file.
  // The first comparison has to precede `data_end + 4`, which could otherwise wrap to a small
  // number.
  if (data_end > std::numeric_limits<uint64_t>::max() - 4 || dir_off != kHeaderBytes ||
      term_off < kHeaderBytes + kEntryBytes * t || post_off < term_off || doc_off < post_off || tok_off < doc_off ||
      data_end < tok_off || data_end + 4 != b.size()) {
    return fts_index_error("invalid ZarnFTS v3 section directory");
  }
  // A lazily used file is not read whole at open: its postings are checked
  // as they are decoded.
  if (!lazy_load) {
    ZARN_ASSIGN_OR_RETURN(uint32_t stored_crc, read_u32(b, data_end));
    if (stored_crc != crc32_of(b.substr(0, data_end))) return fts_index_error("snapshot checksum mismatch");
  }
  ZARN_ASSIGN_OR_RETURN(std::shared_ptr<const MappedSnapshot> snapshot,
                        MappedSnapshot::open(mapping, t, lazy_load ? cache_size : 0));

  FtsIndex loaded;
  ZARN_ASSIGN_OR_RETURN(uint64_t doc_len, read_u64(b, doc_off));
  // Rules out a wrapped sum in the comparison that follows.
  if (doc_len > std::numeric_limits<uint64_t>::max() - doc_off - 8) return fts_index_error("document bitmap overflow");
  if (doc_off + 8 + doc_len > tok_off) return fts_index_error("document bitmap exceeds its section");
  ZARN_ASSIGN_OR_RETURN(loaded.base_doc_ids, decode_doc_set(b.substr(doc_off + 8, doc_len), "document bitmap"));

  ZARN_ASSIGN_OR_RETURN(uint64_t d, read_u64(b, tok_off));
  uint64_t pos = tok_off + 8;
  if (d > (data_end - pos) / 12) return fts_index_error("token record count exceeds its section");
  std::vector<std::pair<uint64_t, std::vector<uint32_t>>> lists;
  lists.reserve(d);
  for (uint64_t r = 0; r < d; ++r) {
    ZARN_ASSIGN_OR_RETURN(uint64_t id, read_u64(b, pos));
    ZARN_ASSIGN_OR_RETURN(uint32_t n, read_u32(b, pos + 8));
    pos += 12;
    // Dividing the remaining bytes by 4 avoids multiplying a count read from the file; `pos` is
    // tested first so the subtraction cannot wrap.
    if (pos > data_end || (data_end - pos) / 4 < n) return fts_index_error("token record exceeds snapshot bounds");
    std::vector<uint32_t> tokens(n);
    if (n > 0) std::memcpy(tokens.data(), b.data() + pos, 4 * static_cast<size_t>(n));  // little-endian host
    pos += 4 * static_cast<uint64_t>(n);
    lists.emplace_back(id, std::move(tokens));
  }
  // The records must fill the section exactly; leftover bytes mean the count and the data
  // disagree.
  if (pos != data_end) return fts_index_error("unexpected bytes after token records");
  loaded.base_docs = BaseDocStore::build(std::move(lists));
  const uint32_t largest = snapshot->largest_term_number().value_or(0);
  // New terms are numbered after the largest stored number: 41 gives 42, and an index without
  // terms starts at 1. At the u32 maximum the value stays there instead of wrapping to 0.
  loaded.next_term_no = t == 0 ? 1 : largest == std::numeric_limits<uint32_t>::max() ? largest : largest + 1;
  if (lazy_load) {
    loaded.snapshot = std::move(snapshot);
  } else {
    ZARN_ASSIGN_OR_RETURN(loaded.base_terms, snapshot->materialize());
  }
  loaded.started_empty = false;
  index = std::move(loaded);
  return ok_status();
}

// The bytes are copied into a mapping that owns them, so the caller's buffer need not outlive the
// call.
Status fts_snapshot_read_v3(std::string_view b, FtsIndex& index) {
  return fts_snapshot_read_mapped(SnapshotMapping::of_bytes(std::string(b)), index, 0, false);
}

namespace {
// The format version of snapshot bytes whose magic is right.
Result<uint32_t> snapshot_version(std::string_view b) {
  // 16 bytes cover the magic and both version words, so the fixed-offset reads that follow stay
  // inside the buffer.
  if (b.size() < 16) return fts_index_error("truncated ZarnFTS snapshot");
  if (b.compare(0, 8, kSnapshotMagic) != 0) return fts_index_error("unsupported index format");
  ZARN_ASSIGN_OR_RETURN(uint32_t version, read_u32(b, 8));
  if (version != kSnapshotVersion && version != kSnapshotVersion2) {
    return fts_index_error(format("index version {} is not supported", version));
  }
  return version;
}
}  // namespace

Status fts_snapshot_read(std::string_view b, FtsIndex& index) {
  ZARN_ASSIGN_OR_RETURN(uint32_t version, snapshot_version(b));
  if (version == kSnapshotVersion2) return fts_snapshot_read_v2(b, "<bytes>", index);
  return fts_snapshot_read_v3(b, index);
}

// Only version-3 files follow the lazy setting; the version is read from the mapping first, since
// it decides which reader may interpret the rest.
Status fts_snapshot_load_file(const std::string& path, const FtsEngineConfig& config, FtsIndex& index) {
  ZARN_ASSIGN_OR_RETURN(std::shared_ptr<const SnapshotMapping> mapping, SnapshotMapping::open(path));
  ZARN_ASSIGN_OR_RETURN(uint32_t version, snapshot_version(mapping->bytes()));
  // The older layout is read wholly into memory; the next snapshot writes
  // it anew in the current one.
  if (version == kSnapshotVersion2) return fts_snapshot_read_v2(mapping->bytes(), path, index);
  return fts_snapshot_read_mapped(std::move(mapping), index, config.cache_size, config.lazy_load);
}

// Only invalid data leads to a fresh start. Any other error, such as a failed read, is returned
// with the file left in place, because the snapshot itself may be fine.
Status fts_engine_load(FtsEngine& engine) {
  if (engine.snapshot_path.empty() || !fs::exists(engine.snapshot_path)) return ok_status();
  Status read = fts_snapshot_load_file(engine.snapshot_path, engine.config_copy(), engine.index);
  if (read.ok() || read.error().kind != ErrorKind::InvalidData) return read;
  // Not a snapshot this engine reads: keep it aside and start empty.
  std::error_code ec;
  std::filesystem::rename(engine.snapshot_path, engine.snapshot_path + ".incompatible", ec);
  // The log goes too: its records are changes on top of the snapshot just set aside and mean
  // little without it.
  std::filesystem::remove(engine.wal_path, ec);
  // Discards whatever the failed load may have put into the index.
  engine.index = FtsIndex();
  return ok_status();
}

}  // namespace zarn::fts
