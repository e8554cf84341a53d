#include "storage/durability/commit_record.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <filesystem>
#include <optional>
#include <random>
#include <unordered_set>

#include "common/files/fs.h"
#include "common/files/fs_faults.h"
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

// Unique across processes and restarts: random bits drawn once per process,
// the process id, a counter and the time.
uint64_t new_token() {
  static const uint64_t random_bits = uint64_t(std::random_device()()) << 32;
  static std::atomic<uint64_t> counter{0};
  const uint64_t high = random_bits ^ uint64_t(::getpid());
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
  std::vector<std::string> tables;  // every table of the commit
};

std::string encode_link(const Link& link) {
  std::string out(kLinkMagic, 4);
  put(out, link.token);
  put_text(out, link.record);
  put<uint32_t>(out, uint32_t(link.tables.size()));
  for (const auto& table : link.tables) put_text(out, table);
  return sealed(std::move(out));
}

std::optional<Link> decode_link(std::string_view bytes) {
  Reader in(bytes);
  Link link;
  uint32_t count = 0;
  if (!in.open(kLinkMagic) || !in.get(link.token) || !in.text(link.record) || !in.get(count)) return std::nullopt;
  for (uint32_t i = 0; i < count; ++i) {
    std::string table;
    if (!in.text(table)) return std::nullopt;
    link.tables.push_back(std::move(table));
  }
  if (!in.done()) return std::nullopt;
  return link;
}

std::string encode_record(uint64_t token) {
  std::string out(kRecordMagic, 4);
  put(out, token);
  return sealed(std::move(out));
}

// Whether the record a link names is there, whole, and its commit's.
bool record_is_there(const Link& link) {
  auto bytes = fs::read_file(link.record);
  if (!bytes.ok()) return false;
  Reader in(*bytes);
  uint64_t token = 0;
  return in.open(kRecordMagic) && in.get(token) && in.done() && token == link.token;
}

Status remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_error("remove " + path, errno);
  return ok_status();
}

Status move_file(const std::string& from, const std::string& to) {
  if (fs::rename(from.c_str(), to.c_str()) != 0) return os_error("rename " + from + " to " + to, errno);
  return ok_status();
}

// Writes the file in place, synced when asked. Used for files whose torn
// form is harmless: a store no link names yet, and the record, whose
// checksum then fails (the commit did not reach its point).
Status write_in_place(const std::string& path, std::string_view data, bool sync) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return os_error("open " + path, errno);
  Status st = [&]() -> Status {
    for (size_t at = 0; at < data.size();) {
      const ssize_t n = fs::write(fd, data.data() + at, data.size() - at);
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_error("write " + path, errno);
      }
      at += size_t(n);
    }
    if (sync) ZARN_TRY(fs::sync_fd(fd, path));
    return ok_status();
  }();
  ::close(fd);
  return st;
}

std::string deltastore_of(const std::string& table) { return table + ".deltastore"; }

Status sync_dir_of(const std::string& path, bool sync) { return sync ? fs::sync_parent_dir(path) : ok_status(); }

// Syncs each directory holding one of the paths once (tables of a database
// share one).
Status sync_dirs_of(const std::vector<std::string>& paths, bool sync) {
  if (!sync) return ok_status();
  std::unordered_set<std::string> done;
  for (const auto& path : paths) {
    const std::string dir = std::filesystem::path(path).parent_path().string();
    if (done.insert(dir).second) ZARN_TRY(fs::sync_parent_dir(path));
  }
  return ok_status();
}

// Whether a table other than `table` still links to the commit.
bool others_linked(const Link& link, const std::string& table) {
  for (const auto& other : link.tables) {
    if (other == table) continue;
    auto bytes = fs::read_file(commit_link_path(other));
    if (!bytes.ok()) continue;
    auto theirs = decode_link(*bytes);
    if (theirs && theirs->token == link.token) return true;
  }
  return false;
}

// Ends the table's part in the commit once its share is shown or dropped:
// the record goes before the last link (a link without its record only
// drops a store, and a shown share's store is gone), so nothing is left.
Status unlink_share(const Link& link, const std::string& table, bool sync) {
  if (!others_linked(link, table)) {
    ZARN_TRY(remove_file(link.record));
    ZARN_TRY(sync_dir_of(link.record, sync));
  }
  ZARN_TRY(remove_file(commit_link_path(table)));
  return sync_dir_of(table, sync);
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
    (void)remove_file(record_);  // a write that failed part way
    for (const auto& table : tables_) {
      (void)remove_file(commit_link_path(table) + ".tmp");
      (void)remove_file(commit_link_path(table));
      (void)remove_file(commit_store_path(table));
    }
  }
  std::lock_guard hold(g_committing->mutex);
  for (const auto& table : tables_) g_committing->keys.erase(path_key(table));
}

Status MultiTableCommit::stage(const std::string& table, std::string_view store_bytes) {
  return write_in_place(commit_store_path(table), store_bytes, sync_);
}

Status MultiTableCommit::commit() {
  // Each link whole or absent: written aside, then renamed.
  const std::string link = encode_link(Link{token_, record_, tables_});
  for (const auto& table : tables_) {
    const std::string path = commit_link_path(table);
    ZARN_TRY(write_in_place(path + ".tmp", link, sync_));
    ZARN_TRY(move_file(path + ".tmp", path));
  }
  // The staged stores and the links lie beside their tables: one sync of
  // each directory makes all of them durable before the record.
  ZARN_TRY(sync_dirs_of(tables_, sync_));
  ZARN_TRY(write_in_place(record_, encode_record(token_), sync_));
  ZARN_TRY(sync_dir_of(record_, sync_));
  committed_ = true;
  return ok_status();
}

Status MultiTableCommit::publish(const std::string& table) {
  return move_file(commit_store_path(table), deltastore_of(table));
}

Status MultiTableCommit::finish() {
  // The new stores stay in place before the record goes, and the record
  // goes before the links (a link left without its record drops nothing
  // that is still needed, while a record left without links would stay).
  // A link whose removal a power loss undoes is settled at the next open.
  ZARN_TRY(sync_dirs_of(tables_, sync_));
  ZARN_TRY(remove_file(record_));
  ZARN_TRY(sync_dir_of(record_, sync_));
  for (const auto& table : tables_) ZARN_TRY(remove_file(commit_link_path(table)));
  return ok_status();
}

Status settle_interrupted_commit(const std::string& table_path) {
  const std::string link_path = commit_link_path(table_path);
  const std::string store = commit_store_path(table_path);
  const std::string link_tmp = link_path + ".tmp";
  // Every open asks: two looks. A link's temporary file is written only
  // after its store and removed before it, so it never stands alone.
  if ((!fs::exists(link_path) && !fs::exists(store)) || committing_here(table_path)) return ok_status();
  std::optional<TableFileLock> lock;
  if (!thread_holds_table_lock(table_path)) {
    auto taken = lock_table_file(table_path, /*exclusive=*/true, std::chrono::milliseconds(0));
    if (!taken.ok()) return ok_status();  // its committer may be at work: a later open settles it
    lock.emplace(std::move(taken).value());
  }
  ZARN_TRY(remove_file(link_tmp));
  auto bytes = fs::read_file(link_path);
  if (!bytes.ok()) {
    if (fs::exists(link_path)) return std::move(bytes).error();
    // No link: a store written for a commit that never linked it.
    return remove_file(store);
  }
  std::optional<Link> link = decode_link(*bytes);
  if (!link) return invalid_data("Cannot read commit link {}: damaged or cut short", link_path);
  if (record_is_there(*link)) {
    if (fs::exists(store)) ZARN_TRY(move_file(store, deltastore_of(table_path)));
  } else {
    ZARN_TRY(remove_file(store));
  }
  ZARN_TRY(fs::sync_parent_dir(table_path));
  return unlink_share(*link, table_path, true);
}

}  // namespace zarn::storage
