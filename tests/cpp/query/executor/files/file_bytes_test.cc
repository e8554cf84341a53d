// The whole-file reader: files from 512 MiB on are read into one buffer in
// pieces side by side, which must land every byte where it belongs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "query/executor/files/file_bytes.h"
#include "support/scratch_dir.h"

namespace zarn::query::files {
namespace {

TEST(FileBytes, ALargeFileIsReadWholeWithEveryByteInPlace) {
  testing::ScratchDir dir;
  const std::string path = (dir / "big.csv").string();
  const size_t size = kReadWholeThreshold + 12345;
  // Sparse: zeros everywhere but at the marks, around each piece's edges.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  std::vector<size_t> marks = {0, size - 1};
  for (size_t edge = size_t(64) << 20; edge < size; edge += size_t(64) << 20) {
    marks.push_back(edge - 1);
    marks.push_back(edge);
  }
  for (size_t at : marks) {
    const char c = static_cast<char>('a' + at % 26);
    ASSERT_EQ(::pwrite(fd, &c, 1, static_cast<off_t>(at)), 1);
  }
  ::close(fd);

  auto bytes = read_file_bytes(path, "CSV");
  ASSERT_TRUE(bytes.ok()) << bytes.error().message;
  const std::string_view view = bytes->view();
  ASSERT_EQ(view.size(), size);
  for (size_t at : marks) EXPECT_EQ(view[at], static_cast<char>('a' + at % 26)) << at;
  EXPECT_EQ(view[size / 2 + 3], '\0');
}

}  // namespace
}  // namespace zarn::query::files
