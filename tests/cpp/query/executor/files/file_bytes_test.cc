// The whole-file reader: files from 512 MiB on are read into one buffer in
// pieces side by side, which must land every byte where it belongs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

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

// A scan that reads the bytes where they lie must learn of any write that
// raced it: more bytes, the same bytes rewritten, another file in its place.
TEST(FileBytes, ChangesAfterTheOpenAreReported) {
  testing::ScratchDir dir;
  const std::string path = (dir / "f.ndjson").string();
  auto write = [](const std::string& at, const std::string& text) { std::ofstream(at, std::ios::binary) << text; };
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"untouched", [] {}},
      {"appended", [&] { std::ofstream(path, std::ios::app) << "{\"p\":3}\n"; }},
      {"same size, new time",
       [&] {
         write(path, "{\"p\":9}\n{\"p\":9}\n");
         const timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       }},
      {"replaced", [&] {
         write(path + ".new", "{\"p\":1}\n{\"p\":2}\n");
         ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
       }}};
  for (const auto& [name, change] : cases) {
    write(path, "{\"p\":1}\n{\"p\":2}\n");
    auto bytes = read_file_bytes(path, "JSON", /*map_any_size=*/true);
    ASSERT_TRUE(bytes.ok()) << bytes.error().message;
    change();
    const Status still = bytes->check_unchanged(path, "JSON");
    if (std::string_view(name) == "untouched") {
      EXPECT_TRUE(still.ok()) << name;
    } else {
      ASSERT_FALSE(still.ok()) << name;
      EXPECT_EQ(still.error().message, "JSON file '" + path + "' changed while it was read") << name;
    }
  }
}

}  // namespace
}  // namespace zarn::query::files
