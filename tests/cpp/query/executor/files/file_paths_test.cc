// Which paths statements may open: a confined session stays inside its data
// directory; exports never replace the database's own files and leave the
// destination untouched when they fail.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "query/executor/core/context.h"
#include "query/executor/dispatch/entry.h"
#include "query/executor/files/file_paths.h"
#include "support/scratch_dir.h"

namespace zarn::query::files {
namespace {

namespace fs = std::filesystem;
using zarn::testing::ScratchDir;

// The temporary stream is closed at the end of the statement, so the text is in the file before
// the next line runs.
void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

TEST(FilePaths, ConfinedSessionsStayInsideTheDataDirectory) {
  ScratchDir root;
  ScratchDir outside;
  fs::create_directories(root / "db");
  write(root / "db" / "in.csv", "a\n1\n");
  write(outside / "out.csv", "a\n2\n");
  // The link lies inside the data directory but its target does not, so a check of the path's text
  // alone would let it through.
  fs::create_symlink(outside / "out.csv", root / "db" / "link.csv");

  ExecutionContext ctx;
  ctx.base_dir = root / "db";
  ctx.default_table_path = root / "db";
  ctx.root_dir = root.path();
  ctx.file_access = FileAccess::Confined;
  // Captures ctx by reference, so the change of file_access further down applies to later
  // statements without a new lambda.
  auto run = [&](const std::string& sql) { return execute_in_context(ctx, sql); };

  EXPECT_TRUE(run("SELECT * FROM '" + (root / "db" / "in.csv").string() + "'").ok());
  // Three ways out: a direct path, a climb through ".." and a link. The climbing path names no
  // existing file, yet the error is still about access, and it quotes the path just as the
  // statement gave it.
  for (const std::string& path : {(outside / "out.csv").string(), (root / "db" / ".." / ".." / "x.csv").string(),
                                  (root / "db" / "link.csv").string()}) {
    auto r = run("SELECT * FROM READ_CSV('" + path + "')");
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().message, "Access to '" + path + "' is outside the data directory");
  }
  EXPECT_FALSE(run("CREATE TABLE t (a INT)").ok() && run("COPY t TO '" + (outside / "o.csv").string() + "'").ok());
  EXPECT_FALSE(fs::exists(outside / "o.csv"));

  // The same statements are free in an unrestricted session.
  ctx.file_access = FileAccess::Unrestricted;
  EXPECT_TRUE(run("SELECT * FROM READ_CSV('" + (outside / "out.csv").string() + "')").ok());
  EXPECT_EQ(current_file_access(), FileAccess::Unrestricted);
}

TEST(FilePaths, DatabaseFilesAreNeverADestination) {
  ScratchDir dir;
  const fs::path table = dir / "t.zarn";
  // Besides the table itself, its companion files, the dotted files and a different table are
  // refused. The last path reaches t.zarn through a directory that does not exist and is refused
  // as well.
  for (const fs::path& p : {table, dir / "t.zarn.delta", dir / "t.zarn.wal", dir / ".zarn_tables",
                            dir / ".zarn_schemas", dir / "u.zarn", dir / "sub" / ".." / "t.zarn"}) {
    auto s = refuse_database_file(p.string(), dir.path(), table);
    EXPECT_FALSE(s.ok()) << p;
  }
  EXPECT_TRUE(refuse_database_file((dir / "t.csv").string(), dir.path(), table).ok());
}

TEST(FilePaths, NoDatabaseUnderTheRootIsADestination) {
  ScratchDir root;
  fs::create_directories(root / "sales");
  ExecutionContext ctx;
  ctx.root_dir = root.path();
  // The root is not an argument of the check; it comes from the entered context, so the guard has
  // to stay alive until the last call below.
  auto guard = enter_execution_context(ctx);
  const fs::path table = root / "sales" / "t.zarn";
  // The target is never created, so the link dangles. It must be refused for where it points,
  // since its own name ends in .csv.
  fs::create_symlink(root / "x.zarn", root / "sales" / "link.csv");
  // Most of these lie in the root and not in the directory passed in, so protection has to reach
  // beyond the current database.
  for (const fs::path& p : {root / "t.zarn", root / "t.zarn.lock", root / "t.zarn.blobs" / "packed.blob",
                            root / ".zarn_views.json", root / ".zarn_tmp" / "x.csv", root / "fts_config.json",
                            root / "fts_config.lock", root / "indexes" / "t_k.btidx", root / "fts_indexes" / "t.zfts",
                            root / "sales" / "u.zarn.deltastore", root / "sales" / "link.csv"}) {
    auto s = refuse_database_file(p.string(), root / "sales", table);
    EXPECT_FALSE(s.ok()) << p;
  }
  // Ordinary names next to database files stay allowed, even one whose stem is "zarn" in a
  // directory that does not exist.
  for (const fs::path& p : {root / "t.csv", root / "sales" / "out.parquet", root / "exports" / "zarn.csv"})
    EXPECT_TRUE(refuse_database_file(p.string(), root / "sales", table).ok()) << p;
}

TEST(FilePaths, OnlyRegularFilesAreReadOrWritten) {
  ScratchDir dir;
  fs::create_directories(dir / "d");
  // Opening a FIFO waits until its other end is opened, so its kind has to be found without
  // opening it, or a statement could hang.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "fifo", dir / "fifo_link");
  write(dir / "plain", "x");
  EXPECT_EQ(special_file_kind(dir / "d"), "directory");
  EXPECT_EQ(special_file_kind(dir / "fifo_link"), "FIFO");
  EXPECT_EQ(special_file_kind("/dev/null"), "device");
  EXPECT_EQ(special_file_kind(dir / "plain"), "");
  // An empty kind means a regular file or no file at all, so a new export destination passes this
  // test.
  EXPECT_EQ(special_file_kind(dir / "missing"), "");
  EXPECT_FALSE(require_regular_input((dir / "fifo_link").string(), "CSV").ok());
  EXPECT_TRUE(require_regular_input((dir / "plain").string(), "CSV").ok());
  // Shows that the refusal comes before the callback runs, not after something has been written.
  bool wrote = false;
  for (const char* name : {"d", "fifo", "fifo_link"}) {
    auto s = write_replacing((dir / name).string(), "CSV", [&](const std::string&) {
      wrote = true;
      return ok_status();
    });
    ASSERT_FALSE(s.ok()) << name;
    EXPECT_EQ(s.error().kind, ErrorKind::InvalidInput) << name;
  }
  EXPECT_FALSE(wrote);
  // The FIFO must still be there: moving a finished file over it would have replaced it with a
  // regular one.
  EXPECT_EQ(special_file_kind(dir / "fifo"), "FIFO");
}

TEST(FilePaths, FailedWritesLeaveTheDestinationAsItWas) {
  ScratchDir dir;
  const fs::path dest = dir / "out.csv";
  write(dest, "old");
  // The callback writes to a temporary path, not to the destination. It fails after writing half,
  // which must leave "old" in place.
  auto failed = write_replacing(dest.string(), "CSV", [](const std::string& temp) {
    write(temp, "half");
    return Status(invalid_data("disk full"));
  });
  EXPECT_FALSE(failed.ok());
  std::ifstream in(dest);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "old");
  // One directory entry means that the temporary file was removed after the failure.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);
  EXPECT_TRUE(write_replacing(dest.string(), "CSV", [](const std::string& temp) {
                write(temp, "new");
                return ok_status();
              }).ok());
  // A new stream is needed, as the first has reached its end and may still refer to the file that
  // was replaced.
  std::ifstream again(dest);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), "new");
}

}  // namespace
}  // namespace zarn::query::files
