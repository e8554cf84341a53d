// Regular expressions for the engine: a thin wrapper over RE2 (UTF-8, linear
// time, no backtracking blow-ups). RE2 itself stays out of this header so that
// only regex.cc instantiates its inline code.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace re2 {
class RE2;
}

namespace zarn {

// A compiled pattern. Cheap to copy (the compiled form is shared) and safe to
// use from several threads at once.
class Regex {
 public:
  // An invalid pattern gives an invalid-input error carrying RE2's reason.
  static Result<Regex> compile(std::string_view pattern);

  const std::string& pattern() const;
  // Number of capture groups (group 0, the whole match, not counted).
  int group_count() const;

  // True when the pattern matches all of `text`.
  bool full_match(std::string_view text) const;
  // True when the pattern matches somewhere in `text`.
  bool partial_match(std::string_view text) const;

  // Replaces every non-overlapping match; `rewrite` may name groups as \0..\9
  // (and write a backslash as \\). A rewrite naming a group the pattern lacks
  // is an invalid-input error.
  Result<std::string> replace_all(std::string_view text, std::string_view rewrite) const;

  // Capture group `group` (0 = the whole match) of the first match, as a view
  // into `text`; nullopt when nothing matches. A group that took no part in
  // the match gives an empty view. A group beyond group_count() is an
  // invalid-input error.
  Result<std::optional<std::string_view>> extract(std::string_view text, int group) const;

 private:
  explicit Regex(std::shared_ptr<const re2::RE2> re) : re_(std::move(re)) {}

  std::shared_ptr<const re2::RE2> re_;
};

}  // namespace zarn
