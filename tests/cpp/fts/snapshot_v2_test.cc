/*
 * Builds snapshots in an older sequential layout byte by byte and checks that they load with the
 * same answers, or fail with a precise message once damaged. The fixture's engine stays in memory
 * as the reference. encode_v2 turns its index into bytes, which go either through the snapshot
 * file and a full engine load or straight to the reader. The offsets in the damage cases rest on
 * the field order encode_v2 writes.
 */
#include "fts/files/snapshot_v2.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <zlib.h>

#include "common/files/fs.h"
#include "fts/files/storage.h"
#include "fts/query.h"
#include "fts_test_support.h"

namespace zarn::fts {
namespace {

namespace stdfs = std::filesystem;

// Copies the integer in the host's byte order, so the output is little-endian only on a
// little-endian machine.
void put32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void put64(std::string& out, uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }
void put_set(std::string& out, const DocSet& set, size_t padding) {
  std::string bytes(set.getSizeInBytes(true), '\0');
  set.write(bytes.data(), true);
  // The stored length is that of the whole slot, padding included, so a reader must step by it and
  // not by the size of the bitmap it decoded.
  put64(out, bytes.size() + padding);
  out += bytes;
  out.append(padding, '\x7f');  // slot bytes the bitmap does not use
}

// The older sequential layout of an in-memory index, each bitmap in a slot
// `padding` bytes longer than its encoding.
std::string encode_v2(const FtsIndex& index, size_t padding = 0) {
  // The magic fills bytes 0 to 7, the index version starts at 8, the analyzer version at 12, the
  // term count at 16 and the first term's length at 24. Only the base layer is encoded, so
  // documents in a delta layer would be missing.
  std::string out = "ZARNFTS1";
  put32(out, 2);
  put32(out, 2);
  put64(out, index.base_terms.size());
  for (const auto& [term, entry] : index.base_terms) {
    put32(out, static_cast<uint32_t>(term.size()));
    out += term;
    put32(out, entry.number);
    put_set(out, entry.posting.to_set(), padding);
  }
  put_set(out, index.base_doc_ids, padding);
  put64(out, index.base_docs.size());
  for (size_t i = 0; i < index.base_docs.size(); ++i) {
    put64(out, index.base_docs.ids()[i]);
    const auto& tokens = index.base_docs.list_at(i);
    put32(out, static_cast<uint32_t>(tokens.size()));
    for (uint32_t t : tokens) put32(out, t);
  }
  // The checksum covers every byte before it and so has to be appended last.
  put32(out, static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size()))));
  return out;
}

struct OlderSnapshot : FtsFilesTest {
  FtsEngine engine;
  void SetUp() override {
    // The paths must be set before the snapshot is written.
    attach(engine);
    index_texts(engine, {1, 2, 3, 7}, {"apple banana", "apple apple cherry", "solo", "cherry date apple"});
    ASSERT_TRUE(fts_snapshot_write(engine).ok());
  }
};

TEST_F(OlderSnapshot, OpensWithTheSameAnswersAndIsWrittenAnewAsTheCurrentLayout) {
  for (size_t padding : {0, 5}) {
    // In the second round this replaces the current-layout file that the first round left at the
    // same path.
    ASSERT_TRUE(fs::write_file_atomic(engine.snapshot_path, encode_v2(engine.index, padding), false).ok());
    FtsEngine opened;
    attach(opened);
    ASSERT_TRUE(fts_engine_load(opened).ok());
    EXPECT_FALSE(stdfs::exists(engine.snapshot_path + ".incompatible"));
    EXPECT_FALSE(opened.index.started_empty);
    EXPECT_EQ(opened.index.snapshot, nullptr);  // read wholly into memory
    for (const char* q : {"apple", "cherry", "\"cherry date\"", "solo", "nothing"}) {
      EXPECT_EQ(*fts_search_ranked(opened, q, 10), *fts_search_ranked(engine, q, 10)) << q << " " << padding;
    }
    EXPECT_EQ(fts_index_document_set(opened.index), fts_index_document_set(engine.index));
    EXPECT_EQ(opened.index.base_terms.at("solo").posting.kind(), Posting::Kind::Single);
    // The older layout stores no such counter, so loading has to recover it from the terms.
    EXPECT_EQ(opened.index.next_term_no, engine.index.next_term_no);
    index_texts(opened, {9}, {"zebra"});
    ASSERT_TRUE(fts_snapshot_write(opened).ok());
    // Byte 8 is the low byte of the version, right after the eight-byte magic.
    EXPECT_EQ(fs::read_file(engine.snapshot_path)->at(8), 3);
  }
}

TEST_F(OlderSnapshot, DamagedBytesGiveTheFieldsMessage) {
  const std::string good = encode_v2(engine.index);
  // A fresh checksum lets damaged bytes pass that test, so the reader gets as far as the faulty
  // field.
  auto with_crc = [](std::string body) {
    put32(body, static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
    return body;
  };
  std::string flipped = good;
  // Byte 30 is the third letter of the first term, which starts at 28. All lengths stay valid, so
  // only the checksum can notice.
  flipped[30] ^= 0x01;
  std::string analyzer3 = good.substr(0, good.size() - 4);
  analyzer3[12] = 3;
  std::string huge_term = good.substr(0, 24);
  // Claims a term of 1,048,577 bytes, though just 64 letters follow.
  put32(huge_term, (1u << 20) + 1);
  huge_term.append(64, 'a');
  std::string cut_term = good.substr(0, 16);
  put64(cut_term, 1);
  put32(cut_term, 3);
  cut_term += "abc";
  // The data ends after the term's number, and the four checksum bytes are too few for the
  // eight-byte bitmap length expected next.
  put32(cut_term, 1);
  struct Case {
    std::string bytes;
    const char* message;
  };
  const std::vector<Case> cases = {
      {good.substr(0, 35), "truncated ZarnFTS snapshot"},
      {with_crc(good.substr(0, good.size() - 4) + "x"), "unexpected data at end of snapshot"},
      {flipped, "snapshot checksum mismatch"},
      {with_crc(analyzer3), "index/analyzer version 2/3 is not supported"},
      {with_crc(huge_term), "term exceeds snapshot bounds"},
      {with_crc(cut_term), "invalid bitmap length: unexpected end of file"},
  };
  for (const Case& c : cases) {
    FtsIndex index;
    Status st = fts_snapshot_read_v2(c.bytes, "t.zfts", index);
    ASSERT_FALSE(st.ok()) << c.message;
    EXPECT_EQ(st.error().message, std::string("ZarnFTS index error: ") + c.message);
    EXPECT_EQ(st.error().kind, ErrorKind::InvalidData);
  }
  // Every proper prefix must be refused, from the empty one to the file lacking just its last
  // byte.
  for (size_t n = 0; n < good.size(); ++n) {
    FtsIndex index;
    EXPECT_FALSE(fts_snapshot_read_v2(std::string_view(good).substr(0, n), "t.zfts", index).ok()) << n;
  }
}

}  // namespace
}  // namespace zarn::fts
