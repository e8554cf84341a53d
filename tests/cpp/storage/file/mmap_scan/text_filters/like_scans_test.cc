// LIKE and NOT LIKE scans over mapped table files, checked against the
// pattern applied to a naive reading of the stored rows: random files of
// every row-group shape (compressed, plain chunks, implicit ids, no chunk
// index, groups written before the text columns existed), with NULLs and
// deleted rows, and damaged files.
#include "storage/file/mmap_scan/text_filters/like_scans.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/mmap_scan/string_scans.h"
#include "storage/file/on_demand_storage.h"
#include "support/scan_files.h"
#include "support/scratch_dir.h"
#include "support/table_file_builder.h"
#include "support/table_files.h"

namespace zarn::storage {
namespace {

using testing::ModelRow;
using testing::ScratchDir;
using testing::Stored;
using testing::TestGroup;
using Positions = std::vector<uint64_t>;

// A pattern that does not compile is only recorded as a failure and its value is still taken on
// the next line, so pass patterns known to compile. The result is shared because the scans take
// the pattern by shared pointer.
std::shared_ptr<const data::LikePattern> like(std::string_view pattern) {
  auto p = data::LikePattern::compile(pattern);
  EXPECT_TRUE(p.ok());
  return std::make_shared<const data::LikePattern>(std::move(p).value());
}

// The file name is fixed, so a second call with the same directory overwrites the first file. A
// failed open records the failure and gives null; callers must check the pointer before they
// dereference it.
std::shared_ptr<OnDemandStorage> open_file(const ScratchDir& dir, const std::vector<uint8_t>& bytes) {
  const std::string path = (dir / "t.zarn").string();
  testing::write_bytes(path, bytes);
  auto t = OnDemandStorage::open(path, Durability::Fast);
  EXPECT_TRUE(t.ok()) << t.error().message;
  return t.ok() ? *t : nullptr;
}

TEST(MmapLikeScan, AgreesWithTheStoredRowsOfRandomFiles) {
  const char* patterns[] = {"s%", "%1", "s_", "_", "%", "", "s1", "%s%", "s\\_", "%_", "__", "%2%", "s%4"};
  // No limit at all, a limit of zero (which must give an empty result, not an unlimited one), and
  // two small limits that can stop a scan partway through its matches.
  const std::optional<uint64_t> limits[] = {std::nullopt, 0, 1, 5};
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ScratchDir dir;
    const testing::RandomFile file(seed);
    auto t = open_file(dir, testing::build_table_file(testing::scan_schema(), file.groups));
    ASSERT_TRUE(t);
    for (const char* column : {"s", "d"}) {
      const size_t at = *testing::scan_schema().column_index(column);
      for (const char* text : patterns) {
        const auto pattern = like(text);
        for (bool negated : {false, true}) {
          const std::string what = std::string(column) + (negated ? " NOT LIKE '" : " LIKE '") + text + "'";
          Positions all;
          // Positions index the stored rows with the deleted ones still counted: if row 0 is
          // deleted and row 1 matches, the expected position is 1, not 0.
          for (uint64_t p = 0; p < file.rows.size(); ++p) {
            const ModelRow& row = file.rows[p];
            // A deleted row or a NULL cell is left out for LIKE and NOT LIKE alike, so the two
            // answers need not add up to all rows. Comparing with negated flips the match: a text
            // that does not match gives false != true under NOT LIKE and is kept. The same
            // compiled pattern judges the model and drives the scan, so this test is about which
            // rows are read and reported, not about what the wildcards mean.
            if (!row.deleted && row.cells[at] && pattern->matches(std::get<std::string>(*row.cells[at])) != negated)
              all.push_back(p);
          }
          for (const auto limit : limits) {
            auto got = mmap_like_scan(*t, column, pattern, negated, limit);
            // A result can be a value, an error or "not applicable"; the error may be read only in
            // the second case, hence the check inside the message.
            ASSERT_TRUE(got.ok()) << what << ": " << (got.is_error() ? got.error().message : "not applicable");
            // A limit keeps the first matches in row order: with three matches, limit 5 wants all
            // three and limit 1 wants the lowest position. No limit becomes the largest integer,
            // so the minimum is then the number of matches.
            const Positions want(all.begin(), all.begin() + std::min<uint64_t>(all.size(), limit.value_or(UINT64_MAX)));
            EXPECT_EQ(got.value(), want) << what;
          }
          auto count = mmap_like_count(*t, column, pattern, negated);
          ASSERT_TRUE(count.ok()) << what;
          EXPECT_EQ(count.value(), all.size()) << what;
        }
      }
    }
  }
}

TEST(MmapLikeScan, OtherColumnsAreNotApplicable) {
  ScratchDir dir;
  const testing::RandomFile file(3);
  auto t = open_file(dir, testing::build_table_file(testing::scan_schema(), file.groups));
  ASSERT_TRUE(t);
  for (const char* column : {"i", "f", "absent"}) {
    // Not applicable is an outcome apart from an error and from an empty list of rows, so a column
    // these scans do not handle cannot be mistaken for one without matches.
    EXPECT_FALSE(mmap_like_scan(*t, column, like("s%"), false, std::nullopt).applicable()) << column;
    EXPECT_FALSE(mmap_like_count(*t, column, like("s%"), true).applicable()) << column;
  }
}

// A group of plain or dictionary texts whose bytes are damaged: the scans
// report invalid data, never a count of the rows they could read.
TEST(MmapLikeScan, DamagedBlocksAreInvalidData) {
  // The code picks plain or dictionary texts and the codec how the group is stored. The flag
  // cut_short picks the damage: an overstated count in an uncompressed chunk, or flipped bytes in
  // a compressed body.
  struct Case { const char* name; uint8_t code; uint8_t codec; bool cut_short; };
  const Case cases[] = {{"compressed plain texts garbled", type_code::kString, block_codec::kZstd, false},
                        {"compressed dictionary garbled", type_code::kStringDict, block_codec::kLz4, false},
                        {"plain chunk too short for its count", type_code::kString, block_codec::kNone, true},
                        {"dictionary chunk too short for its count", type_code::kStringDict, block_codec::kNone, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestGroup g;
    std::vector<std::string> texts;
    for (uint64_t id = 1; id <= 300; ++id) {
      g.ids.push_back(id);
      // Only seven distinct texts, v0 to v6, are spread over 300 rows, so the dictionary form
      // really shares its entries.
      texts.push_back("v" + std::to_string(id % 7));
    }
    const ColumnData plain = testing::strings(texts);
    g.columns = {c.code == type_code::kString ? plain : *plain.build_string_dict()};
    g.codec = c.codec;
    std::vector<uint8_t> bytes = testing::build_table_file(testing::make_schema({{"s", c.code}}), {g});
    // The first byte after the file header and the header of the first row group.
    const size_t body = kHeaderSize + kRowGroupHeaderSize;
    if (c.cut_short) {
      // The chunk's count of texts says far more than its bytes hold.
      ScratchDir probe;
      auto whole = open_file(probe, bytes);
      ASSERT_TRUE(whole);
      auto footer = load_footer_cached(*whole);
      ASSERT_TRUE(footer.ok() && *footer && !(*footer)->chunk_index.empty());
      // Finds the column's chunk from the footer: start of the group, past its header, plus the
      // indexed offset of column 0, then past a bitmap for 300 rows. The intact file is opened
      // first because the footer has to be readable for this.
      const size_t chunk = (*footer)->row_groups[0].offset + kRowGroupHeaderSize + (*footer)->chunk_index[0][0] +
                           bitmap_bytes(300);
      ASSERT_LT(chunk + 9, bytes.size());
      // Eight bytes of 0xff read as the largest unsigned 64-bit number in either byte order. The
      // byte at the chunk's start keeps its value.
      for (size_t at = chunk + 1; at < chunk + 9; ++at) bytes[at] = 0xff;
    } else {
      // XOR with a nonzero mask changes all 32 bytes it touches; the first eight bytes of the body
      // stay as they were.
      for (size_t at = body + 8; at < body + 40; ++at) bytes[at] ^= 0x5a;
    }
    ScratchDir dir;
    const std::string path = (dir / "t.zarn").string();
    testing::write_bytes(path, bytes);
    auto t = OnDemandStorage::open(path, Durability::Fast);
    // The damage may be noticed at the open already or not until a scan reads the block. Both are
    // accepted as long as the kind is InvalidData, which is why the helper that expects a good
    // open is not used here.
    if (!t.ok()) {
      EXPECT_EQ(t.error().kind, ErrorKind::InvalidData) << t.error().message;
      continue;
    }
    for (bool negated : {false, true}) {
      auto scanned = mmap_like_scan(**t, "s", like("v%"), negated, std::nullopt);
      auto counted = mmap_like_count(**t, "s", like("%1"), negated);
      ASSERT_TRUE(scanned.is_error()) << (scanned.ok() ? scanned.value().size() : 0);
      ASSERT_TRUE(counted.is_error()) << (counted.ok() ? counted.value() : 0);
      EXPECT_EQ(scanned.error().kind, ErrorKind::InvalidData) << scanned.error().message;
      EXPECT_EQ(counted.error().kind, ErrorKind::InvalidData) << counted.error().message;
    }
  }
}

}  // namespace
}  // namespace zarn::storage

namespace zarn::storage {
namespace {

// A text chunk holding fewer texts than its group has rows, laid out
// soundly otherwise: every scan of the column reports invalid data instead
// of answering from the rows it holds.
TEST(MmapTextScans, AChunkShortOfItsRowsIsInvalidData) {
  for (const uint8_t code : {type_code::kString, type_code::kStringDict}) {
    SCOPED_TRACE(int(code));
    TestGroup g;
    std::vector<std::string> texts;
    for (uint64_t id = 1; id <= 1200; ++id) {
      g.ids.push_back(id);
      // The ids run on to 1200 while the texts stop at 1100, which leaves the last 100 rows
      // without a text.
      if (id <= 1100) texts.push_back("v" + std::to_string(id % 3));
    }
    const ColumnData plain = testing::strings(texts);
    g.columns = {code == type_code::kString ? plain : *plain.build_string_dict()};
    ScratchDir dir;
    auto t = open_file(dir, testing::build_table_file(testing::make_schema({{"s", code}}), {g}));
    ASSERT_TRUE(t);
    const std::string values[] = {"v1", "v2"};
    auto equal = mmap_string_eq_scan(*t, "s", "v1", std::nullopt);
    auto in = mmap_string_in_scan(*t, "s", values, std::nullopt);
    // All stored texts start with "v", so NOT LIKE 'v%' matches none of them. A scan that merely
    // stopped at the last text would answer 0, which looks plausible; only the error shows that
    // the shortage was noticed.
    auto liked = mmap_like_count(*t, "s", like("v%"), true);
    // A scan that reports no error contributes a null pointer and fails the assertion below. The
    // pointers refer into the three results, which outlive the loop.
    for (const Error* e : {equal.is_error() ? &equal.error() : nullptr, in.is_error() ? &in.error() : nullptr,
                           liked.is_error() ? &liked.error() : nullptr}) {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->kind, ErrorKind::InvalidData) << e->message;
    }
  }
}

}  // namespace
}  // namespace zarn::storage
