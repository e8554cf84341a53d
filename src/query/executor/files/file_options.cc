/*
 * Reads the meaning of reader options out of a list of text pairs. first_option and
 * check_option_keys work on keys in general; the others build the CSV dialect on them, falling
 * back to a default when an option is absent. The delimiter is the one setting that may depend on
 * the file's content, so its functions also take the data. Bad keys or values come back as invalid
 * input.
 */
#include "query/executor/files/file_options.h"

#include <algorithm>
#include <array>

#include "common/ascii.h"

namespace zarn::query::files {

// The order of `options` decides, not that of `keys`: with delim=';' before sep='|' the answer is
// ';' even if "sep" is listed first. The view points into `options`, which must outlive it.
std::optional<std::string_view> first_option(const CopyOptions& options,
                                             std::initializer_list<std::string_view> keys) {
  for (const auto& [key, value] : options)
    for (std::string_view k : keys)
      if (key == k) return std::string_view(value);
  return std::nullopt;
}

Status check_option_keys(const CopyOptions& options, std::string_view reader,
                         std::initializer_list<std::string_view> accepted) {
  for (const auto& entry : options) {
    const std::string& key = entry.first;
    if (std::find(accepted.begin(), accepted.end(), key) != accepted.end()) continue;
    std::string names;
    for (std::string_view k : accepted) names += (names.empty() ? "" : ", ") + std::string(k);
    return invalid_input("Unknown option '{}' for {}; accepted: {}", key, reader, names.empty() ? "none" : names);
  }
  return ok_status();
}

Status check_csv_option_keys(const CopyOptions& options, std::string_view reader) {
  return check_option_keys(options, reader,
                           {"header", "delimiter", "delim", "sep", "on_bad_lines", "ignore_errors", "filter"});
}

// Any other text, "no" and an empty value included, means a header.
bool parse_header_option(std::string_view value) {
  std::string lower = ascii_lower(value);
  return lower != "0" && lower != "false";
}

bool header_flag(const CopyOptions& options) {
  auto v = first_option(options, {"header"});
  return !v || parse_header_option(*v);
}

char sniff_csv_delimiter(std::string_view data) {
  std::string_view line = data.substr(0, data.find_first_of("\r\n"));
  char best = ',';
  size_t best_count = 0;
  for (char c : std::array<char, 4>{',', '\t', ';', '|'}) {
    size_t n = 0;
    for (char b : line) n += b == c;
    // The strict comparison keeps the earlier candidate on a tie: `a;b|c` has one of each and
    // gives ';'.
    if (n > best_count) {
      best = c;
      best_count = n;
    }
  }
  return best;
}

Result<char> resolve_csv_delimiter(std::string_view data, std::optional<std::string_view> value) {
  if (!value || value->empty()) return ',';
  if (value->size() == 4 && ascii_lower(*value) == "auto") return sniff_csv_delimiter(data);
  // Where char is signed, a byte from 0x80 up would be negative and slip past the check below.
  unsigned char first = static_cast<unsigned char>((*value)[0]);
  // A multi-byte character cannot be matched byte by byte in the file.
  if (first >= 0x80) return invalid_input("CSV delimiter must be one ASCII character: '{}'", *value);
  return static_cast<char>(first);
}

Result<char> csv_delimiter(std::string_view data, const CopyOptions& options) {
  return resolve_csv_delimiter(data, first_option(options, {"sep", "delim", "delimiter"}));
}

Result<OnBadLines> on_bad_lines_from_options(const CopyOptions& options) {
  // ignore_errors gets a pass of its own, so that a true value wins wherever it stands:
  // on_bad_lines=error followed by ignore_errors=1 gives Skip. A false value decides nothing and
  // leaves the choice to on_bad_lines.
  for (const auto& [key, value] : options) {
    if (ascii_lower(key) != "ignore_errors") continue;
    std::string v = ascii_lower(value);
    if (v == "true" || v == "1") return OnBadLines::Skip;
  }
  for (const auto& [key, value] : options) {
    if (ascii_lower(key) != "on_bad_lines") continue;
    std::string v = ascii_lower(value);
    if (v == "error") return OnBadLines::Error;
    if (v == "skip") return OnBadLines::Skip;
    if (v == "warn") return OnBadLines::Warn;
    return invalid_input("on_bad_lines must be 'error', 'skip', or 'warn'");
  }
  return OnBadLines::Error;
}

}  // namespace zarn::query::files
