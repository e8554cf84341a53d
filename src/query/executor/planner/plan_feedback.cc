/*
 * Keeps running means of measured SELECT runs per table and statement, in memory and in a side
 * file. Reading and recording both load the table's file first, then work on the cached entry map
 * under a key hashed from path and statement. Recording updates the means under the cache lock,
 * copies the table's entries and writes that copy after releasing it. The write mutex is taken
 * before the cache mutex in both recording and discarding, and this order has to stay the same to
 * avoid a deadlock. Tables, entries and remembered paths are each capped, and reaching a cap
 * evicts one item.
 */
#include "query/executor/planner/plan_feedback.h"

#include "common/registry.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/byte_codec.h"
#include "common/files/fs.h"
#include "query/executor/planner/table_stats.h"
#include "storage/api/change_marks.h"
#include "storage/api/derived_state.h"

namespace zarn::query::planner {

namespace {

namespace sfs = std::filesystem;

// Written first in the file and compared on load. Raise it when the record layout or the order of
// the QueryKind alternatives changes, so that older files are ignored instead of misread.
constexpr uint32_t kFeedbackVersion = 3;
constexpr size_t kMaxTables = 256;
constexpr size_t kMaxEntriesPerTable = 256;
constexpr size_t kMaxLoadedPaths = 1024;

// SipHash-1-3 with both keys 0: a fixed, well-mixed 64-bit hash whose value
// is the same in every process (the key is stored in the feedback file).
class SipHash13 {
 public:
  void update(std::string_view bytes) {
    for (char c : bytes) {
      // Bytes gather in `tail_` lowest first until eight make a word, so the hash depends on the
      // byte stream alone and not on how it was split between calls.
      tail_ |= uint64_t(uint8_t(c)) << (8 * (length_ & 7));
      ++length_;
      if ((length_ & 7) == 0) {
        compress(tail_);
        tail_ = 0;
      }
    }
  }
  uint64_t finish() {
    // The last block holds the leftover bytes, at most seven, with the low byte of the total
    // length on top. Finishing changes the state, so an object gives one hash.
    compress(tail_ | (uint64_t(length_ & 0xff) << 56));
    v2_ ^= 0xff;
    for (int i = 0; i < 3; ++i) round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  void round() {
    v0_ += v1_; v1_ = std::rotl(v1_, 13); v1_ ^= v0_; v0_ = std::rotl(v0_, 32);
    v2_ += v3_; v3_ = std::rotl(v3_, 16); v3_ ^= v2_;
    v0_ += v3_; v3_ = std::rotl(v3_, 21); v3_ ^= v0_;
    v2_ += v1_; v1_ = std::rotl(v1_, 17); v1_ ^= v2_; v2_ = std::rotl(v2_, 32);
  }
  void compress(uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }

  uint64_t v0_ = 0x736f6d6570736575ULL;
  uint64_t v1_ = 0x646f72616e646f6dULL;
  uint64_t v2_ = 0x6c7967656e657261ULL;
  uint64_t v3_ = 0x7465646279746573ULL;
  uint64_t tail_ = 0;
  uint64_t length_ = 0;
};

// A mean is a finite number not below zero; anything else is damage.
double read_mean(ByteReader& r) {
  const double v = r.f64();
  // Raises the reader's failure flag, which makes decode_plan_feedback refuse the whole record;
  // the value returned here is then never stored.
  if (!std::isfinite(v) || v < 0) r.failed = true;
  return v;
}

// The smallest encoded entry: key, kind tag, twelve 8-byte fields.
constexpr size_t kMinEntryBytes = 8 + 4 + 12 * 8;

struct FeedbackCache {
  std::shared_mutex mutex;
  std::unordered_map<std::string, FeedbackEntries> tables;
};

// Paths whose file has been looked for, whether or not it gave any entries, so a table without
// feedback does not touch the disk at each lookup.
struct LoadedSet {
  std::shared_mutex mutex;
  std::unordered_set<std::string> paths;
};

FeedbackCache& feedback_cache() {
  static Lazy<FeedbackCache> c;
  return *c;
}

LoadedSet& loaded_set() {
  static Lazy<LoadedSet> s;
  return *s;
}

// Held around an entry's update and its file's rewrite, so the file always
// holds one consistent state of the cache.
std::mutex& feedback_write_mutex() {
  // Allocated and never deleted, so it stays usable by code that runs during static destruction at
  // process exit.
  static auto* m = new std::mutex();
  return *m;
}

uint64_t samples_sum(const FeedbackEntries& entries) {
  uint64_t sum = 0;
  // Tests the room left before adding, so the sum stops at UINT64_MAX instead of wrapping to a
  // small number that would make a busy table the first to be evicted.
  for (const auto& [key, e] : entries) sum = e.row_samples > UINT64_MAX - sum ? UINT64_MAX : sum + e.row_samples;
  return sum;
}

// The table's entry map, made (evicting the table with the fewest samples
// when the cache is full) when absent. Called under the cache's write lock.
FeedbackEntries& table_entries(FeedbackCache& c, const std::string& path) {
  // The returned reference is good only while the caller holds the lock, since another thread's
  // call may evict this table.
  if (auto it = c.tables.find(path); it != c.tables.end()) return it->second;
  if (c.tables.size() >= kMaxTables) {
    auto fewest = std::min_element(c.tables.begin(), c.tables.end(), [](const auto& a, const auto& b) {
      return samples_sum(a.second) < samples_sum(b.second);
    });
    c.tables.erase(fewest);
  }
  return c.tables[path];
}

// Room for one more key: the entry with the fewest row samples goes.
void make_room(FeedbackEntries& entries) {
  // Call it only for a key that is absent: at 256 entries it removes one, which would be a
  // needless loss when an existing entry is merely updated.
  if (entries.size() < kMaxEntriesPerTable) return;
  auto fewest = std::min_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.second.row_samples < b.second.row_samples;
  });
  entries.erase(fewest);
}

uint64_t plus_one(uint64_t n) { return n == UINT64_MAX ? n : n + 1; }

// Adds one sample to a mean over `n` earlier ones: mean 10 over 3 runs and a sample of 30 give (30
// + 30) / 4 = 15. With `n` = 0 the old mean drops out and the sample is the result.
double running_mean(double mean, uint64_t n, double sample) {
  return (sample + mean * double(n)) / (double(n) + 1.0);
}

}  // namespace

// Appends to the full name and keeps the extension, so `t.db` becomes `t.db.plan_feedback` and
// tables differing only in extension do not share a file.
sfs::path plan_feedback_path(const sfs::path& table_path) { return sfs::path(table_path.string() + ".plan_feedback"); }

const std::string& machine_fingerprint() {
  static const std::string fingerprint = [] {
#if defined(__APPLE__)
    const char* os = "macos";
#elif defined(__linux__)
    const char* os = "linux";
#else
    const char* os = "unknown";
#endif
#if defined(__x86_64__)
    const char* arch = "x86_64";
#elif defined(__aarch64__)
    const char* arch = "aarch64";
#else
    const char* arch = "unknown";
#endif
    // hardware_concurrency may return 0 when the count is unknown; the text is then still well
    // formed.
    return std::string(os) + "/" + arch + "/" + std::to_string(std::thread::hardware_concurrency());
  }();
  return fingerprint;
}

uint64_t plan_feedback_key(const sfs::path& table_path, const sql::SelectStatement& select) {
  SipHash13 h;
  h.update(table_path.string());
  // The 0xff byte, which valid UTF-8 never contains, marks where the path ends, so moving
  // characters between path and statement text changes the hash input.
  h.update("\xff");
  h.update(sql::debug_text(select));
  h.update("\xff");
  return h.finish();
}

std::string encode_plan_feedback(const std::string& fingerprint, const FeedbackEntries& entries) {
  std::string out;
  put_u32(out, kFeedbackVersion);
  put_text(out, fingerprint);
  put_u64(out, entries.size());
  // The map iterates in key order, so equal entries give equal bytes.
  for (const auto& [key, e] : entries) {
    put_u64(out, key);
    // The kind is stored as its index in the variant, and the cases in decode_plan_feedback rely
    // on that order. Only the two lookup kinds carry a payload after the tag.
    put_u32(out, uint32_t(e.kind.v.index()));
    if (const auto* i = e.kind.as<QueryKind::OltpIndexLookup>()) {
      put_text(out, i->column);
      put_u32(out, uint32_t(i->lookup_type));
    } else if (const auto* p = e.kind.as<QueryKind::OltpPrimaryKey>()) {
      put_u64(out, uint64_t(p->id_value));
    }
    put_f64(out, e.mean_estimated_rows);
    put_f64(out, e.mean_actual_rows);
    put_u64(out, e.row_samples);
    put_f64(out, e.scan_mean_cost);
    put_f64(out, e.scan_mean_time_us);
    put_u64(out, e.scan_samples);
    put_f64(out, e.index_mean_cost);
    put_f64(out, e.index_mean_time_us);
    put_u64(out, e.index_samples);
    put_f64(out, e.parallel_mean_cost);
    put_f64(out, e.parallel_mean_time_us);
    put_u64(out, e.parallel_samples);
  }
  return out;
}

Result<DecodedFeedback> decode_plan_feedback(std::string_view bytes) {
  ByteReader r{bytes};
  DecodedFeedback d;
  d.version = uint32_t(r.u(4));
  d.fingerprint = r.text();
  const uint64_t count = r.u(8);
  // Bounds the count by the bytes left before looping: 216 remaining bytes can hold at most 2
  // entries of 108, so a count of 3 is refused at once.
  if (!r.failed && count > r.in.size() / kMinEntryBytes) r.failed = true;
  for (uint64_t i = 0; i < count && !r.failed; ++i) {
    const uint64_t key = r.u(8);
    PlanFeedback e;
    const uint64_t tag = r.u(4);
    switch (tag) {
      case 0: {
        QueryKind::OltpIndexLookup lookup;
        lookup.column = r.text();
        const uint64_t type = r.u(4);
        // Checked because the number becomes an enum value on the next line; the failure flag
        // keeps an entry with an unknown type out of the result.
        if (type >= kIndexLookupTypeCount) r.failed = true;
        lookup.lookup_type = IndexLookupType(type);
        e.kind = std::move(lookup);
        break;
      }
      case 1: e.kind = QueryKind::OltpPrimaryKey{int64_t(r.u(8))}; break;
      case 2: e.kind = QueryKind::OlapFullScan{}; break;
      case 3: e.kind = QueryKind::OlapFilteredScan{}; break;
      case 4: e.kind = QueryKind::OlapAggregation{}; break;
      case 5: e.kind = QueryKind::DirectWrite{}; break;
      case 6: e.kind = QueryKind::Ddl{}; break;
      default: r.failed = true;
    }
    e.mean_estimated_rows = read_mean(r);
    e.mean_actual_rows = read_mean(r);
    e.row_samples = r.u(8);
    e.scan_mean_cost = read_mean(r);
    e.scan_mean_time_us = read_mean(r);
    e.scan_samples = r.u(8);
    e.index_mean_cost = read_mean(r);
    e.index_mean_time_us = read_mean(r);
    e.index_samples = r.u(8);
    e.parallel_mean_cost = read_mean(r);
    e.parallel_mean_time_us = read_mean(r);
    e.parallel_samples = r.u(8);
    // A repeated key keeps its last entry. An entry during which the reader failed is not stored,
    // and the loop condition then ends the decoding.
    if (!r.failed) d.entries.insert_or_assign(key, std::move(e));
  }
  // Leftover bytes are as fatal as missing ones. The version and fingerprint are only handed back:
  // judging them is left to load_plan_feedback.
  if (r.failed || !r.in.empty()) return invalid_data("plan feedback record is truncated or malformed");
  return d;
}

void load_plan_feedback(const sfs::path& table_path) {
  const std::string key = table_path.string();
  auto& loaded = loaded_set();
  {
    std::shared_lock lock(loaded.mutex);
    if (loaded.paths.contains(key)) return;
  }
  if (!storage::is_memory_table_path(table_path)) {
    auto bytes = fs::read_file(plan_feedback_path(table_path).string());
    if (bytes.ok()) {
      auto decoded = decode_plan_feedback(*bytes);
      // Times from another kind of machine cannot be compared with local ones, so such a file
      // counts as absent, just like one of another version.
      if (decoded.ok() && decoded->version == kFeedbackVersion && decoded->fingerprint == machine_fingerprint()) {
        auto& c = feedback_cache();
        std::unique_lock lock(c.mutex);
        FeedbackEntries& entries = table_entries(c, key);
        for (auto& [k, e] : decoded->entries) {
          // Makes room only for new keys; replacing an existing entry does not grow the map.
          if (!entries.contains(k)) make_room(entries);
          entries.insert_or_assign(k, std::move(e));
        }
      }
    }
  }
  // The path is marked after the entries are in the cache, so a thread that sees the mark does not
  // overtake the load. A failed read is marked too and not retried. At the cap an arbitrary path
  // is forgotten, and its file is read again on next use.
  std::unique_lock lock(loaded.mutex);
  if (!loaded.paths.contains(key) && loaded.paths.size() >= kMaxLoadedPaths) loaded.paths.erase(loaded.paths.begin());
  loaded.paths.insert(key);
}

std::optional<PlanFeedback> find_plan_feedback(const sfs::path& table_path, const sql::SelectStatement& select) {
  load_plan_feedback(table_path);
  auto& c = feedback_cache();
  // The shared lock lets lookups run side by side; the entry is returned as a copy, so the caller
  // does not depend on the lock or on later evictions.
  std::shared_lock lock(c.mutex);
  auto table = c.tables.find(table_path.string());
  // Most tables have no feedback: the statement's text is then never hashed.
  if (table == c.tables.end() || table->second.empty()) return std::nullopt;
  const uint64_t key = plan_feedback_key(table_path, select);
  auto entry = table->second.find(key);
  if (entry == table->second.end()) return std::nullopt;
  return entry->second;
}

Status record_plan_feedback(const sfs::path& table_path, const sql::SelectStatement& select,
                            const FeedbackSample& sample) {
  load_plan_feedback(table_path);
  std::lock_guard write_lock(feedback_write_mutex());
  // Hashing the statement happens before the cache lock is taken, which keeps the time that
  // lookups wait short.
  const uint64_t key = plan_feedback_key(table_path, select);
  // Filled under the cache lock and encoded after it is released, so readers do not wait for the
  // disk. The write mutex, still held, keeps two records from writing their files in the wrong
  // order.
  FeedbackEntries snapshot;
  {
    auto& c = feedback_cache();
    std::unique_lock lock(c.mutex);
    FeedbackEntries& entries = table_entries(c, table_path.string());
    if (!entries.contains(key)) {
      make_room(entries);
      entries.emplace(key, PlanFeedback{.kind = sample.kind});
    }
    PlanFeedback& e = entries.at(key);
    e.kind = sample.kind;
    // One count serves both row means, so it is raised only after both have used it.
    const uint64_t n = e.row_samples;
    // Negative input is taken as 0, since a mean below zero would make the file unreadable to
    // decode_plan_feedback.
    e.mean_estimated_rows = running_mean(e.mean_estimated_rows, n, std::max(sample.estimated_rows, 0.0));
    e.mean_actual_rows = running_mean(e.mean_actual_rows, n, double(sample.actual_rows));
    e.row_samples = plus_one(n);
    // Points at the scan family unless the route says otherwise, so the update below is written
    // once for all three.
    double* mean_cost = &e.scan_mean_cost;
    double* mean_time = &e.scan_mean_time_us;
    uint64_t* samples = &e.scan_samples;
    if (sample.route == RouteClass::Index) {
      mean_cost = &e.index_mean_cost;
      mean_time = &e.index_mean_time_us;
      samples = &e.index_samples;
    } else if (sample.route == RouteClass::ParallelScan) {
      mean_cost = &e.parallel_mean_cost;
      mean_time = &e.parallel_mean_time_us;
      samples = &e.parallel_samples;
    }
    // The first run of a route pays one-off costs (opening an index, mapping
    // the file) that later runs do not: once a second run is measured the
    // first leaves the means, which then hold runs 2..n.
    const uint64_t m = *samples;
    // With times 100, 20 and 30 the mean is 100 after the first run, 20 after the second (`kept`
    // is 0 again, so the 100 vanishes) and (30 + 20) / 2 = 25 after the third.
    const uint64_t kept = m == 0 ? 0 : m - 1;
    *mean_cost = running_mean(*mean_cost, kept, std::max(sample.observed_cost, 0.0));
    *mean_time = running_mean(*mean_time, kept, std::max(sample.elapsed_us, 0.0));
    *samples = plus_one(m);
    snapshot = entries;
  }
  if (storage::is_memory_table_path(table_path)) return ok_status();
  return fs::write_file_atomic(plan_feedback_path(table_path).string(),
                               encode_plan_feedback(machine_fingerprint(), snapshot));
}

void discard_plan_feedback(const sfs::path& table_path) {
  const std::string key = table_path.string();
  // A record in progress must not write the file back after it is gone.
  std::lock_guard write_lock(feedback_write_mutex());
  storage::table_state(table_path.string())->moved();
  {
    auto& c = feedback_cache();
    std::unique_lock lock(c.mutex);
    c.tables.erase(key);
  }
  {
    auto& loaded = loaded_set();
    std::unique_lock lock(loaded.mutex);
    // Clearing the mark lets a new table at the same path load its own feedback file.
    loaded.paths.erase(key);
  }
  if (storage::is_memory_table_path(table_path)) return;
  // A missing file is the normal case for a table never measured, and this function has no way to
  // report other errors, so the code is dropped.
  std::error_code ignored;
  sfs::remove(plan_feedback_path(table_path), ignored);
}

}  // namespace zarn::query::planner
