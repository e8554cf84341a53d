// The change log beside an index file: what a stopped append leaves is
// dropped, other damage is invalid data, and a log that names another index
// file (a whole write stopped before its new log) is ignored, so its changes
// are never applied twice.
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <map>

#include "common/files/fs.h"
#include "storage/index/index_catalog.h"
#include "storage/index/index_log.h"
#include "storage/index/index_maintenance.h"
#include "support/scratch_dir.h"

namespace zarn::storage {
namespace {

using data::Value;
using testing::ScratchDir;
using K = IndexKey;
using Bytes = std::vector<uint8_t>;

Bytes read_bytes(const std::filesystem::path& path) {
  auto s = fs::read_file(path.native());
  EXPECT_TRUE(s.ok());
  return s.ok() ? Bytes(s->begin(), s->end()) : Bytes{};
}

void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                               static_cast<std::streamsize>(bytes.size()));
}

// An index file of a few bytes and its log with three records of changes.
struct LoggedFile {
  ScratchDir dir;
  std::filesystem::path file = dir / "t_i.btidx";
  Bytes base = {1, 2, 3, 4, 5};
  std::vector<size_t> ends;  // the log's size after its header and each record

  LoggedFile() {
    write_bytes(file, base);
    auto log = IndexLogFile::start(file, base);
    EXPECT_TRUE(log.ok());
    ends.push_back((*log)->end());
    const std::vector<std::vector<IndexChange>> records = {
        {{true, K::integer(1), 10}, {true, K::string("a"), 11}},
        {{false, K::integer(1), 10}},
        {{true, K::composite(1, {K::integer(2), K::null()}), 12}}};
    for (const auto& record : records) {
      EXPECT_TRUE((*log)->append(record).ok());
      ends.push_back((*log)->end());
    }
  }

  std::filesystem::path log() const { return index_log_path(file); }
};

size_t changes_in_records(size_t records) { return std::vector<size_t>{0, 2, 3, 4}[records]; }

TEST(IndexLog, ChangesReadBackInOrder) {
  LoggedFile f;
  auto replay = read_index_log(f.file, f.base);
  ASSERT_TRUE(replay.ok()) << replay.error().message;
  EXPECT_TRUE(replay->extends);
  EXPECT_EQ(replay->end, f.ends.back());
  ASSERT_EQ(replay->changes.size(), 4u);
  EXPECT_TRUE(replay->changes[0].add);
  EXPECT_EQ(replay->changes[1].key, K::string("a"));
  EXPECT_FALSE(replay->changes[2].add);
  EXPECT_EQ(replay->changes[2].row_id, 10u);
  EXPECT_EQ(replay->changes[3].key, K::composite(1, {K::integer(2), K::null()}));
}

TEST(IndexLog, WhatAStoppedAppendLeavesIsDropped) {
  LoggedFile f;
  const Bytes whole = read_bytes(f.log());
  // Cut anywhere inside the last record, or short of its frame.
  for (size_t cut = f.ends[2]; cut < f.ends[3]; ++cut) {
    write_bytes(f.log(), Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)));
    auto replay = read_index_log(f.file, f.base);
    ASSERT_TRUE(replay.ok()) << cut;
    EXPECT_EQ(replay->changes.size(), changes_in_records(2)) << cut;
    EXPECT_EQ(replay->end, f.ends[2]) << cut;
  }
  // A last record failing its CRC, and a tail of zeros.
  Bytes torn = whole;
  torn.back() ^= 0xFF;
  Bytes zeros = whole;
  zeros.insert(zeros.end(), 64, 0);
  for (const auto& [bytes, records] : {std::pair{torn, size_t{2}}, std::pair{zeros, size_t{3}}}) {
    write_bytes(f.log(), bytes);
    auto replay = read_index_log(f.file, f.base);
    ASSERT_TRUE(replay.ok());
    EXPECT_EQ(replay->changes.size(), changes_in_records(records));
    EXPECT_EQ(replay->end, f.ends[records]);
  }
  // The next append writes over the dropped bytes.
  write_bytes(f.log(), torn);
  auto log = IndexLogFile::open(f.file, f.ends[2]);
  ASSERT_TRUE(log.ok());
  ASSERT_TRUE((*log)->append(std::vector<IndexChange>{{true, K::integer(9), 99}}).ok());
  auto replay = read_index_log(f.file, f.base);
  ASSERT_TRUE(replay.ok());
  ASSERT_EQ(replay->changes.size(), changes_in_records(2) + 1);
  EXPECT_EQ(replay->changes.back().row_id, 99u);
  EXPECT_EQ(replay->end, std::filesystem::file_size(f.log()));
}

TEST(IndexLog, DamageBeforeTheLastRecordIsInvalidData) {
  LoggedFile f;
  const Bytes whole = read_bytes(f.log());
  // A change's bytes, a CRC, a length (which would otherwise read as a
  // record cut short), of the first and of a middle record.
  for (size_t at : {f.ends[0] + 13, f.ends[0] + 9, f.ends[1] + 2, f.ends[1] + 14}) {
    Bytes damaged = whole;
    damaged[at] ^= 0x5A;
    write_bytes(f.log(), damaged);
    auto replay = read_index_log(f.file, f.base);
    ASSERT_FALSE(replay.ok()) << at;
    EXPECT_EQ(replay.error().kind, ErrorKind::InvalidData) << at;
  }
}

TEST(IndexLog, ALogNamingAnotherFileIsIgnored) {
  LoggedFile f;
  for (const Bytes& other : {Bytes{1, 2, 3, 4, 6}, Bytes{1, 2, 3, 4}, Bytes{}}) {
    auto replay = read_index_log(f.file, other);
    ASSERT_TRUE(replay.ok());
    EXPECT_FALSE(replay->extends);
    EXPECT_TRUE(replay->changes.empty());
  }
  // A log cut short in its header names no file.
  const Bytes whole = read_bytes(f.log());
  write_bytes(f.log(), Bytes(whole.begin(), whole.begin() + 10));
  auto replay = read_index_log(f.file, f.base);
  ASSERT_TRUE(replay.ok());
  EXPECT_FALSE(replay->extends);
}

// The ids under each key of the index as a fresh load finds it.
std::map<int64_t, RowIds> loaded_keys(const std::filesystem::path& dir) {
  auto m = load_index_catalog("t", dir);
  EXPECT_TRUE(m.ok());
  std::map<int64_t, RowIds> out;
  auto index = ensure_index_loaded(*m, "i");
  EXPECT_TRUE(index.ok());
  if (!index.ok()) return out;
  for (const auto& [key, ids] : std::get<BTreeEntries>((*index)->entries)) {
    RowIds sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    out[key.as_int()] = sorted;
  }
  return out;
}

TEST(IndexLog, SavesInsideAWriteAppendAndAWholeWriteStartsTheLogAgain) {
  ScratchDir dir;
  auto made = IndexManager::make_new("t", dir.path());
  ASSERT_TRUE(made.ok());
  IndexManager m = std::move(made).value();
  ASSERT_TRUE(create_index(m, "i", {"k"}, IndexKind::BTree, false, DataType::Int64).ok());
  ASSERT_TRUE(index_insert_rows(m, 1, {{"k", Value::int64(5)}}).ok());
  ASSERT_TRUE(save_index_catalog(m).ok());
  const auto file = dir / "indexes/t_i.btidx";
  const Bytes first = read_bytes(file);

  m.write_open = true;
  ASSERT_TRUE(index_insert_rows(m, 2, {{"k", Value::int64(5)}}).ok());
  ASSERT_TRUE(index_insert_rows(m, 3, {{"k", Value::int64(6)}}).ok());
  ASSERT_TRUE(save_index_catalog(m).ok());
  EXPECT_EQ(read_bytes(file), first);  // only the log grew
  const std::map<int64_t, RowIds> logged = {{5, {1, 2}}, {6, {3}}};
  EXPECT_EQ(loaded_keys(dir.path()), logged);
  const Bytes old_log = read_bytes(index_log_path(file));

  // Outside a write the file is written whole, with a new log.
  m.write_open = false;
  ASSERT_TRUE(m.loaded.at("i").remove(K::integer(5), 1));
  ASSERT_TRUE(save_index_catalog(m).ok());
  EXPECT_NE(read_bytes(file), first);
  const std::map<int64_t, RowIds> whole = {{5, {2}}, {6, {3}}};
  EXPECT_EQ(loaded_keys(dir.path()), whole);
  // A stop before the new log leaves the old one, which names the earlier
  // file: the changes it holds are in the file already and are not applied
  // again.
  write_bytes(index_log_path(file), old_log);
  EXPECT_EQ(loaded_keys(dir.path()), whole);
}

}  // namespace
}  // namespace zarn::storage
