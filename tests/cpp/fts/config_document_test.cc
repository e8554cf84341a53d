/*
 * Tests the JSON document that holds the index settings of each table, one entry per table name.
 * Entries are set, read back and removed through the public calls, while the raw file text is
 * compared to pin the exact bytes. The remaining tests cover damaged content and several threads
 * changing one document.
 */
#include "fts/files/config_document.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/files/fs.h"
#include "support/scratch_dir.h"

namespace zarn::fts {
namespace {

std::string file_text(const testing::ScratchDir& dir) { return *zarn::fs::read_file((dir / "fts_config.json").string()); }

TEST(FtsConfigDocument, WritesSortedCompactEntriesAndReadsThemBack) {
  testing::ScratchDir dir;
  // With no file written yet, loading succeeds and gives an empty object.
  EXPECT_EQ(*load_fts_config(dir.path()), Json::object());
  ASSERT_TRUE(set_fts_index_config(dir.path(), "b", std::vector<std::string>{"title", "body"}, true, 5).ok());
  ASSERT_TRUE(set_fts_index_config(dir.path(), "a", std::nullopt, false, 10000).ok());
  // "b" was set first but "a" comes first in the file, and absent fields are written as null, not
  // left out.
  EXPECT_EQ(file_text(dir),
            R"({"a":{"config":{"cache_size":10000,"lazy_load":false},"enabled":true,"index_fields":null},)"
            R"("b":{"config":{"cache_size":5,"lazy_load":true},"enabled":true,"index_fields":["title","body"]}})");
  auto entry = fts_table_entry(*load_fts_config(dir.path()), "b");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->fields, (std::vector<std::string>{"title", "body"}));
  EXPECT_TRUE(entry->lazy_load);
  ASSERT_TRUE(remove_fts_index_config(dir.path(), "b").ok());
  EXPECT_FALSE((*enabled_fts_entry(dir.path(), "b")).has_value());
  EXPECT_TRUE((*enabled_fts_entry(dir.path(), "a")).has_value());
}

TEST(FtsConfigDocument, DamagedDocumentIsAnErrorAndStaysAsItWas) {
  testing::ScratchDir dir;
  // The first text does not parse; the second is valid JSON but an array where an object is
  // needed. Both must be refused before anything is written, or the old content would be lost.
  for (const char* text : {"{not json", "[1, 2]"}) {
    ASSERT_TRUE(zarn::fs::write_file_atomic((dir / "fts_config.json").string(), text).ok());
    Status set = set_fts_index_config(dir.path(), "t", std::nullopt, false, 1);
    EXPECT_FALSE(set.ok()) << text;
    EXPECT_EQ(file_text(dir), text);
  }
  // Readers of an entry with wrong types take the defaults.
  ASSERT_TRUE(zarn::fs::write_file_atomic((dir / "fts_config.json").string(),
                                          R"({"t":{"enabled":true,"config":{"cache_size":-5,"lazy_load":1}}})")
                  .ok());
  auto entry = fts_table_entry(*load_fts_config(dir.path()), "t");
  ASSERT_TRUE(entry);
  // -5 is no valid size and 1 is not a boolean, so each falls back alone (10000 and false) and the
  // entry itself is still returned.
  EXPECT_EQ(entry->cache_size, 10000u);
  EXPECT_FALSE(entry->lazy_load);
  EXPECT_FALSE(entry->fields.has_value());
}

TEST(FtsConfigDocument, ConcurrentChangesAreAllKept) {
  testing::ScratchDir dir;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(set_fts_index_config(dir.path(), "t" + std::to_string(t * 10 + i), std::nullopt, false, 1).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  // Names t * 10 + i run from t0 to t39 without repeats, so a change overwritten by another thread
  // would leave fewer than 40 entries.
  EXPECT_EQ(load_fts_config(dir.path())->size(), 40u);
}

}  // namespace
}  // namespace zarn::fts
