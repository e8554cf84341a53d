/*
 * Turns JSON text into one record batch along two routes, chosen by parse_json_text. Text that
 * parses as a single document becomes a tree, document_to_batch recognises its shape, and
 * build_column types each column from pointers into that tree, which must therefore outlive the
 * build. Other text goes to Arrow's line reader in read_ndjson, whose result passes through
 * batch_in_engine_kinds. read_ndjson_head is a shortcut for limited reads: it collects keys and
 * kinds over all lines with LineKeys, then parses just the head under that fixed schema. On the
 * file routes the bytes are shared with the reader, as its tasks may outlast a failed call.
 */
#include "query/executor/files/json/json_import.h"

#include <arrow/compute/api.h>
#include <arrow/io/memory.h>
#include <arrow/json/api.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <nlohmann/json.hpp>

#include "common/arrow_support.h"
#include "common/memory.h"
#include "data/json_nesting.h"
#include "data/utf8.h"
#include "query/executor/files/file_bytes.h"
#include "query/executor/files/import_columns.h"

namespace zarn::query::files {

namespace {

using Batch = std::shared_ptr<arrow::RecordBatch>;
using Json = nlohmann::json;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The result is a view into the same bytes, empty for blank text. Lines cut at '\n' from a file
// with CRLF endings lose their '\r' here.
std::string_view trim_blank(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// An unsigned row number: optional '+', digits, within 64 bits.
std::optional<uint64_t> row_number(std::string_view key) {
  // A sign or leading zeros do not change the number: "+7", "007" and "7" all give 7. A lone "+"
  // is refused by the check for an empty rest.
  if (!key.empty() && key[0] == '+') key.remove_prefix(1);
  if (key.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = uint64_t(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap unnoticed. At v =
    // 1844674407370955161 the digit 5 still fits and gives UINT64_MAX, while for 6 the bound drops
    // to 1844674407370955160 and the key is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Unknown means that no value but null has been seen. Text also takes in objects and arrays.
enum class Kind { Unknown, Bool, Int, Float, Text };

Kind kind_of(const Json& v) {
  if (v.is_boolean()) return Kind::Bool;
  if (v.is_number_integer()) {
    // The parser keeps non-negative integers as unsigned. 9223372036854775807 is still Int, but
    // one more does not fit an int64 cell and makes the column Float.
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)) return Kind::Float;
    return Kind::Int;
  }
  if (v.is_number()) return Kind::Float;
  return Kind::Text;
}

// The order of the rows does not matter: Unknown gives way to anything, and Text, once reached,
// stays. 1, null and 2.5 give Float; true and 1 give Text.
Kind merge(Kind a, Kind b) {
  if (a == Kind::Unknown) return b;
  if (b == Kind::Unknown || a == b) return a;
  if ((a == Kind::Int && b == Kind::Float) || (a == Kind::Float && b == Kind::Int)) return Kind::Float;
  return Kind::Text;
}

// One column from its cells (null pointers are missing cells).
Result<std::shared_ptr<arrow::Array>> build_column(const std::vector<const Json*>& cells) {
  Kind kind = Kind::Unknown;
  for (const Json* c : cells)
    if (c && !c->is_null()) kind = merge(kind, kind_of(*c));
  auto null_cell = [](const Json* c) { return !c || c->is_null(); };
  std::shared_ptr<arrow::Array> out;
  switch (kind) {
    case Kind::Bool: {
      arrow::BooleanBuilder b(memory::arrow_pool());
      for (const Json* c : cells) ZARN_TRY_ARROW(null_cell(c) ? b.AppendNull() : b.Append(c->get<bool>()));
      ZARN_TRY_ARROW(b.Finish(&out));
      return out;
    }
    case Kind::Int:
    // A column with nothing but nulls or missing cells has to get some type and becomes Int64 with
    // every cell null.
    case Kind::Unknown: {
      arrow::Int64Builder b(memory::arrow_pool());
      for (const Json* c : cells) ZARN_TRY_ARROW(null_cell(c) ? b.AppendNull() : b.Append(c->get<int64_t>()));
      ZARN_TRY_ARROW(b.Finish(&out));
      return out;
    }
    case Kind::Float: {
      arrow::DoubleBuilder b(memory::arrow_pool());
      for (const Json* c : cells) ZARN_TRY_ARROW(null_cell(c) ? b.AppendNull() : b.Append(c->get<double>()));
      ZARN_TRY_ARROW(b.Finish(&out));
      return out;
    }
    case Kind::Text: {
      arrow::StringBuilder b(memory::arrow_pool());
      for (const Json* c : cells) {
        // Strings are stored without quotes, other values as JSON: "a", true and [1,2] in one
        // column give a, true and [1,2]. dump() throws on strings that are not UTF-8, which
        // parse_json_text has refused earlier.
        if (null_cell(c)) ZARN_TRY_ARROW(b.AppendNull());
        else if (c->is_string()) ZARN_TRY_ARROW(b.Append(c->get_ref<const std::string&>()));
        else ZARN_TRY_ARROW(b.Append(c->dump()));
      }
      ZARN_TRY_ARROW(b.Finish(&out));
      return out;
    }
  }
  return out;
}

Result<Batch> columns_to_batch(const std::vector<std::string>& names, const std::vector<std::vector<const Json*>>& cells,
                               int64_t rows) {
  // Reached by {} and [{}], which have a row but no key. An empty array never gets here;
  // document_to_batch answers it with an empty batch.
  if (names.empty()) return invalid_data("JSON document has no columns");
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (size_t j = 0; j < names.size(); ++j) {
    ZARN_ASSIGN_OR_RETURN(auto a, build_column(cells[j]));
    fields.push_back(arrow::field(names[j], a->type(), true));
    arrays.push_back(std::move(a));
  }
  return arrow::RecordBatch::Make(arrow::schema(std::move(fields)), rows, std::move(arrays));
}

// Rows given as objects: the columns are every key of any row, in byte
// order.
Result<Batch> row_objects_to_batch(const std::vector<const Json*>& rows) {
  // The positions are zero until all rows have been seen, because a key found late can sort before
  // the earlier ones. The second loop numbers them in map order.
  std::map<std::string, size_t> columns;
  for (const Json* r : rows)
    if (r->is_object())
      for (const auto& [k, v] : r->items()) columns.emplace(k, 0);
  std::vector<std::string> names;
  for (auto& [k, pos] : columns) {
    pos = names.size();
    names.push_back(k);
  }
  std::vector<std::vector<const Json*>> cells(names.size(), std::vector<const Json*>(rows.size(), nullptr));
  for (size_t r = 0; r < rows.size(); ++r) {
    // An element that is no object still counts as a row, with every cell null: [{"a":1}, 5] gives
    // two rows.
    if (!rows[r]->is_object()) continue;
    // &v is the address of the value inside the document, not of a loop copy, so no cell is copied
    // before its column is built.
    for (const auto& [k, v] : rows[r]->items()) cells[columns.at(k)][r] = &v;
  }
  return columns_to_batch(names, cells, int64_t(rows.size()));
}

// Accepts {"a": {"0": 1, "1": 2}}. One empty column object or one key that is no row number rules
// the shape out for the whole document.
bool is_column_objects(const Json& doc) {
  if (doc.empty()) return false;
  for (const auto& [k, v] : doc.items()) {
    if (!v.is_object() || v.empty()) return false;
    for (const auto& [rk, rv] : v.items())
      if (!row_number(rk)) return false;
  }
  return true;
}

Result<Batch> document_to_batch(const Json& doc) {
  if (doc.is_array()) {
    if (doc.empty()) return arrow::RecordBatch::Make(arrow::schema({}), 0, arrow::ArrayVector{});
    // Only the first element decides; later ones that are no objects become rows of nulls.
    if (!doc[0].is_object()) return invalid_data("Expected array of objects");
    std::vector<const Json*> rows;
    for (const auto& e : doc) rows.push_back(&e);
    return row_objects_to_batch(rows);
  }
  if (!doc.is_object()) return invalid_data("Unsupported top-level JSON type");
  // Tested before the other object shapes, since such a document would otherwise be read as one
  // row with the columns "columns" and "data".
  if (doc.contains("columns") && doc.contains("data") && doc["columns"].is_array() && doc["data"].is_array()) {
    std::vector<std::string> names;
    std::vector<size_t> positions;
    const Json& cols = doc["columns"];
    for (size_t i = 0; i < cols.size(); ++i)
      if (cols[i].is_string()) {
        // Names that are not strings are skipped, so the original index is kept beside each name.
        // For ["a", 7, "b"] the positions are 0 and 2, and the row [1, 2, 3] gives a = 1, b = 3.
        names.push_back(cols[i].get<std::string>());
        positions.push_back(i);
      }
    const Json& data = doc["data"];
    std::vector<std::vector<const Json*>> cells(names.size(), std::vector<const Json*>(data.size(), nullptr));
    for (size_t r = 0; r < data.size(); ++r) {
      if (!data[r].is_array()) continue;
      // Cells past the end of a short row stay null, and values beyond the named columns are not
      // read.
      for (size_t j = 0; j < names.size(); ++j)
        if (positions[j] < data[r].size()) cells[j][r] = &data[r][positions[j]];
    }
    return columns_to_batch(names, cells, int64_t(data.size()));
  }
  // Comes before the numbered rows because {"0": {"1": 5}} fits both shapes; it is read as a
  // column "0" with one row.
  if (is_column_objects(doc)) {
    // Rows are the row numbers of any column; each column's cell of a row
    // is found by its number.
    std::map<uint64_t, size_t> row_index;
    for (const auto& [k, col] : doc.items())
      for (const auto& [rk, rv] : col.items()) row_index.emplace(*row_number(rk), 0);
    // The map sorts by number, so row 10 follows row 9. For {"a": {"5": 1}, "b": {"2": 3, "5": 4}}
    // rows 2 and 5 get places 0 and 1, giving a = null, 1 and b = 3, 4.
    size_t next = 0;
    for (auto& [num, pos] : row_index) pos = next++;
    std::vector<std::string> names;
    std::vector<std::vector<const Json*>> cells;
    for (const auto& [k, col] : doc.items()) {
      names.push_back(k);
      cells.emplace_back(row_index.size(), nullptr);
      for (const auto& [rk, rv] : col.items()) cells.back()[row_index.at(*row_number(rk))] = &rv;
    }
    return columns_to_batch(names, cells, int64_t(row_index.size()));
  }
  bool numbered_rows = !doc.empty();
  for (const auto& [k, v] : doc.items())
    if (!row_number(k) || !v.is_object()) numbered_rows = false;
  std::vector<const Json*> rows;
  if (numbered_rows) {
    std::vector<std::pair<uint64_t, const Json*>> numbered;
    for (const auto& [k, v] : doc.items()) numbered.emplace_back(*row_number(k), &v);
    // The document iterates its keys in byte order, where "10" comes before "2", so the rows have
    // to be sorted by number.
    std::stable_sort(numbered.begin(), numbered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [n, v] : numbered) rows.push_back(v);
  } else {
    // Any other object is a single row, and its nested values become JSON text in build_column.
    rows.push_back(&doc);
  }
  return row_objects_to_batch(rows);
}

Result<Batch> read_ndjson(std::string_view text, std::string_view file, std::shared_ptr<const void> keep_alive,
                          std::shared_ptr<arrow::Schema> schema = nullptr) {
  auto buffer = buffer_keeping(text, std::move(keep_alive));
  auto input = std::make_shared<arrow::io::BufferReader>(buffer);
  auto read_options = arrow::json::ReadOptions::Defaults();
  read_options.use_threads = true;
  // Blocks of 1 MiB are the unit of parallel parsing. Arrow refuses an object that straddles two
  // block boundaries, so this also bounds the length of a line.
  read_options.block_size = 1 << 20;
  auto parse_options = arrow::json::ParseOptions::Defaults();
  if (schema) {
    // With a schema given, types are not inferred, and a key outside it is an error instead of an
    // extra column. read_ndjson_head has collected every key beforehand.
    parse_options.explicit_schema = std::move(schema);
    parse_options.unexpected_field_behavior = arrow::json::UnexpectedFieldBehavior::Error;
  }
  auto reader = arrow::json::TableReader::Make(memory::arrow_pool(), input, read_options, parse_options);
  if (!reader.ok()) return invalid_data("{} (file '{}')", reader.status().message(), file);
  auto table = (*reader)->Read();
  if (!table.ok()) return invalid_data("{} (file '{}')", table.status().message(), file);
  auto batch = (*table)->CombineChunksToBatch(memory::arrow_pool());
  if (!batch.ok()) return other_error("Concat batches error: {}", batch.status().ToString());
  // Texts the reader took for times come in seconds; the engine counts
  // microseconds.
  std::shared_ptr<arrow::RecordBatch> out = *batch;
  for (int c = 0; c < out->num_columns(); ++c) {
    const auto& type = out->column(c)->type();
    if (type->id() != arrow::Type::TIMESTAMP ||
        static_cast<const arrow::TimestampType&>(*type).unit() == arrow::TimeUnit::MICRO)
      continue;
    // A count of 5 seconds becomes 5000000. Cast is safe by default, so a time that overflows in
    // microseconds is an error. SetColumn makes a new batch with as many columns, which keeps the
    // loop index valid.
    ZARN_ASSIGN_OR_RETURN_ARROW(auto cast, arrow::compute::Cast(out->column(c), arrow::timestamp(arrow::TimeUnit::MICRO)));
    ZARN_ASSIGN_OR_RETURN_ARROW(out, out->SetColumn(c, arrow::field(out->schema()->field(c)->name(),
                                                                      cast.make_array()->type(), true),
                                                    cast.make_array()));
  }
  // Nested objects and lists come as their JSON text, never as NULL.
  return batch_in_engine_kinds(out, "JSON", file);
}

// The top-level keys of one line's object and the kinds of their values,
// in the order they are written; anything the head read cannot promise to
// type as the reader does ends the parse.
class LineKeys : public nlohmann::json_sax<Json> {
 public:
  struct Key {
    std::string name;
    Kind kind;  // Unknown for null
  };
  // Repeated keys are kept here; read_ndjson_head notices them and gives up.
  std::vector<Key> keys;

  bool null() override { return value(Kind::Unknown); }
  bool boolean(bool) override { return value(Kind::Bool); }
  bool number_integer(number_integer_t) override { return value(Kind::Int); }
  // A number above INT64_MAX ends the parse, as its type is left to the full read.
  bool number_unsigned(number_unsigned_t v) override { return v <= uint64_t(INT64_MAX) && value(Kind::Int); }
  bool number_float(number_float_t, const string_t&) override { return value(Kind::Float); }
  // The reader takes texts that look like times for times: a text that
  // starts with a digit may be one.
  bool string(string_t& v) override { return (v.empty() || v[0] < '0' || v[0] > '9') && value(Kind::Text); }
  bool binary(binary_t&) override { return false; }
  // Only the outermost object finds the depth at zero. A nested one returns false, which stops the
  // parse.
  bool start_object(std::size_t) override { return depth_++ == 0; }
  // The kind stays Unknown until the value's own callback fills it in, so the last entry is the
  // one waiting for its value.
  bool key(string_t& k) override {
    keys.push_back({std::move(k), Kind::Unknown});
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool value(Kind k) {
    // A bare value such as 5 on a line arrives at depth 0 and is refused, before back() could
    // touch an empty vector.
    if (depth_ != 1 || keys.empty()) return false;
    keys.back().kind = k;
    return true;
  }
  int depth_ = 0;
};

}  // namespace

FastPath<Batch> read_ndjson_head(const std::string& path, uint64_t limit) {
  if (limit == 0) return not_applicable;
  auto read = read_file_bytes(path, "JSON");
  // A file that cannot be read is a final error and not "not applicable", which would send the
  // caller to read it again.
  if (!read.ok()) return std::move(read).error();
  auto bytes = std::make_shared<const FileBytes>(std::move(read).value());
  std::string_view text = bytes->view();
  // What the whole read would refuse or read as one document is left to it.
  if (!data::is_valid_utf8(text) || data::json_nesting_exceeds(text)) return not_applicable;
  text = trim_blank(text);
  if (text.empty() || text.front() != '{' || !looks_like_ndjson(text)) return not_applicable;
  // Mirrors parse_json_text, which prefers a single document over lines and types it by other
  // rules. accept() checks this without building a tree.
  if (Json::accept(text.begin(), text.end())) return not_applicable;

  struct Column {
    std::string name;
    Kind kind = Kind::Unknown;
    // Lines are counted from 1, so 0 means not seen yet. Comparing it with the current line finds
    // a repeated key without a set per line.
    uint64_t last_line = 0;
  };
  std::vector<Column> columns;
  std::unordered_map<std::string, size_t> at;
  uint64_t lines = 0;
  size_t head_end = 0;  // the end of the limit-th object's line
  // Runs over the whole file, not just the head, because a later line can add a column or turn an
  // integer column into Float.
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    // A last line without a feed ends at the text's end. `pos` then lands one past it, which is
    // why head_end is capped.
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = trim_blank(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty()) continue;
    ++lines;
    if (lines == limit) head_end = std::min(pos, text.size());
    LineKeys keys;
    if (!Json::sax_parse(line.begin(), line.end(), &keys)) return not_applicable;
    for (auto& k : keys.keys) {
      // try_emplace copies the name, so it can still be moved into `columns` afterwards. Columns
      // stay in order of first appearance.
      auto [it, fresh] = at.try_emplace(k.name, columns.size());
      if (fresh) columns.push_back({std::move(k.name)});
      Column& c = columns[it->second];
      if (c.last_line == lines) return not_applicable;  // a key twice in one object
      c.last_line = lines;
      // Nulls never change a kind. With limit 1 and the values 1, null and 2.5 the column becomes
      // Float, so the one row returned holds 1.0, as in a full read.
      if (k.kind == Kind::Unknown || k.kind == c.kind) continue;
      if (c.kind == Kind::Unknown) c.kind = k.kind;
      else if ((c.kind == Kind::Int || c.kind == Kind::Float) && (k.kind == Kind::Int || k.kind == Kind::Float))
        c.kind = Kind::Float;
      else return not_applicable;
    }
  }
  if (lines <= limit || columns.empty()) return not_applicable;
  arrow::FieldVector fields;
  for (const Column& c : columns) {
    // A column that is null on every line gets Arrow's null type, which batch_in_engine_kinds
    // passes through as it is.
    std::shared_ptr<arrow::DataType> type = arrow::null();
    if (c.kind == Kind::Bool) type = arrow::boolean();
    else if (c.kind == Kind::Int) type = arrow::int64();
    else if (c.kind == Kind::Float) type = arrow::float64();
    else if (c.kind == Kind::Text) type = arrow::utf8();
    fields.push_back(arrow::field(c.name, std::move(type), true));
  }
  auto head = read_ndjson(text.substr(0, head_end), path, bytes, arrow::schema(std::move(fields)));
  if (!head.ok()) return std::move(head).error();
  // Asked after the parse so that it covers the whole time the bytes were in use; on failure the
  // rows are dropped.
  if (Status same = bytes->check_mapped_unchanged(path, "JSON"); !same.ok()) return std::move(same).error();
  return std::move(head).value();
}

bool looks_like_ndjson(std::string_view text) {
  int objects = 0;
  size_t pos = 0;
  // Blank lines use up the 16 as well, so a text that starts with 16 of them is not taken for
  // lines.
  for (int lines = 0; lines < 16 && pos < text.size(); ++lines) {
    size_t nl = text.find('\n', pos);
    std::string_view line = trim_blank(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.empty()) continue;
    // Looks only at the outer braces and parses nothing. The first line of an indented document, a
    // lone '{', fails here because it does not end in '}'.
    if (line.front() != '{' || line.back() != '}') return false;
    if (++objects == 4) break;
  }
  return objects > 0 && text.find('\n') != std::string_view::npos;
}

Result<Batch> parse_json_text(std::string_view text, std::string_view file, std::shared_ptr<const void> keep_alive) {
  // Refused whole, as CSV is: text that is no UTF-8 would be read as NULL
  // or fail later cell by cell.
  if (!data::is_valid_utf8(text)) {
    // Steps over valid sequences until one has length 0, the first bad byte. The line is one more
    // than the feeds before it, counted in the untrimmed text so that leading blank lines are
    // included.
    size_t at = 0;
    while (at < text.size()) {
      const size_t n = data::utf8_sequence_length(text, at);
      if (n == 0) break;
      at += n;
    }
    return invalid_data("invalid UTF-8 (file '{}', line {})", file,
                        1 + std::count(text.begin(), text.begin() + ptrdiff_t(at), '\n'));
  }
  // Has to precede parsing and conversion: dump() and cell_document recurse once per level, so
  // this bound also limits their stack use.
  if (data::json_nesting_exceeds(text))
    return invalid_data("JSON nested deeper than {} levels (file '{}')", data::kMaxJsonNesting, file);
  text = trim_blank(text);
  if (text.empty()) return arrow::RecordBatch::Make(arrow::schema({}), 0, arrow::ArrayVector{});
  if (text.front() == '{' && looks_like_ndjson(text)) {
    // One object per line is also one document when it spans one line.
    Json doc = Json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded()) return read_ndjson(text, file, keep_alive);
    return document_to_batch(doc);
  }
  // The final false turns exceptions off; text that is no document gives a discarded value
  // instead.
  Json doc = Json::parse(text.begin(), text.end(), nullptr, false);
  if (!doc.is_discarded()) return document_to_batch(doc);
  // Broken documents end up here too, so the error reported for them is the line reader's message.
  return read_ndjson(text, file, keep_alive);
}

Result<Batch> read_json_file(const std::string& path) {
  ZARN_ASSIGN_OR_RETURN(FileBytes read, read_file_bytes(path, "JSON"));
  // Shared: a failed read may return while the reader's tasks still parse
  // pieces of the bytes, which must stay mapped until the last of them ends.
  auto bytes = std::make_shared<const FileBytes>(std::move(read));
  Result<Batch> batch = parse_json_text(bytes->view(), path, bytes);
  // Runs even when parsing failed, and its error then replaces the parse error.
  ZARN_TRY(bytes->check_mapped_unchanged(path, "JSON"));
  return batch;
}

}  // namespace zarn::query::files
