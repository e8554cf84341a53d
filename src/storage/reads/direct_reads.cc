#include "storage/reads/direct_reads.h"

#include <arrow/api.h>

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "common/arrow_support.h"
#include "storage/file/read/arrow_io.h"
#include "storage/file/write/unwritten_count.h"
#include "storage/file/log/row_log.h"
#include "storage/reads/projected_reads.h"
#include "storage/table/result_caches.h"
#include "storage/file/mmap_scan/scan_filter.h"

namespace zarn::storage {

namespace {

using ArrayPtr = std::shared_ptr<arrow::Array>;

constexpr int64_t kSampleRows = 1024;
constexpr size_t kDictionaryThreshold = 1000;  // distinct strings in the sample
constexpr size_t kMaxGroupCodes = 4096;

// Calls `fn` with each string of a Utf8 array, or of a dictionary array of
// Utf8 values, and std::nullopt for NULL. False for any other array.
template <class Fn>
bool for_each_text(const arrow::Array& a, Fn fn) {
  if (a.type_id() == arrow::Type::STRING) {
    const auto& s = static_cast<const arrow::StringArray&>(a);
    for (int64_t i = 0; i < s.length(); ++i)
      fn(s.IsNull(i) ? std::nullopt : std::optional<std::string_view>(s.GetView(i)));
    return true;
  }
  if (a.type_id() == arrow::Type::DICTIONARY) {
    const auto& d = static_cast<const arrow::DictionaryArray&>(a);
    if (d.dictionary()->type_id() != arrow::Type::STRING) return false;
    const auto& values = static_cast<const arrow::StringArray&>(*d.dictionary());
    for (int64_t i = 0; i < d.length(); ++i) {
      if (d.IsNull(i)) {
        fn(std::nullopt);
        continue;
      }
      const int64_t k = d.GetValueIndex(i);
      fn(values.IsNull(k) ? std::nullopt : std::optional<std::string_view>(values.GetView(k)));
    }
    return true;
  }
  return false;
}

// The distinct non-NULL strings among the first rows of the column.
Result<size_t> sampled_distinct(TableStorage& storage, const std::string& column) {
  ZARN_ASSIGN_OR_RETURN(BatchPtr sample,
                        read_rows_to_arrow(storage, std::vector<std::string>{column}, 0, kSampleRows));
  if (sample->num_columns() == 0) return size_t{0};
  std::unordered_set<std::string> seen;
  for_each_text(*sample->column(0), [&](std::optional<std::string_view> text) {
    if (text) seen.emplace(*text);
  });
  return seen.size();
}

bool is_string_column(const TableStorage& storage, const std::string& column) {
  return storage.has_column(column) == DataType::String;
}

// Whether the column may come out as a dictionary: current group codes, or
// a string column whose sample holds 1 to 999 distinct strings. A column
// with more is remembered until the table changes.
Result<bool> qualifies(TableStorage& storage, const std::string& column, bool& sampled) {
  if (current_group_codes(storage, column)) return true;
  if (!is_string_column(storage, column)) return false;
  const TableStamp stamp = current_table_stamp(storage.path());
  if (direct_read_cache().lookup(storage.path(), column, stamp)) return false;
  auto distinct = sampled_distinct(storage, column);
  if (!distinct.ok()) return false;
  if (*distinct >= kDictionaryThreshold) {
    direct_read_cache().store(storage.path(), column, stamp, true);
    return false;
  }
  sampled = *distinct > 0;
  return sampled;
}

// The column alone through the merging reader; none when it reads back
// without columns.
Result<std::optional<std::pair<std::shared_ptr<arrow::Field>, ArrayPtr>>> merged_column(TableStorage& storage,
                                                                                         const std::string& name) {
  ZARN_ASSIGN_OR_RETURN(BatchPtr read, read_rows_to_arrow(storage, std::vector<std::string>{name}, 0, std::nullopt));
  if (read->num_columns() == 0) return std::nullopt;
  return std::make_optional(std::make_pair(read->schema()->field(0), read->column(0)));
}

bool wants_id(const ColumnNames& names) {
  return !names || std::any_of(names->begin(), names->end(), [](const std::string& n) { return bare_column_ref(n) == "_id"; });
}

// "_id" when wanted, then the resolved columns.
std::vector<std::string> read_list(TableStorage& storage, const ColumnNames& names) {
  std::vector<std::string> list;
  if (wants_id(names)) list.push_back("_id");
  for (std::string& c : resolve_columns(storage, names)) list.push_back(std::move(c));
  return list;
}

}  // namespace

Result<std::optional<GroupCodesEntry>> cached_string_group_codes(TableStorage& storage, const std::string& column) {
  if (!table_is_settled(storage)) return std::optional<GroupCodesEntry>();
  // Stamped before the read: a write meanwhile leaves the entry stale.
  const TableStamp stamp = current_table_stamp(storage.path());
  ZARN_ASSIGN_OR_RETURN(BatchPtr read, read_rows_to_arrow(storage, std::vector<std::string>{column}, 0, std::nullopt));
  if (read->num_columns() == 0) return std::optional<GroupCodesEntry>();
  auto codes = std::make_shared<GroupCodes>();
  codes->codes.reserve(static_cast<size_t>(read->num_rows()));
  std::unordered_map<std::string, uint16_t> code_of;
  bool has_nulls = false, too_many = false;
  const bool text = for_each_text(*read->column(0), [&](std::optional<std::string_view> value) {
    if (too_many) return;
    if (!value) {
      has_nulls = true;
      codes->codes.push_back(0);
      return;
    }
    auto [it, inserted] = code_of.try_emplace(std::string(*value), static_cast<uint16_t>(codes->values.size()));
    if (inserted) {
      if (codes->values.size() == kMaxGroupCodes) {
        too_many = true;
        return;
      }
      codes->values.emplace_back(*value);
    }
    codes->codes.push_back(it->second);
  });
  if (!text || too_many) return std::optional<GroupCodesEntry>();
  codes->row_count = codes->codes.size();
  GroupCodesEntry entry{codes, has_nulls, std::nullopt};
  if (!codes->codes.empty()) entry.max_code = *std::max_element(codes->codes.begin(), codes->codes.end());
  group_code_cache().insert(storage.path(), column, entry, stamp);
  return std::make_optional(std::move(entry));
}

FastPath<BatchPtr> read_columns_direct(TableStorage& storage, const ColumnNames& names) {
  if (!names || names->empty()) return not_applicable;
  const std::vector<std::string> list = read_list(storage, names);
  std::unordered_set<std::string> sampled;
  bool any = false;
  for (const std::string& column : list) {
    if (column == "_id") continue;
    bool by_sample = false;
    auto q = qualifies(storage, column, by_sample);
    if (!q.ok()) return std::move(q).error();
    any = any || *q;
    if (by_sample) sampled.insert(column);
  }
  if (!any) return not_applicable;

  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (const std::string& column : list) {
    std::optional<GroupCodesEntry> entry;
    if (column != "_id") {
      entry = current_group_codes(storage, column);
      if (!entry && sampled.contains(column)) {
        auto built = cached_string_group_codes(storage, column);
        if (!built.ok()) return std::move(built).error();
        // Only codes that still describe the table serve.
        if (*built) entry = current_group_codes(storage, column);
      }
    }
    if (entry) {
      std::vector<uint64_t> rows(entry->codes->codes.size());
      std::iota(rows.begin(), rows.end(), uint64_t{0});
      auto dict = group_codes_dictionary(*entry->codes, rows);
      if (!dict.ok()) return std::move(dict).error();
      fields.push_back(arrow::field(column, (*dict)->type(), false));
      arrays.push_back(std::move(*dict));
      continue;
    }
    auto plain = merged_column(storage, column);
    if (!plain.ok()) return std::move(plain).error();
    if (!*plain) return not_applicable;
    fields.push_back((*plain)->first);
    arrays.push_back((*plain)->second);
  }
  const int64_t rows = arrays.empty() ? 0 : arrays.front()->length();
  for (const ArrayPtr& a : arrays)
    if (a->length() != rows) return not_applicable;  // a write between the column reads
  BatchPtr batch = arrow::RecordBatch::Make(arrow::schema(std::move(fields)), rows, std::move(arrays));
  ZARN_TRY_ARROW(batch->Validate());
  return batch;
}

Result<BatchPtr> read_columns_to_arrow(TableStorage& storage, const ColumnNames& names) {
  const ColumnNames list = names ? ColumnNames(read_list(storage, names)) : std::nullopt;
  auto merged = [&] { return read_rows_to_arrow(storage, list, 0, std::nullopt); };
  if (has_delta_file(storage.path()) || storage.has_pending_writes() || pending_row_count(storage.file_object()) != 0)
    return merged();
  auto direct = read_columns_direct(storage, names);
  if (direct.is_error()) return std::move(direct).error();
  if (direct.ok()) return std::move(direct).value();

  ColumnNames stored;
  if (list) {
    stored.emplace();
    for (const std::string& c : *list)
      if (c != "_id") stored->push_back(c);
  }
  auto columnar = read_columns_to_batch(storage.file_object(), stored, wants_id(names), true);
  if (columnar.ok() && ((*columnar)->num_rows() > 0 || (*columnar)->num_columns() > 0)) return *columnar;
  return merged();
}

}  // namespace zarn::storage
