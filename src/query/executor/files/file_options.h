// The option list of COPY ... WITH (...) and of the READ_* table functions,
// and the CSV dialect read from it: the header flag, the delimiter (with
// detection from the first line), and the policy for lines whose field
// count is wrong. Keys are lower case; the first entry of a key wins.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "query/sql_parser/ast.h"

namespace zarn::query::files {

using CopyOptions = sql::TextPairs;

// The value of the first entry whose key is one of `keys`.
std::optional<std::string_view> first_option(const CopyOptions& options,
                                             std::initializer_list<std::string_view> keys);

// Every key of `options` must be one of `accepted`: a reader never ignores
// an option it does not know. Invalid input "Unknown option '{}' for {};
// accepted: {}" (the accepted keys, or "none").
Status check_option_keys(const CopyOptions& options, std::string_view reader,
                         std::initializer_list<std::string_view> accepted);

// The keys the CSV reader accepts: the dialect's and "filter".
Status check_csv_option_keys(const CopyOptions& options, std::string_view reader);

// False only for "0" and "false" in any letter case; true without the option.
bool parse_header_option(std::string_view value);
bool header_flag(const CopyOptions& options);

// ',' ';' '\t' or '|', whichever occurs most often in the first line (up
// to the first line feed or carriage return; ties to the earlier of that
// order); ',' for an empty first line.
char sniff_csv_delimiter(std::string_view data);

// No value or an empty one: ','; "auto" in any letter case: sniffed from
// `data`; else the first character, which must be ASCII (invalid input
// "CSV delimiter must be one ASCII character: '{}'").
Result<char> resolve_csv_delimiter(std::string_view data, std::optional<std::string_view> value);
Result<char> csv_delimiter(std::string_view data, const CopyOptions& options);

enum class OnBadLines { Error, Skip, Warn };

// "ignore_errors" true or 1 gives Skip; else "on_bad_lines" error, skip or
// warn; invalid input "on_bad_lines must be 'error', 'skip', or 'warn'".
Result<OnBadLines> on_bad_lines_from_options(const CopyOptions& options);

}  // namespace zarn::query::files
