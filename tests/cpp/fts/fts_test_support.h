// Helpers of the full-text tests: an engine whose files live in a scratch
// directory, and indexing of one text column.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fts/engine.h"
#include "support/scratch_dir.h"

namespace zarn::fts {

inline void index_texts(FtsEngine& engine, const std::vector<uint64_t>& ids, const std::vector<std::string>& texts) {
  TextColumn column{"body", {}};
  for (const std::string& t : texts) column.texts.push_back(t);
  ASSERT_TRUE(fts_engine_index_columns(engine, ids, {column}).ok());
}

inline std::vector<uint64_t> ids_of(const DocSet& set) {
  std::vector<uint64_t> out;
  for (uint64_t id : set) out.push_back(id);
  return out;
}

struct FtsFilesTest : ::testing::Test {
  testing::ScratchDir dir;
  void attach(FtsEngine& engine) {
    engine.snapshot_path = (dir / "t.zfts").string();
    engine.wal_path = engine.snapshot_path + ".wal";
  }
};

}  // namespace zarn::fts
