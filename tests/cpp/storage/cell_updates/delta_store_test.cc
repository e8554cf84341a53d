#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include <unistd.h>

#include "common/fs.h"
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

}  // namespace
}  // namespace zarn::storage
