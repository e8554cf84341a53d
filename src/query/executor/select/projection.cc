/*
 * Turns a select list into an output batch by walking the items in order and collecting fields and
 * columns side by side, all read from the same input batch. A shared set of emitted names links
 * the items: plain columns, aliases and stars add to it, and only stars consult it, so item order
 * decides what a later star still shows. Text dictionaries are flattened as columns are copied
 * over, while expression results go in as evaluated. The first failing item ends the projection
 * with its error.
 */
#include "query/executor/select/projection.h"

#include <arrow/api.h>
#include <arrow/util/bit_util.h>

#include <cstring>
#include <limits>
#include <set>
#include <string>

#include "common/memory.h"
#include "common/regex.h"
#include "query/executor/core/table_names.h"
#include "query/executor/select/expressions.h"
#include "query/executor/select/json_key_prepass.h"
#include "query/executor/select/parallel_projection.h"

namespace zarn::query {

namespace {

// The casts in decode_dictionary_column rest on this test: other key widths, such as Int8, and
// large strings do not pass and stay encoded.
bool is_string_dictionary(const arrow::Array& array) {
  if (array.type_id() != arrow::Type::DICTIONARY) return false;
  const auto& type = static_cast<const arrow::DictionaryType&>(*array.type());
  return type.index_type()->id() == arrow::Type::INT32 && type.value_type()->id() == arrow::Type::STRING;
}

// fields[i] describes columns[i], so both grow together in add. It leaves `emitted` alone; the
// caller decides whether a name hides later star columns.
struct Output {
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  std::set<std::string, std::less<>> emitted;

  void add(std::string name, const std::shared_ptr<arrow::Array>& array, bool nullable) {
    fields.push_back(arrow::field(std::move(name), array->type(), nullable));
    columns.push_back(array);
  }
};

// The batch's columns but "_id", those already emitted and those `skip`
// refuses; each name then counts as emitted.
template <class Skip>
void add_star(Output& out, const arrow::RecordBatch& batch, Skip skip) {
  const auto& fields = batch.schema()->fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string& name = fields[i]->name();
    if (name == "_id" || out.emitted.count(name) || skip(name)) continue;
    auto column = decode_dictionary_column(batch.column(static_cast<int>(i)));
    out.add(name, column, fields[i]->nullable());
    out.emitted.insert(name);
  }
}

// Tries the whole name before the part after its last dot, so a column really named "t.price" wins
// over "price".
Result<std::shared_ptr<arrow::Array>> lookup_column(const arrow::RecordBatch& batch, std::string_view text) {
  std::string_view name = trim_double_quotes(text);
  if (auto c = batch.GetColumnByName(std::string(name))) return c;
  // The first column of that name wins (GetColumnByName answers null for
  // duplicates).
  auto first = [&](std::string_view n) -> std::shared_ptr<arrow::Array> {
    const auto& fields = batch.schema()->fields();
    for (size_t i = 0; i < fields.size(); ++i)
      if (fields[i]->name() == n) return batch.column(static_cast<int>(i));
    return nullptr;
  };
  if (auto c = first(name)) return c;
  if (size_t dot = name.rfind('.'); dot != std::string_view::npos)
    if (auto c = first(name.substr(dot + 1))) return c;
  return invalid_input("Projected column '{}' does not exist", name);
}

}  // namespace

std::shared_ptr<arrow::Array> decode_dictionary_column(const std::shared_ptr<arrow::Array>& array) {
  if (!is_string_dictionary(*array)) return array;
  const auto& dict = static_cast<const arrow::DictionaryArray&>(*array);
  const auto& keys = static_cast<const arrow::Int32Array&>(*dict.indices());
  const auto& values = static_cast<const arrow::StringArray&>(*dict.dictionary());
  // The buffers written directly: through a builder, each row's append and
  // the array's views of its entries cost more than the copies themselves.
  const int64_t n = dict.length();
  const int32_t* key = keys.raw_values();
  // These offsets already allow for a sliced dictionary and index into the unshifted `text`, so no
  // slice offset is added below.
  const int32_t* at = values.raw_value_offsets();
  const uint8_t* text = values.raw_data();
  const auto entries = static_cast<uint64_t>(values.length());
  const bool null_keys = keys.null_count() != 0, null_entries = values.null_count() != 0;
  // A row's entry, -1 for a NULL key, a key outside the dictionary or a NULL entry.
  auto entry = [&](int64_t i) -> int32_t {
    const int32_t k = key[i];
    // Read as unsigned, a key of -1 becomes 4294967295 and fails the same test as one past the
    // end. It must come first: the later lookups index by k.
    if (static_cast<uint64_t>(static_cast<uint32_t>(k)) >= entries) return -1;
    if ((null_keys && keys.IsNull(i)) || (null_entries && values.IsNull(k))) return -1;
    return k;
  };
  // Sized once: growing the value buffer row by row costs more than the copies.
  int64_t bytes = 0, nulls = 0;
  // Both passes use the same `entry`, so the bytes counted here are exactly the bytes copied
  // below.
  for (int64_t i = 0; i < n; ++i) {
    const int32_t k = entry(i);
    if (k >= 0) bytes += at[k + 1] - at[k];
    else ++nulls;
  }
  // UTF-8 offsets are 32-bit. 3 million rows of a 1000-byte entry need 3,000,000,000 bytes, over
  // the 2,147,483,647 limit, so the column stays a dictionary, as it does when an allocation
  // fails.
  if (bytes > std::numeric_limits<int32_t>::max()) return array;
  auto offsets = arrow::AllocateBuffer(4 * (n + 1), memory::arrow_pool());
  auto data = arrow::AllocateBuffer(bytes, memory::arrow_pool());
  if (!offsets.ok() || !data.ok()) return array;
  std::shared_ptr<arrow::Buffer> validity;
  if (nulls) {
    // The bitmap starts all zero, so the loop sets bits for valid rows only.
    auto bitmap = arrow::AllocateEmptyBitmap(n, memory::arrow_pool());
    if (!bitmap.ok()) return array;
    validity = std::move(*bitmap);
  }
  auto* out_at = reinterpret_cast<int32_t*>((*offsets)->mutable_data());
  uint8_t* out_text = (*data)->mutable_data();
  uint8_t* valid = validity ? validity->mutable_data() : nullptr;
  int32_t end = 0;
  out_at[0] = 0;
  // Entries "ab", "c" with keys 1, NULL, 0 give the text "cab", offsets 0, 1, 1, 3 and one null: a
  // NULL row repeats the previous end.
  for (int64_t i = 0; i < n; ++i) {
    const int32_t k = entry(i);
    if (k >= 0) {
      const int32_t length = at[k + 1] - at[k];
      std::memcpy(out_text + end, text + at[k], static_cast<size_t>(length));
      end += length;
      if (valid) arrow::bit_util::SetBit(valid, i);
    }
    out_at[i + 1] = end;
  }
  return arrow::MakeArray(arrow::ArrayData::Make(
      arrow::utf8(), n, {std::move(validity), std::shared_ptr<arrow::Buffer>(std::move(*offsets)),
                         std::shared_ptr<arrow::Buffer>(std::move(*data))},
      nulls));
}

std::shared_ptr<arrow::RecordBatch> decode_dictionary_columns(const std::shared_ptr<arrow::RecordBatch>& batch) {
  bool any = false;
  for (const auto& c : batch->columns()) any = any || is_string_dictionary(*c);
  if (!any) return batch;
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  for (int i = 0; i < batch->num_columns(); ++i) {
    auto column = decode_dictionary_column(batch->column(i));
    const auto& f = batch->schema()->field(i);
    // The same pointer back means nothing was decoded, perhaps because the text was too large, so
    // the field must keep its dictionary type to match the column.
    fields.push_back(column == batch->column(i) ? f : arrow::field(f->name(), arrow::utf8(), f->nullable()));
    columns.push_back(column);
  }
  return arrow::RecordBatch::Make(arrow::schema(fields), batch->num_rows(), columns);
}

Result<std::shared_ptr<arrow::RecordBatch>> project_select_list(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                                const std::vector<sql::SelectColumn>& items,
                                                                const std::optional<std::filesystem::path>& table_path) {
  // A lone star skips the collecting below, so "_id" and columns sharing a name stay in the
  // result.
  if (items.size() == 1 && items[0].as<sql::SelectColumn::All>()) return decode_dictionary_columns(batch);
  // Keyed by position in `items`, which is why the loop counts with `at`.
  ZARN_ASSIGN_OR_RETURN(auto json_keys, json_keys_in_one_pass(*batch, items));
  Output out;
  for (size_t at = 0; at < items.size(); ++at) {
    const sql::SelectColumn& item = items[at];
    if (item.as<sql::SelectColumn::All>()) {
      add_star(out, *batch, [](std::string_view) { return false; });
    } else if (auto* ex = item.as<sql::SelectColumn::AllExclude>()) {
      add_star(out, *batch, [&](std::string_view n) {
        for (const auto& c : ex->columns)
          if (c == n) return true;
        return false;
      });
    } else if (auto* rep = item.as<sql::SelectColumn::AllReplace>()) {
      add_star(out, *batch, [&](std::string_view n) {
        for (const auto& r : rep->replacements)
          if (r.second == n) return true;
        return false;
      });
      for (const auto& [expr, name] : rep->replacements) {
        // Evaluated over the input batch, so a replacement can still read the column it replaces.
        ZARN_ASSIGN_OR_RETURN(auto array, evaluate_select_expr(batch, expr, table_path));
        out.add(name, array, true);
      }
    } else if (auto* cols = item.as<sql::SelectColumn::Columns>()) {
      auto re = Regex::compile(cols->pattern);
      if (!re.ok()) {
        // The compiler's message may already open with this prefix; cutting it keeps the pattern
        // from being quoted twice.
        std::string why = re.error().message;
        std::string prefix = "Invalid regular expression '" + cols->pattern + "': ";
        if (why.starts_with(prefix)) why = why.substr(prefix.size());
        return invalid_input("Invalid regex pattern '{}': {}", cols->pattern, why);
      }
      // A match anywhere in the name is enough: 'id' picks "user_id", though "_id" stays out as
      // with other stars here.
      add_star(out, *batch, [&](std::string_view n) { return !re->partial_match(n); });
    } else if (auto* col = item.as<sql::SelectColumn::Column>()) {
      ZARN_ASSIGN_OR_RETURN(auto array, lookup_column(*batch, col->name));
      // A column named twice is shown twice, as SQL shows it.
      std::string name(strip_table_qualifier(col->name));
      out.add(name, decode_dictionary_column(array), true);
      // Over columns a and b, `b, *` gives b, a. The move must follow add, which copies the name.
      out.emitted.insert(std::move(name));
    } else if (auto* alias = item.as<sql::SelectColumn::ColumnAlias>()) {
      ZARN_ASSIGN_OR_RETURN(auto array, lookup_column(*batch, alias->column));
      out.add(alias->alias, decode_dictionary_column(array), true);
      // The alias is what counts as emitted, not the source: `a AS b, *` hides the batch's own b
      // and still shows a.
      out.emitted.insert(alias->alias);
    } else if (auto* e = item.as<sql::SelectColumn::Expression>()) {
      std::shared_ptr<arrow::Array> array;
      // Cheapest source first: the column already extracted, then evaluation in pieces, then the
      // whole batch, whose error is the one reported.
      if (auto found = json_keys.find(at); found != json_keys.end()) {
        array = found->second;
      } else if (FastPath<std::shared_ptr<arrow::Array>> pieces = evaluate_in_pieces(batch, e->expr, table_path);
                 pieces.ok()) {
        array = std::move(pieces).value();
      } else {
        ZARN_ASSIGN_OR_RETURN(array, evaluate_select_expr(batch, e->expr, table_path));
      }
      out.add(e->alias.value_or("expr"), array, true);
    }
  }
  // Reached, for example, when EXCLUDE names all the columns.
  if (out.columns.empty()) return invalid_data("{}", "Invalid: a result needs at least one column");
  return arrow::RecordBatch::Make(arrow::schema(out.fields), batch->num_rows(), out.columns);
}

}  // namespace zarn::query
