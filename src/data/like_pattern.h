// The one reading of a SQL LIKE pattern, shared by the expression evaluator
// and the scans of the table file so that both keep exactly the same rows:
// "%" any run of characters (line feeds included), "_" exactly one UTF-8
// character, a backslash makes the "%", "_" or backslash after it literal
// (any other backslash is itself). Matching is case-sensitive, on bytes.
//
// Matching is linear in the text whatever the pattern: patterns made of
// literal runs and "%" compare bytes directly (each literal found leftmost
// after the one before, which is the answer a full match would give); a
// pattern holding "_" runs as an RE2 full match. No backtracking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/regex.h"
#include "common/result.h"

namespace zarn::data {

class LikePattern {
 public:
  // Errors: those of compiling the expression of a pattern holding "_"
  // (invalid input).
  static Result<LikePattern> compile(std::string_view pattern);

  bool matches(std::string_view text) const;

  // The one text the pattern matches when it has no wildcard (escapes
  // resolved); none otherwise.
  std::optional<std::string_view> exact_text() const;
  // The text the matched texts start with when the pattern is that text
  // followed by "%" alone ("abc%"); none otherwise.
  std::optional<std::string_view> prefix_text() const;

 private:
  enum class Kind : uint8_t { Equal, Prefix, Suffix, Contains, Pieces, Regex };
  LikePattern() = default;

  bool match_pieces(std::string_view text) const;

  Kind kind_ = Kind::Equal;
  std::string needle_;
  // Pieces: the literals between runs of "%"; the first is anchored at the
  // start unless the pattern starts with "%", the last at the end unless it
  // ends with one.
  std::vector<std::string> literals_;
  bool open_start_ = false;
  bool open_end_ = false;
  std::optional<Regex> re_;
};

}  // namespace zarn::data
