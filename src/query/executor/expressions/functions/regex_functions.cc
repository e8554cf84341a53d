/*
 * Evaluates the regular expression functions row by row. Each one evaluates its arguments, views
 * them as text columns, asks a PatternSource built once per call for the row's compiled pattern,
 * and collects the results into a new column. A NULL text stays NULL throughout, while a NULL
 * pattern or replacement still lets the replace function run. The loops poll for cancellation
 * every 1024 rows, starting with row 0, so a cancelled query leaves a long column early.
 */
#include "query/executor/expressions/functions/regex_functions.h"

#include <cctype>

#include "common/tasks/cancel.h"
#include "common/regex.h"

namespace zarn::query {

namespace {

// Patterns per call: a string literal is compiled once, others per row.
class PatternSource {
 public:
  // The literal is read from the expression itself, so the choice between one compilation and one
  // per row is settled before the first row. If the literal does not compile, literal_ is set
  // while compiled_ stays empty, and each row then gets nullopt without another attempt.
  PatternSource(const FunctionCall& call, const arrow::StringArray* patterns) : patterns_(patterns) {
    if (auto lit = call.args[1].as<sql::SqlExpr::Literal>(); lit && lit->value.kind() == data::ValueKind::String) {
      literal_ = true;
      if (auto re = Regex::compile(lit->value.as_string()); re.ok()) compiled_ = std::move(*re);
    }
  }
  // The row's compiled pattern; nullopt when it does not compile. A NULL
  // pattern reads as `null_as` (or nullopt when none is given).
  std::optional<Regex> at(int64_t r, std::optional<std::string_view> null_as = std::nullopt) const {
    if (literal_) return compiled_;
    std::string_view text;
    if (patterns_->IsNull(r)) {
      if (!null_as) return std::nullopt;
      text = *null_as;
    } else {
      text = patterns_->GetView(r);
    }
    auto re = Regex::compile(text);
    if (!re.ok()) return std::nullopt;
    return std::move(*re);
  }

 private:
  // Borrowed from the evaluated arguments, which the calling function must keep alive while it
  // uses this object.
  const arrow::StringArray* patterns_;
  bool literal_ = false;
  std::optional<Regex> compiled_;
};

}  // namespace

// Scans left to right and copies whatever is not a reference. With two groups, "$2-${1}x" becomes
// "\2-\1x". An unbraced name runs on through letters, digits and underscores, so "$1x" names "1x",
// which is no number, and expands to nothing.
std::string dollar_replacement_to_rewrite(std::string_view rep, int group_count) {
  std::string out;
  for (size_t i = 0; i < rep.size(); ++i) {
    const char c = rep[i];
    // A backslash starts an escape in an RE2 rewrite, so a literal one has to be doubled.
    if (c == '\\') { out += "\\\\"; continue; }
    if (c != '$' || i + 1 == rep.size()) { out += c; continue; }
    if (rep[i + 1] == '$') { out += '$'; ++i; continue; }
    std::string_view name;
    if (rep[i + 1] == '{') {
      const size_t close = rep.find('}', i + 2);
      // Without a closing brace the dollar sign is plain text; later turns of the loop copy the
      // brace and what follows.
      if (close == std::string_view::npos) { out += c; continue; }
      name = rep.substr(i + 2, close - i - 2);
      i = close;
    } else {
      size_t j = i + 1;
      while (j < rep.size() && (std::isalnum(static_cast<unsigned char>(rep[j])) || rep[j] == '_')) ++j;
      if (j == i + 1) { out += c; continue; }
      name = rep.substr(i + 1, j - i - 1);
      // The loop's own increment then lands on the first character after the name.
      i = j - 1;
    }
    const bool numeric = !name.empty() && std::all_of(name.begin(), name.end(), [](char d) { return d >= '0' && d <= '9'; });
    // Only groups 0..9 can be named in a rewrite; others expand to nothing.
    if (numeric && name.size() == 1 && name[0] - '0' <= group_count) {
      out += '\\';
      out += name[0];
    }
  }
  return out;
}

Result<ArrayPtr> fn_regexp_like(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto args, call.all_args());
  auto t = text_array(args[0]), p = text_array(args[1]);
  if (!t || !p) return invalid_data("REGEXP_LIKE requires string arguments");
  PatternSource patterns(call, p);
  // Both vectors start at zero, so a row left early by continue reads as NULL.
  std::vector<uint8_t> out(static_cast<size_t>(call.rows())), valid(static_cast<size_t>(call.rows()));
  for (int64_t r = 0; r < call.rows(); ++r) {
    if ((r & 1023) == 0) ZARN_TRY(check_cancelled());
    if (t->IsNull(r) || p->IsNull(r)) continue;
    auto re = patterns.at(r);
    if (!re) continue;
    valid[size_t(r)] = 1;
    out[size_t(r)] = re->partial_match(t->GetView(r));
  }
  return ArrayPtr(make_bool_array(out, &valid));
}

Result<ArrayPtr> fn_regexp_replace(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto args, call.all_args());
  auto t = text_array(args[0]), p = text_array(args[1]), rep = text_array(args[2]);
  if (!t || !p || !rep) return invalid_data("REGEXP_REPLACE type error");
  PatternSource patterns(call, p);
  std::vector<std::optional<std::string>> out(static_cast<size_t>(call.rows()));
  for (int64_t r = 0; r < call.rows(); ++r) {
    if ((r & 1023) == 0) ZARN_TRY(check_cancelled());
    if (t->IsNull(r)) continue;
    const auto text = t->GetView(r);
    // A NULL pattern is taken as the empty one, so the row is still rewritten instead of becoming
    // NULL.
    auto re = patterns.at(r, "");
    if (!re) { out[size_t(r)] = std::string(text); continue; }
    const std::string_view with = rep->IsNull(r) ? std::string_view() : rep->GetView(r);
    // The rewrite depends on the pattern's group count, so it can only be built once the row's
    // pattern is known. A NULL replacement is empty and deletes the matches.
    auto replaced = re->replace_all(text, dollar_replacement_to_rewrite(with, re->group_count()));
    out[size_t(r)] = replaced.ok() ? std::move(*replaced) : std::string(text);
    ZARN_TRY(check_text_size("REGEXP_REPLACE", out[size_t(r)]->size()));
  }
  return make_string_array(out);
}

Result<ArrayPtr> fn_regexp_extract(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto args, call.all_args());
  auto t = text_array(args[0]), p = text_array(args[1]);
  if (!t || !p) return invalid_data("REGEXP_EXTRACT type error");
  const arrow::Int64Array* groups = args.size() > 2 ? int64_array(args[2]) : nullptr;
  PatternSource patterns(call, p);
  std::vector<std::optional<std::string>> out(static_cast<size_t>(call.rows()));
  for (int64_t r = 0; r < call.rows(); ++r) {
    if ((r & 1023) == 0) ZARN_TRY(check_cancelled());
    if (t->IsNull(r) || p->IsNull(r)) continue;
    auto re = patterns.at(r);
    if (!re) continue;
    // A missing or NULL group argument selects group 0, the whole match.
    const int64_t g = groups && groups->IsValid(r) ? groups->Value(r) : 0;
    // A group the pattern lacks gives NULL. The bound also keeps g small enough for the cast to
    // int below.
    if (g < 0 || g > re->group_count()) continue;
    auto m = re->extract(t->GetView(r), int(g));
    // A group that took no part in the match reads as NULL.
    if (m.ok() && *m && (*m)->data() != nullptr) out[size_t(r)] = std::string(**m);
  }
  return make_string_array(out);
}

}  // namespace zarn::query
