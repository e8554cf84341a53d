/*
 * Maps real files from a scratch directory and checks both outcomes of map_whole_file. A ten-byte
 * file goes through each combination of keep_fd and writable, and two bad paths must yield the
 * right error kind and message. A successful map belongs to the caller, so the loop unmaps it and
 * closes any descriptor it was given.
 */
#include "common/files/file_mapping.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/scratch_dir.h"

namespace zarn::fs {
namespace {

using testing::ScratchDir;

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(FileMapping, MapsTheWholeFileAndHandsOverTheDescriptorOnlyWhenAsked) {
  ScratchDir dir;
  const auto path = dir / "f";
  write_bytes(path, "0123456789");
  for (const bool keep_fd : {false, true}) {
    for (const bool writable : {false, true}) {
      // The 4 is the least length accepted: these ten bytes pass, while the three-byte "short"
      // file below is refused as truncated.
      auto map = map_whole_file(path, writable, 4, "test file", keep_fd);
      ASSERT_TRUE(map.ok()) << map.error().message;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(map->data), map->length), "0123456789");
      EXPECT_EQ(map->status.st_size, 10);
      EXPECT_EQ(map->fd >= 0, keep_fd);
      if (writable) {
        map->data[0] = 'x';  // shared: the file sees it
        std::ifstream in(path, std::ios::binary);
        EXPECT_EQ(in.get(), 'x');
        // Restores the file itself, because the next pass maps the same path and expects
        // "0123456789" again.
        map->data[0] = '0';
      }
      if (map->fd >= 0) ::close(map->fd);
      ::munmap(map->data, map->length);
    }
  }
}

TEST(FileMapping, RefusesMissingAndShortFiles) {
  ScratchDir dir;
  write_bytes(dir / "short", "abc");
  struct Case {
    std::string name;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"missing", ErrorKind::NotFound, "open " + (dir / "missing").string()},
      {"short", ErrorKind::InvalidData, "test file " + (dir / "short").string() + " is truncated"},
  };
  for (const Case& c : cases) {
    auto map = map_whole_file(dir / c.name, false, 4, "test file", true);
    ASSERT_FALSE(map.ok()) << c.name;
    EXPECT_EQ(map.error().kind, c.kind) << c.name;
    // Searches for a part of the message, so further text around it is allowed.
    EXPECT_NE(map.error().message.find(c.message), std::string::npos) << map.error().message;
  }
}

}  // namespace
}  // namespace zarn::fs
