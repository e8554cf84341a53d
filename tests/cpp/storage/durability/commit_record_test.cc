// A commit over two tables killed after each of its steps (a child process
// that ends without running a destructor): settling both tables afterwards
// leaves both with the new store or both with the old, and no file of the
// commit behind.
#include "storage/durability/commit_record.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/files/fs.h"
#include "support/scratch_dir.h"

namespace zarn::storage {
namespace {

using testing::ScratchDir;
namespace stdfs = std::filesystem;

std::string read(const stdfs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CommitRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::write_file_atomic(tables_[0] + ".deltastore", "old a").ok());
    ASSERT_TRUE(fs::write_file_atomic(tables_[1] + ".deltastore", "old b").ok());
  }

  // The files of the commit left in the directory.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& entry : stdfs::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      if (name.find(".txn") != std::string::npos) out.push_back(name);
    }
    return out;
  }

  ScratchDir dir_;
  std::vector<std::string> tables_ = {(dir_ / "a.zarn").string(), (dir_ / "b.zarn").string()};
};

TEST_F(CommitRecord, AKillAfterAnyStepLeavesBothTablesNewOrBothOld) {
  enum Step { Staged, Committed, FirstPublished, BothPublished, Finished };
  for (int stop = Staged; stop <= Finished; ++stop) {
    SetUp();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      MultiTableCommit commit(tables_, true);
      bool ok = commit.stage(tables_[0], "new a").ok() && commit.stage(tables_[1], "new b").ok();
      if (stop >= Committed) ok = ok && commit.commit().ok();
      if (stop >= FirstPublished) ok = ok && commit.publish(tables_[0]).ok();
      if (stop >= BothPublished) ok = ok && commit.publish(tables_[1]).ok();
      if (stop >= Finished) ok = ok && commit.finish().ok();
      ::_exit(ok ? 0 : 1);  // killed: nothing of the object's clean-up runs
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << stop;
    // Either table may be opened first.
    for (size_t i = 0; i < tables_.size(); ++i) {
      const std::string& t = tables_[(i + size_t(stop)) % tables_.size()];
      ASSERT_TRUE(settle_interrupted_commit(t).ok()) << stop;
    }
    const std::string age = stop >= Committed ? "new" : "old";
    EXPECT_EQ(read(tables_[0] + ".deltastore"), age + " a") << stop;
    EXPECT_EQ(read(tables_[1] + ".deltastore"), age + " b") << stop;
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << stop;
  }
}

TEST_F(CommitRecord, AFailedCommitTakesItsFilesBackAndARunningOneIsLeftAlone) {
  {
    MultiTableCommit commit(tables_, false);
    ASSERT_TRUE(commit.stage(tables_[0], "new a").ok());
    ASSERT_TRUE(commit.stage(tables_[1], "new b").ok());
    ASSERT_TRUE(commit.commit().ok());
    // An open in this process while the commit runs changes nothing.
    ASSERT_TRUE(settle_interrupted_commit(tables_[1]).ok());
    EXPECT_EQ(read(tables_[1] + ".deltastore"), "old b");
    EXPECT_FALSE(leftovers().empty());
    ASSERT_TRUE(commit.publish(tables_[0]).ok());
    // Dropped past its point (a later publish failed): the next open of the
    // other table finishes it.
  }
  ASSERT_TRUE(settle_interrupted_commit(tables_[1]).ok());
  ASSERT_TRUE(settle_interrupted_commit(tables_[0]).ok());
  EXPECT_EQ(read(tables_[0] + ".deltastore"), "new a");
  EXPECT_EQ(read(tables_[1] + ".deltastore"), "new b");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  {
    MultiTableCommit commit(tables_, false);
    ASSERT_TRUE(commit.stage(tables_[0], "newer a").ok());
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(read(tables_[0] + ".deltastore"), "new a");
}

TEST_F(CommitRecord, ADamagedLinkFailsTheSettlingWithAnErrorNamingIt) {
  const std::string link = commit_link_path(tables_[0]);
  ASSERT_TRUE(fs::write_file_atomic(link, "ZTXL and then nonsense").ok());
  Status st = settle_interrupted_commit(tables_[0]);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, ErrorKind::InvalidData);
  EXPECT_NE(st.error().message.find(link), std::string::npos) << st.error().message;
  EXPECT_TRUE(stdfs::exists(link));
}

}  // namespace
}  // namespace zarn::storage
