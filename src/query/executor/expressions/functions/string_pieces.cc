/*
 * Implements the functions that cut, search, pad, replace, join and split text. They read the
 * argument columns side by side, work out one row at a time, and mostly gather optional strings
 * for make_string_array; the substring function writes straight into an Arrow builder instead.
 * Character counts become byte offsets through the helpers of string_basic. Lists have no column
 * type of their own here: fn_split joins the elements with NUL bytes, and fn_concat_ws takes such
 * text apart at the same byte, so the two must keep to one format.
 */
#include "query/executor/expressions/functions/string_pieces.h"

#include "common/memory.h"
#include "query/executor/expressions/functions/string_basic.h"

namespace zarn::query {

namespace {

using TextRows = std::vector<std::optional<std::string>>;

// The row's integer when the array is Int64 and the row is not NULL.
std::optional<int64_t> int_at(const ArrayPtr& a, int64_t r) {
  auto i = int64_array(a);
  if (!i || i->IsNull(r)) return std::nullopt;
  return i->Value(r);
}

// Returns a view, not a copy. When k exceeds the character count the offset is the text's size, so
// the whole text comes back.
std::string_view first_chars(std::string_view s, uint64_t k) { return s.substr(0, utf8_offset_of_char(s, k)); }

// Argument i when it is an integer literal: read once, not repeated into a
// column of the batch's rows.
std::optional<int64_t> literal_integer(const FunctionCall& call, size_t i) {
  // Lets a caller ask for an optional argument without checking first how many there are.
  if (i >= call.args.size()) return std::nullopt;
  const auto* literal = call.args[i].as<sql::SqlExpr::Literal>();
  if (!literal || literal->value.kind() != data::ValueKind::Int64) return std::nullopt;
  return literal->value.as_int64();
}

}  // namespace

// Literal start and length values are taken from the expression and not evaluated as columns.
// SUBSTR('héllo', 2, 3) skips one character to byte 1, leaving "éllo", and keeps three characters,
// "éll".
Result<ArrayPtr> fn_substr(const FunctionCall& call) {
  const std::optional<int64_t> fixed_start = literal_integer(call, 1);
  const std::optional<int64_t> fixed_length = literal_integer(call, 2);
  ArrayPtr text, start_arg, length_arg;
  ZARN_ASSIGN_OR_RETURN(text, call.arg(0));
  if (!fixed_start) {
    ZARN_ASSIGN_OR_RETURN(start_arg, call.arg(1));
  }
  if (call.args.size() > 2 && !fixed_length) {
    ZARN_ASSIGN_OR_RETURN(length_arg, call.arg(2));
  }
  auto t = text_array(text);
  auto start = int64_array(start_arg);
  if (!t || (!start && !fixed_start))
    return invalid_data(call.name == "MID" ? "SUBSTR requires string and integer arguments" : "SUBSTR type mismatch");
  // Each piece lies within its text: the texts' bytes are room enough, and
  // the pieces go straight into the column without a copy of their own.
  const auto length = int64_array(length_arg);
  arrow::StringBuilder out(memory::arrow_pool());
  // The unsafe appends in the loop do no capacity check. They rely on both reservations, one for
  // the row count and one for the text bytes, having succeeded, which is why the loop runs only
  // while built is ok.
  auto built = out.Reserve(call.rows());
  if (built.ok()) built = out.ReserveData(t->total_values_length());
  for (int64_t r = 0; r < call.rows() && built.ok(); ++r) {
    if (t->IsNull(r) || (!fixed_start && start->IsNull(r))) {
      out.UnsafeAppendNull();
      continue;
    }
    const auto s = t->GetView(r);
    // Positions count from 1, and a start of 0 or below is read as 1. Raising the value before the
    // subtraction keeps it from going negative and turning into a huge unsigned skip.
    const uint64_t skip = uint64_t(std::max<int64_t>(fixed_start ? *fixed_start : start->Value(r), 1) - 1);
    std::string_view rest = s.substr(utf8_offset_of_char(s, skip));
    // A length that is NULL or no integer leaves the rest whole.
    if (fixed_length) rest = *fixed_length < 1 ? std::string_view() : first_chars(rest, uint64_t(*fixed_length));
    else if (length && length->IsValid(r))
      rest = length->Value(r) < 1 ? std::string_view() : first_chars(rest, uint64_t(length->Value(r)));
    out.UnsafeAppend(rest);
  }
  // The builder's status is carried in built through reserving, appending and finishing, so a
  // failure at either end is reported in one place.
  std::shared_ptr<arrow::Array> array;
  if (built.ok()) built = out.Finish(&array);
  if (!built.ok()) return invalid_data("{}", built.ToString());
  return array;
}

Result<ArrayPtr> fn_left_right(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto args, call.all_args());
  auto t = text_array(args[0]);
  auto k = int64_array(args[1]);
  if (!t || !k) return invalid_data("{} type error", call.name);
  const bool left = call.name == "LEFT";
  TextRows out(static_cast<size_t>(call.rows()));
  for (int64_t r = 0; r < call.rows(); ++r) {
    if (t->IsNull(r) || k->IsNull(r)) continue;
    const auto s = t->GetView(r);
    // A negative count is treated as 0 and gives empty text.
    const uint64_t c = uint64_t(std::max<int64_t>(k->Value(r), 0));
    if (left) {
      out[size_t(r)] = std::string(first_chars(s, c));
    } else {
      const uint64_t len = utf8_char_count(s);
      // RIGHT('héllo', 2) counts 5 characters and cuts at character 3, byte 4, giving "lo".
      // Testing c >= len first keeps len - c from wrapping below zero.
      out[size_t(r)] = std::string(c >= len ? s : s.substr(utf8_offset_of_char(s, len - c)));
    }
  }
  return make_string_array(out);
}

Result<ArrayPtr> fn_instr(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto args, call.all_args());
  auto t = text_array(args[0]), needle = text_array(args[1]);
  if (!t || !needle) return invalid_data("INSTR requires string arguments");
  std::vector<std::optional<int64_t>> out(static_cast<size_t>(call.rows()));
  for (int64_t r = 0; r < call.rows(); ++r) {
    if (t->IsNull(r) || needle->IsNull(r)) continue;
    const auto s = t->GetView(r), n = needle->GetView(r);
    // index counts characters while i counts bytes, so INSTR('héllo', 'l') is 3. An empty needle
    // matches at 1, except in empty text, where the loop never runs and the answer is 0.
    int64_t pos = 0, index = 1;
    for (size_t i = 0; i < s.size(); i += utf8_char_at(s, i).bytes, ++index)
      if (s.substr(i).starts_with(n)) { pos = index; break; }
    out[size_t(r)] = pos;
  }
  return make_int64_array(out);
}

// The needle is the first argument and the text the second, the reverse of fn_instr.
Result<ArrayPtr> fn_locate(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto args, call.all_args());
  auto needle = text_array(args[0]), t = text_array(args[1]);
  if (!t || !needle) return invalid_data("LOCATE requires string arguments");
  std::vector<std::optional<int64_t>> out(static_cast<size_t>(call.rows()));
  for (int64_t r = 0; r < call.rows(); ++r) {
    if (t->IsNull(r) || needle->IsNull(r)) continue;
    const auto s = t->GetView(r);
    // A missing or NULL start, or one of 1 or less, searches from the beginning.
    uint64_t o = 0;
    if (args.size() > 2)
      if (auto st = int_at(args[2], r); st && *st > 1) o = uint64_t(*st - 1);
    // A start at or past the end finds nothing, even for an empty needle.
    if (o >= s.size()) { out[size_t(r)] = 0; continue; }
    const size_t p = s.find(needle->GetView(r), size_t(o));
    out[size_t(r)] = p == std::string_view::npos ? 0 : int64_t(p) + 1;
  }
  return make_int64_array(out);
}

Result<ArrayPtr> fn_pad(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto args, call.all_args());
  auto t = text_array(args[0]);
  auto len = int64_array(args[1]);
  auto pad = text_array(args[2]);
  if (!t || !len || !pad) return invalid_data("{} type error", call.name);
  const bool left = call.name == "LPAD";
  TextRows out(static_cast<size_t>(call.rows()));
  for (int64_t r = 0; r < call.rows(); ++r) {
    if (t->IsNull(r) || len->IsNull(r)) continue;
    // A negative length gives NULL rather than an unbounded text.
    if (len->Value(r) < 0) continue;
    const auto s = t->GetView(r);
    const uint64_t n = uint64_t(len->Value(r));
    const uint64_t c = utf8_char_count(s);
    // Text that is already long enough is cut to n characters from its start, for left and right
    // padding alike: LPAD('hello', 3, 'x') is "hel".
    if (c >= n) { out[size_t(r)] = std::string(first_chars(s, n)); continue; }
    const std::string_view p = pad->IsNull(r) ? std::string_view(" ") : pad->GetView(r);
    // An empty pad cannot fill anything, so the text is returned as it is. This also keeps
    // pad_chars from being zero in the division below.
    if (p.empty()) { out[size_t(r)] = std::string(s); continue; }
    // The exact size of the padding: whole cycles of the pad, then a part.
    const uint64_t pad_chars = utf8_char_count(p), need = n - c;
    uint64_t bytes;
    if (__builtin_mul_overflow(need / pad_chars, uint64_t(p.size()), &bytes)) bytes = UINT64_MAX;
    bytes = std::min<uint64_t>(bytes, UINT64_MAX - 64) + utf8_offset_of_char(p, need % pad_chars) + s.size();
    ZARN_TRY(check_text_size(call.name, bytes));
    ZARN_TRY(charge_text_result(call.name, bytes));
    std::string fill;
    // Copies the pad one character at a time and wraps to its start, so a partial last cycle never
    // splits a multi-byte character.
    for (size_t i = 0, added = 0; added < n - c; ++added) {
      size_t b = utf8_char_at(p, i).bytes;
      fill.append(p.substr(i, b));
      i += b;
      if (i >= p.size()) i = 0;
    }
    out[size_t(r)] = left ? fill + std::string(s) : std::string(s) + fill;
  }
  return make_string_array(out);
}

Result<ArrayPtr> fn_replace(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto args, call.all_args());
  auto t = text_array(args[0]), from = text_array(args[1]), to = text_array(args[2]);
  if (!t || !from || !to) return invalid_data("REPLACE requires string arguments");
  TextRows out(static_cast<size_t>(call.rows()));
  for (int64_t r = 0; r < call.rows(); ++r) {
    if (t->IsNull(r)) continue;
    const auto s = t->GetView(r);
    // A NULL pattern is handled as an empty one and a NULL replacement as empty text, so only a
    // NULL text gives a NULL row.
    const std::string_view f = from->IsNull(r) ? std::string_view() : from->GetView(r);
    const std::string_view w = to->IsNull(r) ? std::string_view() : to->GetView(r);
    std::string o;
    // REPLACE('ab', '', '-') gives "-a-b-", and empty text gives just the replacement.
    if (f.empty()) {
      // An empty pattern matches before every character and at the end.
      for (size_t i = 0; i < s.size();) {
        size_t b = utf8_char_at(s, i).bytes;
        o += w;
        o += s.substr(i, b);
        i += b;
      }
      o += w;
    } else {
      size_t i = 0;
      // The search resumes after each match, so matches do not overlap and inserted text is not
      // searched again: REPLACE('aaa', 'aa', 'b') is "ba".
      for (size_t p; (p = s.find(f, i)) != std::string_view::npos; i = p + f.size()) {
        o += s.substr(i, p - i);
        o += w;
      }
      o += s.substr(i);
    }
    ZARN_TRY(check_text_size("REPLACE", o.size()));
    out[size_t(r)] = std::move(o);
  }
  return make_string_array(out);
}

// The outer loop goes over the arguments, so each is evaluated once and every row receives its
// parts in argument order. NULL values are skipped, and a row with nothing but NULLs gives empty
// text, not NULL.
Result<ArrayPtr> fn_concat(const FunctionCall& call) {
  std::vector<std::string> rows(static_cast<size_t>(call.rows()));
  for (size_t i = 0; i < call.args.size(); ++i) {
    ZARN_ASSIGN_OR_RETURN(auto a, call.arg(i));
    for (int64_t r = 0; r < call.rows(); ++r) {
      if (a->IsNull(r)) continue;
      if (auto t = text_array(a)) rows[size_t(r)] += t->GetView(r);
      else if (auto n = int64_array(a)) rows[size_t(r)] += std::to_string(n->Value(r));
    }
  }
  TextRows out(rows.begin(), rows.end());
  return make_string_array(out);
}

Result<ArrayPtr> fn_concat_ws(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto sep_arr, call.arg(0));
  std::string sep;
  if (auto st = text_array(sep_arr); st && st->length() > 0 && st->IsValid(0)) sep = std::string(st->GetView(0));
  std::vector<std::string> rows(static_cast<size_t>(call.rows()));
  // Records whether a row has received a value yet. Testing the row's text would not do, since an
  // empty string is a value too: CONCAT_WS(',', '', 'a') must give ",a".
  std::vector<uint8_t> empty(static_cast<size_t>(call.rows()), 1);
  for (size_t i = 1; i < call.args.size(); ++i) {
    auto a = call.arg(i);
    if (!a.ok()) continue;  // a value that cannot be evaluated contributes nothing
    auto t = text_array(*a);
    if (!t) continue;
    for (int64_t r = 0; r < call.rows(); ++r) {
      if (t->IsNull(r)) continue;
      std::string_view s = t->GetView(r);
      // An array text contributes each of its elements.
      while (true) {
        // With the separator ',', the element text "a", NUL, "b" adds "a,b". Text without a NUL is
        // a single element, and the loop ends after one turn.
        const size_t nul = s.find('\0');
        if (!empty[size_t(r)]) rows[size_t(r)] += sep;
        rows[size_t(r)] += s.substr(0, nul);
        empty[size_t(r)] = 0;
        if (nul == std::string_view::npos) break;
        s.remove_prefix(nul + 1);
      }
    }
  }
  TextRows out(rows.begin(), rows.end());
  return make_string_array(out);
}

// Produces one text per row with a NUL between elements. SPLIT('a,b,', ',') holds "a", "b" and an
// empty last element; a delimiter that does not occur leaves the text as the only element.
Result<ArrayPtr> fn_split(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto args, call.all_args());
  auto t = text_array(args[0]), d = text_array(args[1]);
  if (!t || !d) return invalid_data("SPLIT requires string arguments");
  TextRows out(static_cast<size_t>(call.rows()));
  for (int64_t r = 0; r < call.rows(); ++r) {
    if (t->IsNull(r) || d->IsNull(r)) continue;
    const auto s = t->GetView(r), delim = d->GetView(r);
    std::string o;
    // For 'ab' the elements are an empty one, "a", "b" and another empty one. Searching for an
    // empty delimiter in the other branch would match at the same place forever, so this case
    // needs its own loop.
    if (delim.empty()) {
      // Boundaries at both ends and between every two characters.
      for (size_t i = 0; i < s.size();) {
        size_t b = utf8_char_at(s, i).bytes;
        o += '\0';
        o += s.substr(i, b);
        i += b;
      }
      o += '\0';
    } else {
      size_t i = 0;
      for (size_t p; (p = s.find(delim, i)) != std::string_view::npos; i = p + delim.size()) {
        o += s.substr(i, p - i);
        o += '\0';
      }
      // The part after the last delimiter is added even when empty, so there is one more element
      // than there are delimiters.
      o += s.substr(i);
    }
    out[size_t(r)] = std::move(o);
  }
  return make_string_array(out);
}

}  // namespace zarn::query
