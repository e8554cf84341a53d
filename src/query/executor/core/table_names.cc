/*
 * Maps table names as a statement writes them to .zarn file paths, and column names to the columns
 * of a batch. Path requests meet in resolve_table_path, which asks the thread's memo if one is
 * alive and otherwise works the path out from the temporary, root and base directories.
 * resolve_checked_table_path tests the parts of a name before handing it on, and
 * select_source_table_path picks the file a SELECT reads.
 */
#include "query/executor/core/table_names.h"

#include <arrow/record_batch.h>

#include <system_error>

#include "common/ascii.h"
#include "query/executor/core/context.h"
#include "query/sql_parser/text_utils.h"
#include "storage/api/names.h"

namespace zarn::query {

namespace fs = std::filesystem;

namespace {

// Alphabetic or numeric in the Unicode sense: ASCII letters and digits, and
// above ASCII every character outside the punctuation, symbol and space
// blocks.
bool is_name_character(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (c <= 0xBF) return c == 0xAA || c == 0xB2 || c == 0xB3 || c == 0xB5 || c == 0xB9 || c == 0xBA ||
                        (c >= 0xBC && c <= 0xBE);
  if (c == 0xD7 || c == 0xF7) return false;
  if (c >= 0x2000 && c <= 0x2BFF) return false;  // punctuation, symbols, arrows, shapes
  if (c >= 0x3000 && c <= 0x3003) return false;  // CJK space and punctuation
  if (c >= 0xFE10 && c <= 0xFE6F) return false;  // presentation punctuation
  if (c >= 0xFF00 && c <= 0xFF0F) return false;  // full-width punctuation
  if (c == 0xFFFD) return false;
  return true;
}

// The link itself is looked at, not its target, so a dangling symbolic link counts as existing. An
// error counts as absent.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

std::string_view trim_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view trim_double_quotes(std::string_view s) { return trim_char(s, '"'); }

// Gives a view into `name`, and may leave a quote behind: "db"."t" loses its outer quotes, is cut
// at the last dot and yields "t with the opening quote. bare_name trims once more to get t.
std::string_view strip_table_qualifier(std::string_view name) {
  std::string_view s = trim_double_quotes(name);
  size_t dot = s.rfind('.');
  return dot == std::string_view::npos ? s : s.substr(dot + 1);
}

std::string bare_name(std::string_view reference) {
  return std::string(trim_double_quotes(strip_table_qualifier(reference)));
}

// Each character that is not kept becomes one underscore, so "my table.x" gives my_table_x. The
// 200 limit counts bytes and is tested before a whole character is added, so a multi-byte
// character is never cut in half.
std::string sanitize_table_stem(std::string_view name) {
  std::string out;
  for (char32_t c : sql::utf8_code_points(name)) {
    std::string piece;
    if (is_name_character(c) || c == '-')
      sql::append_utf8(piece, c);
    else
      piece = "_";
    if (out.size() + piece.size() > 200) break;
    out += piece;
  }
  return out;
}

namespace {

thread_local TablePathMemo* current_memo = nullptr;

// Resolves without the memo.
fs::path resolve_on_disk(std::string_view name, const fs::path& base_dir, const fs::path& default_table_path);

}  // namespace

// Memos nest as a stack on one thread: the newest answers, and its destructor puts the outer one
// back. They must therefore end in reverse order, on the thread that made them.
TablePathMemo::TablePathMemo() : outer_(current_memo) { current_memo = this; }
TablePathMemo::~TablePathMemo() { current_memo = outer_; }

fs::path resolve_table_path(std::string_view name, const fs::path& base_dir, const fs::path& default_table_path) {
  if (!current_memo) return resolve_on_disk(name, base_dir, default_table_path);
  // The thread's temporary and root directories are part of the question.
  std::string key(name);
  for (const auto& part : {std::optional<fs::path>(base_dir), std::optional<fs::path>(default_table_path),
                           current_temp_dir(), current_root_dir()})
    key.append(1, '\0').append(part ? part->native() : std::string("\1"));
  // An answer stands as long as the memo does: a file created later under the same key does not
  // change it. Absent directories are keyed as "\1", which keeps them apart from empty paths.
  auto [at, added] = current_memo->paths_.try_emplace(std::move(key));
  if (added) at->second = resolve_on_disk(name, base_dir, default_table_path);
  return at->second;
}

namespace {

fs::path resolve_on_disk(std::string_view name, const fs::path& base_dir, const fs::path& default_table_path) {
  std::string_view trimmed = trim_char(trim_char(name, '"'), '`');
  // A temporary table hides every other table of its name, but only if its file exists. The whole
  // name is one stem here, so a.b is looked for as a_b.zarn.
  if (auto temp = current_temp_dir()) {
    fs::path p = *temp / (sanitize_table_stem(trimmed) + ".zarn");
    if (path_exists(p)) return p;
  }
  if (size_t dot = trimmed.find('.'); dot != std::string_view::npos) {
    std::string_view db = sql::trim_unicode_whitespace(trimmed.substr(0, dot));
    std::string_view table = sql::trim_unicode_whitespace(trimmed.substr(dot + 1));
    fs::path root;
    // With no root set and base_dir /data/shop, sales.t is /data/sales/t.zarn and default.t is
    // /data/t.zarn, while a plain t stays in /data/shop.
    if (auto r = current_root_dir())
      root = *r;
    else if (base_dir.has_parent_path())
      root = base_dir.parent_path();
    else
      root = base_dir;
    fs::path dir = (db.empty() || iequals_ascii(db, "default")) ? root : root / std::string(db);
    return dir / (sanitize_table_stem(table) + ".zarn");
  }
  // default.zarn in base_dir wins if it exists, and is also the answer when default_table_path is
  // a directory, which cannot itself be the table file. Otherwise the caller's default path is the
  // table.
  if (trimmed == "default") {
    fs::path p = base_dir / "default.zarn";
    if (path_exists(p)) return p;
    std::error_code ec;
    if (fs::is_directory(default_table_path, ec)) return p;
    return default_table_path;
  }
  return base_dir / (sanitize_table_stem(trimmed) + ".zarn");
}

}  // namespace

Result<fs::path> resolve_checked_table_path(std::string_view name, const fs::path& base_dir,
                                           const fs::path& default_table_path) {
  // The database part ends at the first '.' outside quotes, so that a quoted
  // part such as ".." or "/etc" is checked as written.
  char quote = 0;
  size_t dot = std::string_view::npos;
  for (size_t i = 0; i < name.size() && dot == std::string_view::npos; ++i) {
    char c = name[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '`') {
      quote = c;
    } else if (c == '.') {
      dot = i;
    }
  }
  auto unquoted = [](std::string_view s) {
    return sql::trim_unicode_whitespace(trim_char(trim_char(sql::trim_unicode_whitespace(s), '"'), '`'));
  };
  if (dot == std::string_view::npos) {
    std::string_view trimmed = trim_char(trim_char(name, '"'), '`');
    if (trimmed != "default") ZARN_TRY(storage::check_path_name(trimmed, "table"));
    return resolve_table_path(name, base_dir, default_table_path);
  }
  std::string_view db = unquoted(name.substr(0, dot));
  // For "...t" the first dot is at 0, so db is empty and table is "..t"; the text before the last
  // dot, "..", is what then gets checked as a database.
  std::string_view table = unquoted(name.substr(dot + 1));
  // The parser joins the parts of "..".t into "...t": a name that starts
  // with its separator hides a database part made of dots.
  if (db.empty() && table.starts_with('.')) ZARN_TRY(storage::check_path_name(name.substr(0, name.rfind('.')), "database"));
  if (!db.empty() && !iequals_ascii(db, "default")) {
    ZARN_TRY(storage::check_path_name(db, "database"));
    // The parts are joined again below without quotes and split at the first dot, so a database
    // a.b with table t would be read as database a, table b.t.
    if (db.find('.') != std::string_view::npos)
      return invalid_input("Invalid database name '{}': the name must not contain '.'", db);
  }
  ZARN_TRY(storage::check_path_name(table, "table"));
  return resolve_table_path(std::string(db) + "." + std::string(table), base_dir, default_table_path);
}

fs::path select_source_table_path(const sql::SelectStatement& stmt, const fs::path& base_dir,
                                  const fs::path& default_table_path) {
  if (!stmt.from) return default_table_path;
  const auto* table = stmt.from->as<sql::FromItem::Table>();
  if (!table) return default_table_path;
  std::string_view name = trim_double_quotes(table->table);
  if (name.find('.') != std::string_view::npos) return resolve_table_path(name, base_dir, default_table_path);
  // A plain name equal to the default file's stem means that file, wherever it lies: with
  // /x/orders.zarn as default, FROM orders reads it even if base_dir is elsewhere.
  if (default_table_path.has_stem() && default_table_path.stem().string() == name) return default_table_path;
  return resolve_table_path(name, base_dir, default_table_path);
}

// The full name is tried before the part after its first dot, so for t.a a column really called
// t.a wins over a. Among equal names the first column is taken; null means no match.
std::shared_ptr<arrow::Array> batch_column_by_name(const arrow::RecordBatch& batch, std::string_view name) {
  std::string_view trimmed = trim_double_quotes(name);
  const auto& fields = batch.schema()->fields();
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i]->name() == trimmed) return batch.column(static_cast<int>(i));
  size_t dot = trimmed.find('.');
  if (dot == std::string_view::npos) return nullptr;
  std::string_view rest = trimmed.substr(dot + 1);
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i]->name() == rest) return batch.column(static_cast<int>(i));
  return nullptr;
}

}  // namespace zarn::query
