/*
 * Keeps changes durable between snapshots by appending them to a log and applying them again at
 * load. Each change becomes a payload framed by its length and CRC-32, and replay trusts a record
 * only when both agree and the payload decodes. The in-memory queue is the shared state: an append
 * empties it only after the whole batch is written, and a flush decides whether the queue goes to
 * the log or into a new snapshot. Appending and snapshot writing both rely on the engine's write
 * mutex, which the flush must release before it asks for a snapshot.
 */
#include "fts/files/wal.h"

#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "common/files/fs.h"
#include "common/files/fs_faults.h"
#include "fts/upkeep/background_flush.h"
#include "fts/files/storage.h"

namespace zarn::fts {

namespace {

void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

uint32_t crc_of(std::string_view bytes) {
  return static_cast<uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Reads a little-endian integer at `pos`, advancing it; false past the end.
template <class T>
bool take(std::string_view b, size_t& pos, T& out) {
  // Needs `pos <= b.size()`, or the unsigned subtraction wraps; `pos` moves only on success, which
  // keeps that true from call to call.
  if (b.size() - pos < sizeof(T)) return false;
  out = 0;
  for (size_t i = sizeof(T); i-- > 0;) out = static_cast<T>((out << 8) | static_cast<uint8_t>(b[pos + i]));
  pos += sizeof(T);
  return true;
}

// Mirrors `encode_wal_op`: variant 1 is a delete with just an id, variant 0 an upsert with terms
// and tokens. `op` is assigned only once the payload has been read in full.
bool decode(std::string_view b, WalOp& op) {
  size_t pos = 0;
  uint32_t variant = 0;
  uint64_t id = 0;
  if (!take(b, pos, variant) || variant > 1 || !take(b, pos, id)) return false;
  if (variant == 1) {
    op = WalDelete{id};
    return true;
  }
  WalUpsert up;
  up.id = id;
  uint64_t n = 0, len = 0, m = 0;
  // A cheap cap on a damaged count; the loop still tests each term's length against the bytes
  // left.
  if (!take(b, pos, n) || n > b.size()) return false;
  for (uint64_t i = 0; i < n; ++i) {
    if (!take(b, pos, len) || b.size() - pos < len) return false;
    up.terms.emplace_back(b.substr(pos, len));
    pos += len;
  }
  // Bounding `m` by the remaining bytes before the resize stops a corrupt count from asking for a
  // huge allocation, and means no `take` in the loop below can fail.
  if (!take(b, pos, m) || m > (b.size() - pos) / 4) return false;
  up.tokens.resize(m);
  for (uint64_t i = 0; i < m; ++i) take(b, pos, up.tokens[i]);
  op = std::move(up);
  return true;
}

Status write_all(int fd, std::string_view data, const std::string& path) {
  // A write may accept only part of the data, so the rest is tried again; an interrupted call is
  // repeated, while a zero-byte write counts as an error.
  while (!data.empty()) {
    ssize_t n = zarn::fs::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fts_io_error("write " + path + ": " + std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok_status();
}

}  // namespace

// A delete takes 4 + 8 = 12 bytes. An upsert with the term "ab" and one token takes 4 + 8 + 8 + (8
// + 2) + 8 + 4 = 42.
std::string encode_wal_op(const WalOp& op) {
  std::string out;
  if (const auto* del = std::get_if<WalDelete>(&op)) {
    put32(out, 1);
    put64(out, del->id);
    return out;
  }
  const auto& up = std::get<WalUpsert>(op);
  put32(out, 0);
  put64(out, up.id);
  put64(out, up.terms.size());
  for (const std::string& t : up.terms) {
    put64(out, t.size());
    out += t;
  }
  put64(out, up.tokens.size());
  for (uint32_t t : up.tokens) put32(out, t);
  return out;
}

// Builds all records in memory before touching the file, so an oversized change fails the call
// with the log and the queue unchanged. The index lock is held throughout, so no change can slip
// into the queue between encoding it and clearing it.
Result<uint64_t> fts_wal_append(FtsEngine& engine, bool sync) {
  std::unique_lock lock(engine.index_lock);
  std::vector<WalOp>& ops = engine.index.pending_ops;
  if (ops.empty() || engine.wal_path.empty()) return uint64_t{0};
  std::string records;
  for (const WalOp& op : ops) {
    std::string payload = encode_wal_op(op);
    // Replay stops at an oversized record and would drop all after it.
    if (payload.size() > kMaxWalPayload) return fts_index_error("WAL record exceeds 67108864 bytes");
    // The length and checksum add 8 bytes, so a delete occupies 20 bytes in the log.
    put32(records, static_cast<uint32_t>(payload.size()));
    put32(records, crc_of(payload));
    records += payload;
  }
  ZARN_ASSIGN_OR_RETURN(IndexFilesLock files, IndexFilesLock::take(engine));
  // Only files as this engine last saw them stay "its own" after the
  // append; another process's records make the next use read them in.
  const bool own_files = engine.current_stamp() == engine.stamp;
  int fd = ::open(engine.wal_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return fts_io_error("open " + engine.wal_path + ": " + std::strerror(errno));
  struct stat st {};
  Status status = ::fstat(fd, &st) == 0 ? ok_status() : fts_io_error(std::strerror(errno));
  const off_t start = st.st_size;
  if (status.ok()) status = write_all(fd, records, engine.wal_path);
  if (status.ok() && sync) {
    Status synced = fs::sync_fd(fd, engine.wal_path);
    if (!synced.ok()) status = fts_io_error(synced.error().message);
  }
  if (!status.ok()) {
    // Cut back a partial append so the log ends on its last good record.
    if (zarn::fs::ftruncate(fd, start) == 0) (void)fs::sync_fd(fd, engine.wal_path);
    ::close(fd);
    // The queue has not been cleared at this point, so the same changes are offered again at the
    // next append.
    return status.error();
  }
  ::close(fd);
  const uint64_t count = ops.size();
  ops.clear();
  engine.logged_records += count;
  engine.logged_bytes = static_cast<uint64_t>(start) + records.size();
  // When the files had already changed before the append, the old stamp is kept, so the next
  // comparison still notices the other process's records.
  if (own_files) engine.stamp = engine.current_stamp();
  return count;
}

// Applies records in log order, so a later change to the same document wins. Nothing is queued for
// the log again by the counters here; they only describe what the file already holds.
Status fts_wal_replay(FtsEngine& engine, bool cut_torn_tail) {
  if (engine.wal_path.empty() || !fs::exists(engine.wal_path)) return ok_status();
  Result<std::string> read = fs::read_file(engine.wal_path);
  if (!read.ok()) return fts_io_error(read.error().message);
  std::string_view b = *read;
  size_t pos = 0, good = 0;
  uint64_t replayed = 0;
  for (;;) {
    uint32_t len = 0, crc = 0;
    // The length is checked against the limit and the bytes left before the payload is cut out, so
    // a half-written record ends the loop.
    if (!take(b, pos, len) || len > kMaxWalPayload || !take(b, pos, crc) || b.size() - pos < len) break;
    std::string_view payload = b.substr(pos, len);
    pos += len;
    WalOp op;
    // A tail of zero bytes also stops here: length 0 and checksum 0 match the CRC-32 of an empty
    // payload, but an empty payload does not decode.
    if (crc_of(payload) != crc || !decode(payload, op)) break;
    if (auto* up = std::get_if<WalUpsert>(&op)) {
      AnalyzedDocument doc{std::move(up->terms), std::move(up->tokens)};
      fts_index_upsert_document(engine.index, up->id, doc, false);
    } else {
      const uint64_t id = std::get<WalDelete>(op).id;
      fts_index_remove_document(engine.index, id);
      // Marks the id as gone from the base layer as well, since the loaded snapshot may still list
      // it; consolidation uses both sets to clear it out.
      engine.index.overridden.add(id);
      engine.index.deleted.add(id);
    }
    engine.index.started_empty = false;
    // `pos` has passed records that may yet prove bad, while `good` moves only after one is
    // applied. One 20-byte delete followed by 5 stray bytes leaves `good` at 20, and the file is
    // cut there.
    good = pos;
    ++replayed;
  }
  // The log found counts toward the next consolidation as if appended here.
  engine.logged_records = replayed;
  engine.logged_bytes = good;
  if (good < b.size() && cut_torn_tail) {
    int fd = ::open(engine.wal_path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return fts_io_error("open " + engine.wal_path + ": " + std::strerror(errno));
    Status st = zarn::fs::ftruncate(fd, static_cast<off_t>(good)) == 0
                    ? fs::sync_fd(fd, engine.wal_path)
                    : fts_io_error(std::string("truncate: ") + std::strerror(errno));
    ::close(fd);
    if (!st.ok()) return fts_io_error(st.error().message);
  }
  return ok_status();
}

// Waits for the background thread before looking at any file. A failed append falls through to a
// snapshot only for invalid data; other errors are returned, and the queue is kept.
Status fts_engine_flush(FtsEngine& engine) {
  ZARN_TRY(fts_engine_join_flush_thread(engine));
  if (engine.snapshot_path.empty()) return ok_status();
  if (engine.snapshot_exists()) {
    std::unique_lock writer(engine.write_mutex);  // released before a snapshot write takes it
    size_t queued = 0;
    {
      std::shared_lock lock(engine.index_lock);
      queued = engine.index.pending_ops.size();
    }
    if (queued < kWalFlushThreshold) {
      Result<uint64_t> appended = fts_wal_append(engine);
      if (appended.ok()) return ok_status();
      if (appended.error().kind != ErrorKind::InvalidData) return appended.error();
      // A record too large for the log: a snapshot holds it instead.
    }
  }
  Result<uint64_t> written = fts_snapshot_write(engine);
  return written.ok() ? ok_status() : Status(written.error());
}

}  // namespace zarn::fts
