/*
 * Exercises the path from rows in memory to row groups on disk and back. Most tests insert a typed
 * batch, persist it, and compare what read_stored_rows or the mapped reader finds with the rows
 * that went in. Others drive write_row_groups with a sink in memory, to see how groups are split,
 * ordered and described. An object that has just created its table writes the whole file, while
 * one that opened an existing file appends to it, so tests of appending reopen the table after the
 * first save. Crash tests cut the appended bytes short or kill a child process while it appends.
 */
#include "storage/file/write/row_group_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <numeric>
#include <filesystem>
#include <fstream>
#include <random>

#include <arrow/api.h>

#include "storage/table/merging_reader.h"
#include "storage/file/mmap_scan/column_reads.h"
#include "storage/file/write/persist.h"
#include "storage/file/delete/soft_deletes.h"
#include "storage/file/on_demand_storage.h"
#include "storage/file/write/typed_insert.h"
#include "storage/reads/projected_reads.h"
#include "support/child_process.h"
#include "support/random_table.h"
#include "support/scratch_dir.h"
#include "support/stored_rows.h"

namespace zarn::storage {
namespace {

namespace sfs = std::filesystem;
using testing::read_stored_rows;
using testing::ScratchDir;

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncation matters because the crash test writes the same probe path again and again. The stream
// is flushed and closed when the function returns, so the caller can open the file at once.
void put_file(const std::string& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The values in the machine's own byte order, 4 bytes each, which is the form the batch's vector
// lists take.
std::vector<uint8_t> float_bytes(std::initializer_list<float> values) {
  std::vector<uint8_t> out(values.size() * 4);
  std::memcpy(out.data(), std::data(values), out.size());
  return out;
}

// The schema may be left empty: the first inserted batch then brings its columns with it.
std::shared_ptr<OnDemandStorage> create_table(const std::string& path, const TableSchema& schema = {}) {
  auto t = OnDemandStorage::create(path, schema, Durability::Fast);
  EXPECT_TRUE(t.ok()) << t.error().message;
  return *t;
}

std::shared_ptr<OnDemandStorage> open_table(const std::string& path) {
  auto t = OnDemandStorage::open(path, Durability::Fast);
  EXPECT_TRUE(t.ok()) << t.error().message;
  return t.ok() ? *t : nullptr;
}

// Rows 0..n of every column kind; row r is NULL in column j when (r + j) % 7 == 0.
TypedColumnBatch every_kind_batch(int n) {
  TypedColumnBatch b;
  std::vector<int64_t> ints;
  std::vector<double> floats;
  std::vector<std::string> texts, categories;
  std::vector<std::vector<uint8_t>> bytes, vectors, blobs;
  std::vector<bool> bools;
  for (int r = 0; r < n; ++r) {
    // The numbers are spread widely and start below zero: row 0 is -7 and row 1 is 999996.
    ints.push_back(int64_t{r} * 1000003 - 7);
    floats.push_back(r * 0.25);
    texts.push_back("row " + std::to_string(r));
    // Three values repeated over all rows, against the unique texts above. With enough rows the
    // writer stores this column as a dictionary and the other one plainly, and a test below relies
    // on that.
    categories.push_back(r % 3 == 0 ? "alpha" : r % 3 == 1 ? "beta" : "gamma");
    // The zero in the middle would cut the value short if it were ever handled as a C string.
    bytes.push_back({uint8_t(r), 0, uint8_t(r >> 8)});
    vectors.push_back(float_bytes({float(r), 1.5f, -2.0f, 0.125f}));
    // Lengths run from 0 to 4, so every fifth row holds an empty blob, which must stay distinct
    // from NULL.
    blobs.push_back(std::vector<uint8_t>(r % 5, uint8_t(r)));
    bools.push_back(r % 2 == 0);
  }
  b.integers = {{"i", ints}};
  b.floats = {{"f", floats}};
  b.strings = {{"s", texts}, {"cat", categories}};
  b.binaries = {{"bin", bytes}};
  b.vectors = {{"v", vectors}, {"h", vectors}, {"q", vectors}};
  b.blobs = {{"blob", blobs}};
  b.booleans = {{"b", bools}};
  const std::vector<std::string> names = {"i", "f", "s", "cat", "bin", "v", "h", "q", "blob", "b"};
  for (size_t j = 0; j < names.size(); ++j) {
    std::vector<bool> flags(n);
    // Adding j staggers the NULLs: column 0 has them in rows 0, 7 and 14, column 1 in rows 6 and
    // 13. A bitmap attached to the neighbouring column would therefore show up.
    for (int r = 0; r < n; ++r) flags[r] = (r + j) % 7 == 0;
    b.nulls[names[j]] = flags;
  }
  return b;
}

// The batch gives vectors as plain bytes without naming an element type, so the two half-width
// columns must be declared before the insert. The column v is left out and gets its type from the
// insert itself.
TableSchema vector_schema() {
  TableSchema s;
  s.add_column("h", type_code::kFloat16Vector);
  s.add_column("q", type_code::kBFloat16Vector);
  return s;
}

TEST(RowGroupWriter, EveryColumnKindReadsBackUnderEachCodec) {
  const struct {
    const char* name;
    uint8_t codec;
  } cases[] = {{"none", block_codec::kNone}, {"lz4", block_codec::kLz4}, {"zstd", block_codec::kZstd}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = (dir / "t.zarn").string();
    auto t = create_table(path, vector_schema());
    t->set_compression(c.codec);
    auto ids = insert_typed_columns(*t, every_kind_batch(3000));
    ASSERT_TRUE(ids.ok()) << ids.error().message;
    // Taken before the save, these are the expected values; the file is then read through other
    // objects.
    const auto columns = t->columns_snapshot();
    const auto bitmaps = t->null_bitmaps_snapshot();
    const auto schema = t->schema_snapshot();
    ASSERT_TRUE(persist(*t).ok());

    auto reopened = open_table(path);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->read_header()->row_count, 3000u);
    auto stored = read_stored_rows(path);
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    EXPECT_EQ(stored->ids, *ids);
    const auto& footer_columns = stored->layout.footer.schema.columns;
    ASSERT_EQ(footer_columns.size(), schema.columns.size());
    for (size_t j = 0; j < schema.columns.size(); ++j) {
      SCOPED_TRACE(schema.columns[j].first);
      EXPECT_EQ(footer_columns[j].first, schema.columns[j].first);
      EXPECT_EQ(stored->columns[j], columns[j]);
      for (uint64_t r = 0; r < 3000; ++r) {
        // Values and NULL bits are compared separately, because a NULL row also has a value in the
        // column and that must match too.
        ASSERT_EQ(stored->is_null(j, r), testing::bit_of(bitmaps[j], r)) << "row " << r;
      }
    }
    // Repetitive text is stored as a dictionary, unique text plainly.
    EXPECT_EQ(footer_columns[*schema.column_index("cat")].second, type_code::kStringDict);
    EXPECT_EQ(footer_columns[*schema.column_index("s")].second, type_code::kString);
    for (const auto& h : stored->group_headers) EXPECT_EQ(h.codec, c.codec);

    // The mapped reader sees the same rows.
    auto batch = mmap_read_columns(*reopened, std::vector<std::string>{"i", "s"}, true, std::nullopt, false);
    // The result has a third state besides a batch and an error, namely that the mapped reader
    // does not apply. The error may be asked for only when is_error says there is one.
    ASSERT_TRUE(batch.ok()) << (batch.is_error() ? batch.error().message : "not applicable");
    ASSERT_EQ(batch.value()->num_rows(), 3000);
    // The casts also check the types: s must come out as a plain string array, and a dictionary
    // array would give null here.
    auto ints = std::dynamic_pointer_cast<arrow::Int64Array>(batch.value()->GetColumnByName("i"));
    auto texts = std::dynamic_pointer_cast<arrow::StringArray>(batch.value()->GetColumnByName("s"));
    ASSERT_TRUE(ints && texts);
    const size_t i = *schema.column_index("i");
    const auto& expected_ints = columns[i].get_if<ColumnData::Int64>()->values;
    for (int64_t r = 0; r < 3000; ++r) {
      ASSERT_EQ(ints->IsNull(r), testing::bit_of(bitmaps[i], r));
      if (!ints->IsNull(r)) {
        ASSERT_EQ(ints->Value(r), expected_ints[r]);
      }
      if (!texts->IsNull(r)) {
        ASSERT_EQ(texts->GetString(r), "row " + std::to_string(r));
      }
    }
  }
}

TEST(RowGroupWriter, AppendWritesPastTheOldFooterAndMovesTheHeader) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  auto t = create_table(path);
  TypedColumnBatch first;
  first.integers = {{"a", {1, 2, 3}}};
  ASSERT_TRUE(insert_typed_columns(*t, first).ok());
  ASSERT_TRUE(persist(*t).ok());
  const std::vector<uint8_t> before = file_bytes(path);

  // Reopening is what makes the next save an append; the object that created the table would write
  // the whole file again.
  t = open_table(path);
  TypedColumnBatch more;
  more.integers = {{"a", {4, 5}}};
  more.strings = {{"name", {"x", "y"}}};
  ASSERT_TRUE(insert_typed_columns(*t, more).ok());
  ASSERT_TRUE(persist(*t).ok());
  const std::vector<uint8_t> after = file_bytes(path);

  // Every byte past the header that the old file had is still there.
  ASSERT_GT(after.size(), before.size());
  // The header is left out of the comparison because an append rewrites it in place to point at
  // the new footer. The old footer stays as dead bytes between the old groups and the new one.
  EXPECT_TRUE(std::equal(before.begin() + kHeaderSize, before.end(), after.begin() + kHeaderSize));
  auto header = FileHeader::from_bytes(after);
  ASSERT_TRUE(header.ok());
  auto old_header = FileHeader::from_bytes(before);
  auto footer = FileFooter::parse(std::span(after).subspan(header->footer_offset));
  ASSERT_TRUE(footer.ok());
  auto footer_bytes = footer->encode();
  ASSERT_TRUE(footer_bytes.ok());
  // Footer, its own trailer, then a second trailer end the file.
  EXPECT_EQ(header->footer_offset + footer_bytes->size() + 16, after.size());
  EXPECT_TRUE(std::equal(footer_bytes->begin(), footer_bytes->end(), after.begin() + header->footer_offset));
  const auto trailer = footer_trailer(footer_bytes->size());
  EXPECT_TRUE(std::equal(trailer.begin(), trailer.end(), after.end() - 16));

  EXPECT_EQ(header->row_count, 5u);
  EXPECT_EQ(header->column_count, 2u);
  EXPECT_EQ(header->row_group_count, footer->row_groups.size());
  // An append changes the counts and the footer offset but must carry the creation time over.
  EXPECT_EQ(header->created_at, old_header->created_at);
  ASSERT_EQ(footer->row_groups.size(), 2u);
  // The new group begins where the old file ended, so nothing the old header refers to is
  // overwritten.
  EXPECT_EQ(footer->row_groups[1].offset, before.size());
  EXPECT_EQ(footer->row_groups[1].row_count, 2u);
  // Ids go on from the three stored rows, which the reopened object has to learn from the file.
  EXPECT_EQ(footer->row_groups[1].first_id, 4u);
  EXPECT_EQ(footer->row_groups[1].last_id, 5u);
  EXPECT_EQ(footer->chunk_index.size(), 2u);
  EXPECT_TRUE(validate_file_layout(*header, *footer, after.size()).ok());

  auto stored = read_stored_rows(path);
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  EXPECT_EQ(stored->ids, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(stored->columns[0], ColumnData(ColumnData::Int64{{1, 2, 3, 4, 5}}));
  // The new column reads as NULL in the rows written before it existed.
  EXPECT_EQ(stored->nulls[1], (std::vector<bool>{true, true, true, false, false}));
}

// Every state a crash can leave during an append: the old header, the final
// trailer magic at the new end of the file and any prefix of the appended
// bytes before it (the rest not yet written); or the finished file. Each
// opens, and reads through the mapped reader, with the old or the new rows.
TEST(RowGroupWriter, EveryCutOfAnAppendOpensWithTheOldOrTheNewRows) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  auto t = create_table(path);
  TypedColumnBatch first;
  first.integers = {{"a", {10, 20, 30}}};
  ASSERT_TRUE(insert_typed_columns(*t, first).ok());
  ASSERT_TRUE(persist(*t).ok());
  const std::vector<uint8_t> before = file_bytes(path);
  t = open_table(path);
  TypedColumnBatch more;
  more.integers = {{"a", {40, 50}}};
  ASSERT_TRUE(insert_typed_columns(*t, more).ok());
  ASSERT_TRUE(persist(*t).ok());
  t.reset();
  const std::vector<uint8_t> after = file_bytes(path);

  // ASSERT inside the lambda returns from the lambda only, so after a failed cut the loop still
  // tries the remaining ones. SCOPED_TRACE names the cut in the message.
  auto check = [&](const std::vector<uint8_t>& bytes, const std::vector<int64_t>& expected) {
    const std::string probe = (dir / "probe.zarn").string();
    put_file(probe, bytes);
    auto stored = read_stored_rows(probe);
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    EXPECT_EQ(stored->columns[0], ColumnData(ColumnData::Int64{expected}));
    auto opened = open_table(probe);
    ASSERT_TRUE(opened);
    auto batch = mmap_read_columns(*opened, std::nullopt, false, std::nullopt, false);
    ASSERT_TRUE(batch.ok()) << (batch.is_error() ? batch.error().message : "not applicable");
    EXPECT_EQ(batch.value()->num_rows(), int64_t(expected.size()));
  };
  // The magic is the last thing in the file, so everything from here on counts as written in each
  // torn state.
  const size_t magic_at = after.size() - kFooterMagic.size();
  // The first cut has none of the appended bytes. Steps of 7 keep the number of probes down and do
  // not line up with fields of 4 or 8 bytes.
  for (size_t cut = before.size(); cut <= magic_at; cut += 7) {
    SCOPED_TRACE(cut);
    std::vector<uint8_t> torn(after.size(), 0);
    std::copy(after.begin(), after.begin() + cut, torn.begin());
    std::copy(after.begin() + magic_at, after.end(), torn.begin() + magic_at);
    // This copy must come last: the prefix copied from the finished file begins with the new
    // header, and the state wanted is the one in which the header has not moved yet.
    std::copy(before.begin(), before.begin() + kHeaderSize, torn.begin());
    check(torn, {10, 20, 30});
  }
  check(after, {10, 20, 30, 40, 50});
}

// A child appends batches of three rows holding the batch number and reports
// each finished append; it is killed at a random moment.
TEST(RowGroupWriter, KilledAppenderLeavesAPrefixOfItsAppends) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  {
    auto t = create_table(path);
    TypedColumnBatch seed;
    // The seed row puts the batch column into the file before the first child opens it, and shifts
    // every later batch by one row.
    seed.integers = {{"batch", {-1}}};
    ASSERT_TRUE(insert_typed_columns(*t, seed).ok());
    ASSERT_TRUE(persist(*t).ok());
  }
  // The seed fixes how many appends each round waits for; where the kill lands inside the
  // following append still varies from run to run.
  std::mt19937 rng(20261213);
  int64_t acknowledged = 0;
  for (int round = 0; round < 5; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int64_t first_batch = acknowledged;
    const pid_t child = testing::spawn_child([&] {
      ::close(fds[0]);
      auto t = OnDemandStorage::open(path, Durability::Fast);
      if (!t.ok()) return 2;
      // The loop has no end of its own. The child leaves it only by the kill or with one of the
      // codes 2 to 4 after a failure.
      for (int64_t batch = first_batch;; ++batch) {
        TypedColumnBatch b;
        b.integers = {{"batch", {batch, batch, batch}}};
        // The byte is sent only after persist has returned, so each byte the parent reads stands
        // for a finished append that must be found in the file.
        if (!insert_typed_columns(**t, b).ok() || !persist(**t).ok()) return 3;
        const char ack = 1;
        if (::write(fds[1], &ack, 1) != 1) return 4;
      }
    });
    ::close(fds[1]);
    // The parent has closed its own write end by now. Otherwise the reads after the kill would
    // wait for more bytes instead of seeing the end of the pipe.
    const int wait_for = std::uniform_int_distribution<int>(1, 25)(rng);
    char ack;
    for (int i = 0; i < wait_for; ++i) ASSERT_EQ(::read(fds[0], &ack, 1), 1);
    ::kill(child, SIGKILL);
    // The result must be -1 and not 2, 3 or 4, which would mean that the child stopped on an error
    // before the kill.
    ASSERT_EQ(testing::wait_child(child), -1);
    // The child may have sent more bytes than were waited for. They remain in the pipe after its
    // death and are counted as well, or the file would seem to hold too many batches.
    int64_t sent = wait_for;
    while (::read(fds[0], &ack, 1) == 1) ++sent;
    ::close(fds[0]);
    acknowledged += sent;

    auto stored = read_stored_rows(path);
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    const auto* values = stored->columns[0].get_if<ColumnData::Int64>();
    ASSERT_TRUE(values);
    // One seed row and three rows a batch: 31 values make 10 batches. The size check below rejects
    // a batch of which only some rows arrived.
    const int64_t batches = (int64_t(values->values.size()) - 1) / 3;
    // The append in flight may have finished before the kill.
    ASSERT_TRUE(batches == acknowledged || batches == acknowledged + 1) << batches << " vs " << acknowledged;
    ASSERT_EQ(values->values.size(), size_t(1 + 3 * batches));
    for (int64_t k = 0; k < batches; ++k) {
      // Batch k starts at index 1 + 3k, so batch 2 is at 7, 8 and 9.
      for (int r = 0; r < 3; ++r) ASSERT_EQ(values->values[1 + 3 * k + r], k);
    }
    // The next child goes on from what the file holds and not from the count of reports, so that
    // an unreported but finished append does not get its number used twice.
    acknowledged = batches;
  }
}

// Collects the written blocks in memory. The position starts at kHeaderSize as if a file header
// came first, so the offsets recorded for groups are file offsets, and readers of bytes must
// subtract kHeaderSize.
class MemorySink final : public BlockSink {
 public:
  uint64_t position() const override { return kHeaderSize + bytes.size(); }
  Status write(std::span<const uint8_t> b) override {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return ok_status();
  }
  std::vector<uint8_t> bytes;
};

TEST(RowGroupWriter, GroupsTooLargeForABlockAreSplitUntilEveryBodyFits) {
  std::vector<uint64_t> ids(100);
  std::vector<std::string> texts;
  for (uint64_t i = 0; i < ids.size(); ++i) {
    ids[i] = i + 1;
    // Lengths rise from 50 to 149 bytes, so equal numbers of rows give bodies of different sizes.
    texts.push_back(std::string(50 + i, char('a' + i % 26)));
  }
  ColumnData column = ColumnData::new_empty(type_code::kString);
  column.extend_strings(texts);
  const std::vector<ColumnData> columns = {column};
  // An empty bitmap means that the column has no NULLs.
  const std::vector<std::vector<uint8_t>> bitmaps(1);

  GroupWriter w;
  w.codes = {type_code::kString};
  w.max_body_bytes = 2000;
  MemorySink sink;
  // At 64 rows a group, 100 rows would make two groups. Their texts add up to 5216 and 4734 bytes,
  // both over the limit of 2000, so more than two groups must come out.
  ASSERT_TRUE(write_row_groups(w, {ids, columns, bitmaps, {}, 0}, 64, sink).ok());
  ASSERT_GT(w.row_groups.size(), 2u);
  std::vector<uint64_t> read_ids;
  ColumnData read_back = ColumnData::new_empty(type_code::kString);
  for (const auto& g : w.row_groups) {
    const auto block = std::span(sink.bytes).subspan(g.offset - kHeaderSize, g.size);
    auto decoded = decode_row_group_block(block, g.first_id, g.row_count, {{{"s", type_code::kString}}});
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    EXPECT_LE(g.size - kRowGroupHeaderSize, 2000u);
    read_ids.insert(read_ids.end(), decoded->ids.begin(), decoded->ids.end());
    read_back.append(decoded->columns[0]);
  }
  EXPECT_EQ(read_ids, ids);
  EXPECT_EQ(read_back, column);

  GroupWriter tiny;
  tiny.codes = {type_code::kString};
  tiny.max_body_bytes = 100;
  MemorySink unused;
  // Splitting ends at a single row, and here the longer texts exceed 100 bytes on their own. The
  // write has to be refused, since no division of the rows makes them fit.
  auto refused = write_row_groups(tiny, {ids, columns, bitmaps, {}, 0}, 64, unused);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::InvalidInput);
}

TEST(RowGroupWriter, ManyGroupsEncodedSideBySideArePlacedInRowOrder) {
  // More groups than one window of side-by-side encoding, a few of them
  // (here and there) too large for a block and split, NULLs, and zone maps
  // that must stay with their own groups.
  const uint64_t n = 3000;
  std::vector<uint64_t> ids(n);
  std::vector<std::string> texts;
  ColumnData numbers = ColumnData::new_empty(type_code::kInt64);
  std::vector<uint8_t> nulls((n + 7) / 8, 0);
  for (uint64_t i = 0; i < n; ++i) {
    // Ids run 10, 12, 14 and so on. They differ from the row positions and have gaps, so a mix-up
    // of the two would be noticed.
    ids[i] = 10 + 2 * i;
    // Long texts come in runs of 20 rows, every 700 rows. The first group holds rows 0 to 19 with
    // 4000 bytes of text, over the limit of 2500, while a group of short texts has only 96.
    texts.push_back(std::string(i % 700 < 20 ? 200 : 3, char('a' + i % 26)));
    numbers.extend_numbers(std::vector<int64_t>{int64_t(i * 7) - 1000});
    // Every ninth number is NULL: row 9 sets bit 1 of byte 1.
    if (i % 9 == 0) nulls[i / 8] |= uint8_t(1u << (i % 8));
  }
  ColumnData strings = ColumnData::new_empty(type_code::kString);
  strings.extend_strings(texts);
  const std::vector<ColumnData> columns = {strings, numbers};
  const std::vector<std::vector<uint8_t>> bitmaps = {{}, nulls};

  GroupWriter w;
  w.codes = {type_code::kString, type_code::kInt64};
  w.zone_maps = true;
  w.max_body_bytes = 2500;
  MemorySink sink;
  ASSERT_TRUE(write_row_groups(w, {ids, columns, bitmaps, {}, 0}, 32, sink).ok());
  ASSERT_GT(w.row_groups.size(), n / 32);  // some groups were split
  ASSERT_EQ(w.zone_map_lists.size(), w.row_groups.size());
  ASSERT_EQ(w.chunk_index.size(), w.row_groups.size());
  std::vector<uint64_t> read_ids;
  ColumnData texts_back = ColumnData::new_empty(type_code::kString);
  ColumnData numbers_back = ColumnData::new_empty(type_code::kInt64);
  // Groups must follow each other without a gap, so each offset is the sum of the header size and
  // all earlier group sizes.
  uint64_t expected_offset = kHeaderSize;
  for (size_t k = 0; k < w.row_groups.size(); ++k) {
    const auto& g = w.row_groups[k];
    EXPECT_EQ(g.offset, expected_offset);
    expected_offset += g.size;
    const auto block = std::span(sink.bytes).subspan(g.offset - kHeaderSize, g.size);
    auto decoded = decode_row_group_block(block, g.first_id, g.row_count,
                                          {{{"s", type_code::kString}, {"v", type_code::kInt64}}});
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    EXPECT_LE(g.size - kRowGroupHeaderSize, 2500u);
    const uint64_t first = read_ids.size();
    const uint64_t count = decoded->ids.size();
    // The same rows cut from the input. A zone map computed from them must equal the stored one,
    // which fails if a split or the parallel encoding attached the map to another group.
    const std::vector<ColumnData> own = {strings.slice(first, first + count), numbers.slice(first, first + count)};
    EXPECT_EQ(w.zone_map_lists[k], row_group_zone_map(own, count)) << k;
    for (uint64_t r = 0; r < decoded->ids.size(); ++r) {
      // A bitmap may be shorter than the group; rows past its end are not NULL.
      const bool null_bit = r / 8 < decoded->null_bitmaps[1].size() && ((decoded->null_bitmaps[1][r / 8] >> (r % 8)) & 1);
      // The pattern is tested at the row's place in the whole input, first + r, because a group
      // need not start at a multiple of nine.
      EXPECT_EQ(null_bit, (first + r) % 9 == 0) << first + r;
    }
    read_ids.insert(read_ids.end(), decoded->ids.begin(), decoded->ids.end());
    texts_back.append(decoded->columns[0]);
    numbers_back.append(decoded->columns[1]);
  }
  EXPECT_EQ(read_ids, ids);
  EXPECT_EQ(texts_back, strings);
  EXPECT_EQ(numbers_back, numbers);
}

TEST(RowGroupWriter, RowGroupSizeFollowsTheEstimatedRowWidth) {
  TableSchema three_ints, one_bool, wide;
  for (const char* name : {"a", "b", "c"}) three_ints.add_column(name, type_code::kInt64);
  one_bool.add_column("flag", type_code::kBool);
  for (int j = 0; j < 5; ++j) wide.add_column("v" + std::to_string(j), type_code::kFloat32Vector);
  // Wider rows get smaller groups: at 70000 rows the estimates of 1, 24 and 160 bytes give 131072,
  // 65536 and 32768 rows. With 65535 rows the wide table gets 65536 as well, so the width does not
  // count there.
  const struct {
    const TableSchema* schema;
    uint64_t rows;
    uint32_t size;
  } cases[] = {
      {&three_ints, 70000, 65536},  // 24 bytes a row
      {&one_bool, 70000, 131072},   // 1 byte a row
      {&wide, 70000, 32768},        // 5 x 32 bytes a row
      {&wide, 65535, 65536},        // too few rows to choose
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_row_group_size(*c.schema, {}, c.rows), c.size);
  }
}

TEST(RowGroupWriter, WholeFileWriteOrdersByIdAndDropsDeletedRows) {
  const struct {
    const char* dir;
    bool implicit;
  } cases[] = {{"plain", false}, {".zarn_tmp", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    ScratchDir dir;
    sfs::create_directories(dir / c.dir);
    const std::string path = (dir / c.dir / "t.zarn").string();
    TableSchema schema;
    schema.add_column("x", type_code::kInt64);
    auto t = create_table(path, schema);
    // The parts of the table are set directly and must line up by position: position 1 is id 3
    // with value 30, and bit 1 of the bitmap belongs to it.
    t->write_rows(row_field::kRowData).ids() = {5, 3, 9, 4};
    t->write_rows(row_field::kColumns).columns() = {ColumnData(ColumnData::Int64{{50, 30, 90, 40}})};
    t->write_rows(row_field::kNullBitmaps).null_bitmaps() = {{0b0010}};  // row of id 3 is NULL
    t->write_rows(row_field::kDeleted).deleted() = {0b0100};        // id 9 is deleted
    ASSERT_TRUE(write_table_from_memory(*t).ok());

    auto stored = read_stored_rows(path);
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    EXPECT_EQ(stored->ids, (std::vector<uint64_t>{3, 4, 5}));
    // Sorting by id takes positions 1, 3 and 0. The value 30 stays in the column underneath its
    // NULL, and the NULL bit moves with the row from position 1 to position 0.
    EXPECT_EQ(stored->columns[0], ColumnData(ColumnData::Int64{{30, 40, 50}}));
    EXPECT_EQ(stored->nulls[0], (std::vector<bool>{true, false, false}));
    ASSERT_EQ(stored->group_headers.size(), 1u);
    // With id 9 dropped the ids 3, 4, 5 are consecutive, so they can be left implicit; this is
    // done only in the .zarn_tmp directory.
    EXPECT_EQ(stored->group_headers[0].implicit_ids, c.implicit ? 1 : 0);
    // The object now holds exactly the written rows.
    EXPECT_EQ(t->row_ids(), (std::vector<uint64_t>{3, 4, 5}));
    EXPECT_TRUE(t->fully_loaded());
    // The deleted id 9 does not count, otherwise this would be 10.
    EXPECT_EQ(t->next_id(), 6u);  // past the greatest written id
    EXPECT_EQ(t->active_count(), 3u);
  }
}

// Row r of every list of the batch.
TypedColumnBatch one_row(const TypedColumnBatch& all, int r) {
  // Takes the named lists by value, so the full batch is not changed and can serve the next row.
  // The new list is built with push_back, which works for numbers, byte vectors and the packed
  // vector of bools alike.
  auto pick = [r](auto named) {
    for (auto& [name, values] : named) {
      std::decay_t<decltype(values)> one;
      one.push_back(values[r]);
      values = std::move(one);
    }
    return named;
  };
  TypedColumnBatch b;
  b.integers = pick(all.integers);
  b.floats = pick(all.floats);
  b.strings = pick(all.strings);
  b.binaries = pick(all.binaries);
  b.vectors = pick(all.vectors);
  b.blobs = pick(all.blobs);
  b.booleans = pick(all.booleans);
  for (const auto& [name, flags] : all.nulls) b.nulls[name] = {flags[r]};
  return b;
}

// Rows appended one at a time fold the small groups at the end of the file
// into the new one, so the footer keeps few groups; every row, NULL and
// deletion reads back as a whole-file write of the same rows has them.
TEST(RowGroupWriter, OneRowAppendsFoldTheSmallGroupsAtTheEnd) {
  // Every column has NULL rows, among them groups whose vectors are all
  // NULL, first and last in a fold.
  const int n = 44;
  const TypedColumnBatch all = every_kind_batch(n);
  ScratchDir dir;
  const std::string whole_path = (dir / "whole.zarn").string();
  auto whole = create_table(whole_path, vector_schema());
  ASSERT_TRUE(insert_typed_columns(*whole, all).ok());
  // Ids start at 1, so id 6 is row 5, the same row that the loop below deletes.
  ASSERT_TRUE(delete_pending_id(*whole, 6));
  // The reference file: the same 44 rows written in one go, with the deletion already marked.
  ASSERT_TRUE(write_row_group_to_disk(*whole, whole->row_ids(), whole->columns_snapshot(),
                                      whole->null_bitmaps_snapshot(), true, 0)
                  .ok());
  auto expected = read_stored_rows(whole_path);
  ASSERT_TRUE(expected.ok()) << expected.error().message;

  for (uint8_t codec : {block_codec::kNone, block_codec::kLz4}) {
    SCOPED_TRACE(int(codec));
    const std::string path = (dir / ("t" + std::to_string(codec) + ".zarn")).string();
    auto t = create_table(path, vector_schema());
    t->set_compression(codec);
    for (int r = 0; r < n; ++r) {
      auto ids = insert_typed_columns(*t, one_row(all, r));
      ASSERT_TRUE(ids.ok()) << ids.error().message;
      // The row is deleted between its insert and its save, so it reaches the file already marked
      // and has to stay marked through the later folds.
      if (r == 5) ASSERT_TRUE(delete_pending_id(*t, (*ids)[0]));
      ASSERT_TRUE(persist(*t).ok()) << "row " << r;
      if (r == 0) {
        // The new table's object holds every row and writes the whole file;
        // an opened one appends.
        t = open_table(path);
        t->set_compression(codec);
      }
    }
    auto stored = read_stored_rows(path);
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    const auto& groups = stored->layout.footer.row_groups;
    // 44 rows as 16 + 16 + 4 + 4 + 4: four groups of a size make one.
    ASSERT_EQ(groups.size(), 5u);
    // Four single rows fold to a group of 4, and four of those to a group of 16. As 44 is 2 x 16 +
    // 3 x 4, no group of one row is left over.
    EXPECT_EQ(groups[0].row_count, 16u);
    EXPECT_EQ(groups[1].row_count, 16u);
    EXPECT_EQ(groups[4].row_count, 4u);
    // The header leaves the deleted row out and says 43, while the row counts of the groups add up
    // to 44 because the row itself is still stored.
    EXPECT_EQ(stored->layout.header.row_count, uint64_t(n - 1));
    EXPECT_EQ(stored->ids, expected->ids);
    EXPECT_EQ(stored->deleted, expected->deleted);
    EXPECT_EQ(stored->nulls, expected->nulls);
    ASSERT_EQ(stored->columns.size(), expected->columns.size());
    for (size_t j = 0; j < stored->columns.size(); ++j)
      EXPECT_EQ(stored->columns[j], expected->columns[j]) << stored->layout.footer.schema.columns[j].first;
    EXPECT_TRUE(OnDemandStorage::open(path, Durability::Fast).ok());
  }
}

// Random tables whose later groups were stored one row per save, folding as
// they went, read like the same rows written in whole groups: through the
// merged read, the projected read by position and the mapped read, with and
// without pending changes on top.
TEST(RowGroupWriter, FoldedAppendsReadLikeWholeGroups) {
  using Holding = testing::RandomTableBuilder::Holding;
  for (uint32_t seed = 0; seed < 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ScratchDir whole_dir, folded_dir;
    // Every third seed is built as settled, and always the same way for both tables of a pair.
    const bool settled = seed % 3 == 0;
    testing::RandomTable whole = testing::RandomTableBuilder(seed + 9000).build(whole_dir.path(), settled);
    // The seed is the same as for the whole table, so both hold the same rows and changes; only
    // the way the rows were stored differs.
    testing::RandomTable folded =
        testing::RandomTableBuilder(seed + 9000).build(folded_dir.path(), settled, Holding::Appended);
    ASSERT_TRUE(whole.storage && folded.storage);

    auto rows_of = [](testing::RandomTable& t, int road) -> std::vector<testing::CellRow> {
      std::vector<uint64_t> positions(64);
      std::iota(positions.begin(), positions.end(), 0);
      // Starts as a success holding a null pointer, because each road below assigns its own
      // result.
      Result<std::shared_ptr<arrow::RecordBatch>> batch = std::shared_ptr<arrow::RecordBatch>();
      if (road == 0) batch = read_rows_to_arrow(*t.storage, std::nullopt, 0, std::nullopt);
      if (road == 1) batch = read_projected_to_arrow(*t.storage, positions, std::nullopt);
      if (road == 2) {
        auto mapped = mmap_read_columns(t.storage->file_object(), std::nullopt, true, std::nullopt, false);
        EXPECT_TRUE(mapped.ok());
        // An empty list makes the comparison below fail as well, so a road that cannot be read is
        // not taken for a match.
        if (!mapped.ok()) return {};
        batch = mapped.value();
      }
      EXPECT_TRUE(batch.ok()) << batch.error().message;
      return batch.ok() ? testing::batch_rows(**batch) : std::vector<testing::CellRow>();
    };
    for (int road : {0, 1, 2})
      testing::expect_same_rows(rows_of(folded, road), rows_of(whole, road), "road " + std::to_string(road));
  }
}

TEST(RowGroupWriter, EmptyTableIsOneEmptyGroup) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  TableSchema schema;
  schema.add_column("x", type_code::kInt64);
  auto t = create_table(path, schema);
  ASSERT_TRUE(write_table_from_memory(*t).ok());
  auto stored = read_stored_rows(path);
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  ASSERT_EQ(stored->layout.footer.row_groups.size(), 1u);
  // The group comes right after the file header and is a group header without a body; its row
  // count and its first and last id are 0.
  EXPECT_EQ(stored->layout.footer.row_groups[0], (RowGroupMeta{kHeaderSize, kRowGroupHeaderSize, 0, 0, 0, 0}));
  // The column is still counted, so an empty table keeps its shape for later appends.
  EXPECT_EQ(stored->group_headers[0].column_count, 1u);
  EXPECT_EQ(stored->layout.header.row_count, 0u);
}

}  // namespace
}  // namespace zarn::storage
