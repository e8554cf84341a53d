#include "storage/reads/direct_reads.h"

#include <arrow/api.h>

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "common/arrow_support.h"
#include "storage/reads/projected_reads.h"
#include "storage/table/result_caches.h"
#include "storage/file/mmap_scan/scan_filter.h"
#include "storage/chunks/group_codes_build.h"

namespace zarn::storage {

namespace {

using ArrayPtr = std::shared_ptr<arrow::Array>;

constexpr int64_t kSampleRows = 1024;
constexpr size_t kDictionaryThreshold = 1000;  // distinct strings in the sample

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
  auto answers = derived_parts(storage.path())->get<ColumnAnswers>();
  if (answers->lookup(ColumnAnswer::TooManyStrings, column)) return false;
  auto distinct = sampled_distinct(storage, column);
  if (!distinct.ok()) return false;
  if (*distinct >= kDictionaryThreshold) {
    answers->store(ColumnAnswer::TooManyStrings, column, true);
    return false;
  }
  sampled = *distinct > 0;
  return sampled;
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

FastPath<BatchPtr> read_columns_direct(TableStorage& storage, const ColumnNames& names) {
  if (!names || names->empty() || !table_is_settled(storage)) return not_applicable;
  const uint64_t epoch = current_table_stamp(storage.path()).epoch;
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

  std::unordered_map<std::string, ArrayPtr> dictionaries;
  std::vector<std::string> plain;
  for (const std::string& column : list) {
    if (dictionaries.contains(column)) continue;
    std::optional<GroupCodesEntry> entry;
    if (column != "_id") {
      entry = current_group_codes(storage, column);
      if (!entry && sampled.contains(column)) {
        auto built = cached_file_group_codes(storage, column, GroupKeyKind::Text);
        if (built.is_error()) return std::move(built).error();
        // Only codes that still describe the table serve.
        if (built.ok()) entry = current_group_codes(storage, column);
      }
    }
    if (!entry) {
      plain.push_back(column);
      continue;
    }
    std::vector<uint64_t> rows(entry->codes->codes.size());
    std::iota(rows.begin(), rows.end(), uint64_t{0});
    auto dict = group_codes_dictionary(*entry->codes, rows);
    if (!dict.ok()) return std::move(dict).error();
    dictionaries.emplace(column, std::move(*dict));
  }
  // The other columns in one merged read.
  BatchPtr rest;
  if (!plain.empty()) {
    auto read = read_rows_to_arrow(storage, plain, 0, std::nullopt);
    if (!read.ok()) return std::move(read).error();
    rest = std::move(read).value();
  }
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (const std::string& column : list) {
    if (auto d = dictionaries.find(column); d != dictionaries.end()) {
      fields.push_back(arrow::field(column, d->second->type(), false));
      arrays.push_back(d->second);
      continue;
    }
    const int at = rest ? rest->schema()->GetFieldIndex(column) : -1;
    if (at < 0) return not_applicable;
    fields.push_back(rest->schema()->field(at));
    arrays.push_back(rest->column(at));
  }
  const int64_t rows = arrays.empty() ? 0 : arrays.front()->length();
  for (const ArrayPtr& a : arrays)
    if (a->length() != rows) return not_applicable;  // a write between the reads
  // A write between the reads may also leave as many rows as before.
  if (current_table_stamp(storage.path()).epoch != epoch) return not_applicable;
  BatchPtr batch = arrow::RecordBatch::Make(arrow::schema(std::move(fields)), rows, std::move(arrays));
  ZARN_TRY_ARROW(batch->Validate());
  return batch;
}

}  // namespace zarn::storage
