// A remembered table path: the answer a name had when first resolved in the
// scope, per directories and thread temporary directory, until the scope ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <unistd.h>

#include "query/executor/core/context.h"
#include "query/executor/core/table_names.h"

namespace zarn::query {
namespace {

namespace fs = std::filesystem;

TEST(TablePathMemo, AnswersAsFirstResolvedUntilTheScopeEnds) {
  const fs::path root = fs::temp_directory_path() / ("table_path_memo_" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path base = root / "db", other = root / "other", temp = root / "temp";
  for (const auto& d : {base, other, temp}) fs::create_directories(d);
  const fs::path deflt = base / "default.zarn";
  const std::optional<fs::path> saved_temp = current_temp_dir();
  const fs::path stored = base / "t.zarn", temporary = temp / "t.zarn";
  {
    TablePathMemo memo;
    set_current_temp_dir(std::nullopt);
    EXPECT_EQ(resolve_table_path("t", base, deflt), stored);
    // Another temporary directory is another question.
    set_current_temp_dir(temp);
    std::ofstream(temporary).put('x');
    EXPECT_EQ(resolve_table_path("t", base, deflt), temporary);
    // The temporary table gone, the scope still answers as before...
    fs::remove(temporary);
    EXPECT_EQ(resolve_table_path("t", base, deflt), temporary);
    // ...while other directories, another thread and an inner scope ask anew.
    EXPECT_EQ(resolve_table_path("t", other, deflt), other / "t.zarn");
    std::thread([&] {
      set_current_temp_dir(temp);
      EXPECT_EQ(resolve_table_path("t", base, deflt), stored);
    }).join();
    {
      TablePathMemo inner;
      EXPECT_EQ(resolve_table_path("t", base, deflt), stored);
    }
    EXPECT_EQ(resolve_table_path("t", base, deflt), temporary);
  }
  EXPECT_EQ(resolve_table_path("t", base, deflt), stored);
  set_current_temp_dir(saved_temp);
  fs::remove_all(root);
}

}  // namespace
}  // namespace zarn::query
