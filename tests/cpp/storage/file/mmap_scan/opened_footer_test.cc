// The footer an open read serves the object's first read of the footer only
// while it still describes the file the object holds: whatever changes the
// file between the open and that read, by this object or another, the read
// answers the footer the file holds then.
#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <functional>

#include "query/executor/core/open_storage_cache.h"
#include "query/executor/dispatch/entry.h"
#include "storage/file/delete/deletion_vectors.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/on_demand_storage.h"
#include "storage/file/write/in_place_numeric.h"
#include "support/scratch_dir.h"

namespace zarn::storage {
namespace {

class OpenedFooter : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(run("CREATE TABLE t (k BIGINT, f DOUBLE)").ok());
    // Three row groups, floats stored plain, so that values can be written
    // in place.
    for (int part = 0; part < 3; ++part) append(part * kRows, kRows);
  }
  void TearDown() override { query::evict_table_storage(path()); }

  std::filesystem::path path() const { return dir_ / "t.zarn"; }

  Result<query::ExecutionResult> run(const std::string& sql) {
    query::ExecutionContext ctx{.base_dir = dir_.path(), .default_table_path = path(), .session = session_};
    return query::execute_in_context(ctx, sql);
  }

  // Rows k = from .. from + n - 1 stored as row groups of the file through
  // the statement road's own object.
  void append(int from, int n) {
    std::string values;
    for (int k = from; k < from + n; ++k)
      values += std::string(values.empty() ? "" : ", ") + "(" + std::to_string(k) + ", " + std::to_string(k) + ".5)";
    ASSERT_TRUE(run("INSERT INTO t VALUES " + values).ok());
    auto table = query::get_or_open_table_storage(path());
    ASSERT_TRUE(table.ok());
    ASSERT_TRUE((*table)->flush().ok());
    query::evict_table_storage(path());
  }

  static constexpr int kRows = 500;
  testing::ScratchDir dir_;
  std::shared_ptr<query::SessionVariables> session_ = std::make_shared<query::SessionVariables>();
};

// The footer of the file behind the object's handle, parsed anew.
std::vector<uint8_t> footer_on_disk(OnDemandStorage& t) {
  auto file = t.read_file();
  EXPECT_TRUE(file->has_value());
  MmapSlot slot;
  auto layout = read_file_layout(slot, (*file)->fd());
  invalidate_mmap(slot);
  EXPECT_TRUE(layout.ok()) << layout.error().message;
  auto bytes = layout->footer.encode();
  EXPECT_TRUE(bytes.ok());
  return *bytes;
}

TEST_F(OpenedFooter, TheFirstReadSeesWhatChangedTheFileSinceTheOpen) {
  auto other = [&] {
    auto opened = OnDemandStorage::open(path().string(), Durability::Fast);
    EXPECT_TRUE(opened.ok());
    return *opened;
  };
  auto set_f = [](OnDemandStorage& t, uint64_t id, double value) {
    const InPlaceColumn f{"f", {std::bit_cast<uint64_t>(value)}};
    const uint64_t ids[] = {id};
    auto done = update_numeric_in_place(t, ids, std::span(&f, 1));
    ASSERT_TRUE(done.applicable() && !done.is_error());
    EXPECT_TRUE(done.value().written);
  };
  struct Case {
    const char* what;
    std::function<void(OnDemandStorage& opened)> change;
  };
  const std::vector<Case> cases = {
      {"nothing", [](OnDemandStorage&) {}},
      {"rows deleted by another object",
       [&](OnDemandStorage&) {
         const uint64_t ids[] = {2, kRows + 7};
         auto deleted = delete_ids_in_file(*other(), ids);
         ASSERT_TRUE(deleted.applicable() && !deleted.is_error());
         EXPECT_EQ(deleted.value(), 2u);
       }},
      {"a value within the zone maps written by another object", [&](OnDemandStorage&) { set_f(*other(), 4, 7.5); }},
      {"a value past the zone maps written by another object", [&](OnDemandStorage&) { set_f(*other(), 5, 1e9); }},
      {"a value past the zone maps written by this object", [&](OnDemandStorage& t) { set_f(t, 6, -1e9); }},
      {"rows appended by another object", [&](OnDemandStorage&) { append(100 * kRows, kRows); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto opened = OnDemandStorage::open(path().string(), Durability::Fast);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    c.change(**opened);
    auto footer = load_footer_cached(**opened);
    ASSERT_TRUE(footer.ok() && *footer) << (footer.ok() ? "" : footer.error().message);
    EXPECT_EQ((*footer)->encode().value(), footer_on_disk(**opened));
    // The map the read leaves behind is the file's whole length.
    auto file = (*opened)->read_file();
    struct stat st {};
    ASSERT_EQ(::fstat((*file)->fd(), &st), 0);
    EXPECT_EQ((*opened)->read_mmap()->mapped_length, static_cast<uint64_t>(st.st_size));
  }
}

}  // namespace
}  // namespace zarn::storage
