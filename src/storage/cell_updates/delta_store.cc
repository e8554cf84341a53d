#include "storage/cell_updates/delta_store.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/ascii.h"
#include "common/files/fs.h"
#include "common/files/fs_faults.h"
#include "data/value_record.h"

namespace zarn::storage {

namespace {

using data::RecordCursor;
using data::Value;
using data::ValueKind;

// Up-front reservations from stored counts; longer lists grow as they fill.
constexpr size_t kMaxReservedIds = 131072;
constexpr size_t kMaxReservedRecords = 13107;
// row_id, name length, value kind index, seq, reserved.
constexpr size_t kMinRecordSize = 8 + 8 + 4 + 8 + 8;
// An appended block: tag and payload length, then the payload, then its
// CRC-32. A row of a block: id, deleted flag, record count.
constexpr uint64_t kBlockTag = 0x31444E5050414453ull;  // "SDAPPND1"
constexpr size_t kBlockHead = 8 + 8;
constexpr size_t kBlockCrc = 4;
constexpr size_t kMinBlockRowSize = 8 + 1 + 8;
// Appends may grow the file to twice its last whole write, and at least to
// this, before it is written whole again.
constexpr uint64_t kMinAppendRoom = 64 * 1024;

uint32_t crc_of(std::span<const uint8_t> bytes) {
  return static_cast<uint32_t>(::crc32_z(0L, bytes.data(), bytes.size()));
}

// Values use the side-file record form, except that a Json document is kept
// as its compact text (the record form's untagged document cannot be read
// back). Arrays are walked here so that Json inside them is handled too.
void encode_value(const Value& v, std::vector<uint8_t>& out) {
  switch (v.kind()) {
    case ValueKind::Json:
      data::record_put<uint32_t>(out, static_cast<uint32_t>(ValueKind::Json));
      data::record_put_string(out, data::json_text(v.as_json()));
      return;
    case ValueKind::Array:
      data::record_put<uint32_t>(out, static_cast<uint32_t>(ValueKind::Array));
      data::record_put<uint64_t>(out, v.as_array().size());
      for (const Value& e : v.as_array()) encode_value(e, out);
      return;
    default: v.encode_record(out);
  }
}

Result<Value> decode_value(RecordCursor& in, int depth) {
  if (in.size() < 4) return data::record_unexpected_end();
  uint32_t index;
  std::memcpy(&index, in.data(), 4);
  if (index == static_cast<uint32_t>(ValueKind::Json)) {
    in = in.subspan(4);
    ZARN_ASSIGN_OR_RETURN(std::string text, data::record_read_string(in));
    data::JsonDoc doc = data::JsonDoc::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return invalid_data("invalid JSON text in value");
    return Value::json(std::move(doc));
  }
  if (index == static_cast<uint32_t>(ValueKind::Array)) {
    in = in.subspan(4);
    if (depth >= data::kMaxRecordDepth) {
      return invalid_data("value nests arrays deeper than {} levels", data::kMaxRecordDepth);
    }
    ZARN_ASSIGN_OR_RETURN(uint64_t count, data::record_read_count(in, sizeof(uint32_t)));
    Value::List items;
    items.reserve(data::record_reserve_hint(count, sizeof(Value)));
    for (uint64_t i = 0; i < count; ++i) {
      ZARN_ASSIGN_OR_RETURN(Value e, decode_value(in, depth + 1));
      items.push_back(std::move(e));
    }
    return Value::array(std::move(items));
  }
  return Value::decode_record(in);
}

Result<DeltaRecord> decode_record(RecordCursor& in) {
  DeltaRecord r;
  ZARN_ASSIGN_OR_RETURN(r.row_id, data::record_read<uint64_t>(in));
  ZARN_ASSIGN_OR_RETURN(r.column_name, data::record_read_string(in));
  ZARN_ASSIGN_OR_RETURN(r.value, decode_value(in, 0));
  ZARN_ASSIGN_OR_RETURN(r.seq, data::record_read<uint64_t>(in));
  ZARN_ASSIGN_OR_RETURN(r.reserved, data::record_read<uint64_t>(in));
  return r;
}

void encode_record(const DeltaRecord& r, std::vector<uint8_t>& out) {
  data::record_put<uint64_t>(out, r.row_id);
  data::record_put_string(out, r.column_name);
  encode_value(r.value, out);
  data::record_put<uint64_t>(out, r.seq);
  data::record_put<uint64_t>(out, r.reserved);
}

Error as_invalid_data(Error e) { return Error(ErrorKind::InvalidData, std::move(e.message)); }

template <class T>
T read_le(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

DeltaStore::FileMark DeltaStore::mark_of(const struct ::stat& sb) {
  return FileMark{uint64_t(sb.st_dev), uint64_t(sb.st_ino), uint64_t(sb.st_size),
                  int64_t(sb.st_mtim.tv_sec) * 1000000000 + sb.st_mtim.tv_nsec};
}

DeltaStore::DeltaStore(std::string table_path) : table_path_(std::move(table_path)) {}

std::string DeltaStore::path_for(const std::string& table_path) { return table_path + ".deltastore"; }

Result<DeltaStore> DeltaStore::load(const std::string& table_path) {
  std::string path = path_for(table_path);
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) {
    if (errno == ENOENT) return DeltaStore(table_path);
    return os_error("stat " + path, errno);
  }
  ZARN_ASSIGN_OR_RETURN(std::string bytes, fs::read_file(path));
  auto store = decode(table_path, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!store.ok()) return invalid_data("Cannot load pending updates {}: {}", path, store.error().message);
  // Appends go on only after what was read, and only when nothing (a block
  // cut short) follows it.
  struct stat now {};
  if (::stat(path.c_str(), &now) == 0 && uint64_t(now.st_size) == bytes.size() &&
      store->decoded_size_ == bytes.size() && now.st_ino == sb.st_ino && now.st_dev == sb.st_dev) {
    store->on_disk_ = mark_of(now);
  }
  return store;
}

Result<DeltaStore> DeltaStore::decode(std::string table_path, std::span<const uint8_t> bytes) {
  RecordCursor in = bytes;
  DeltaStore store(std::move(table_path));

  auto ids = data::record_read_u64_list(in);
  if (!ids.ok()) return as_invalid_data(std::move(ids).error());
  store.deleted_ = RowIdSet::from_ids(std::move(*ids));

  auto count = data::record_read_count(in, kMinRecordSize);
  if (!count.ok()) return as_invalid_data(std::move(count).error());
  store.updates_.reserve(std::min<uint64_t>(*count, kMaxReservedRecords));
  for (uint64_t i = 0; i < *count; ++i) {
    auto record = decode_record(in);
    if (!record.ok()) {
      return invalid_data("record {}: {}, expected struct DeltaRecord with 5 elements", i, record.error().message);
    }
    store.insert_record(std::move(*record));
  }

  auto next_seq = data::record_read<uint64_t>(in);
  if (!next_seq.ok()) return invalid_data("missing next_seq: {}", next_seq.error().message);
  store.next_seq_ = *next_seq;  // kept as stored, whatever the records carry
  store.whole_size_ = bytes.size() - in.size();

  // Appended blocks. Only an append a crash stopped may be dropped: the end
  // of the file cuts it short, and what is there reads as the start of a
  // block. Anything else is damage: dropping it would lose the blocks after
  // it without a word. Appends never take the file past this bound (see
  // append_changes), so a block stated to end beyond it has a bad length.
  const uint64_t append_bound = std::max<uint64_t>(2 * store.whole_size_, kMinAppendRoom);
  while (!in.empty()) {
    const size_t at = bytes.size() - in.size();
    if (in.size() < kBlockHead) break;  // the header itself cut short
    // A system crash can leave an append that was never synced as zeros up
    // to the file's new length.
    if (std::all_of(in.begin(), in.end(), [](uint8_t b) { return b == 0; })) break;
    // A whole tag that is not ours is no prefix of an append.
    if (read_le<uint64_t>(in.data()) != kBlockTag) {
      return invalid_data("bytes at byte {} do not start an appended block", at);
    }
    const uint64_t length = read_le<uint64_t>(in.data() + 8);
    const uint64_t room = in.size() - kBlockHead;
    if (length > room || room - length < kBlockCrc) {
      if (length > append_bound || at + kBlockHead + length + kBlockCrc > append_bound) {
        return invalid_data("appended block at byte {} states a length of {} bytes, more than an append writes", at,
                            length);
      }
      break;
    }
    const std::span<const uint8_t> payload = in.subspan(kBlockHead, length);
    if (read_le<uint32_t>(in.data() + kBlockHead + length) != crc_of(payload)) {
      // The last block may be an append a system crash left with only some
      // of its pages written; one with blocks after it is damage.
      if (kBlockHead + length + kBlockCrc == in.size()) break;
      return invalid_data("appended block at byte {} fails its checksum", at);
    }
    Status applied = store.apply_changes(payload);
    if (!applied.ok()) return invalid_data("appended block at byte {}: {}", at, applied.error().message);
    in = in.subspan(kBlockHead + length + kBlockCrc);
  }
  store.decoded_size_ = bytes.size() - in.size();
  return store;
}

std::vector<uint8_t> DeltaStore::encode() const {
  size_t size = 8 + 8 * deleted_.size() + 8 + 8;
  size_t records = 0;
  for (const auto& [row, columns] : updates_) {
    records += columns.size();
    for (const auto& [name, r] : columns) size += kMinRecordSize - 4 + name.size() + r.value.record_size();
  }
  std::vector<uint8_t> out;
  out.reserve(size);
  data::record_put<uint64_t>(out, deleted_.size());
  for (uint64_t id : deleted_.ids()) data::record_put<uint64_t>(out, id);
  data::record_put<uint64_t>(out, records);
  for (const auto& [row, columns] : updates_)
    for (const auto& [name, r] : columns) encode_record(r, out);
  data::record_put<uint64_t>(out, next_seq_);
  return out;
}

std::vector<uint8_t> DeltaStore::encode_changes() const {
  std::vector<uint8_t> payload;
  data::record_put<uint64_t>(payload, next_seq_);
  data::record_put<uint64_t>(payload, changed_rows_.size());
  std::vector<uint64_t> rows(changed_rows_.begin(), changed_rows_.end());
  std::sort(rows.begin(), rows.end());
  for (uint64_t id : rows) {
    data::record_put<uint64_t>(payload, id);
    payload.push_back(deleted_.contains(id) ? 1 : 0);
    auto it = updates_.find(id);
    data::record_put<uint64_t>(payload, it == updates_.end() ? 0 : it->second.size());
    if (it != updates_.end())
      for (const auto& [name, r] : it->second) encode_record(r, payload);
  }
  std::vector<uint8_t> out;
  out.reserve(kBlockHead + payload.size() + kBlockCrc);
  data::record_put<uint64_t>(out, kBlockTag);
  data::record_put<uint64_t>(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  data::record_put<uint32_t>(out, crc_of(payload));
  return out;
}

Status DeltaStore::apply_changes(std::span<const uint8_t> payload) {
  RecordCursor in = payload;
  ZARN_ASSIGN_OR_RETURN(uint64_t next_seq, data::record_read<uint64_t>(in));
  ZARN_ASSIGN_OR_RETURN(uint64_t rows, data::record_read_count(in, kMinBlockRowSize));
  std::unordered_set<uint64_t> live;
  for (uint64_t i = 0; i < rows; ++i) {
    ZARN_ASSIGN_OR_RETURN(uint64_t id, data::record_read<uint64_t>(in));
    ZARN_ASSIGN_OR_RETURN(uint8_t deleted, data::record_read<uint8_t>(in));
    if (deleted > 1) return invalid_data("row {} has deleted flag {}", id, deleted);
    ZARN_ASSIGN_OR_RETURN(uint64_t records, data::record_read_count(in, kMinRecordSize));
    // The block holds the row's whole state: what the store held of it goes.
    erase_row_updates(id);
    if (deleted) {
      deleted_.insert(id);
      live.erase(id);
    } else {
      live.insert(id);
    }
    for (uint64_t r = 0; r < records; ++r) {
      ZARN_ASSIGN_OR_RETURN(DeltaRecord record, decode_record(in));
      if (record.row_id != id) return invalid_data("record of row {} listed under row {}", record.row_id, id);
      insert_record(std::move(record));
    }
  }
  if (!in.empty()) return invalid_data("{} bytes after the block's rows", in.size());
  if (!live.empty()) deleted_.erase(live);
  next_seq_ = next_seq;
  return ok_status();
}

Status DeltaStore::save(bool sync) {
  if (!dirty_) return ok_status();
  std::string path = path_for(table_path_);
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return os_error("create directory " + parent.string(), ec.value());
  }
  ZARN_ASSIGN_OR_RETURN(bool appended, append_changes(path, sync));
  if (appended) return ok_status();
  std::vector<uint8_t> bytes = encode();
  ZARN_TRY(fs::write_file_atomic(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), sync));
  whole_size_ = bytes.size();
  struct stat sb {};
  std::optional<FileMark> mark;
  if (::stat(path.c_str(), &sb) == 0 && uint64_t(sb.st_size) == bytes.size())
    mark = mark_of(sb);
  note_in_step(mark, sync);
  return ok_status();
}

void DeltaStore::note_in_step(std::optional<FileMark> mark, bool directory_synced) {
  on_disk_ = mark;
  directory_synced_ = directory_synced;
  changed_rows_.clear();
  cleared_ = false;
  dirty_ = false;
}

Result<bool> DeltaStore::append_changes(const std::string& path, bool sync) {
  if (!on_disk_ || cleared_) return false;
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return false;
  const FileMark found = mark_of(sb);
  if (found != *on_disk_) return false;
  const std::vector<uint8_t> block = encode_changes();
  if (found.size + block.size() > std::max<uint64_t>(2 * whole_size_, kMinAppendRoom)) return false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A failed append is cut back off, so that the file keeps its old contents.
  auto failed = [&](Error e) -> Result<bool> {
    (void)fs::ftruncate(fd, off_t(found.size));
    ::close(fd);
    on_disk_.reset();
    return e;
  };
  size_t done = 0;
  while (done < block.size()) {
    const ssize_t n = fs::pwrite(fd, block.data() + done, block.size() - done, off_t(found.size + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(os_error("write " + path, errno));
    done += size_t(n);
  }
  if (sync) {
    Status synced = fs::sync_fd(fd, path);
    if (!synced.ok()) return failed(synced.error());
  }
  struct stat after {};
  const bool marked = ::fstat(fd, &after) == 0;
  ::close(fd);
  if (sync && !directory_synced_) {
    // The file may have come from a rename nobody synced.
    ZARN_TRY(fs::sync_parent_dir(path));
    directory_synced_ = true;
  }
  std::optional<FileMark> mark;
  if (marked)
    mark = mark_of(after);
  note_in_step(mark, directory_synced_);
  return true;
}

void DeltaStore::insert_record(DeltaRecord record) {
  ColumnUpdates& columns = updates_[record.row_id];
  std::string name = record.column_name;
  auto [at, inserted] = columns.insert_or_assign(std::move(name), std::move(record));
  if (inserted) ++column_records_[ascii_lower(at->first)];
}

void DeltaStore::erase_row_updates(uint64_t row_id) {
  auto row = updates_.find(row_id);
  if (row == updates_.end()) return;
  for (const auto& [name, r] : row->second) {
    auto count = column_records_.find(ascii_lower(name));
    if (count != column_records_.end() && --count->second == 0) column_records_.erase(count);
  }
  updates_.erase(row);
}

void DeltaStore::put(uint64_t row_id, const std::string& column, Value value) {
  insert_record(DeltaRecord{row_id, column, std::move(value), next_seq_++, 0});
  changed_rows_.insert(row_id);
  dirty_ = true;
}

void DeltaStore::put_row(uint64_t row_id, const std::vector<std::pair<std::string, Value>>& values) {
  for (const auto& [column, value] : values) put(row_id, column, value);
  dirty_ = true;
}

void DeltaStore::delete_rows(const std::vector<uint64_t>& row_ids) {
  for (uint64_t id : row_ids) {
    deleted_.insert(id);
    erase_row_updates(id);
    changed_rows_.insert(id);
  }
  dirty_ = true;
}

void DeltaStore::restore_rows(const std::vector<uint64_t>& row_ids) {
  deleted_.erase(std::unordered_set<uint64_t>(row_ids.begin(), row_ids.end()));
  changed_rows_.insert(row_ids.begin(), row_ids.end());
  dirty_ = true;
}

const Value* DeltaStore::pending_value(uint64_t row_id, std::string_view column) const {
  if (updates_.empty()) return nullptr;
  auto row = updates_.find(row_id);
  if (row == updates_.end()) return nullptr;
  auto cell = row->second.find(column);
  return cell == row->second.end() ? nullptr : &cell->second.value;
}

bool DeltaStore::has_updates_for_column(std::string_view column) const {
  return column_records_.contains(ascii_lower(column));
}

void DeltaStore::clear() {
  deleted_.clear();
  updates_.clear();
  column_records_.clear();
  next_seq_ = 1;
  changed_rows_.clear();
  cleared_ = true;
  dirty_ = true;
}

}  // namespace zarn::storage
