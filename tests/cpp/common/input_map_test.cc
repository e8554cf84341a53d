#include "common/files/input_map.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/scratch_dir.h"

namespace zarn::fs {
namespace {

using testing::ScratchDir;

const size_t kPage = size_t(::sysconf(_SC_PAGESIZE));

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Reads through a volatile pointer so that every page is really touched.
char touch(const char* p) { return *static_cast<const volatile char*>(p); }

TEST(InputMap, PagesPastACutReadAsZerosAndMarkTheMap) {
  ScratchDir dir;
  const auto path = dir / "f";
  const size_t length = 4 * kPage + 100;
  for (const size_t cut : {size_t(0), kPage + kPage / 2, 3 * kPage}) {
    write_bytes(path, std::string(length, 'a'));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    FastPath<InputMap> map = InputMap::open(fd, length);
    ::close(fd);
    ASSERT_TRUE(map.ok());
    const InputMap& m = map.value();
    ASSERT_EQ(m.size(), length);
    EXPECT_EQ(touch(m.data() + length - 1), 'a');
    EXPECT_FALSE(m.cut_short());

    // Cut from another descriptor, as another process would.
    const int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::ftruncate(writer, off_t(cut)), 0);
    ::close(writer);

    for (size_t i = 0; i < length; i += 97) {
      ASSERT_EQ(touch(m.data() + i), i < cut ? 'a' : '\0') << "cut " << cut << " byte " << i;
    }
    EXPECT_EQ(touch(m.data() + length - 1), '\0');
    EXPECT_TRUE(m.cut_short()) << "cut " << cut;
  }
}

// A SIGBUS outside every input map is no business of the map's handler: it
// reaches the handler installed before, or ends the process as it would
// have without one. Each case runs in a fresh process, so that the map's
// handler is installed over the state the case sets up.
void touch_past_end_of_plain_map(const std::filesystem::path& path) {
  write_bytes(path, std::string(2 * kPage, 'a'));
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  void* plain = ::mmap(nullptr, 2 * kPage, PROT_READ, MAP_SHARED, fd, 0);
  // An input map exists, so its handler is installed.
  FastPath<InputMap> guarded = InputMap::open(fd, 2 * kPage);
  if (plain == MAP_FAILED || !guarded.ok() || ::ftruncate(fd, 0) != 0) ::_exit(3);
  touch(static_cast<const char*>(plain) + kPage);
  ::_exit(0);
}

void exit_with_code_9(int) { ::_exit(9); }

TEST(InputMapDeathTest, OtherFaultsReachThePreviousHandlerOrTheDefault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScratchDir dir;
  const auto path = dir / "f";
  EXPECT_EXIT(touch_past_end_of_plain_map(path), ::testing::KilledBySignal(SIGBUS), "");
  EXPECT_EXIT(
      {
        ::signal(SIGBUS, exit_with_code_9);
        touch_past_end_of_plain_map(path);
      },
      ::testing::ExitedWithCode(9), "");
}

}  // namespace
}  // namespace zarn::fs
