/*
 * Clears out temporary files left by rewrites that never reached their rename. The sweep lists the
 * table's own directory, without descending into subfolders, and passes each entry through two
 * tests: the name must have the temporary shape, then the age must exceed the limit. Only the
 * second test touches the file, so other files are never stat'ed here. Failures end the work
 * quietly.
 */
#include "storage/file/io/stale_temp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>

#include "storage/file/format/utf8_text.h"

namespace zarn::storage {

namespace {

// A non-empty run of digits, optionally after one '+', that fits T.
template <class T>
bool is_number_of(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Catches a lone "+", which is empty once its sign is gone.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  T value{};
  // The digits may still overflow T: 4294967296 is refused as uint32_t but accepted as uint64_t.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

bool is_rewrite_temp_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::string_view kMarker = ".zarn.";
  if (!is_valid_utf8(name) || name.size() < kSuffix.size() || !name.ends_with(kSuffix)) return false;
  std::string_view rest = name.substr(0, name.size() - kSuffix.size());
  // The first marker counts: "t.zarn.12.3.tmp" gives fields "12.3", so 12 and 3, while
  // "a.zarn.b.zarn.1.2.tmp" gives "b" as the first field and is refused.
  size_t at = rest.find(kMarker);
  if (at == std::string_view::npos) return false;
  std::string_view fields = rest.substr(at + kMarker.size());
  size_t dot = fields.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view pid = fields.substr(0, dot);
  std::string_view counter = fields.substr(dot + 1);
  return is_number_of<uint32_t>(pid) && is_number_of<uint64_t>(counter);
}

void remove_if_stale(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return;
  const auto now = std::chrono::system_clock::now();
  const auto changed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // A change time ahead of the clock gives no usable age, so the file stays.
  if (changed > now) return;
  // The cast drops the fraction: at 59.9 seconds the count is 59 and the file stays, at 60 it
  // goes.
  if (std::chrono::duration_cast<std::chrono::seconds>(now - changed).count() > 59) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
}

void remove_stale_temp_files(const std::string& table_path) {
  std::filesystem::path dir = std::filesystem::path(table_path).parent_path();
  // A bare file name has no parent, and an empty path cannot be listed.
  if (dir.empty()) dir = ".";
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    if (is_rewrite_temp_name(it->path().filename().string())) remove_if_stale(it->path());
  }
}

}  // namespace zarn::storage
