#include "storage/durability/commit_record.h"

#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <unordered_set>

#include "common/fs.h"
#include "common/fs_faults.h"
#include "common/registry.h"
#include "storage/durability/path_registry.h"
#include "storage/durability/table_lock.h"

namespace zarn::storage {

namespace {

constexpr char kLinkMagic[4] = {'Z', 'T', 'X', 'L'};
constexpr char kRecordMagic[4] = {'Z', 'T', 'X', 'C'};

// Tables whose commit runs in this process right now, by path key.
struct Committing {
  std::mutex mutex;
  std::unordered_set<std::string> keys;
};
Lazy<Committing> g_committing;

bool committing_here(const std::string& table) {
  std::lock_guard hold(g_committing->mutex);
  return g_committing->keys.count(path_key(table)) > 0;
}

uint64_t new_token() {
  static std::atomic<uint64_t> counter{0};
  std::random_device random;
  const uint64_t high = (uint64_t(random()) << 32) ^ uint64_t(::getpid());
  return (high << 16) ^ (counter.fetch_add(1) + uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()));
}

template <class T>
void put(std::string& out, T v) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &v, sizeof(T));  // little-endian hosts only, as every file of the engine
  out.append(bytes, sizeof(T));
}

void put_text(std::string& out, const std::string& text) {
  put<uint32_t>(out, uint32_t(text.size()));
  out += text;
}

uint32_t crc_of(std::string_view bytes) {
  return uint32_t(::crc32_z(0L, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

std::string sealed(std::string body) {
  put<uint32_t>(body, crc_of(body));
  return body;
}

// Reads the parts of a link or record; every read checks what is left.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  template <class T>
  bool get(T& v) {
    if (bytes_.size() - at_ < sizeof(T)) return false;
    std::memcpy(&v, bytes_.data() + at_, sizeof(T));
    at_ += sizeof(T);
    return true;
  }
  bool text(std::string& out) {
    uint32_t n = 0;
    if (!get(n) || bytes_.size() - at_ < n) return false;
    out.assign(bytes_.substr(at_, n));
    at_ += n;
    return true;
  }
  // The magic first, the checksum of everything before it last.
  bool open(const char (&magic)[4]) {
    if (bytes_.size() < 8 || std::memcmp(bytes_.data(), magic, 4) != 0) return false;
    uint32_t crc = 0;
    std::memcpy(&crc, bytes_.data() + bytes_.size() - 4, 4);
    if (crc != crc_of(bytes_.substr(0, bytes_.size() - 4))) return false;
    bytes_ = bytes_.substr(0, bytes_.size() - 4);
    at_ = 4;
    return true;
  }
  bool done() const { return at_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  size_t at_ = 0;
};

struct Link {
  uint64_t token = 0;
  std::string record;
};

struct Record {
  uint64_t token = 0;
  std::vector<std::string> tables;
};

std::string encode_link(const Link& link) {
  std::string out(kLinkMagic, 4);
  put(out, link.token);
  put_text(out, link.record);
  return sealed(std::move(out));
}

std::optional<Link> decode_link(std::string_view bytes) {
  Reader in(bytes);
  Link link;
  if (!in.open(kLinkMagic) || !in.get(link.token) || !in.text(link.record) || !in.done()) return std::nullopt;
  return link;
}

std::string encode_record(const Record& record) {
  std::string out(kRecordMagic, 4);
  put(out, record.token);
  put<uint32_t>(out, uint32_t(record.tables.size()));
  for (const auto& table : record.tables) put_text(out, table);
  return sealed(std::move(out));
}

std::optional<Record> decode_record(std::string_view bytes) {
  Reader in(bytes);
  Record record;
  uint32_t count = 0;
  if (!in.open(kRecordMagic) || !in.get(record.token) || !in.get(count)) return std::nullopt;
  for (uint32_t i = 0; i < count; ++i) {
    std::string table;
    if (!in.text(table)) return std::nullopt;
    record.tables.push_back(std::move(table));
  }
  if (!in.done()) return std::nullopt;
  return record;
}

// The record a link names, when it is there and is the link's own commit's.
std::optional<Record> record_of(const Link& link) {
  auto bytes = fs::read_file(link.record);
  if (!bytes.ok()) return std::nullopt;
  auto record = decode_record(*bytes);
  if (!record || record->token != link.token) return std::nullopt;
  return record;
}

Status remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_error("remove " + path, errno);
  return ok_status();
}

Status move_file(const std::string& from, const std::string& to) {
  if (fs::rename(from.c_str(), to.c_str()) != 0) return os_error("rename " + from + " to " + to, errno);
  return ok_status();
}

std::string deltastore_of(const std::string& table) { return table + ".deltastore"; }

// The table's share once its commit's outcome is known: its new store moved
// into place (committed) or dropped, then its link removed.
Status settle_share(const std::string& table, bool committed, bool sync) {
  const std::string store = commit_store_path(table);
  if (committed) {
    if (fs::exists(store)) ZARN_TRY(move_file(store, deltastore_of(table)));
  } else {
    ZARN_TRY(remove_file(store));
  }
  if (sync) ZARN_TRY(fs::sync_parent_dir(table));
  ZARN_TRY(remove_file(commit_link_path(table)));
  if (sync) ZARN_TRY(fs::sync_parent_dir(table));
  return ok_status();
}

// The record goes once no table it names still links to it.
void remove_record_when_settled(const Link& link, const Record& record) {
  for (const auto& table : record.tables) {
    auto bytes = fs::read_file(commit_link_path(table));
    if (!bytes.ok()) continue;
    auto other = decode_link(*bytes);
    if (other && other->token == link.token) return;
  }
  (void)remove_file(link.record);
}

}  // namespace

std::string commit_store_path(const std::string& table_path) { return table_path + ".txn.deltastore"; }
std::string commit_link_path(const std::string& table_path) { return table_path + ".txn.meta"; }

MultiTableCommit::MultiTableCommit(std::vector<std::string> tables, bool sync)
    : tables_(std::move(tables)), sync_(sync), token_(new_token()) {
  // A name of its own: a record a killed commit left for tables not yet
  // settled must never be written over by a later commit.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(token_));
  record_ = tables_.front() + "." + hex + ".txncommit.meta";
  std::lock_guard hold(g_committing->mutex);
  for (const auto& table : tables_) g_committing->keys.insert(path_key(table));
}

MultiTableCommit::~MultiTableCommit() {
  // Before the commit point nothing of it may be taken for committed; after
  // it, shares left unpublished (a failed rename) are settled by the next
  // open of their tables.
  if (!committed_) {
    (void)remove_file(record_);  // a write that failed after its rename
    for (const auto& table : tables_) {
      (void)remove_file(commit_link_path(table));
      (void)remove_file(commit_store_path(table));
    }
  }
  std::lock_guard hold(g_committing->mutex);
  for (const auto& table : tables_) g_committing->keys.erase(path_key(table));
}

Status MultiTableCommit::stage(const std::string& table, std::string_view store_bytes) {
  return fs::write_file_atomic(commit_store_path(table), store_bytes, sync_);
}

Status MultiTableCommit::commit() {
  const std::string link = encode_link(Link{token_, record_});
  for (const auto& table : tables_) ZARN_TRY(fs::write_file_atomic(commit_link_path(table), link, sync_));
  ZARN_TRY(fs::write_file_atomic(record_, encode_record(Record{token_, tables_}), sync_));
  committed_ = true;
  return ok_status();
}

Status MultiTableCommit::publish(const std::string& table) { return settle_share(table, true, sync_); }

Status MultiTableCommit::finish() {
  ZARN_TRY(remove_file(record_));
  if (sync_) ZARN_TRY(fs::sync_parent_dir(record_));
  return ok_status();
}

Status settle_interrupted_commit(const std::string& table_path) {
  const std::string link_path = commit_link_path(table_path);
  if (!fs::exists(link_path) || committing_here(table_path)) return ok_status();
  std::optional<TableFileLock> lock;
  if (!thread_holds_table_lock(table_path)) {
    auto taken = lock_table_file(table_path, /*exclusive=*/true, std::chrono::milliseconds(0));
    if (!taken.ok()) return ok_status();  // its committer may be at work: a later open settles it
    lock.emplace(std::move(taken).value());
  }
  auto bytes = fs::read_file(link_path);
  if (!bytes.ok()) {
    if (!fs::exists(link_path)) return ok_status();  // settled by another process meanwhile
    return std::move(bytes).error();
  }
  std::optional<Link> link = decode_link(*bytes);
  if (!link) return invalid_data("Cannot read commit link {}: damaged or cut short", link_path);
  std::optional<Record> record = record_of(*link);
  ZARN_TRY(settle_share(table_path, record.has_value(), true));
  if (record) remove_record_when_settled(*link, *record);
  return ok_status();
}

}  // namespace zarn::storage
