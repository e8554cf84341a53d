#include "query/session/id_lookups.h"

#include <algorithm>
#include <cctype>

#include "common/ascii.h"
#include "query/executor/core/open_storage_cache.h"
#include "query/executor/preparse/key_ids.h"
#include "query/executor/select/scan_pushdown.h"
#include "storage/api/merged_reads.h"
#include "storage/api/row_lookup.h"

namespace zarn::query {

namespace fs = std::filesystem;

namespace {

using Sig = QuerySignature;

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Letters, digits and "-" kept, every other character "_"; characters
// beyond ASCII are kept whole. At most 200 bytes, cut at a boundary.
std::string sanitized_file_name(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    len = std::min(len, name.size() - i);
    if (out.size() + (c < 0x80 ? 1 : len) > 200) break;
    if (c < 0x80) out.push_back(std::isalnum(c) || c == '-' ? char(c) : '_');
    else out.append(name.substr(i, len));
    i += len;
  }
  return out;
}

struct Lookup {
  Sig::Table table;
  std::vector<uint64_t> ids;
  std::optional<std::vector<std::string>> columns;
  bool single = false;
};

std::optional<Lookup> lookup_of(const Sig& s) {
  if (auto* p = s.as<Sig::IdPointLookup>()) return Lookup{p->table, {p->id}, std::nullopt, true};
  if (auto* p = s.as<Sig::IdPointLookupProjected>()) return Lookup{p->table, {p->id}, p->columns, true};
  if (auto* p = s.as<Sig::IdSetLookup>()) return Lookup{p->table, p->ids, std::nullopt, false};
  if (auto* p = s.as<Sig::IdSetLookupProjected>()) return Lookup{p->table, p->ids, p->columns, false};
  return std::nullopt;
}

const data::Value* value_of(const storage::Row& row, std::string_view name) {
  for (const auto& [key, value] : row)
    if (key == name) return &value;
  return nullptr;
}

// The rows of the ids, each holding "_id" and every column of the table, or
// none when any is missing, the file cannot answer in place, or a column the
// answer shows (`names`, or every column) is of a kind it would show
// otherwise than the executor. Read as `retrieve` reads a stored row: one
// cell per column straight from the mapped row group.
std::optional<std::vector<storage::Row>> stored_rows(storage::TableStorage& table, const std::vector<uint64_t>& ids,
                                                     const std::vector<std::string>* names) {
  const storage::ColumnTypes schema = table.column_schema();
  for (const auto& [name, type] : schema) {
    const bool shown = !names || std::find(names->begin(), names->end(), name) != names->end();
    if (shown && !reads_as_plain_value(table, name)) return std::nullopt;
  }
  std::vector<storage::Row> rows;
  for (uint64_t id : ids) {
    auto row = storage::read_stored_row(table.file_object(), id);
    if (!row.ok() || !*row) return std::nullopt;
    if (!value_of(**row, "_id")) return std::nullopt;
    for (const auto& [name, type] : schema)
      if (!value_of(**row, name)) return std::nullopt;
    rows.push_back(std::move(**row));
  }
  return rows;
}

// The table of a lookup when the file alone holds its rows as they are:
// nothing in memory, no pending deletes or cell updates, no pending-row log.
std::shared_ptr<storage::TableStorage> settled_table(const fs::path& path) {
  auto opened = get_or_open_table_storage(path);
  if (!opened.ok() || !*opened) return nullptr;
  storage::TableStorage& table = **opened;
  if (!storage::file_alone_holds_rows(path, table)) return nullptr;
  return *opened;
}

struct KeyLookup {
  Sig::Table table;
  std::string column;
  data::Value value;  // a text or a 64-bit integer
  std::optional<std::vector<std::string>> columns;
};

std::optional<KeyLookup> key_lookup_of(const Sig& s, std::string_view sql) {
  if (auto* p = s.as<Sig::StringFilterScan>())
    return KeyLookup{p->table, p->column, data::Value::string(p->value), std::nullopt};
  if (auto* p = s.as<Sig::StringFilterScanProjected>())
    return KeyLookup{p->table, p->column, data::Value::string(p->value), p->columns};
  if (s.is<Sig::Generic>() && !sql.empty())
    if (std::optional<IntegerEquality> eq = integer_equality_of(sql))
      return KeyLookup{eq->table, eq->column, data::Value::int64(eq->value), eq->columns};
  return std::nullopt;
}

}  // namespace

bool is_key_lookup(const Sig& s) {
  return s.is<Sig::StringFilterScan>() || s.is<Sig::StringFilterScanProjected>() || s.is<Sig::Generic>();
}

std::optional<StoredIdRows> indexed_key_rows(const Sig& signature, const LookupScope& scope, std::string_view sql) {
  std::optional<KeyLookup> lookup = key_lookup_of(signature, sql);
  if (!lookup) return std::nullopt;
  const bool text = lookup->value.kind() == data::ValueKind::String;
  // A backslash may be an escape the parser reads otherwise.
  if (text && lookup->value.as_string().find('\\') != std::string::npos) return std::nullopt;
  const fs::path path = resolve_lookup_table(scope, lookup->table).second;
  std::shared_ptr<storage::TableStorage> table = settled_table(path);
  // Text against a text column, an integer against a 64-bit integer column:
  // the equality the index keys answer exactly.
  const storage::DataType kind = text ? storage::DataType::String : storage::DataType::Int64;
  if (!table || table->has_column(lookup->column) != kind) return std::nullopt;
  std::optional<std::vector<uint64_t>> ids = indexed_key_ids(path, lookup->column, lookup->value);
  // One row: several come in table order, none in the general read's shape.
  if (!ids || ids->size() != 1) return std::nullopt;
  const std::vector<std::string>* names = lookup->columns ? &*lookup->columns : nullptr;
  std::optional<std::vector<storage::Row>> rows = stored_rows(*table, *ids, names);
  if (!rows) return std::nullopt;
  // The row must hold the text: the index is only a guide.
  const data::Value* key = value_of(rows->front(), lookup->column);
  if (!key || !(*key == lookup->value)) return std::nullopt;
  if (names)
    for (const auto& c : *names)
      if (!value_of(rows->front(), c)) return std::nullopt;
  return StoredIdRows{std::move(*rows), std::move(lookup->columns), false};
}

bool is_id_lookup(const Sig& s) {
  return s.is<Sig::IdPointLookup>() || s.is<Sig::IdPointLookupProjected>() || s.is<Sig::IdSetLookup>() ||
         s.is<Sig::IdSetLookupProjected>();
}

std::string strip_name_quotes(std::string_view name) {
  for (char q : {'"', '`'}) {
    while (!name.empty() && name.front() == q) name.remove_prefix(1);
    while (!name.empty() && name.back() == q) name.remove_suffix(1);
  }
  return std::string(name);
}

std::pair<std::string, fs::path> resolve_lookup_table(const LookupScope& scope,
                                                      const std::optional<std::string>& reference) {
  std::string ref = reference ? strip_name_quotes(*reference) : scope.current_name;
  if (ref.empty()) return {scope.current_name, scope.current_path};
  if (const size_t dot = ref.find('.'); dot != std::string::npos) {
    const std::string_view db = trim_ascii(std::string_view(ref).substr(0, dot));
    const std::string_view table = trim_ascii(std::string_view(ref).substr(dot + 1));
    const fs::path dir = db.empty() || iequals_ascii(db, "default") ? scope.root : scope.root / std::string(db);
    return {ref, dir / (sanitized_file_name(table) + ".zarn")};
  }
  if (iequals_ascii(ref, "default") || ref == scope.current_name) return {ref, scope.current_path};
  return {ref, scope.database_dir / (sanitized_file_name(ref) + ".zarn")};
}

std::optional<StoredIdRows> stored_id_rows(const Sig& signature, const LookupScope& scope, bool row_mode) {
  std::optional<Lookup> lookup = lookup_of(signature);
  if (!lookup || lookup->ids.empty()) return std::nullopt;
  const fs::path path = resolve_lookup_table(scope, lookup->table).second;
  std::shared_ptr<storage::TableStorage> opened = settled_table(path);
  if (!opened) return std::nullopt;
  storage::TableStorage& table = *opened;
  std::vector<uint64_t> ids = lookup->ids;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // SELECT gives several rows in table order, which is not id order once
  // rows moved between memory, the row log and the file: left to the
  // executor, which finds that order.
  if (!row_mode && ids.size() > 1) return std::nullopt;
  const std::vector<std::string>* names = lookup->columns ? &*lookup->columns : nullptr;
  std::optional<std::vector<storage::Row>> rows = stored_rows(table, ids, names);
  if (!rows) return std::nullopt;
  if (names)
    for (const auto& c : *names)
      if (!value_of(rows->front(), c)) return std::nullopt;
  return StoredIdRows{std::move(*rows), std::move(lookup->columns), lookup->single};
}

}  // namespace zarn::query
