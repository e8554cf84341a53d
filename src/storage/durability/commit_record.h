// A commit over several tables made all or nothing across a crash.
//
// The committer holds every table's exclusive lock. For each table it first
// writes the table's store of pending deletes and cell updates as the commit
// leaves it ("<table>.txn.deltastore", the ".deltastore" form), then a link
// naming the commit record and every table of the commit ("<table>.txn.meta",
// by rename), then the record ("<first table>.<token>.txncommit.meta"): the
// record whole on disk is the commit point. After it each table's new store
// is renamed over its ".deltastore"; then the record goes, then the links.
//
// An open of a table that has a link whose committer is gone (the table's
// exclusive lock is to be had) settles the table's share: the new store is
// moved into place when the record the link names is there, and dropped when
// it is not (the commit never reached its point, or every share was already
// shown). The last table to let go of its link removes the record first. A
// store no link names is dropped. Code that knows nothing of links reads the
// table as it was before the commit.
//
// Link: "ZTXL", u64 token, record path, u32 count, count x table path, u32
// CRC-32 of the bytes before it; a path is a u32 length and its bytes.
// Record: "ZTXC", u64 token, u32 CRC-32. Little-endian.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zarn::storage {

// "<table>.txn.deltastore" and "<table>.txn.meta".
std::string commit_store_path(const std::string& table_path);
std::string commit_link_path(const std::string& table_path);

// One commit over several tables, run by the thread that holds all their
// exclusive locks. While it lives, opens in this process leave the tables'
// links alone. Dropped before `commit` succeeded, it removes what it wrote.
class MultiTableCommit {
 public:
  // `tables` in the order the locks were taken; `sync` unless durability is
  // "fast".
  MultiTableCommit(std::vector<std::string> tables, bool sync);
  ~MultiTableCommit();
  MultiTableCommit(const MultiTableCommit&) = delete;
  MultiTableCommit& operator=(const MultiTableCommit&) = delete;

  // Writes the table's store as the commit leaves it.
  Status stage(const std::string& table, std::string_view store_bytes);
  // Writes every table's link, then the record: the commit point. Every
  // table must have been staged.
  Status commit();
  bool committed() const { return committed_; }
  // After the commit point: moves the table's new store into place (made
  // durable by `finish`).
  Status publish(const std::string& table);
  // After every table is published: syncs, removes the record, then the links.
  Status finish();

 private:
  std::vector<std::string> tables_;
  bool sync_;
  uint64_t token_;
  std::string record_;
  bool committed_ = false;
};

// Settles what a killed committer left for the table (see above). Nothing
// to do, a link of a commit still running in this process, or a lock held
// elsewhere (its committer may be at work) change nothing. A link that
// cannot be read is an invalid-data error naming it.
Status settle_interrupted_commit(const std::string& table_path);

}  // namespace zarn::storage
