/*
 * Reads, edits and builds JSON held in string columns, by two routes. The text route measures
 * values with json_value_end and narrows a view into the row's own text, so its results are valid
 * only while that text lives and callers copy them out. The parsed route builds a JsonDoc per row
 * with parse_document, then follows a key path in it, or splits a path with modify_path and lets
 * modify change the document in place before it is written back. Rows collect in vectors of
 * optionals, where an unset entry stands for NULL.
 */
#include "query/executor/expressions/functions/json_functions.h"

#include <charconv>

#include <unicode/uchar.h>

#include "common/tasks/query_memory.h"
#include "common/tasks/cancel.h"
#include "data/json_nesting.h"
#include "data/value.h"
#include "query/executor/expressions/cast.h"
#include "query/executor/expressions/functions/string_basic.h"

namespace zarn::query {

using data::JsonDoc;

namespace {

using TextRows = std::vector<std::optional<std::string>>;

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_space(std::string_view s, size_t i) {
  while (i < s.size() && json_space(s[i])) ++i;
  return i;
}

// The result is a view, so escape sequences inside the string stay as written. The size test keeps
// a lone quote from counting as both the opening and the closing one.
std::string_view unquote(std::string_view v) {
  v = trim_unicode_space(v);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

// The key's text with its escape sequences decoded; nothing when malformed.
std::optional<std::string> decode_key(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') { out += raw[i]; continue; }
    if (++i >= raw.size()) return std::nullopt;
    switch (raw[i]) {
      case '"': case '\\': case '/': out += raw[i]; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto hex4 = [&](size_t at, uint32_t& v) {
          if (at + 4 > raw.size()) return false;
          auto r = std::from_chars(raw.data() + at, raw.data() + at + 4, v, 16);
          return r.ec == std::errc() && r.ptr == raw.data() + at + 4;
        };
        uint32_t code;
        if (!hex4(i + 1, code)) return std::nullopt;
        i += 4;
        if (code >= 0xD800 && code <= 0xDBFF && i + 2 < raw.size() && raw[i + 1] == '\\' && raw[i + 2] == 'u') {
          uint32_t low;
          if (hex4(i + 3, low) && low >= 0xDC00 && low <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        append_utf8(out, int32_t(code));
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

// One step of a modifying path: with `index` set it selects an array element and `name` is unused,
// otherwise it selects the object member `name`.
struct Segment {
  std::string name;
  std::optional<uint64_t> index;
};

// The whole string must be a decimal number that fits 64 bits. One leading plus is removed first
// because from_chars refuses it, so +3 is 3, while -1 and 3x are no index.
std::optional<uint64_t> unsigned_index(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  uint64_t v;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The member `name` of the object text, trimmed; nothing when absent.
std::optional<std::string_view> object_member(std::string_view obj, std::string_view name) {
  obj = trim_unicode_space(obj);
  if (obj.size() < 2 || obj[0] != '{') return std::nullopt;
  size_t i = 1;
  // Each pass handles one member in text order, so with duplicate keys the first match wins.
  // json_value_end steps over a nested value whole, so inner keys are not taken for members of
  // this object.
  while (true) {
    i = skip_space(obj, i);
    if (i >= obj.size() || obj[i] != '"') return std::nullopt;
    const size_t key_start = i + 1;
    size_t k = key_start;
    while (k < obj.size() && obj[k] != '"') k += obj[k] == '\\' ? 2 : 1;
    if (k >= obj.size()) return std::nullopt;
    const std::string_view raw_key = obj.substr(key_start, k - key_start);
    const size_t colon = obj.find(':', k + 1);
    if (colon == std::string_view::npos) return std::nullopt;
    const size_t vstart = skip_space(obj, colon + 1);
    const size_t vend = json_value_end(obj, vstart);
    auto key = decode_key(raw_key);
    if (key && *key == name) return trim_unicode_space(obj.substr(vstart, vend - vstart));
    i = skip_space(obj, vend);
    if (i < obj.size() && obj[i] == ',') ++i;
    if (vend <= vstart && i <= vstart) return std::nullopt;  // no progress: malformed
  }
}

// Steps over values from the left, so the cost grows with `k`. For [10, 20] and k = 1, the first
// value ends at 3, `i` moves on to 5, and the text from 5 to 7 is 20.
std::optional<std::string_view> array_element(std::string_view arr, uint64_t k) {
  arr = trim_unicode_space(arr);
  if (arr.size() < 2 || arr[0] != '[') return std::nullopt;
  size_t i = 1;
  for (uint64_t n = 0;; ++n) {
    i = skip_space(arr, i);
    if (i >= arr.size() || arr[i] == ']') return std::nullopt;
    const size_t end = json_value_end(arr, i);
    if (n == k) return trim_unicode_space(arr.substr(i, end - i));
    // json_value_end returns its start when a delimiter stands there; without this exit the loop
    // could go on counting without moving forward.
    if (end <= i) return std::nullopt;
    i = skip_space(arr, end);
    if (i < arr.size() && arr[i] == ',') ++i;
  }
}

// A nested array or object counts as one element, so [1,[2,3],{}] gives 3. Text that does not
// start with an opening bracket has length 0.
int64_t array_length(std::string_view arr) {
  arr = trim_unicode_space(arr);
  if (arr.empty() || arr[0] != '[') return 0;
  int64_t n = 0;
  size_t i = 1;
  while (true) {
    i = skip_space(arr, i);
    if (i >= arr.size() || arr[i] == ']') return n;
    ++n;
    const size_t end = json_value_end(arr, i);
    // Moves at least one character even when json_value_end makes no progress on a stray
    // delimiter, so the loop ends on malformed text too.
    i = skip_space(arr, std::max(end, i + 1));
    if (i < arr.size() && arr[i] == ',') ++i;
  }
}

bool parses_as_float(std::string_view s) { return parse_float_text(s).has_value(); }

// Deeper documents are no document (NULL), refused before parsing.
std::optional<JsonDoc> parse_document(std::string_view s) {
  if (data::json_nesting_exceeds(s)) return std::nullopt;
  JsonDoc doc = JsonDoc::parse(s.begin(), s.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

// One cell as JSON text: strings escaped per RFC 8259, numbers in their
// plain form, other kinds null.
void render_cell(const ArrayPtr& a, int64_t r, std::string& out) {
  if (a->IsNull(r)) { out += "null"; return; }
  switch (a->type_id()) {
    case arrow::Type::STRING:
      data::json_value_write(JsonDoc(std::string(static_cast<const arrow::StringArray&>(*a).GetView(r))), out);
      return;
    case arrow::Type::INT64: out += std::to_string(static_cast<const arrow::Int64Array&>(*a).Value(r)); return;
    case arrow::Type::UINT64: out += std::to_string(static_cast<const arrow::UInt64Array&>(*a).Value(r)); return;
    case arrow::Type::DOUBLE: out += float_text(static_cast<const arrow::DoubleArray&>(*a).Value(r)); return;
    case arrow::Type::BOOL: out += static_cast<const arrow::BooleanArray&>(*a).Value(r) ? "true" : "false"; return;
    default: out += "null"; return;
  }
}

// Splits a path into steps: $.a[2].b becomes member a, element 2, member b. The leading $ is
// optional, and $ alone gives an empty list. An unclosed bracket, a bad index or an empty name as
// in a..b gives nothing.
std::optional<std::vector<Segment>> modify_path(std::string_view p) {
  p = trim_unicode_space(p);
  std::vector<Segment> out;
  size_t i = 0;
  if (i < p.size() && p[i] == '$') ++i;
  bool first = true;
  while (i < p.size()) {
    if (p[i] == '[') {
      const size_t close = p.find(']', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      auto k = unsigned_index(p.substr(i + 1, close - i - 1));
      if (!k) return std::nullopt;
      out.push_back({"", *k});
      i = close + 1;
    } else {
      if (p[i] == '.') ++i;
      else if (!first) return std::nullopt;
      size_t j = i;
      while (j < p.size() && p[j] != '.' && p[j] != '[') ++j;
      if (j == i) return std::nullopt;
      out.push_back({std::string(p.substr(i, j - i)), std::nullopt});
      i = j;
    }
    first = false;
  }
  return out;
}

// Set writes whether or not the target exists, Insert only where it is absent, Replace only where
// it is present. Set and Insert also build missing containers on the way.
enum class Mode { Set, Insert, Replace, Remove };

// Applies the change; false when the document is left as it was.
// Padding an array out to index `k` holds its new elements in memory for the
// rest of the statement: they draw on its budget first.
Status charge_array_growth(const JsonDoc& array, uint64_t k) {
  if (k < array.size()) return ok_status();
  // An array of 2 with k = 4 is charged for 3 elements. A product beyond 64 bits is charged as the
  // largest amount instead of wrapping to a small one.
  uint64_t bytes;
  if (__builtin_mul_overflow(k + 1 - array.size(), uint64_t(sizeof(JsonDoc)), &bytes)) bytes = UINT64_MAX;
  return charge_statement_memory(bytes, "JSON array growth", "use a smaller array index");
}

// Walks `cur` down the path and acts at the last segment. When creating, a value of the wrong kind
// on the way is replaced by a container: setting $.a.b in {"a":1} turns the 1 into an object
// holding b. Replace and Remove return false at the first step that does not fit. On false the
// caller must keep the original text, since a null element in `root` may already have become an
// empty container.
Result<bool> modify(JsonDoc& root, const std::vector<Segment>& path, Mode mode, const JsonDoc& value) {
  const bool creates = mode == Mode::Set || mode == Mode::Insert;
  // Growing an array to a huge index would build a huge document.
  const uint64_t max_index = max_text_value_bytes() / 5;
  JsonDoc* cur = &root;
  for (size_t s = 0; s < path.size(); ++s) {
    const Segment& seg = path[s];
    const bool last = s + 1 == path.size();
    // A padding null and its comma take five bytes of text, so a creating call is refused from a
    // fifth of the limit on, before the array grows. Replace and Remove never pad an array.
    if (seg.index && *seg.index >= max_index && creates)
      return invalid_input("{} result exceeds the limit of {} bytes", mode == Mode::Set ? "JSON_SET" : "JSON_INSERT",
                           max_text_value_bytes());
    if (!seg.index) {
      if (!cur->is_object()) {
        if (!creates) return false;
        *cur = JsonDoc::object();
      }
      auto it = cur->find(seg.name);
      if (last) {
        switch (mode) {
          case Mode::Set: (*cur)[seg.name] = value; return true;
          case Mode::Insert:
            if (it != cur->end()) return false;
            (*cur)[seg.name] = value;
            return true;
          case Mode::Replace:
            if (it == cur->end()) return false;
            *it = value;
            return true;
          case Mode::Remove:
            if (it == cur->end()) return false;
            cur->erase(it);
            return true;
        }
      }
      if (it == cur->end()) {
        if (!creates) return false;
        (*cur)[seg.name] = path[s + 1].index ? JsonDoc::array() : JsonDoc::object();
      }
      // Looked up again because `it` is still end() when the member was created just above.
      cur = &(*cur)[seg.name];
    } else {
      const uint64_t k = *seg.index;
      if (!cur->is_array()) {
        if (!creates) return false;
        *cur = JsonDoc::array();
      }
      if (last) {
        switch (mode) {
          case Mode::Set:
            // Pads through k itself and then overwrites that slot: with 2 elements and k = 4,
            // three nulls are added and the third takes the value.
            ZARN_TRY(charge_array_growth(*cur, k));
            while (cur->size() <= k) cur->push_back(nullptr);
            (*cur)[k] = value;
            return true;
          case Mode::Insert:
            if (k < cur->size()) return false;
            // Pads up to k but not including it, so push_back lands on index k; k equal to the
            // size is a plain append.
            ZARN_TRY(charge_array_growth(*cur, k));
            while (cur->size() < k) cur->push_back(nullptr);
            cur->push_back(value);
            return true;
          case Mode::Replace:
            if (k >= cur->size()) return false;
            (*cur)[k] = value;
            return true;
          case Mode::Remove:
            if (k >= cur->size()) return false;
            cur->erase(cur->begin() + std::ptrdiff_t(k));
            return true;
        }
      }
      if (k >= cur->size()) {
        if (!creates) return false;
        ZARN_TRY(charge_array_growth(*cur, k));
        while (cur->size() <= k) cur->push_back(nullptr);
      }
      // A null element, padded or already there, becomes the container the next segment expects.
      // For Replace and Remove that container is empty, so the next step returns false.
      if ((*cur)[k].is_null()) (*cur)[k] = path[s + 1].index ? JsonDoc::array() : JsonDoc::object();
      cur = &(*cur)[k];
    }
  }
  // Reached only with an empty path, since the last segment returns in each mode.
  return false;
}

// Builds the new value for a modifying call. A string cell becomes a JSON string and is not
// parsed, so '[1]' is stored as text, not as an array.
JsonDoc cell_json(const ArrayPtr& a, int64_t r) {
  if (a->IsNull(r)) return nullptr;
  switch (a->type_id()) {
    case arrow::Type::STRING: return std::string(static_cast<const arrow::StringArray&>(*a).GetView(r));
    case arrow::Type::INT64: return static_cast<const arrow::Int64Array&>(*a).Value(r);
    case arrow::Type::UINT64: return static_cast<const arrow::UInt64Array&>(*a).Value(r);
    case arrow::Type::BOOL: return static_cast<const arrow::BooleanArray&>(*a).Value(r);
    case arrow::Type::DOUBLE: {
      const double v = static_cast<const arrow::DoubleArray&>(*a).Value(r);
      return std::isfinite(v) ? JsonDoc(v) : JsonDoc(nullptr);
    }
    default: return a->GetScalar(r).ValueOrDie()->ToString();
  }
}

}  // namespace

// Measures a value without validating it: a string runs to its closing quote, a container to its
// matching bracket, a scalar to the next delimiter, and unclosed ones to the end of the text. On a
// delimiter the result equals `start`, so calling loops need their own check for progress.
size_t json_value_end(std::string_view t, size_t start) {
  if (start >= t.size()) return start;
  const char c = t[start];
  if (c == '"') {
    for (size_t i = start + 1; i < t.size(); ++i) {
      if (t[i] == '\\') ++i;
      else if (t[i] == '"') return i + 1;
    }
    return t.size();
  }
  if (c == '[' || c == '{') {
    const char close = c == '[' ? ']' : '}';
    // Only brackets of the opening kind are counted. In [{"a":"]"}] the quoted bracket is passed
    // over because of `in_string`, and the final one brings the depth to 0.
    int64_t depth = 1;
    bool in_string = false;
    for (size_t i = start + 1; i < t.size(); ++i) {
      if (in_string) {
        if (t[i] == '\\') ++i;
        else if (t[i] == '"') in_string = false;
      } else if (t[i] == '"') {
        in_string = true;
      } else if (t[i] == c) {
        ++depth;
      } else if (t[i] == close && --depth == 0) {
        return i + 1;
      }
    }
    return t.size();
  }
  for (size_t i = start; i < t.size(); ++i)
    if (t[i] == ' ' || t[i] == '\n' || t[i] == ',' || t[i] == ']' || t[i] == '}') return i;
  return t.size();
}

// Resolves one dotted segment per pass, each narrowing `cur`. For {"a":{"b":[10,"x"]}} and
// $.a.b[1], the first pass gives the inner object, the second takes member b and its element 1,
// which unquotes to x. A JSON null comes back as the text null, unlike in json_object_value.
std::optional<std::string_view> json_extract_text(std::string_view doc, std::string_view path) {
  std::string_view cur = trim_unicode_space(doc);
  path = trim_unicode_space(path);
  while (!path.empty() && path[0] == '$') path.remove_prefix(1);
  while (!path.empty() && path[0] == '.') path.remove_prefix(1);
  if (path.empty()) return cur;
  while (true) {
    const size_t dot = path.find('.');
    std::string_view seg = path.substr(0, dot);
    std::string_view name = seg;
    std::optional<uint64_t> index;
    if (const size_t b = seg.find('['); b != std::string_view::npos) {
      name = seg.substr(0, b);
      std::string_view idx = seg.substr(b + 1);
      while (!idx.empty() && idx.back() == ']') idx.remove_suffix(1);
      index = unsigned_index(idx);
    }
    if (!name.empty()) {
      auto v = object_member(cur, name);
      if (!v) return std::nullopt;
      cur = unquote(*v);
    }
    if (index) {
      auto v = array_element(cur, *index);
      if (!v) return std::nullopt;
      cur = unquote(*v);
    }
    if (dot == std::string_view::npos) return cur;
    path.remove_prefix(dot + 1);
  }
}

namespace {
// GET_JSON_OBJECT's value of one parsed document at a dotted key path:
// strings unquoted, other values as compact JSON, NULL for a missing key or
// a JSON null.
std::optional<std::string> json_object_value(const JsonDoc& doc, std::string_view path) {
  while (path.starts_with("$.")) path.remove_prefix(2);
  // A pointer walks the tree, so no subtree is copied on the way down. Path segments are plain
  // keys here; brackets have no special meaning.
  const JsonDoc* cur = &doc;
  while (!path.empty()) {
    const size_t dot = path.find('.');
    const std::string key(path.substr(0, dot));
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    if (key.empty()) continue;
    if (!cur->is_object()) return std::nullopt;
    auto it = cur->find(key);
    if (it == cur->end()) return std::nullopt;
    cur = &*it;
  }
  if (cur->is_null()) return std::nullopt;
  return cur->is_string() ? cur->get<std::string>() : data::json_text(*cur);
}
}  // namespace

Result<ArrayPtr> fn_get_json_object(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto args, call.all_args());
  auto d = text_array(args[0]), p = text_array(args[1]);
  if (!d || !p) return invalid_data("GET_JSON_OBJECT requires string arguments");
  TextRows out(static_cast<size_t>(call.rows()));
  for (int64_t r = 0; r < call.rows(); ++r) {
    if (d->IsNull(r) || p->IsNull(r)) continue;
    auto doc = parse_document(d->GetView(r));
    if (doc) out[size_t(r)] = json_object_value(*doc, p->GetView(r));
  }
  return make_string_array(out);
}

// Needs first <= end within `docs`, since the difference sizes the output and `r` indexes the
// array directly. With first = 100, row 103 fills slot 3 of each column.
Result<std::vector<ArrayPtr>> get_json_object_columns(const arrow::StringArray& docs,
                                                      std::span<const std::string> paths, int64_t first,
                                                      int64_t end) {
  std::vector<TextRows> out(paths.size(), TextRows(static_cast<size_t>(end - first)));
  for (int64_t r = first; r < end; ++r) {
    if (docs.IsNull(r)) continue;
    auto doc = parse_document(docs.GetView(r));
    if (!doc) continue;
    for (size_t k = 0; k < paths.size(); ++k) out[k][static_cast<size_t>(r - first)] = json_object_value(*doc, paths[k]);
  }
  std::vector<ArrayPtr> arrays;
  for (const TextRows& rows : out) arrays.push_back(make_string_array(rows));
  return arrays;
}

Result<ArrayPtr> fn_json_extract(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto args, call.all_args());
  auto d = text_array(args[0]), p = text_array(args[1]);
  TextRows out(static_cast<size_t>(call.rows()));
  for (int64_t r = 0; r < call.rows(); ++r) {
    if (args[0]->IsNull(r) || args[1]->IsNull(r)) continue;
    auto v = json_extract_text(d ? d->GetView(r) : "", p ? p->GetView(r) : "");
    if (v) out[size_t(r)] = std::string(*v);
  }
  return make_string_array(out);
}

// Without a path the document itself is measured, with one the value found there. The result is
// NULL only where the document is null; text that is no array counts 0.
Result<ArrayPtr> fn_json_array_length(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto doc_arr, call.arg(0));
  ArrayPtr path_arr;
  if (call.args.size() > 1) {
    ZARN_ASSIGN_OR_RETURN(path_arr, call.arg(1));
  }
  auto d = text_array(doc_arr);
  auto p = path_arr ? text_array(path_arr) : nullptr;
  std::vector<std::optional<int64_t>> out(static_cast<size_t>(call.rows()));
  for (int64_t r = 0; r < call.rows(); ++r) {
    if (doc_arr->IsNull(r)) continue;
    std::string_view text = d ? d->GetView(r) : "";
    if (path_arr) {
      auto v = json_extract_text(text, p && p->IsValid(r) ? p->GetView(r) : "");
      text = v ? *v : "";
    }
    out[size_t(r)] = array_length(text);
  }
  return make_int64_array(out);
}

// Classifies by the first character or an exact literal, without parsing the rest. SQL NULL gives
// the text NULL, so the result column has no null rows.
Result<ArrayPtr> fn_json_type(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto x, call.arg(0));
  auto t = text_array(x);
  TextRows out(static_cast<size_t>(call.rows()));
  for (int64_t r = 0; r < call.rows(); ++r) {
    if (x->IsNull(r)) { out[size_t(r)] = "NULL"; continue; }
    std::string_view s = trim_unicode_space(t ? t->GetView(r) : "");
    const char* type = "NULL";
    // Numbers are tested last and told apart by a decimal point: 10 is INTEGER and 10.0 is REAL.
    if (s.starts_with('[')) type = "ARRAY";
    else if (s.starts_with('{')) type = "OBJECT";
    else if (s == "true" || s == "false") type = "BOOLEAN";
    else if (s == "null") type = "NULL";
    else if (s.starts_with('"')) type = "STRING";
    else if (parses_as_float(s)) type = s.find('.') != std::string_view::npos ? "REAL" : "INTEGER";
    out[size_t(r)] = type;
  }
  return make_string_array(out);
}

// Compares the outer characters of strings, arrays and objects and does not parse what lies
// between them. Rows start at 0, so a null argument gives 0 rather than NULL.
Result<ArrayPtr> fn_json_valid(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto x, call.arg(0));
  auto t = text_array(x);
  std::vector<std::optional<int64_t>> out(static_cast<size_t>(call.rows()), 0);
  for (int64_t r = 0; r < call.rows(); ++r) {
    if (x->IsNull(r)) continue;
    std::string_view s = trim_unicode_space(t ? t->GetView(r) : "");
    bool ok = false;
    if (s.empty()) ok = false;
    else if (s[0] == '"') ok = s.size() >= 2 && s.back() == '"';
    else if (s[0] == '[') ok = s.back() == ']';
    else if (s[0] == '{') ok = s.back() == '}';
    else ok = s == "true" || s == "false" || s == "null" || parses_as_float(s);
    out[size_t(r)] = ok ? 1 : 0;
  }
  return make_int64_array(out);
}

// A null or malformed document or path leaves its row NULL, while an index or a result over the
// size limit fails the whole call.
Result<ArrayPtr> fn_json_modify(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto args, call.all_args());
  const Mode mode = call.name == "JSON_SET"      ? Mode::Set
                    : call.name == "JSON_INSERT" ? Mode::Insert
                    : call.name == "JSON_REPLACE" ? Mode::Replace
                                                  : Mode::Remove;
  auto d = text_array(args[0]), p = text_array(args[1]);
  TextRows out(static_cast<size_t>(call.rows()));
  if (!d || !p) return make_string_array(out);
  ZARN_TRY(check_cancelled());
  for (int64_t r = 0; r < call.rows(); ++r) {
    if (d->IsNull(r) || p->IsNull(r)) continue;
    const JsonDoc value = mode == Mode::Remove ? JsonDoc(nullptr) : cell_json(args[2], r);
    auto doc = parse_document(d->GetView(r));
    if (!doc) continue;
    auto path = modify_path(p->GetView(r));
    if (!path) continue;
    if (path->empty()) { out[size_t(r)] = data::json_text(*doc); continue; }
    ZARN_ASSIGN_OR_RETURN(bool changed, modify(*doc, *path, mode, value));
    // Keeps the original spacing and ignores whatever modify did to the parsed copy.
    if (!changed) { out[size_t(r)] = std::string(trim_unicode_space(d->GetView(r))); continue; }
    std::string text = data::json_text(*doc);
    ZARN_TRY(check_text_size(call.name, text.size()));
    out[size_t(r)] = std::move(text);
  }
  return make_string_array(out);
}

// Null cells are written as null inside the text, so the result has no NULL rows: 1, 'a', NULL
// gives [1,"a",null].
Result<ArrayPtr> fn_json_array(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto args, call.all_args());
  TextRows out(static_cast<size_t>(call.rows()));
  for (int64_t r = 0; r < call.rows(); ++r) {
    std::string s = "[";
    for (size_t i = 0; i < args.size(); ++i) {
      if (i) s += ',';
      render_cell(args[i], r, s);
    }
    out[size_t(r)] = s + "]";
  }
  return make_string_array(out);
}

// Takes the arguments as key and value pairs: 'a', 1, 'b', 'x' gives {"a":1,"b":"x"}. Duplicate
// keys are written as often as they occur.
Result<ArrayPtr> fn_json_object(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto args, call.all_args());
  TextRows out(static_cast<size_t>(call.rows()));
  for (int64_t r = 0; r < call.rows(); ++r) {
    std::string s = "{";
    // The bound leaves out a last argument with no partner, so args[i + 1] exists.
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
      if (i) s += ',';
      // Keys are escaped like any text: a key holding a quote cannot add members.
      auto key = text_array(args[i]);
      if (key && key->IsValid(r)) data::json_value_write(JsonDoc(std::string(key->GetView(r))), s);
      else s += "null";
      s += ':';
      render_cell(args[i + 1], r, s);
    }
    out[size_t(r)] = s + "}";
  }
  return make_string_array(out);
}

}  // namespace zarn::query
