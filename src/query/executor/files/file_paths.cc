#include "query/executor/files/file_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "query/executor/core/context.h"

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

std::string session_file_path(const std::string& path) {
  if (current_file_access() == FileAccess::Unrestricted || path.empty()) return path;
  const fs::path given(path);
  auto root = current_root_dir();
  if (!root || given.is_absolute()) return path;
  return (*root / given).string();
}

Status check_file_access(const std::string& path) {
  if (current_file_access() == FileAccess::Unrestricted) return ok_status();
  auto root = current_root_dir();
  if (root && inside(resolved(session_file_path(path)), resolved(*root))) return ok_status();
  return invalid_input("Access to '{}' is outside the data directory", path);
}

fs::path resolve_destination(const std::string& destination) {
  std::error_code ec;
  fs::path p = fs::absolute(session_file_path(destination), ec);
  if (ec) p = session_file_path(destination);
  // Follow the last component by hand: a link to a file not there yet still
  // names where the file will be written.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code lec;
    if (!fs::is_symlink(fs::symlink_status(p, lec))) break;
    fs::path target = fs::read_symlink(p, lec);
    if (lec) break;
    // A relative target is taken from the folder the link really lies in.
    p = target.is_absolute() ? target : resolved(p.parent_path()) / target;
  }
  const fs::path name = p.lexically_normal().filename();
  fs::path dir = resolved(p.lexically_normal().parent_path());
  return name.empty() ? dir : dir / name;
}

namespace {

// An entry of the engine's in a database folder: the table files and every
// side entry named after one, the catalogs and other ".zarn" entries, the
// full-text configuration and its lock, and the index folders.
bool engine_entry(const std::string& name) {
  return name.starts_with(".zarn") || name.ends_with(".zarn") || name.find(".zarn.") != std::string::npos ||
         name.starts_with("fts_config.") || name == "indexes" || name == "fts_indexes";
}

}  // namespace

Status refuse_database_file(const std::string& destination, const fs::path& base_dir, const fs::path& table_path) {
  const fs::path dest = resolve_destination(destination);
  const std::string table = resolved(table_path).string();
  const std::string d = dest.string();
  bool refused = d == table || d.starts_with(table + ".");
  // Every database of the root lies under it, each in a folder of its own.
  const fs::path root = resolved(current_root_dir().value_or(base_dir));
  for (const fs::path& dir : {root, resolved(base_dir)}) {
    if (refused || !inside(dest, dir)) continue;
    for (const fs::path& part : dest.lexically_relative(dir))
      if (engine_entry(part.string())) refused = true;
  }
  if (refused) return invalid_input("COPY TO would overwrite the database file '{}'", destination);
  return ok_status();
}

std::string_view special_file_kind(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) return "directory";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "device";
  if (S_ISFIFO(st.st_mode)) return "FIFO";
  if (S_ISSOCK(st.st_mode)) return "socket";
  return "special file";
}

Status require_regular_input(const std::string& path, std::string_view kind) {
  if (std::string_view what = special_file_kind(session_file_path(path)); !what.empty())
    return invalid_input("Cannot read {} file '{}': it is a {}, not a regular file", kind, path, what);
  return ok_status();
}

Status write_replacing(const std::string& destination, std::string_view what,
                       const std::function<Status(const std::string& temp_path)>& write) {
  static std::atomic<uint64_t> counter{0};
  if (destination.empty()) return invalid_input("Cannot write {} file '': the path is empty", what);
  const fs::path target = resolve_destination(destination);
  // The path as given is asked too: links the system makes up (a process's
  // standard streams) name pipes and terminals no path leads to.
  for (const fs::path& named : {fs::path(session_file_path(destination)), target})
    if (std::string_view kind = special_file_kind(named); !kind.empty())
      return invalid_input("Cannot write {} file '{}': it is a {}, not a regular file", what, destination, kind);
  const std::string temp = target.string() + ".zarn-part-" + std::to_string(::getpid()) + "-" +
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
  // The file may have been swapped for another kind while it was written.
  if (std::string_view kind = special_file_kind(target); !kind.empty()) {
    fs::remove(temp, ec);
    return invalid_input("Cannot write {} file '{}': it is a {}, not a regular file", what, destination, kind);
  }
  fs::rename(temp, target, ec);
  if (ec) {
    fs::remove(temp, ec);
    return other_error("Cannot replace {} file '{}': {}", what, destination, ec.message());
  }
  return ok_status();
}

}  // namespace zarn::query::files
