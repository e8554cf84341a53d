// JSON functions over JSON held as text. GET_JSON_OBJECT and the modifying
// functions parse the document fully; JSON_EXTRACT/JSON_VALUE,
// JSON_ARRAY_LENGTH, JSON_TYPE and JSON_VALID scan the text and return
// pieces of it (the scanner never reads past the text); JSON_ARRAY and
// JSON_OBJECT write keys and values escaped per RFC 8259. Malformed input
// gives NULL (or 0), never an error.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "query/executor/expressions/functions/function_args.h"

namespace zarn::query {

Result<ArrayPtr> fn_get_json_object(const FunctionCall& call);
// GET_JSON_OBJECT(docs, path) for each path over rows [first, end), each
// document parsed once for all the paths: one UTF-8 array per path, equal to
// the function's answer for those rows.
Result<std::vector<ArrayPtr>> get_json_object_columns(const arrow::StringArray& docs,
                                                      std::span<const std::string> paths, int64_t first,
                                                      int64_t end);
Result<ArrayPtr> fn_json_extract(const FunctionCall& call);  // JSON_EXTRACT, JSON_VALUE
Result<ArrayPtr> fn_json_array_length(const FunctionCall& call);
Result<ArrayPtr> fn_json_type(const FunctionCall& call);
Result<ArrayPtr> fn_json_valid(const FunctionCall& call);
Result<ArrayPtr> fn_json_modify(const FunctionCall& call);  // JSON_SET, JSON_INSERT, JSON_REPLACE, JSON_REMOVE
Result<ArrayPtr> fn_json_array(const FunctionCall& call);
Result<ArrayPtr> fn_json_object(const FunctionCall& call);

// Position just after the JSON value starting at `start` (never past the text).
size_t json_value_end(std::string_view text, size_t start);
// The text of the value at a "$.a.b[1]" path, strings unquoted; nothing when
// absent.
std::optional<std::string_view> json_extract_text(std::string_view doc, std::string_view path);

}  // namespace zarn::query
