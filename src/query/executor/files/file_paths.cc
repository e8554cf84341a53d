#include "query/executor/files/file_paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "query/executor/context.h"

namespace zarn::query::files {

namespace fs = std::filesystem;

namespace {

fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path out = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : out;
}

bool inside(const fs::path& path, const fs::path& dir) {
  auto rel = path.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

Status check_file_access(const std::string& path) {
  if (current_file_access() == FileAccess::Unrestricted) return ok_status();
  auto root = current_root_dir();
  if (root && inside(resolved(path), resolved(*root))) return ok_status();
  return invalid_input("Access to '{}' is outside the data directory", path);
}

Status refuse_database_file(const std::string& destination, const fs::path& base_dir, const fs::path& table_path) {
  const fs::path dest = resolved(destination);
  const std::string table = resolved(table_path).string();
  const std::string d = dest.string();
  bool refused = d == table || d.starts_with(table + ".");
  if (!refused && resolved(base_dir) == dest.parent_path()) {
    const std::string name = dest.filename().string();
    refused = name.starts_with(".zarn") || dest.extension() == ".zarn" || name.find(".zarn.") != std::string::npos;
  }
  if (refused) return invalid_input("COPY TO would overwrite the database file '{}'", destination);
  return ok_status();
}

Status write_replacing(const std::string& destination, std::string_view what,
                       const std::function<Status(const std::string& temp_path)>& write) {
  static std::atomic<uint64_t> counter{0};
  const std::string temp = destination + ".zarn-part-" + std::to_string(::getpid()) + "-" +
                           std::to_string(counter.fetch_add(1));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return other_error("Cannot create {} file '{}': {}", what, destination, std::strerror(errno));
  ::close(fd);
  Status written = write(temp);
  std::error_code ec;
  if (!written.ok()) {
    fs::remove(temp, ec);
    return written;
  }
  fs::rename(temp, destination, ec);
  if (ec) {
    fs::remove(temp, ec);
    return other_error("Cannot replace {} file '{}': {}", what, destination, ec.message());
  }
  return ok_status();
}

}  // namespace zarn::query::files
