/*
 * Compiles patterns with RE2 and runs matches, replacements and group extraction on the shared
 * compiled form. Bad patterns, rewrites and group numbers come back as error results. Matching
 * reads the caller's text in place, and only replacement copies it.
 */
#include "common/regex.h"

#include <vector>

#include <re2/re2.h>

namespace zarn {

namespace {

re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

}  // namespace

Result<Regex> Regex::compile(std::string_view pattern) {
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingUTF8);
  // Bad patterns come from users; report them as errors, not on stderr.
  options.set_log_errors(false);
  std::shared_ptr<const re2::RE2> re = std::make_shared<re2::RE2>(piece(pattern), options);
  // RE2's constructor reports failure through ok(), so this check keeps a broken pattern out of
  // every Regex the other methods use.
  if (!re->ok()) return invalid_input("Invalid regular expression '{}': {}", pattern, re->error());
  return Regex(std::move(re));
}

const std::string& Regex::pattern() const { return re_->pattern(); }

int Regex::group_count() const { return re_->NumberOfCapturingGroups(); }

bool Regex::full_match(std::string_view text) const { return re2::RE2::FullMatch(piece(text), *re_); }

bool Regex::partial_match(std::string_view text) const { return re2::RE2::PartialMatch(piece(text), *re_); }

Result<std::string> Regex::replace_all(std::string_view text, std::string_view rewrite) const {
  std::string why;
  // Checked before matching, so a bad rewrite is an error even when the text has no match.
  if (!re_->CheckRewriteString(piece(rewrite), &why))
    return invalid_input("Invalid replacement '{}' for regular expression '{}': {}", rewrite, pattern(), why);
  std::string out(text);
  re2::RE2::GlobalReplace(&out, *re_, piece(rewrite));
  return out;
}

Result<std::optional<std::string_view>> Regex::extract(std::string_view text, int group) const {
  if (group < 0 || group > group_count())
    return invalid_input("Regular expression '{}' has no group {}", pattern(), group);
  // Slot 0 holds the whole match, so group 2 needs three slots.
  std::vector<re2::StringPiece> groups(static_cast<size_t>(group) + 1);
  if (!re_->Match(piece(text), 0, text.size(), re2::RE2::UNANCHORED, groups.data(), group + 1))
    return std::optional<std::string_view>();
  const re2::StringPiece& g = groups[group];
  // Null data marks a group that took no part: (a)|(b) on "b" leaves group 1 null, yet the pattern
  // matched, so the result is not nullopt.
  if (g.data() == nullptr) return std::optional<std::string_view>(std::string_view());
  return std::optional<std::string_view>(std::string_view(g.data(), g.size()));
}

}  // namespace zarn
