// The per-table store of accepted changes not yet written into the table
// file: new values of single cells and the ids of deleted rows. Reads merge
// it over the stored rows; it is saved beside the table file as
// "<table file>.deltastore" and loaded when the table is opened.
//
// The file is the whole store (deleted ids, records, next_seq), followed by
// zero or more appended blocks, each the state of the rows changed since the
// file was last written (per row: deleted or not, and every pending record
// of it), framed by a tag, its length and a CRC-32. A save appends such a
// block while the file is still the one this store last read or wrote (same
// device, inode, length and modification time) and stays within twice the
// length of its last whole write; otherwise it writes the whole store anew
// through a temporary file and a rename. A block cut short at the end of the
// file (a crash during its append, never acknowledged) is dropped at load;
// so are a last block failing its CRC and a tail of zeros (a system crash's
// append never synced); any other bytes after the last whole block (a wrong
// tag, a block followed by more failing its CRC, a length no append could
// have written) are invalid data.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/result.h"
#include "data/value.h"
#include "storage/cell_updates/row_id_set.h"

struct stat;

namespace zarn::storage {

// One pending cell update.
struct DeltaRecord {
  uint64_t row_id = 0;
  std::string column_name;
  data::Value value;
  uint64_t seq = 0;       // the store's next_seq when the update was recorded
  uint64_t reserved = 0;  // written as 0; carried through load and save
  bool operator==(const DeltaRecord&) const = default;
};

namespace detail {
// Lets the column maps be probed with a string_view.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
}  // namespace detail

class DeltaStore {
 public:
  using ColumnUpdates = std::unordered_map<std::string, DeltaRecord, detail::NameHash, std::equal_to<>>;
  using Updates = std::unordered_map<uint64_t, ColumnUpdates>;

  // An empty, clean store of the table.
  explicit DeltaStore(std::string table_path = {});

  // "<table path>.deltastore".
  static std::string path_for(const std::string& table_path);

  // Loads the table's store. A missing file gives an empty store; a file that
  // cannot be read or decoded is an error naming the file, never an empty
  // store (that would bring deleted rows back and revert updates).
  static Result<DeltaStore> load(const std::string& table_path);

  // Writes the store when it is dirty: a block of the changed rows appended
  // to the file (as above), or the whole store to a temporary file renamed
  // into place. Either is synced unless `sync` is false (durability "fast"),
  // with the directory when the file is new to this store. On failure the
  // store stays dirty and the file keeps its old contents.
  Status save(bool sync);

  // Records the new value of each named column of the row.
  void put_row(uint64_t row_id, const std::vector<std::pair<std::string, data::Value>>& values);
  // Records one cell update.
  void put(uint64_t row_id, const std::string& column, data::Value value);

  // Marks the rows deleted and drops their pending updates.
  void delete_rows(const std::vector<uint64_t>& row_ids);
  // Takes back the delete marks of the rows (rows a commit stored hidden and
  // shows in its last step).
  void restore_rows(const std::vector<uint64_t>& row_ids);

  // The pending value of a cell, or null when there is none.
  const data::Value* pending_value(uint64_t row_id, std::string_view column) const;

  // True when some pending update names the column, compared without regard
  // to ASCII letter case.
  bool has_updates_for_column(std::string_view column) const;

  // Removes every pending update and delete; the store becomes dirty so that
  // a following save writes an empty store.
  void clear();

  const std::string& table_path() const { return table_path_; }
  const RowIdSet& deleted() const { return deleted_; }
  const Updates& updates() const { return updates_; }
  uint64_t next_seq() const { return next_seq_; }
  bool dirty() const { return dirty_; }
  // No pending updates and no pending deletes.
  bool empty() const { return deleted_.empty() && updates_.empty(); }

  // The whole store in the file form, without appended blocks.
  std::vector<uint8_t> encode() const;
  // Decodes a file's bytes, appended blocks included; errors describe the
  // problem (without the path).
  static Result<DeltaStore> decode(std::string table_path, std::span<const uint8_t> bytes);

 private:
  // The file as this store last read or wrote it.
  struct FileMark {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const FileMark&) const = default;
  };
  static FileMark mark_of(const struct ::stat& sb);

  void insert_record(DeltaRecord record);
  // Drops every pending update of the row.
  void erase_row_updates(uint64_t row_id);
  // The block of the rows changed since the file was last in step.
  std::vector<uint8_t> encode_changes() const;
  // Applies one block's payload.
  Status apply_changes(std::span<const uint8_t> payload);
  // Appends the changed rows to the file; false when the file is not as this
  // store left it, or would grow past its bound.
  Result<bool> append_changes(const std::string& path, bool sync);
  void note_in_step(std::optional<FileMark> mark, bool directory_synced);

  std::string table_path_;
  RowIdSet deleted_;
  Updates updates_;
  uint64_t next_seq_ = 1;
  bool dirty_ = false;

  std::optional<FileMark> on_disk_;  // none: the next save writes the whole store
  uint64_t whole_size_ = 0;          // length of the whole store last written or read
  uint64_t decoded_size_ = 0;        // bytes decode took, blocks included
  bool directory_synced_ = false;    // the file's directory entry is known to be synced
  std::unordered_set<uint64_t> changed_rows_;  // put, deleted or restored since in step
  bool cleared_ = false;                       // cleared since: only a whole write says so
  // Pending records per column name in ASCII lower case: reads ask it for
  // their filter's columns once per statement.
  std::unordered_map<std::string, uint64_t, detail::NameHash, std::equal_to<>> column_records_;
};

}  // namespace zarn::storage
