/*
 * Exercises a table's write-ahead log from its exact bytes up to several threads appending at
 * once. Records are encoded either straight into strings or through a shared writer, which buffers
 * them until a flush or until its last handle goes; the tests then read the file back and decode
 * it. Decoding returns the whole records from the front and a stop reason where damage begins, so
 * a writer has to cut a torn tail before it appends. Damage is made by hand: wrong payloads under
 * a correct CRC, cut files, flipped bits and bytes added behind a live writer.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <unistd.h>
#include <zlib.h>

#include "common/files/fs.h"
#include "storage/durability/table_wal.h"

namespace zarn::storage {
namespace {

namespace stdfs = std::filesystem;

class TableWalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name joins the process id and the test name, so test processes running side by
    // side do not share a log. Removing it first clears what an earlier run with the same id may
    // have left.
    const char* base = std::getenv("ZARN_TEST_TMP");
    dir_ = stdfs::path(base ? base : stdfs::temp_directory_path().string()) /
           ("zarn_wal_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
    path_ = (dir_ / "orders.zarn.wal").string();
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  // Reads the file itself, so records still waiting in a writer's buffer do not show here until
  // they are flushed.
  std::string read_bytes() { return *fs::read_file(path_); }
  void write_bytes(const std::string& bytes) { ASSERT_TRUE(fs::write_file_atomic(path_, bytes, false).ok()); }

  // A bad header fails the read, while damage behind the header comes back as the result's stop,
  // next to the records decoded before it.
  WalDecoded decode_file() {
    auto contents = read_wal_header(path_);
    EXPECT_TRUE(contents.ok());
    return decode_wal_contents(*contents);
  }

  stdfs::path dir_;
  std::string path_;
};

using data::Value;

// Takes the factory as a function pointer, so one helper serves binary, blob and fixed_list. The
// string_view carries its length, which keeps zero bytes inside the value.
Value bytes_value(Value (*make)(Value::Bytes), std::string_view s) { return make(Value::Bytes(s.begin(), s.end())); }

// One value of every kind, nested arrays included.
std::map<std::string, Value> every_value_kind() {
  // Several values sit where a wrong width or sign would show: 200, 60000 and 4000000000 do not
  // fit the signed type of their size, and INT64_MIN and UINT64_MAX are the ends of their ranges.
  return {
      {"null", Value::null()}, {"bool", Value::boolean(true)}, {"i8", Value::int8(-5)},
      {"i16", Value::int16(-300)}, {"i32", Value::int32(-70000)}, {"i64", Value::int64(INT64_MIN)},
      {"u8", Value::uint8(200)}, {"u16", Value::uint16(60000)}, {"u32", Value::uint32(4000000000u)},
      {"u64", Value::uint64(UINT64_MAX)}, {"f32", Value::float32(0.1f)}, {"f64", Value::float64(-2.5)},
      {"str", Value::string("h\xc3\xa9llo")}, {"bin", bytes_value(Value::binary, std::string("\0\xff", 2))},
      {"blob", bytes_value(Value::blob, "blob")}, {"vec", bytes_value(Value::fixed_list, std::string(8, '\x3f'))},
      {"json", Value::json(data::JsonDoc::parse(R"({"a":[1,-2,"x",null,true],"b":{"c":2.5}})"))},
      {"ts", Value::timestamp(-1)}, {"date", Value::date(19000)},
      {"arr", Value::array({Value::string("a"), Value::null(), Value::array({Value::int64(5)}), Value::array({})})},
  };
}

WalRow sample_row(int i) {
  return WalRow{{"id", WalValue::integer(i)},
                {"name", WalValue::string("row " + std::to_string(i))},
                {"score", WalValue::real(i * 0.5)},
                {"flag", WalValue::boolean(i % 2 == 0)},
                {"data", WalValue::binary(std::string("\x00\xff", 2))},
                {"doc", WalValue::blob("blob bytes")},
                {"nothing", WalValue::null()}};
}

// Mixes changes inside transaction 5 with changes under 0, and includes the empty forms: a batch
// row without cells and an update without entries. The abort of 6 has no matching begin, since
// encoding and decoding treat each record by itself and do not pair them.
std::vector<WalRecord> sample_records() {
  return {
      WalInsert{7, 0, sample_row(1)},
      WalDelete{8, 0},
      WalMarker{99},
      WalBatchInsert{10, {sample_row(2), sample_row(3), WalRow{}}},
      WalBegin{5},
      WalInsert{11, 5, sample_row(4)},
      WalDelete{12, 5},
      WalUpdate{13, 5, every_value_kind()},
      WalUpdate{14, 0, {}},
      WalCommit{5},
      WalAbort{6},
  };
}

Status append_all(TableWal& wal, const std::vector<WalRecord>& records) {
  for (const auto& r : records) ZARN_TRY(wal.encode_change_record(r));
  return wal.flush();
}

// ASSERT_TRUE needs a function returning void, which is why the bytes come back through out. A
// failure leaves this helper but not the test that called it.
void append_record(std::string& out, const WalRecord& r, bool with_crc = true) {
  ASSERT_TRUE(encode_wal_record(r, 0, with_crc, out).ok());
}

// Copies the number as it lies in memory, which is little-endian on a little-endian host.
std::string le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// Frames a payload by hand, with a correct CRC.
std::string frame(uint8_t kind, const std::string& payload) {
  std::string rec(1, static_cast<char>(kind));
  // The kind is at byte 0, eight zero bytes follow, the payload length is at bytes 9 to 12 and the
  // payload starts at 13. The CRC comes last and covers everything before it, the kind and length
  // included.
  rec += std::string(8, '\0') + le32(static_cast<uint32_t>(payload.size())) + payload;
  return rec + le32(static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(rec.data()), rec.size())));
}

std::string header(uint32_t version) {
  // 8 bytes of magic, 4 of version and 12 zero bytes make the 24-byte header, with the number
  // given at creation left as zero.
  return std::string("ZARNWAL\0", 8) + le32(version) + std::string(12, '\0');
}

TEST(WalPath, ExtendsTheExtension) {
  EXPECT_EQ(wal_path("/d/orders.zarn"), "/d/orders.zarn.wal");
  // A table path without an extension just gains .wal; no .zarn is put in between.
  EXPECT_EQ(wal_path("/d/orders"), "/d/orders.wal");
}

TEST_F(TableWalTest, NewLogIsExactlyTheHeader) {
  // The eight bytes of this number all differ, so a swapped byte order would show in the
  // comparison below.
  auto wal = create_wal_file(path_, 0x0102030405060708ull);
  ASSERT_TRUE(wal.ok()) << wal.error().message;
  std::string want = std::string("ZARNWAL\0", 8) + std::string("\x02\0\0\0", 4) +
                     std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8) + std::string(4, '\0');
  EXPECT_EQ(read_bytes(), want);
  EXPECT_EQ((*wal)->record_count(), 0u);
}

TEST_F(TableWalTest, EveryRecordKindRoundTrips) {
  auto wal = create_wal_file(path_, 1);
  ASSERT_TRUE(wal.ok());
  auto records = sample_records();
  // A vector cell is stored as Binary and reads back as Binary.
  records.push_back(WalInsert{20, 0, WalRow{{"v", WalValue::vector(std::string(8, '\x01'))}}});
  // A record larger than the buffer is written through.
  records.push_back(WalInsert{21, 0, WalRow{{"big", WalValue::blob(std::string(100000, 'b'))}}});
  ASSERT_TRUE(append_all(**wal, records).ok());
  EXPECT_EQ((*wal)->record_count(), records.size());

  // The second record from the end is the vector insert. The expected list changes after the
  // append, so the writer was given a vector while the comparison wants a binary cell with the
  // same bytes.
  records[records.size() - 2] = WalInsert{20, 0, WalRow{{"v", WalValue::binary(std::string(8, '\x01'))}}};
  WalDecoded got = decode_file();
  EXPECT_FALSE(got.stop.has_value());
  ASSERT_EQ(got.records.size(), records.size());
  // The first record starts right behind the header, and each later offset adds the encoded size
  // of the record before it. This ties the reported offsets to the real layout and not just to the
  // order of records.
  uint64_t offset = kWalHeaderSize;
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(got.records[i].first, offset) << i;
    EXPECT_TRUE(got.records[i].second == records[i]) << i;
    std::string bytes;
    append_record(bytes, records[i], true);
    offset += bytes.size();
  }
  EXPECT_EQ(got.end, read_bytes().size());
}

TEST_F(TableWalTest, CommitRecordLayout) {
  std::string bytes;
  append_record(bytes, WalCommit{7}, true);
  // 1 byte of kind, 8 bytes, 4 of length, 8 of payload and 4 of CRC add up to 25; the CRC is taken
  // over the first 21.
  ASSERT_EQ(bytes.size(), 25u);
  EXPECT_EQ(bytes[0], 6);
  EXPECT_EQ(bytes.substr(9, 4), le32(8));
  EXPECT_EQ(bytes.substr(13, 8), std::string("\x07\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(bytes.substr(21), le32(static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), 21))));
}

TEST_F(TableWalTest, DamagedRecordsStopDecodingWithTheirReason) {
  std::string good;
  append_record(good, WalBegin{1}, true);
  std::string commit;
  append_record(commit, WalCommit{1}, true);
  std::string flipped = commit;
  // Byte 15 lies in the payload, which starts at 13, so the length stays right and the CRC check
  // is what reports the damage.
  flipped[15] ^= 0x10;
  // Row 1 with one cell: a two-byte name length of 1, the name a, then value tag 9, which the
  // decoder does not know.
  std::string bad_tag_cell = std::string("\x01\0\0\0\0\0\0\0", 8) + le32(1) + std::string("\x01\0", 2) + "a" + "\x09";
  // An Update of row 1 in transaction 2 with one entry "a" of these value bytes.
  auto update = [](const std::string& value_len, const std::string& value) {
    // The value length is passed apart from the value so that the two can disagree: a length of 9
    // with 4 bytes behind it must be reported as a truncated record.
    return frame(10, std::string("\x01\0\0\0\0\0\0\0\x02\0\0\0\0\0\0\0", 16) + le32(1) +
                         std::string("\x01\0a", 3) + value_len + value);
  };
  std::string deep;
  // Each round opens an array of one element with a tag and a four-byte count. A hundred of them
  // around a single null make 501 well-formed bytes, so the nesting depth alone is at fault.
  for (int i = 0; i < 100; ++i) deep += std::string("\x13", 1) + le32(1);
  deep += std::string(1, '\0');
  struct Case {
    std::string tail;
    std::string message;
  };
  // Payloads built with frame carry a correct CRC, so decoding gets past the checksum and reaches
  // the check each case is about. The commit record is 25 bytes: keeping 23 cuts into the CRC, 16
  // into the payload and 5 into the fields before it.
  const Case cases[] = {
      {frame(10, std::string(10, '\0')), "Truncated UPDATE record"},
      {update(le32(9), std::string("\x05\0\0\0", 4)), "Truncated UPDATE record"},
      {update(le32(5), std::string("\x05\0\0\0\0", 5)), "Truncated UPDATE value"},
      {update(le32(3), std::string("\x02\x07\0", 3)), "UPDATE value has trailing bytes"},
      {update(le32(0), ""), "Empty UPDATE value"},
      {update(le32(1), "\x14"), "Invalid UPDATE value tag"},
      {update(le32(static_cast<uint32_t>(deep.size())), deep), "UPDATE value nested too deeply"},
      {update(le32(7), std::string("\x10\x02\0\0\0{x", 7)), "Invalid JSON in UPDATE value"},
      {flipped, "WAL record CRC mismatch"},
      {commit.substr(0, commit.size() - 2), "WAL record truncated (missing CRC)"},
      {commit.substr(0, 16), "WAL record truncated"},
      {commit.substr(0, 5), "WAL record truncated"},
      {frame(11, std::string(8, '\0')), "Invalid record type"},
      {frame(1, bad_tag_cell), "Invalid value type"},
      {frame(6, "abc"), "Truncated WAL record"},
      {frame(1, std::string("\x01\0\0\0\0\0\0\0", 8) + le32(1) + std::string("\x02\0", 2) + "\xff\xfe" + "\0"),
       "Invalid UTF-8 in WAL record"},
  };
  for (const auto& c : cases) {
    // A whole record goes in front of each bad one, to show that damage costs neither the records
    // before it nor the position where they end.
    write_bytes(header(2) + good + c.tail);
    WalDecoded got = decode_file();
    ASSERT_EQ(got.records.size(), 1u) << c.message;
    EXPECT_TRUE(got.records[0].second == WalRecord(WalBegin{1}));
    EXPECT_EQ(got.end, kWalHeaderSize + good.size());
    ASSERT_TRUE(got.stop.has_value()) << c.message;
    EXPECT_EQ(got.stop->kind, ErrorKind::InvalidData);
    EXPECT_EQ(got.stop->message, c.message);
  }
}

TEST(WalUpdateValue, FieldsThatDoNotFitTheirLengthFieldsAreRefused) {
  // The x stands for bytes already in the buffer. A refused encode must leave them as they were,
  // without half a record behind them.
  std::string out = "x";
  // Names have a two-byte length field, which ends at 65535, so 70000 bytes cannot be described.
  WalUpdate too_long_name{1, 1, {{std::string(70000, 'n'), Value::int64(1)}}};
  EXPECT_EQ(encode_wal_record(too_long_name, 0, true, out).error().kind, ErrorKind::InvalidInput);
  Value deep = Value::int64(1);
  for (int i = 0; i < 100; ++i) deep = Value::array({deep});
  EXPECT_FALSE(encode_update_value(deep, out).ok());
  EXPECT_EQ(out, "x");
}

TEST(WalUpdateValue, LayoutOfSomeKinds) {
  struct Case {
    Value value;
    std::string bytes;
  };
  // Numbers are little-endian behind their tag, so -2 as int16 is fe ff. Strings and JSON text
  // carry a four-byte byte length, arrays a four-byte element count, and a null is its tag alone.
  const Case cases[] = {
      {Value::int16(-2), std::string("\x03\xfe\xff", 3)},
      {Value::string("ab"), std::string("\x0c\x02\0\0\0ab", 7)},
      {Value::json(data::JsonDoc::parse("[1]")), std::string("\x10\x03\0\0\0[1]", 8)},
      {Value::array({Value::null(), Value::boolean(true)}), std::string("\x13\x02\0\0\0\0\x01\x01", 8)},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(encode_update_value(c.value, out).ok());
    EXPECT_EQ(out, c.bytes) << c.value.debug();
    std::string_view in = out;
    auto back = decode_update_value(in);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.value);
    // Decoding moves the view past what it has read, so an empty view means that the value was
    // consumed to its last byte.
    EXPECT_TRUE(in.empty());
  }
}

TEST_F(TableWalTest, OldVersionLogsHaveNoChecksums) {
  std::string v1;
  append_record(v1, WalBegin{3}, false);
  append_record(v1, WalCommit{3}, false);
  write_bytes(header(1) + v1);
  WalDecoded got = decode_file();
  EXPECT_FALSE(got.stop.has_value());
  ASSERT_EQ(got.records.size(), 2u);
  // Without the four CRC bytes the begin record takes 21 bytes, 1 + 8 + 4 + 8, so the commit
  // starts at offset 45.
  EXPECT_EQ(got.records[1].first, kWalHeaderSize + 21);

  // Records appended to such a log keep its framing.
  auto wal = open_wal_for_append(path_);
  ASSERT_TRUE(wal.ok());
  ASSERT_TRUE(append_all(**wal, {WalAbort{4}}).ok());
  EXPECT_EQ(decode_file().records.size(), 3u);
}

TEST_F(TableWalTest, BadHeaders) {
  // A missing log is not an error for a reader; it reads as having no bytes, and an empty file as
  // having no records.
  EXPECT_TRUE(read_wal_header((dir_ / "missing.wal").string())->bytes.empty());
  write_bytes("");
  EXPECT_TRUE(read_wal_records(*read_wal_header(path_)).empty());

  // Ten bytes are fewer than a header needs. Reading and opening for append both refuse them, but
  // with different errors.
  write_bytes("0123456789");
  auto r = read_wal_header(path_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Invalid WAL header");
  auto w = open_wal_for_append(path_);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().kind, ErrorKind::UnexpectedEof);
  EXPECT_EQ(w.error().message, "failed to fill whole buffer");

  // This file has the full 24 bytes, so the length is in order and the magic is what gets refused.
  write_bytes(std::string("NOTAWAL\0", 8) + std::string(16, '\0'));
  EXPECT_EQ(read_wal_header(path_).error().message, "Invalid WAL header");
  EXPECT_EQ(open_wal_for_append(path_).error().message, "Invalid WAL magic");
}

TEST_F(TableWalTest, AppendingCutsATornTailSoNewRecordsStayReadable) {
  std::string records;
  append_record(records, WalBegin{1}, true);
  append_record(records, WalCommit{1}, true);
  // The header and two 25-byte records make 74 whole bytes, and 7 bytes of a third record follow.
  // The next write-out has to go to offset 74, because decoding stops at a torn record and would
  // not reach anything behind it.
  const std::string torn = header(2) + records + records.substr(0, 7);
  write_bytes(torn);
  {
    auto wal = open_wal_for_append(path_);
    ASSERT_TRUE(wal.ok());
    // What looks torn at open may be another process's record half written:
    // the open changes no byte; the write-out, under the table's lock, cuts.
    EXPECT_EQ(read_bytes(), torn);
    ASSERT_TRUE(append_all(**wal, {WalBegin{2}}).ok());
  }
  WalDecoded got = decode_file();
  EXPECT_FALSE(got.stop.has_value());
  ASSERT_EQ(got.records.size(), 3u);
  EXPECT_TRUE(got.records[2].second == WalRecord(WalBegin{2}));
}

// Another process changes the log between two write-outs of a live writer:
// appends whole records, dies part way through one, or empties the log at a
// flush. The writer's next record lands behind the last whole record, and a
// replayed-length marker goes when a torn tail is cut.
TEST_F(TableWalTest, AWriterCutsTailsOthersLeftBeforeItsNextRecord) {
  std::string other;
  append_record(other, WalInsert{50, 0, sample_row(50)}, true);
  append_record(other, WalInsert{51, 0, sample_row(51)}, true);
  struct Case {
    const char* name;
    bool empty_first;    // the log emptied down to its header first
    std::string added;   // then these bytes appended
    size_t whole_added;  // records of them that are whole
    bool cut;
  };
  // The writer last saw 49 bytes, its header and one begin record. In the last case the emptied
  // log has grown past that again, so the file size alone cannot tell the writer that its own
  // record is gone.
  const std::vector<Case> cases = {
      {"whole records", false, other, 2, false},
      {"a torn record", false, other.substr(0, 9), 0, true},
      {"whole records, then a torn one", false, other + other.substr(0, 20), 2, true},
      {"a flush's emptying", true, "", 0, false},
      {"an emptying, then a torn record", true, other.substr(0, 30), 0, true},
      {"an emptying, then more than the writer knew", true, other + other + other + "\x02\x01", 6, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // create_wal_file keeps a log that has records, so the one from the previous case must go
    // first.
    stdfs::remove(path_);
    auto wal = create_wal_file(path_, 1);
    ASSERT_TRUE(wal.ok());
    ASSERT_TRUE(append_all(**wal, {WalBegin{1}}).ok());
    if (c.empty_first) stdfs::resize_file(path_, kWalHeaderSize);
    {
      // Writes past the live writer, straight to the file, as another process would.
      std::ofstream out(path_, std::ios::binary | std::ios::app);
      out << c.added;
    }
    ASSERT_TRUE(fs::write_file_atomic(wal_marker_path(path_), std::string(8, '\x01'), false).ok());
    Status appended = append_all(**wal, {WalCommit{1}});
    ASSERT_TRUE(appended.ok()) << appended.error().message;
    WalDecoded got = decode_file();
    EXPECT_FALSE(got.stop.has_value());
    // The writer's begin record survives unless the log was emptied, then come the whole foreign
    // records and the new commit. For whole records followed by a torn one this is 1 + 2 + 1 = 4.
    ASSERT_EQ(got.records.size(), (c.empty_first ? 0 : 1) + c.whole_added + 1);
    EXPECT_TRUE(got.records.back().second == WalRecord(WalCommit{1}));
    EXPECT_EQ(stdfs::exists(wal_marker_path(path_)), !c.cut);
    wal->reset();
  }
}

// A log shorter than its header (a crash while creating it, or another
// process's creation seen half way) is not cut at open: its header is
// written by the first write-out.
TEST_F(TableWalTest, AShortLogGetsItsHeaderAtTheFirstWriteOut) {
  // Nothing at all, the first five bytes of the magic, and a full-length header of zeros each
  // count as a header not yet written.
  for (const std::string& start : {std::string(), std::string("ZARNW"), std::string(kWalHeaderSize, '\0')}) {
    SCOPED_TRACE(start.size());
    write_bytes(start);
    auto wal = create_wal_file(path_, 7);
    ASSERT_TRUE(wal.ok()) << wal.error().message;
    EXPECT_EQ(read_bytes(), start);
    ASSERT_TRUE(append_all(**wal, {WalBegin{1}}).ok());
    WalDecoded got = decode_file();
    EXPECT_FALSE(got.stop.has_value());
    ASSERT_EQ(got.records.size(), 1u);
    // Bytes 12 to 19 hold the number passed to create_wal_file, so the late header still carries
    // the 7 from the open.
    EXPECT_EQ(read_bytes().substr(12, 8), std::string("\x07\0\0\0\0\0\0\0", 8));
    wal->reset();
  }
}

TEST_F(TableWalTest, ReopenedLogEstimatesItsRecordCount) {
  std::string body;
  while (body.size() < 1000) append_record(body, WalMarker{1}, true);
  write_bytes(header(2) + body);  // 1024 bytes: forty 25-byte records
  auto wal = open_wal_for_append(path_);
  ASSERT_TRUE(wal.ok());
  // The log holds 40 records but the count reads 10, so after a reopen record_count is a rough
  // figure and not one to check records against.
  EXPECT_EQ((*wal)->record_count(), 10u);
}

TEST_F(TableWalTest, OneWriterPerLogInTheProcess) {
  auto first = create_wal_file(path_, 1);
  ASSERT_TRUE(first.ok());
  // The extra dot spells the same file differently, so writers must be matched by the file they
  // mean and not by the path text.
  auto second = open_wal_for_append((dir_ / "." / "orders.zarn.wal").string());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->get(), second->get());
  ASSERT_TRUE((*first)->encode_change_record(WalBegin{1}).ok());
  ASSERT_TRUE((*second)->encode_change_record(WalCommit{1}).ok());
  first->reset();
  second->reset();  // the last handle writes the buffer out
  EXPECT_EQ(decode_file().records.size(), 2u);
}

// Threads that each open the log and append share one writer, so every
// record survives whole.
TEST_F(TableWalTest, ConcurrentAppendersLoseNoRecords) {
  // The handle returned here is dropped at once, so each thread has to open the log for itself.
  ASSERT_TRUE(create_wal_file(path_, 1).ok());
  constexpr int kThreads = 4, kRecords = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto wal = open_wal_for_append(path_);
      ASSERT_TRUE(wal.ok());
      for (int i = 0; i < kRecords; ++i) {
        // Row ids run from 0 to 1999 without overlap between threads, so a lost record shows up as
        // a missing id.
        ASSERT_TRUE((*wal)->encode_change_record(WalInsert{uint64_t(t * kRecords + i), 0, sample_row(i)}).ok());
        // Each thread also flushes at every fiftieth record, which puts write-outs among the other
        // threads' appends.
        if (i % 50 == 0) {
          ASSERT_TRUE((*wal)->flush().ok());
        }
      }
      ASSERT_TRUE((*wal)->flush().ok());
    });
  }
  for (auto& th : threads) th.join();
  WalDecoded got = decode_file();
  EXPECT_FALSE(got.stop.has_value());
  std::set<uint64_t> ids;
  for (const auto& [offset, record] : got.records) ids.insert(std::get<WalInsert>(record).row_id);
  EXPECT_EQ(ids.size(), size_t{kThreads * kRecords});
}

TEST_F(TableWalTest, CreatingKeepsRecordsNotYetReplayed) {
  // The temporary handle lives to the end of this statement, long enough for the append, and then
  // closes the writer.
  ASSERT_TRUE(append_all(**create_wal_file(path_, 1), {WalBegin{1}, WalCommit{1}}).ok());
  // No live writer remains; a log with records is kept and appended to.
  auto again = create_wal_file(path_, 50);
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(append_all(**again, {WalAbort{2}}).ok());
  again->reset();
  EXPECT_EQ(decode_file().records.size(), 3u);

  // A caller that has applied every record starts an empty log.
  auto fresh = recreate_wal_file(path_, 50);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(read_bytes().size(), kWalHeaderSize);
}

// Cuts and bit flips of a valid log: decoding never fails hard and answers
// exactly the records that lie wholly before the damage.
TEST_F(TableWalTest, FuzzTruncationsAndBitFlips) {
  auto records = sample_records();
  std::string body;
  std::vector<size_t> ends;
  for (const auto& r : records) {
    append_record(body, r, true);
    // Ends are offsets in the file, header included, so they compare directly with cut and flip
    // positions.
    ends.push_back(kWalHeaderSize + body.size());
  }
  const std::string log = header(2) + body;
  auto whole_before = [&](size_t offset) {
    // Counts the ends at or below the offset. With ends at 49 and 74, offset 49 gives 1 and 48
    // gives 0. This suits cuts and flips alike, since the byte at 49 already belongs to the second
    // record.
    return static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), offset) - ends.begin());
  };
  auto check = [&](const std::string& bytes, size_t want) {
    WalContents contents{bytes, kWalHeaderSize, 2};
    WalDecoded got = decode_wal_contents(contents);
    ASSERT_EQ(got.records.size(), want);
    for (size_t i = 0; i < want; ++i) ASSERT_TRUE(got.records[i].second == records[i]);
  };
  // Runs from the bare header, which must give no records, up to and including the uncut log,
  // which must give all of them.
  for (size_t cut = kWalHeaderSize; cut <= log.size(); ++cut) check(log.substr(0, cut), whole_before(cut));

  // The fixed seed makes a failing flip come back in the next run.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::string bytes = log;
    // Flips stay behind the header, so it is record damage that is tested. One in a length field
    // also moves the place where the CRC is looked for, and must still cost no earlier record.
    size_t at = kWalHeaderSize + rng() % body.size();
    bytes[at] ^= static_cast<char>(1u << (rng() % 8));
    check(bytes, whole_before(at));
  }
}

}  // namespace
}  // namespace zarn::storage
