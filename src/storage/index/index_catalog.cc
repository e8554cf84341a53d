#include "storage/index/index_catalog.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

#include "common/files/fs.h"
#include "data/value_record.h"
#include "storage/durability/change_counter.h"
#include "storage/file/io/table_names.h"

namespace zarn::storage {

namespace {

using data::RecordCursor;

// Decoder failures (short input included) are invalid data, with the decoder's text.
Error as_invalid_data(Error e) {
  e.kind = ErrorKind::InvalidData;
  return e;
}

void put_text(std::vector<uint8_t>& out, const std::string& s) { data::record_put_string(out, s); }

void encode_def(std::vector<uint8_t>& out, const std::string& key, const IndexDef& def) {
  put_text(out, key);
  put_text(out, def.name);
  put_text(out, def.column);
  data::record_put<uint32_t>(out, static_cast<uint32_t>(def.kind));
  data::record_put_bool(out, def.unique);
  data::record_put<uint32_t>(out, static_cast<uint32_t>(def.data_type));
  data::record_put<int64_t>(out, def.created_at);
  data::record_put<uint64_t>(out, def.columns.size());
  for (const std::string& c : def.columns) put_text(out, c);
  data::record_put<uint8_t>(out, def.key_format);
}

// Every stored name becomes part of a file path: a catalog that names a file
// outside the index directory is damaged, not obeyed.
Status check_stored_name(const std::string& name) {
  Status st = check_path_name(name, "index");
  if (!st.ok()) return invalid_data("index catalog holds an unusable index name: {}", st.error().message);
  return ok_status();
}

Result<std::pair<std::string, IndexDef>> decode_def(RecordCursor& in) {
  std::pair<std::string, IndexDef> out;
  IndexDef& def = out.second;
  ZARN_ASSIGN_OR_RETURN(out.first, data::record_read_string(in));
  ZARN_ASSIGN_OR_RETURN(def.name, data::record_read_string(in));
  ZARN_ASSIGN_OR_RETURN(def.column, data::record_read_string(in));
  ZARN_ASSIGN_OR_RETURN(uint32_t kind, data::record_read_variant(in, kIndexKindCount));
  def.kind = static_cast<IndexKind>(kind);
  ZARN_ASSIGN_OR_RETURN(def.unique, data::record_read_bool(in));
  ZARN_ASSIGN_OR_RETURN(uint32_t type, data::record_read_variant(in, kDataTypeCount));
  def.data_type = static_cast<DataType>(type);
  ZARN_ASSIGN_OR_RETURN(def.created_at, data::record_read<int64_t>(in));
  ZARN_ASSIGN_OR_RETURN(uint64_t count, data::record_read_count(in, sizeof(uint64_t)));
  for (uint64_t i = 0; i < count; ++i) {
    ZARN_ASSIGN_OR_RETURN(std::string c, data::record_read_string(in));
    def.columns.push_back(std::move(c));
  }
  ZARN_ASSIGN_OR_RETURN(def.key_format, data::record_read<uint8_t>(in));
  ZARN_TRY(check_stored_name(out.first));
  ZARN_TRY(check_stored_name(def.name));
  return out;
}

Result<std::unordered_map<std::string, IndexDef>> decode_catalog(RecordCursor in) {
  ZARN_ASSIGN_OR_RETURN(uint64_t count, data::record_read<uint64_t>(in));
  std::unordered_map<std::string, IndexDef> defs;
  for (uint64_t i = 0; i < count; ++i) {
    ZARN_ASSIGN_OR_RETURN(auto entry, decode_def(in));
    defs.insert_or_assign(std::move(entry.first), std::move(entry.second));
  }
  return defs;  // bytes after the last entry are ignored
}

Result<IndexData> decode_index(RecordCursor in, IndexKind kind, std::filesystem::path path) {
  ZARN_ASSIGN_OR_RETURN(std::string column, data::record_read_string(in));
  ZARN_ASSIGN_OR_RETURN(bool unique, data::record_read_bool(in));
  IndexData index = IndexData::new_of_kind(kind, std::move(column), unique, std::move(path));
  // Each key takes at least its u32 kind and its u64 id count.
  ZARN_ASSIGN_OR_RETURN(uint64_t keys, data::record_read_count(in, sizeof(uint32_t) + sizeof(uint64_t)));
  for (uint64_t i = 0; i < keys; ++i) {
    ZARN_ASSIGN_OR_RETURN(IndexKey key, IndexKey::decode_record(in));
    ZARN_ASSIGN_OR_RETURN(RowIds ids, data::record_read_u64_list(in));
    // A repeated key keeps the ids of its last occurrence.
    std::visit([&](auto& m) { m.insert_or_assign(std::move(key), std::move(ids)); }, index.entries);
  }
  ZARN_ASSIGN_OR_RETURN(index.entry_count, data::record_read<uint64_t>(in));
  return index;
}

// Whether the file exists; a failure other than absence is an error.
Result<bool> file_exists(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return os_error("stat " + path.native(), errno);
}

Status ensure_index_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return os_error("create directory " + dir.native(), ec.value());
  return ok_status();
}

Status write_whole(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  return fs::write_file_atomic(path.native(),
                               std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

std::filesystem::path index_catalog_path(const IndexManager& manager) {
  return manager.index_dir / (manager.table + ".idxcat");
}

std::filesystem::path index_file_path(const IndexManager& manager, const std::string& index_name, IndexKind kind) {
  return manager.index_dir / (manager.table + "_" + index_name + (kind == IndexKind::Hash ? ".hashidx" : ".btidx"));
}

Result<IndexManager> load_index_catalog(const std::string& table, const std::filesystem::path& database_dir) {
  ZARN_ASSIGN_OR_RETURN(IndexManager manager, IndexManager::make_new(table, database_dir));
  if (manager.in_memory) return manager;
  const std::filesystem::path path = index_catalog_path(manager);
  ZARN_ASSIGN_OR_RETURN(bool exists, file_exists(path));
  if (!exists) return manager;
  ZARN_ASSIGN_OR_RETURN(std::string bytes, fs::read_file(path.native()));
  auto defs = decode_catalog(RecordCursor(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!defs.ok()) return as_invalid_data(std::move(defs).error());
  manager.defs = std::move(*defs);
  for (const auto& [key, def] : manager.defs) {
    for (const std::string& column : def.column_names()) manager.column_indexes[column].push_back(key);
  }
  return manager;
}

namespace {

// An in-memory database keeps its indexes only in the manager.
void forget_dirty_flags(IndexManager& manager) {
  manager.dirty = false;
  for (auto& [name, index] : manager.loaded) index.dirty = false;
}

// Logs at most this many bytes, or half their file's size, before the file is
// written whole again: loads replay them, and a log past its file's size
// costs more to read than the file.
constexpr uint64_t kLogBytesFloor = 256 * 1024;

bool log_outgrew_file(const IndexData& index) {
  return index.log_end > std::max<uint64_t>(kLogBytesFloor, index.file_bytes / 2);
}

// Whether the changes since the last save go to the log: it extends the file
// and they are few beside the index (a write that changes most of the index
// writes it whole).
bool appendable(const IndexData& index) {
  return index.log_end > 0 && index.unsaved.size() <= std::max<uint64_t>(1024, index.entry_count / 4);
}

Status append_changes(IndexData& index) {
  if (!index.log) {
    ZARN_ASSIGN_OR_RETURN(index.log, IndexLogFile::open(index.path, index.log_end));
  }
  ZARN_TRY(index.log->append(index.unsaved));
  index.log_end = index.log->end();
  index.unsaved.clear();
  index.dirty = false;
  return ok_status();
}

// The file written whole, then a new log naming it: a stop in between leaves
// the old log, which names the file before and is ignored.
Status write_index_whole(IndexData& index) {
  const std::vector<uint8_t> bytes = encode_index_file(index);
  ZARN_TRY(write_whole(index.path, bytes));
  index.dirty = false;
  index.unsaved.clear();
  index.file_bytes = bytes.size();
  index.log.reset();
  index.log_end = 0;
  // Without a log the next save writes the file whole again.
  Result<std::shared_ptr<IndexLogFile>> log = IndexLogFile::start(index.path, bytes);
  if (log.ok()) {
    index.log = std::move(*log);
    index.log_end = index.log->end();
  }
  return ok_status();
}

Status write_dirty_files(IndexManager& manager) {
  if (manager.dirty) {
    ZARN_TRY(ensure_index_dir(manager.index_dir));
    ZARN_TRY(write_whole(index_catalog_path(manager), encode_index_catalog(manager)));
    manager.dirty = false;
    // Writers keep what they know of the table's indexes while its counter
    // stays: an index made or dropped is a change of the table.
    note_table_write(manager.table_path());
  }
  bool whole = false;
  for (auto& [name, index] : manager.loaded) {
    if (!index.dirty) continue;
    if (manager.write_open && appendable(index)) {
      ZARN_TRY(append_changes(index));
      if (!log_outgrew_file(index)) continue;
    }
    ZARN_TRY(ensure_index_dir(manager.index_dir));
    ZARN_TRY(write_index_whole(index));
    whole = true;
  }
  // Another process's manager holds the replaced log open and would append
  // to it: outside a write (which moves the counter anyway) the counter moves
  // here, so that it loads the files again.
  if (whole && !manager.write_open) note_table_write(manager.table_path());
  return ok_status();
}

}  // namespace

Status save_index_catalog(IndexManager& manager, const TableFileLock& held) {
  if (manager.in_memory) {
    forget_dirty_flags(manager);
    return ok_status();
  }
  if (!held.exclusive()) {
    return invalid_input("index files of table '{}' are written only under its exclusive lock", manager.table);
  }
  return write_dirty_files(manager);
}

Status save_index_catalog(IndexManager& manager) {
  if (manager.in_memory) {
    forget_dirty_flags(manager);
    return ok_status();
  }
  ZARN_ASSIGN_OR_RETURN(TableFileLock lock, lock_table_file(manager.table_path(), /*exclusive=*/true));
  return write_dirty_files(manager);
}

Status save_index_catalog_held(IndexManager& manager) {
  if (manager.in_memory) {
    forget_dirty_flags(manager);
    return ok_status();
  }
  return write_dirty_files(manager);
}

std::vector<uint8_t> encode_index_catalog(const IndexManager& manager) {
  std::vector<uint8_t> out;
  data::record_put<uint64_t>(out, manager.defs.size());
  for (const auto& [key, def] : manager.defs) encode_def(out, key, def);
  return out;
}

std::vector<uint8_t> encode_index_file(const IndexData& index) {
  std::vector<uint8_t> out;
  put_text(out, index.column);
  data::record_put_bool(out, index.unique);
  data::record_put<uint64_t>(out, index.key_count());
  std::visit(
      [&](const auto& m) {
        for (const auto& [key, ids] : m) {
          key.encode_record(out);
          data::record_put<uint64_t>(out, ids.size());
          for (uint64_t id : ids) data::record_put<uint64_t>(out, id);
        }
      },
      index.entries);
  data::record_put<uint64_t>(out, index.entry_count);
  return out;
}

Result<IndexData> decode_index_file(std::span<const uint8_t> bytes, IndexKind kind, std::filesystem::path path) {
  auto index = decode_index(bytes, kind, std::move(path));
  if (!index.ok()) return as_invalid_data(std::move(index).error());
  return index;
}

}  // namespace zarn::storage
