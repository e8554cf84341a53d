#include "storage/cell_updates/delta_store.h"

#include <unordered_set>

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>

#include "common/ascii.h"
#include "common/fs.h"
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

Error as_invalid_data(Error e) { return Error(ErrorKind::InvalidData, std::move(e.message)); }

}  // namespace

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
  for (const auto& [row, columns] : updates_) {
    for (const auto& [name, r] : columns) {
      data::record_put<uint64_t>(out, r.row_id);
      data::record_put_string(out, r.column_name);
      encode_value(r.value, out);
      data::record_put<uint64_t>(out, r.seq);
      data::record_put<uint64_t>(out, r.reserved);
    }
  }
  data::record_put<uint64_t>(out, next_seq_);
  return out;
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
  std::vector<uint8_t> bytes = encode();
  ZARN_TRY(fs::write_file_atomic(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), sync));
  dirty_ = false;
  return ok_status();
}

void DeltaStore::insert_record(DeltaRecord record) {
  ColumnUpdates& columns = updates_[record.row_id];
  std::string name = record.column_name;
  columns.insert_or_assign(std::move(name), std::move(record));
}

void DeltaStore::put(uint64_t row_id, const std::string& column, Value value) {
  insert_record(DeltaRecord{row_id, column, std::move(value), next_seq_++, 0});
  dirty_ = true;
}

void DeltaStore::put_row(uint64_t row_id, const std::vector<std::pair<std::string, Value>>& values) {
  for (const auto& [column, value] : values) put(row_id, column, value);
  dirty_ = true;
}

void DeltaStore::delete_rows(const std::vector<uint64_t>& row_ids) {
  for (uint64_t id : row_ids) {
    deleted_.insert(id);
    updates_.erase(id);
  }
  dirty_ = true;
}

void DeltaStore::restore_rows(const std::vector<uint64_t>& row_ids) {
  deleted_.erase(std::unordered_set<uint64_t>(row_ids.begin(), row_ids.end()));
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
  for (const auto& [row, columns] : updates_) {
    for (const auto& [name, r] : columns) {
      if (iequals_ascii(name, column)) return true;
    }
  }
  return false;
}

void DeltaStore::clear() {
  deleted_.clear();
  updates_.clear();
  next_seq_ = 1;
  dirty_ = true;
}

}  // namespace zarn::storage
