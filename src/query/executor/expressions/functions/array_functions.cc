/*
 * Implements array functions on texts whose elements are separated by NUL bytes. array_elements
 * splits such a text into views and join puts the parts back together, so SLICE and SORT_ARRAY
 * split, rearrange and join row by row. The views borrow from the source text, which must outlive
 * them. An empty array and an array of one empty element are the same text.
 */
#include "query/executor/expressions/functions/array_functions.h"

#include <algorithm>

namespace zarn::query {

namespace {

using TextRows = std::vector<std::optional<std::string>>;

std::string join(const std::vector<std::string_view>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '\0';
    out += parts[i];
  }
  return out;
}

}  // namespace

// There is always at least one element: an empty text gives one empty view, and a trailing NUL
// gives an empty last element.
std::vector<std::string_view> array_elements(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t nul = text.find('\0');
    out.push_back(text.substr(0, nul));
    if (nul == std::string_view::npos) return out;
    text.remove_prefix(nul + 1);
  }
}

Result<ArrayPtr> fn_array(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto args, call.all_args());
  TextRows out(static_cast<size_t>(call.rows()));
  for (int64_t r = 0; r < call.rows(); ++r) {
    std::vector<std::string_view> kept;
    for (const auto& a : args)
      if (auto t = text_array(a); t && t->IsValid(r)) kept.push_back(t->GetView(r));
    // A row whose arguments are all NULL gets the empty text, not NULL.
    out[size_t(r)] = join(kept);
  }
  return make_string_array(out);
}

Result<ArrayPtr> fn_size(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto x, call.arg(0));
  auto t = text_array(x);
  if (!t) return invalid_data("SIZE requires an array or map value");
  std::vector<std::optional<int64_t>> out(static_cast<size_t>(call.rows()));
  for (int64_t r = 0; r < call.rows(); ++r) {
    if (t->IsNull(r)) continue;
    const auto s = t->GetView(r);
    // Counts separators without splitting. The empty text is tested first because it would
    // otherwise count as one element.
    out[size_t(r)] = s.empty() ? 0 : 1 + int64_t(std::count(s.begin(), s.end(), '\0'));
  }
  return make_int64_array(out);
}

Result<ArrayPtr> fn_slice(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto args, call.all_args());
  auto t = text_array(args[0]);
  auto start = int64_array(args[1]), len = int64_array(args[2]);
  if (!t || !start || !len) return invalid_data("SLICE requires array, integer, integer");
  TextRows out(static_cast<size_t>(call.rows()));
  for (int64_t r = 0; r < call.rows(); ++r) {
    if (t->IsNull(r) || start->IsNull(r) || len->IsNull(r)) continue;
    auto parts = array_elements(t->GetView(r));
    const int64_t n = int64_t(parts.size()), s = start->Value(r), l = len->Value(r);
    // Positions count from 1, negative ones from the end, clamped to the first element. With 3
    // elements, start 2 gives j = 1, start -1 gives j = 2 and start -5 gives j = 0; start 0 gives
    // j = 3 and so an empty result.
    int64_t j = s >= 1 ? s - 1 : std::max<int64_t>(n + s, 0);
    if (j >= n) { out[size_t(r)] = std::string(); continue; }
    // The length is compared with what remains instead of being added first, so a huge length
    // cannot overflow j + l. A negative length selects nothing.
    const int64_t end = l < 0 ? j : (l > n - j ? n : j + l);
    out[size_t(r)] = join({parts.begin() + j, parts.begin() + std::max(end, j)});
  }
  return make_string_array(out);
}

Result<ArrayPtr> fn_sort_array(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto x, call.arg(0));
  auto t = text_array(x);
  if (!t) return invalid_data("SORT_ARRAY requires an array value");
  TextRows out(static_cast<size_t>(call.rows()));
  for (int64_t r = 0; r < call.rows(); ++r) {
    if (t->IsNull(r)) continue;
    auto parts = array_elements(t->GetView(r));
    // Elements compare as bytes, not as numbers: "10" sorts before "9".
    std::stable_sort(parts.begin(), parts.end());
    out[size_t(r)] = join(parts);
  }
  return make_string_array(out);
}

Result<ArrayPtr> fn_str_to_map(const FunctionCall& call) {
  // A map value is its text: the first argument as it is.
  return call.arg(0);
}

}  // namespace zarn::query
