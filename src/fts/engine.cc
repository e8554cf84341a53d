/*
 * Analyzes batches of multi-column documents and applies them to a table's index, and removes
 * documents from it. Analysis runs before `index_lock` is taken, so the exclusive lock covers only
 * the changes to the index. A first batch into an empty index is built in one pass; later ones are
 * upserted document by document. While a back-fill is pending, writes and removals note their ids
 * so that its older rows do not replace newer ones. The remaining code stamps the index's files
 * and locks them between processes.
 */
#include "fts/engine.h"

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/tasks/parallel.h"

namespace zarn::fts {

// Destroying a std::thread that is still joinable terminates the process, so the thread must be
// joined or detached first.
FtsEngine::~FtsEngine() {
  std::lock_guard lock(flush_mutex);
  if (!flush_thread.joinable()) return;
  // The thread may hold the last reference: it cannot wait for itself.
  if (flush_thread.get_id() == std::this_thread::get_id()) {
    flush_thread.detach();
  } else {
    flush_thread.join();
  }
}

// A copy lets a whole batch be analyzed under one set of options without holding the lock.
FtsEngineConfig FtsEngine::config_copy() const {
  std::shared_lock lock(config_lock);
  return config;
}

bool FtsEngine::snapshot_exists() const {
  struct stat st;
  return !snapshot_path.empty() && ::stat(snapshot_path.c_str(), &st) == 0;
}

// A file that cannot be examined leaves its fields at 0, so a missing log and an empty one give
// the same stamp.
FileStamp FtsEngine::current_stamp() const {
  FileStamp out;
  struct stat st;
  if (!snapshot_path.empty() && ::stat(snapshot_path.c_str(), &st) == 0) {
    out.snapshot_inode = st.st_ino;
    out.snapshot_size = static_cast<uint64_t>(st.st_size);
    out.snapshot_mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }
  if (!wal_path.empty() && ::stat(wal_path.c_str(), &st) == 0) out.wal_size = static_cast<uint64_t>(st.st_size);
  return out;
}

Result<IndexFilesLock> IndexFilesLock::take(const FtsEngine& engine) {
  IndexFilesLock lock;
  if (engine.snapshot_path.empty()) return lock;
  // One byte per table of the database's "fts_config.lock", locked as a
  // record lock of its own open file description: the file's whole-file
  // lock (the configuration's) is a different kind and never conflicts, and
  // no file is added beside the index.
  const std::filesystem::path snapshot(engine.snapshot_path);
  // Two levels up from the snapshot: "d/x/t.zfts" leads to "d/fts_config.lock".
  const std::string path = (snapshot.parent_path().parent_path() / "fts_config.lock").string();
  lock.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lock.fd_ < 0) return fts_io_error("open " + path + ": " + std::strerror(errno));
  // Zeroed because Linux requires `l_pid` to be 0 for locks of an open file description.
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  // The low 40 bits of the name's hash plus 1 give an offset from 1 to 2^40, so byte 0 is never
  // locked here. The file need not be that long. Two tables that share an offset merely wait for
  // each other.
  range.l_start = static_cast<off_t>(1 + (std::hash<std::string>{}(snapshot.filename().string()) & ((1ull << 40) - 1)));
  range.l_len = 1;
  // Blocks until the byte is free; a signal only restarts the wait. On another error the
  // descriptor is closed by the destructor of `lock`.
  while (::fcntl(lock.fd_, F_OFD_SETLKW, &range) != 0) {
    if (errno != EINTR) return fts_io_error("lock " + path + ": " + std::strerror(errno));
  }
  return lock;
}

IndexFilesLock::~IndexFilesLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

AnalyzedDocument analyze_document_columns(size_t i, const std::vector<TextColumn>& columns,
                                          const FtsEngineConfig& config) {
  AnalysisCollector collector;
  for (const TextColumn& column : columns) {
    const bool separated = !collector.tokens.empty();
    // The separator goes in ahead of the column and comes out again if the column gave no tokens.
    // Columns "red fox", "" and "dog" give 1 2 0 3, which finish_analysis turns into 3 2 0 1.
    if (separated) collector.tokens.push_back(0);
    const size_t before = collector.tokens.size();
    tokenize_into(collector, column.texts[i], config.max_ngram, config.min_token_len);
    if (separated && collector.tokens.size() == before) collector.tokens.pop_back();
  }
  return finish_analysis(std::move(collector));
}

namespace {

Status index_columns(FtsEngine& engine, const std::vector<uint64_t>& ids, const std::vector<TextColumn>& columns,
                     bool backfill) {
  for (const TextColumn& column : columns) {
    // Checked for all columns before any analysis, because analyze_document_columns indexes
    // `texts` without a check.
    if (column.texts.size() != ids.size()) return fts_index_error("document/column length mismatch");
  }
  const FtsEngineConfig config = engine.config_copy();
  std::vector<std::pair<uint64_t, AnalyzedDocument>> documents(ids.size());
  // Each call writes only its own slot of the presized vector, so parallel calls need no lock and
  // the batch keeps its order.
  auto analyze = [&](size_t i) { documents[i] = {ids[i], analyze_document_columns(i, columns, config)}; };
  // A few documents (one write's rows) cost less than waking the pool.
  if (ids.size() < 64) {
    for (size_t i = 0; i < ids.size(); ++i) analyze(i);
  } else {
    parallel::for_each(ids.size(), analyze);
  }
  fts_engine_apply_documents(engine, std::move(documents), backfill);
  return ok_status();
}

}  // namespace

Status fts_engine_index_columns(FtsEngine& engine, const std::vector<uint64_t>& ids,
                                const std::vector<TextColumn>& columns) {
  return index_columns(engine, ids, columns, false);
}

Status fts_engine_index_backfill(FtsEngine& engine, const std::vector<uint64_t>& ids,
                                 const std::vector<TextColumn>& columns) {
  Status status = index_columns(engine, ids, columns, true);
  // On success fts_engine_apply_documents has already ended the watch. A failed batch never got
  // there, and without this reset later writes would go on adding ids.
  if (!status.ok()) {
    std::unique_lock lock(engine.index_lock);
    engine.changed_during_backfill.reset();
  }
  return status;
}

namespace {

// Keeps the last version of each id, in the order of those last versions.
void keep_last_versions(std::vector<std::pair<uint64_t, AnalyzedDocument>>& documents) {
  std::unordered_map<uint64_t, size_t> last;
  last.reserve(documents.size());
  // Later positions overwrite earlier ones: ids 7, 8, 7 leave 7 at 2 and 8 at 1, so 8 and then the
  // second 7 are kept.
  for (size_t i = 0; i < documents.size(); ++i) last[documents[i].first] = i;
  if (last.size() == documents.size()) return;
  std::vector<std::pair<uint64_t, AnalyzedDocument>> kept;
  kept.reserve(last.size());
  for (size_t i = 0; i < documents.size(); ++i) {
    if (last[documents[i].first] == i) kept.push_back(std::move(documents[i]));
  }
  documents = std::move(kept);
}

// Needs at least one document, as the estimate divides by the sample size, and distinct ids, which
// keep_last_versions has ensured.
void build_base_in_one_pass(FtsIndex& index, std::vector<std::pair<uint64_t, AnalyzedDocument>>& documents) {
  const size_t n = documents.size();
  const size_t sample = std::min<size_t>(n, 4096);
  std::unordered_set<std::string_view> distinct;
  for (size_t i = 0; i < sample; ++i) {
    for (const std::string& t : documents[i].second.terms) distinct.insert(t);
  }
  // Scales the sample's distinct terms to the batch: 10000 terms in 4096 of 40960 documents
  // reserve room for 100000. It only sizes the table, and the cap bounds the reservation.
  const long double estimate = std::ceil(static_cast<long double>(distinct.size()) * n / sample);
  index.base_terms.clear();
  index.base_terms.reserve(static_cast<size_t>(std::min<long double>(estimate, 1e9L)));

  std::vector<std::pair<uint64_t, std::vector<uint32_t>>> lists;
  lists.reserve(n);
  std::vector<uint32_t> numbers;
  for (auto& [id, doc] : documents) {
    index.base_doc_ids.add(id);
    numbers.clear();
    for (std::string& term : doc.terms) {
      auto [it, inserted] = index.base_terms.try_emplace(std::move(term));
      if (inserted) it->second.number = take_term_number(index);
      it->second.posting.insert(id);
      numbers.push_back(it->second.number);
    }
    std::vector<uint32_t> tokens;
    tokens.reserve(doc.tokens.size());
    // Turns the document's own numbers into index-wide ones. If its two terms got 9 and 4, tokens
    // 2 0 1 become 4 0 9.
    for (uint32_t t : doc.tokens) tokens.push_back(t == 0 || t > numbers.size() ? 0 : numbers[t - 1]);
    lists.emplace_back(id, std::move(tokens));
  }
  index.base_docs = BaseDocStore::build(std::move(lists));
  index.started_empty = false;
}

}  // namespace

void fts_engine_apply_documents(FtsEngine& engine, std::vector<std::pair<uint64_t, AnalyzedDocument>> documents,
                                bool backfill) {
  std::unique_lock lock(engine.index_lock);
  if (backfill && engine.changed_during_backfill) {
    // Rows a write changed after the back-fill read them are already as
    // the write left them.
    const DocSet changed = std::move(*engine.changed_during_backfill);
    engine.changed_during_backfill.reset();
    if (!changed.isEmpty()) {
      std::erase_if(documents, [&](const auto& d) { return changed.contains(d.first); });
    }
  } else if (engine.changed_during_backfill) {
    // Noted even before duplicates are dropped, so the pending back-fill will skip each id written
    // here.
    for (const auto& d : documents) engine.changed_during_backfill->add(d.first);
  }
  if (documents.empty()) return;
  keep_last_versions(documents);
  FtsIndex& index = engine.index;
  // Both tests matter: the one-pass build replaces the base and queues nothing for the log. If a
  // snapshot file exists, even an empty index takes the upsert road, where changes are queued.
  if (!engine.snapshot_exists() && index.completely_empty()) {
    build_base_in_one_pass(index, documents);
    return;
  }
  index.started_empty = false;
  // Every change of a file engine is queued, also before its first snapshot
  // exists: a snapshot drains only what it covered, so a change made while
  // one is being written still reaches the log.
  const bool log = !engine.snapshot_path.empty();
  for (const auto& [id, doc] : documents) fts_index_upsert_document(index, id, doc, log);
}

void fts_engine_remove_documents(FtsEngine& engine, const std::vector<uint64_t>& ids) {
  std::unique_lock lock(engine.index_lock);
  const bool log = !engine.snapshot_path.empty();
  // Without this, a back-fill that read a row before its removal would bring it back.
  if (engine.changed_during_backfill) {
    for (uint64_t id : ids) engine.changed_during_backfill->add(id);
  }
  // The marks and the log record are made whether or not the index held the id.
  for (uint64_t id : ids) {
    fts_index_remove_document(engine.index, id);
    engine.index.overridden.add(id);
    engine.index.deleted.add(id);
    if (log) engine.index.pending_ops.emplace_back(WalDelete{id});
  }
}

}  // namespace zarn::fts
