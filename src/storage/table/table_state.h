// The one state per table that everything this process derives from the
// table's contents hangs off (answers about its columns, group codes,
// statistics ...).
//
// A table's `TableState` hands out its derived parts for one stamp of the
// table (its change counter, its file's modification time and identity).
// When the stamp moves, or this process announces a change it makes before
// the counter moves (`TableState::moved`, from inside a deferral scope), the
// state starts a new, empty set of parts: every derived part goes with one
// move, and no part checks the counter or is invalidated on its own. A
// caller that derives something takes the parts first and stores into them
// after: a change meanwhile leaves what it stores in parts nobody is handed
// any more.
//
// A path has one state (`table_state`): the registry keeps the states of the
// most recently used tables, and a state someone still holds is never made
// twice, so that every reader and writer of the table meets the same parts.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace zarn::storage {

// A table file's modification time; (0, 0) when it cannot be read. Named
// apart from the engine's FileTime and the delete patches' FileIdentity: a
// program holds one type of a name, and a header may meet both.
struct StampTime {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  auto operator<=>(const StampTime&) const = default;
};
StampTime file_modification_time(const std::string& path);

// Which file a path names: a table file replaced by another (a rewrite
// through a rename) is a different file even with an older time.
struct StampIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const StampIdentity&) const = default;
};

// What the derived parts are made for.
struct TableStamp {
  StampTime modified;
  uint64_t epoch = 0;
  StampIdentity file;
  bool operator==(const TableStamp&) const = default;
};
// The current stamp of a table: its file's modification time and identity
// and its counter.
TableStamp current_table_stamp(const std::string& table_path);

// The parts derived from one stamp of a table: one object of each kind,
// made empty on first use. A kind is any default-constructible type that
// guards itself against concurrent use.
class DerivedParts {
 public:
  template <class T>
  std::shared_ptr<T> get() {
    static const size_t kind = next_kind();
    std::lock_guard hold(lock_);
    if (kind >= parts_.size()) parts_.resize(kind + 1);
    if (!parts_[kind]) parts_[kind] = std::make_shared<T>();
    return std::static_pointer_cast<T>(parts_[kind]);
  }

 private:
  static size_t next_kind();

  std::mutex lock_;
  std::vector<std::shared_ptr<void>> parts_;
};

class TableState {
 public:
  explicit TableState(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }
  // The parts for the table as `now` shows it: new ones when the stamp is
  // not the one the current parts were made for.
  std::shared_ptr<DerivedParts> parts(const TableStamp& now);
  // The same for the stamp the table has now.
  std::shared_ptr<DerivedParts> parts() { return parts(current_table_stamp(path_)); }
  // This process changed the table (or is changing it, before its counter
  // moves): every derived part goes.
  void moved();

  // A write of this process that leaves the table file as it is (an append
  // to the row log), under the table's locks. Before it: the current parts
  // when they were made for a stamp with the counter `epoch` (the counter
  // now), so that nothing moved the table since; null otherwise. After it,
  // with those parts and the counter the write left: when they are still
  // the current ones, new empty parts for the same file and time with that
  // counter, which the caller fills with what the write did not change;
  // null otherwise. Neither looks at the file: a change the writer did not
  // make shows in the next stamp taken from it.
  std::shared_ptr<DerivedParts> parts_at_epoch(uint64_t epoch);
  std::shared_ptr<DerivedParts> parts_after_own_write(const std::shared_ptr<DerivedParts>& before, uint64_t epoch);

 private:
  const std::string path_;
  std::shared_mutex lock_;
  TableStamp stamp_;
  std::shared_ptr<DerivedParts> parts_;
};

// Number of the most recently used tables whose states the registry keeps.
inline constexpr size_t kKeptTableStates = 128;

// The state of the table at `path` (made on first use).
std::shared_ptr<TableState> table_state(const std::string& path);

// The derived parts of the table at `path` as it stands now.
inline std::shared_ptr<DerivedParts> derived_parts(const std::string& path) { return table_state(path)->parts(); }

}  // namespace zarn::storage
