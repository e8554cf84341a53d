#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <functional>
#include <optional>
#include <random>

#include <sys/stat.h>
#include <unistd.h>

#include "common/files/fs.h"
#include "common/files/fs_faults.h"
#include "storage/cell_updates/delta_store.h"

namespace zarn::storage {
namespace {

namespace stdfs = std::filesystem;
using data::Value;

class DeltaStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("ZARN_TEST_TMP");
    dir_ = stdfs::path(base ? base : stdfs::temp_directory_path().string()) /
           ("zarn_delta_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
    table_ = (dir_ / "orders.zarn").string();
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  std::string store_file() const { return DeltaStore::path_for(table_); }

  stdfs::path dir_;
  std::string table_;
};

Value bytes(Value (*make)(Value::Bytes), std::string_view s) { return make(Value::Bytes(s.begin(), s.end())); }

// Values of every kind, Json inside an array included.
std::vector<std::pair<std::string, Value>> every_kind() {
  auto doc = data::JsonDoc::parse(R"({"a":[1,-2,2.5,"x",null,true],"b":{}})");
  return {{"null", Value::null()}, {"bool", Value::boolean(true)}, {"i8", Value::int8(-1)},
          {"i16", Value::int16(-2)}, {"i32", Value::int32(-3)}, {"i64", Value::int64(-4)},
          {"u8", Value::uint8(5)}, {"u16", Value::uint16(6)}, {"u32", Value::uint32(7)},
          {"u64", Value::uint64(UINT64_MAX)}, {"f32", Value::float32(0.25f)}, {"f64", Value::float64(1e300)},
          {"str", Value::string("t\xc3\xa9xt")}, {"bin", bytes(Value::binary, std::string("\0\1", 2))},
          {"blob", bytes(Value::blob, "b")}, {"vec", Value::fixed_list_of(std::vector<float>{1, 2})},
          {"json", Value::json(doc)}, {"ts", Value::timestamp(-9)}, {"date", Value::date(3)},
          {"arr", Value::array({Value::json(doc), Value::array({Value::int64(1)}), Value::null()})}};
}

TEST_F(DeltaStoreTest, RecordingReplacesACellAndCountsSequence) {
  DeltaStore store(table_);
  EXPECT_FALSE(store.dirty());
  store.put_row(7, {{"a", Value::int64(1)}, {"b", Value::string("x")}});
  store.put(7, "a", Value::int64(2));
  EXPECT_TRUE(store.dirty());
  EXPECT_EQ(*store.pending_value(7, "a"), Value::int64(2));
  EXPECT_EQ(store.updates().at(7).at("a").seq, 3u);
  EXPECT_EQ(store.next_seq(), 4u);
  EXPECT_EQ(store.pending_value(7, "A"), nullptr);
  EXPECT_EQ(store.pending_value(8, "a"), nullptr);
  EXPECT_TRUE(store.has_updates_for_column("A"));
  EXPECT_FALSE(store.has_updates_for_column("c"));
}

TEST_F(DeltaStoreTest, DeletingDropsEarlierUpdatesOnly) {
  DeltaStore store(table_);
  store.put(4, "a", Value::int64(1));
  store.delete_rows({9, 4});
  store.put(9, "a", Value::int64(2));
  EXPECT_EQ(store.pending_value(4, "a"), nullptr);
  EXPECT_NE(store.pending_value(9, "a"), nullptr);
  EXPECT_EQ(store.deleted().ids(), (std::vector<uint64_t>{4, 9}));
}

// Whether some pending update names a column follows every way records come
// and go (ASCII case ignored), in memory and through a load of appended blocks.
TEST_F(DeltaStoreTest, ColumnsWithPendingUpdatesFollowPutsDeletesAndClears) {
  DeltaStore store(table_);
  store.put(1, "Price", Value::int64(1));
  store.put(2, "price", Value::int64(2));
  store.put(2, "PRICE", Value::int64(3));  // another column name, same column to a reader
  ASSERT_TRUE(store.save(false).ok());
  store.delete_rows({1});
  EXPECT_TRUE(store.has_updates_for_column("price"));
  store.delete_rows({2});
  EXPECT_FALSE(store.has_updates_for_column("price"));
  store.put(3, "qty", Value::int64(3));
  ASSERT_TRUE(store.save(false).ok());
  auto loaded = DeltaStore::load(table_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded->has_updates_for_column("PRICE"));
  EXPECT_TRUE(loaded->has_updates_for_column("QTY"));
  loaded->clear();
  EXPECT_FALSE(loaded->has_updates_for_column("qty"));
}

TEST_F(DeltaStoreTest, SaveAndLoadRoundTrip) {
  DeltaStore store(table_);
  store.delete_rows({9, 4});
  store.put_row(1, every_kind());
  store.put(2, "s", Value::string("two"));
  ASSERT_TRUE(store.save(true).ok());
  EXPECT_FALSE(store.dirty());
  EXPECT_FALSE(fs::exists(store_file() + ".tmp"));

  // The deleted ids lead the file, ascending.
  std::string file = *fs::read_file(store_file());
  EXPECT_EQ(file.substr(0, 24), std::string("\2\0\0\0\0\0\0\0\4\0\0\0\0\0\0\0\x09\0\0\0\0\0\0\0", 24));

  auto loaded = DeltaStore::load(table_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_FALSE(loaded->dirty());
  EXPECT_TRUE(loaded->deleted().has_index());
  EXPECT_EQ(loaded->deleted().ids(), store.deleted().ids());
  EXPECT_EQ(loaded->updates(), store.updates());
  EXPECT_EQ(loaded->next_seq(), store.next_seq());
}

TEST_F(DeltaStoreTest, SavesOnlyWhenDirty) {
  DeltaStore store(table_);
  ASSERT_TRUE(store.save(true).ok());
  EXPECT_FALSE(fs::exists(store_file()));

  store.put(1, "a", Value::int64(1));
  store.clear();
  ASSERT_TRUE(store.save(false).ok());
  // deleted_count 0, record_count 0, next_seq 1.
  EXPECT_EQ(*fs::read_file(store_file()), std::string("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\1\0\0\0\0\0\0\0", 24));
}

TEST_F(DeltaStoreTest, MissingFileLoadsEmptyAndClean) {
  auto loaded = DeltaStore::load(table_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded->empty());
  EXPECT_FALSE(loaded->dirty());
  EXPECT_EQ(loaded->next_seq(), 1u);
}

TEST_F(DeltaStoreTest, StoredNextSeqIsKept) {
  DeltaStore store(table_);
  store.put(1, "a", Value::int64(1));
  store.put(1, "b", Value::int64(2));
  std::vector<uint8_t> bytes = store.encode();
  bytes[bytes.size() - 8] = 1;  // an older next_seq than the records' seq
  auto decoded = DeltaStore::decode(table_, bytes);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->next_seq(), 1u);
  EXPECT_EQ(decoded->updates().at(1).at("b").seq, 2u);
}

// A store that cannot be read fails the load with an error naming the file,
// never an empty store: deleted rows would come back and updates revert.
TEST_F(DeltaStoreTest, UnreadableStoreIsAnErrorNamingTheFile) {
  DeltaStore store(table_);
  store.delete_rows({3});
  store.put(1, "a", Value::string("abc"));
  ASSERT_TRUE(store.save(true).ok());
  std::string file = *fs::read_file(store_file());

  ASSERT_TRUE(fs::write_file_atomic(store_file(), file.substr(0, file.size() - 12), false).ok());
  auto cut = DeltaStore::load(table_);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind, ErrorKind::InvalidData);
  EXPECT_NE(cut.error().message.find(store_file()), std::string::npos) << cut.error().message;

  std::string bad_kind = file;
  bad_kind[8 + 8 + 8 + 8 + 8 + 1] = 20;  // the value's kind index
  ASSERT_TRUE(fs::write_file_atomic(store_file(), bad_kind, false).ok());
  auto bad = DeltaStore::load(table_);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message.find("expected struct DeltaRecord with 5 elements"), std::string::npos)
      << bad.error().message;

  stdfs::remove(store_file());
  stdfs::create_directory(store_file());
  auto unreadable = DeltaStore::load(table_);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_NE(unreadable.error().message.find(store_file()), std::string::npos);
}

// Cuts and bit flips of a valid file: decoding never crashes, and every cut
// short of the full file fails.
TEST_F(DeltaStoreTest, FuzzTruncationsAndBitFlips) {
  DeltaStore store(table_);
  store.delete_rows({1, 5, 9});
  store.put_row(2, every_kind());
  const std::vector<uint8_t> file = store.encode();
  for (size_t cut = 0; cut < file.size(); ++cut) {
    EXPECT_FALSE(DeltaStore::decode(table_, std::span(file.data(), cut)).ok()) << cut;
  }
  std::mt19937_64 rng(11);
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> bytes = file;
    bytes[rng() % bytes.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    (void)DeltaStore::decode(table_, bytes);
  }
}

// The store as a load of its file gives it.
void expect_same(const DeltaStore& loaded, const DeltaStore& store, const std::string& step) {
  EXPECT_EQ(loaded.deleted().ids(), store.deleted().ids()) << step;
  EXPECT_EQ(loaded.updates(), store.updates()) << step;
  EXPECT_EQ(loaded.next_seq(), store.next_seq()) << step;
}

uint64_t inode_of(const std::string& path) {
  struct stat sb {};
  return ::stat(path.c_str(), &sb) == 0 ? uint64_t(sb.st_ino) : 0;
}

// Saves after small changes append the changed rows to the file instead of
// writing it anew; every step loads back as the store holds it, whatever
// mix of updates, deletes, restores and updates after deletes it made.
TEST_F(DeltaStoreTest, SmallChangesAreAppendedAndLoadBackExactly) {
  DeltaStore store(table_);
  for (uint64_t id = 1; id <= 200; ++id) store.put(id, "a", Value::int64(int64_t(id)));
  store.delete_rows({150, 151});
  ASSERT_TRUE(store.save(true).ok());
  const uint64_t inode = inode_of(store_file());
  const uint64_t whole = stdfs::file_size(store_file());

  using Step = std::function<void(DeltaStore&)>;
  const std::vector<std::pair<std::string, Step>> steps = {
      {"update", [](DeltaStore& s) { s.put(3, "a", Value::int64(-3)); }},
      {"new column", [](DeltaStore& s) { s.put(3, "b", Value::string("x")); }},
      {"delete with updates", [](DeltaStore& s) { s.delete_rows({3, 4}); }},
      {"update after delete", [](DeltaStore& s) { s.put(4, "a", Value::int64(44)); }},
      {"delete then update in one save",
       [](DeltaStore& s) {
         s.put(5, "a", Value::int64(55));
         s.delete_rows({5});
         s.put(5, "b", Value::int64(56));
       }},
      {"restore", [](DeltaStore& s) { s.restore_rows({150, 3}); }},
      {"delete then restore in one save",
       [](DeltaStore& s) {
         s.delete_rows({6});
         s.restore_rows({6});
       }},
      {"every kind", [](DeltaStore& s) { s.put_row(7, every_kind()); }},
      {"row never seen", [](DeltaStore& s) { s.put(1000, "a", Value::null()); }},
  };
  for (const auto& [name, step] : steps) {
    step(store);
    ASSERT_TRUE(store.save(true).ok()) << name;
    EXPECT_EQ(inode_of(store_file()), inode) << name << ": written anew";
    auto loaded = DeltaStore::load(table_);
    ASSERT_TRUE(loaded.ok()) << name << ": " << loaded.error().message;
    expect_same(*loaded, store, name);
  }
  EXPECT_GT(stdfs::file_size(store_file()), whole);

  // A loaded store appends after what it read.
  auto reopened = DeltaStore::load(table_);
  ASSERT_TRUE(reopened.ok());
  reopened->put(8, "a", Value::int64(8));
  ASSERT_TRUE(reopened->save(false).ok());
  EXPECT_EQ(inode_of(store_file()), inode);
  expect_same(*DeltaStore::load(table_), *reopened, "after reopen");

  // clear() is written whole.
  reopened->clear();
  ASSERT_TRUE(reopened->save(false).ok());
  EXPECT_EQ(*fs::read_file(store_file()), std::string("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\1\0\0\0\0\0\0\0", 24));
}

// The file grows by appends to at most about twice its last whole write (or
// 64 KiB), then is written whole again.
TEST_F(DeltaStoreTest, AppendsAreBoundedByAWholeRewrite) {
  DeltaStore store(table_);
  for (uint64_t id = 1; id <= 5000; ++id) store.put(id, "a", Value::int64(int64_t(id)));
  ASSERT_TRUE(store.save(false).ok());
  const uint64_t whole = stdfs::file_size(store_file());
  uint64_t largest = 0;
  int rewrites = 0;
  uint64_t inode = inode_of(store_file());
  for (int i = 0; i < 20000; ++i) {
    store.put(uint64_t(i % 5000) + 1, "a", Value::int64(i));
    ASSERT_TRUE(store.save(false).ok());
    largest = std::max<uint64_t>(largest, stdfs::file_size(store_file()));
    if (inode_of(store_file()) != inode) {
      ++rewrites;
      inode = inode_of(store_file());
    }
  }
  EXPECT_LE(largest, 2 * whole);
  EXPECT_GE(rewrites, 1);
  EXPECT_LE(rewrites, 20);
  expect_same(*DeltaStore::load(table_), store, "bounded");
}

// A block cut short at the end of the file is an append a crash stopped
// (never acknowledged): the load gives the store before it, and the next
// save writes the whole store, so no garbage stays in the middle. A damaged
// block with more bytes after it is invalid data.
TEST_F(DeltaStoreTest, ABlockCutShortIsDroppedAndADamagedOneInTheMiddleFails) {
  DeltaStore store(table_);
  store.put(1, "a", Value::int64(1));
  store.delete_rows({9});
  ASSERT_TRUE(store.save(true).ok());
  const std::string before = *fs::read_file(store_file());
  const DeltaStore first = store;
  store.put(2, "s", Value::string("two"));
  store.restore_rows({9});
  ASSERT_TRUE(store.save(true).ok());
  const std::string with_block = *fs::read_file(store_file());
  ASSERT_GT(with_block.size(), before.size());

  for (size_t cut = before.size(); cut < with_block.size(); ++cut) {
    std::vector<uint8_t> bytes(with_block.begin(), with_block.begin() + ptrdiff_t(cut));
    auto decoded = DeltaStore::decode(table_, bytes);
    ASSERT_TRUE(decoded.ok()) << cut << ": " << decoded.error().message;
    expect_same(*decoded, first, "cut at " + std::to_string(cut));
  }
  ASSERT_TRUE(fs::write_file_atomic(store_file(), with_block.substr(0, with_block.size() - 3), false).ok());
  auto torn = DeltaStore::load(table_);
  ASSERT_TRUE(torn.ok());
  torn->put(3, "a", Value::int64(3));
  ASSERT_TRUE(torn->save(false).ok());
  EXPECT_EQ(*fs::read_file(store_file()), [&] {
    auto bytes = torn->encode();
    return std::string(bytes.begin(), bytes.end());
  }());

  // A flipped byte in the first of two blocks.
  ASSERT_TRUE(fs::write_file_atomic(store_file(), with_block, false).ok());
  auto again = DeltaStore::load(table_);
  ASSERT_TRUE(again.ok());
  again->put(4, "a", Value::int64(4));
  ASSERT_TRUE(again->save(false).ok());
  std::string damaged = *fs::read_file(store_file());
  ASSERT_GT(damaged.size(), with_block.size());
  damaged[before.size() + 20] ^= 1;
  ASSERT_TRUE(fs::write_file_atomic(store_file(), damaged, false).ok());
  auto bad = DeltaStore::load(table_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, ErrorKind::InvalidData);
  EXPECT_NE(bad.error().message.find("fails its checksum"), std::string::npos) << bad.error().message;
}

// Bytes after the last whole block: only an append the end of the file cuts
// short, a last block failing its checksum or a tail of zeros (what a system
// crash leaves of an append never synced) is dropped (the load gives the
// store before it); any other bytes
// that do not read as a block are invalid data naming the file and where the
// bad block starts, never a silent loss of the blocks after it.
TEST_F(DeltaStoreTest, OnlyAnAppendCutShortAtTheEndIsDroppedOtherDamageFails) {
  DeltaStore store(table_);
  for (uint64_t id = 1; id <= 4; ++id) store.put(id, "a", Value::int64(int64_t(id)));
  ASSERT_TRUE(store.save(false).ok());
  // states[k] and ends[k]: the store and the file's length after save k; save
  // 0 is the whole store, saves 1..3 append one block each.
  std::vector<DeltaStore> states = {store};
  std::vector<size_t> ends = {size_t(stdfs::file_size(store_file()))};
  const std::vector<std::function<void(DeltaStore&)>> changes = {
      [](DeltaStore& s) { s.put(2, "a", Value::string("two")); },
      [](DeltaStore& s) { s.delete_rows({3}); },
      [](DeltaStore& s) { s.put(5, "b", Value::int64(5)); },
  };
  for (const auto& change : changes) {
    change(store);
    ASSERT_TRUE(store.save(false).ok());
    states.push_back(store);
    ends.push_back(size_t(stdfs::file_size(store_file())));
  }
  const std::string file = *fs::read_file(store_file());
  ASSERT_EQ(file.size(), ends[3]);

  auto flip = [&](size_t at) {
    std::string bytes = file;
    bytes[at] ^= 0x01;
    return bytes;
  };
  auto with_length = [&](size_t block_at, uint64_t length) {
    std::string bytes = file;
    std::memcpy(bytes.data() + block_at + 8, &length, 8);
    return bytes;
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<size_t> failing_block;  // where the error points; none: loads as states[kept]
    size_t kept = 3;
  };
  const std::vector<Case> cases = {
      {"whole file", file, std::nullopt, 3},
      {"damaged tag of a middle block", flip(ends[1] + 2), ends[1]},
      {"damaged tag of the first block", flip(ends[0]), ends[0]},
      {"damaged tag of the last block, full length", flip(ends[2] + 7), ends[2]},
      {"damaged tag of the last block, cut short", flip(ends[2]).substr(0, ends[3] - 2), ends[2]},
      {"flipped payload byte of a middle block", flip(ends[1] + 16 + 3), ends[1]},
      {"flipped payload byte of the last block", flip(ends[3] - 5), std::nullopt, 2},
      {"flipped CRC byte of the last block", flip(ends[3] - 1), std::nullopt, 2},
      {"zeros in place of the last block", file.substr(0, ends[2]) + std::string(ends[3] - ends[2], '\0'), std::nullopt, 2},
      {"middle block's length past any append", with_length(ends[1], uint64_t(1) << 40), ends[1]},
      {"middle block's length one short", with_length(ends[1], ends[2] - ends[1] - 16 - 4 - 1), ends[1]},
      {"zeros after the last block", file + std::string(64, '\0'), std::nullopt, 3},
      {"a zero-length block after the last block, then more", file + std::string(16, '\0') + "x", ends[3]},
      {"fewer bytes than a header after the last block", file + std::string(15, '\x7f'), std::nullopt, 3},
  };
  auto check = [&](const std::string& name, const std::string& bytes, std::optional<size_t> failing_block,
                   size_t kept) {
    ASSERT_TRUE(fs::write_file_atomic(store_file(), bytes, false).ok());
    auto loaded = DeltaStore::load(table_);
    if (failing_block) {
      ASSERT_FALSE(loaded.ok()) << name;
      EXPECT_EQ(loaded.error().kind, ErrorKind::InvalidData) << name;
      EXPECT_NE(loaded.error().message.find(store_file()), std::string::npos) << name << ": " << loaded.error().message;
      EXPECT_NE(loaded.error().message.find("byte " + std::to_string(*failing_block)), std::string::npos)
          << name << ": " << loaded.error().message;
    } else {
      ASSERT_TRUE(loaded.ok()) << name << ": " << loaded.error().message;
      expect_same(*loaded, states[kept], name);
    }
  };
  for (const Case& c : cases) check(c.name, c.bytes, c.failing_block, c.kept);
  // A cut anywhere in the last block drops just that block.
  for (size_t cut = ends[2]; cut < ends[3]; ++cut) {
    check("cut at " + std::to_string(cut), file.substr(0, cut), std::nullopt, 2);
  }
}

// A file another writer replaced or appended to since this store last read
// or wrote it is written whole, never appended to.
TEST_F(DeltaStoreTest, AFileChangedByAnotherWriterIsWrittenWhole) {
  DeltaStore mine(table_);
  mine.put(1, "a", Value::int64(1));
  ASSERT_TRUE(mine.save(false).ok());
  auto other = DeltaStore::load(table_);
  ASSERT_TRUE(other.ok());
  other->put(2, "a", Value::int64(2));
  ASSERT_TRUE(other->save(false).ok());  // appended
  mine.put(3, "a", Value::int64(3));
  ASSERT_TRUE(mine.save(false).ok());
  expect_same(*DeltaStore::load(table_), mine, "after another's append");

  auto third = DeltaStore::load(table_);
  ASSERT_TRUE(third.ok());
  third->clear();
  third->put(5, "a", Value::int64(5));
  ASSERT_TRUE(third->save(false).ok());  // written anew
  mine.put(6, "a", Value::int64(6));
  ASSERT_TRUE(mine.save(false).ok());
  expect_same(*DeltaStore::load(table_), mine, "after another's rewrite");
}

// A failed append (a short write, a failed sync) leaves the file as it was
// and the store dirty; the next save writes everything.
TEST_F(DeltaStoreTest, AFailedAppendLeavesTheFileAsItWas) {
  DeltaStore first(table_);
  first.put(1, "a", Value::int64(1));
  ASSERT_TRUE(first.save(true).ok());
  const std::string before = *fs::read_file(store_file());
  for (auto [op, kind] : {std::pair{fs::FaultOp::Write, fs::FaultKind::ShortWrite},
                          std::pair{fs::FaultOp::Write, fs::FaultKind::NoSpace},
                          std::pair{fs::FaultOp::Sync, fs::FaultKind::Io}}) {
    ASSERT_TRUE(fs::write_file_atomic(store_file(), before, false).ok());
    auto store = DeltaStore::load(table_);
    ASSERT_TRUE(store.ok());
    store->put(2, "a", Value::int64(2));
    {
      fs::ScopedFault fault(op, 0, kind);
      EXPECT_FALSE(store->save(true).ok());
    }
    EXPECT_TRUE(store->dirty());
    EXPECT_EQ(*fs::read_file(store_file()), before);
    ASSERT_TRUE(store->save(true).ok());
    expect_same(*DeltaStore::load(table_), *store, "after the failure");
  }
}

}  // namespace
}  // namespace zarn::storage
