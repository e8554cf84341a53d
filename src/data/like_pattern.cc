/*
 * Compiles a LIKE pattern into a simple test chosen by its shape, then runs that test on texts.
 * split_pattern resolves the escapes into pieces, compile picks a kind from those pieces, and
 * matches switches on that kind. Without a single-character wildcard the test is a byte
 * comparison, with match_pieces handling several literals; with one, the pieces are rewritten as a
 * regular expression. The matching methods are const and keep no state between texts.
 */
#include "data/like_pattern.h"

#include <string.h>

namespace zarn::data {

namespace {

struct PatternPiece {
  enum Kind : uint8_t { Literal, AnyChar, AnyRun } kind;
  // Filled for Literal pieces; the two wildcard kinds leave it empty.
  std::string text;
};

// The pattern with its escapes resolved, as literal runs and wildcards;
// consecutive "%" are one run.
std::vector<PatternPiece> split_pattern(std::string_view p) {
  std::vector<PatternPiece> out;
  std::string lit;
  auto flush = [&] {
    if (!lit.empty()) out.push_back({PatternPiece::Literal, std::move(lit)});
    // A moved-from string has an unspecified value, so it is cleared before the next literal is
    // gathered.
    lit.clear();
  };
  for (size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    // A backslash at the very end, or before any other character, fails this test and is kept as a
    // literal byte. An escaped "_" joins the literal too, so it does not force the regular
    // expression.
    if (c == '\\' && i + 1 < p.size() && (p[i + 1] == '%' || p[i + 1] == '_' || p[i + 1] == '\\')) {
      lit.push_back(p[++i]);
    } else if (c == '%' || c == '_') {
      flush();
      // flush() has already pushed any text between two "%", so the last piece is a run only when
      // the two are adjacent: "a%%b" gives a, run, b.
      if (c == '%' && !out.empty() && out.back().kind == PatternPiece::AnyRun) continue;
      out.push_back({c == '%' ? PatternPiece::AnyRun : PatternPiece::AnyChar, {}});
    } else {
      lit.push_back(c);
    }
  }
  flush();
  return out;
}

// ASCII punctuation is escaped so that it loses its regex meaning. Bytes from 0x80 up are copied
// bare, since a backslash inside a UTF-8 sequence would break the character.
void append_regex_literal(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    if (c == 0) {
      out += "\\x00";
      continue;
    }
    if (!(c >= '0' && c <= '9') && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '_' && c < 0x80)
      out.push_back('\\');
    out.push_back(char(c));
  }
}

// Leftmost place of `needle` in `text` at or after `from`, or npos; linear
// in the text (glibc's two-way search).
size_t find_from(std::string_view text, std::string_view needle, size_t from) {
  if (needle.empty()) return from;
  if (from > text.size()) return std::string_view::npos;
  const void* hit = memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
  return hit ? size_t(static_cast<const char*>(hit) - text.data()) : std::string_view::npos;
}

}  // namespace

Result<LikePattern> LikePattern::compile(std::string_view pattern) {
  const std::vector<PatternPiece> pieces = split_pattern(pattern);
  LikePattern out;
  bool any_char = false;
  size_t runs = 0;
  for (const auto& p : pieces) {
    any_char = any_char || p.kind == PatternPiece::AnyChar;
    runs += p.kind == PatternPiece::AnyRun;
  }
  if (!any_char) {
    // Adjacent literal text was merged by split_pattern, so two neighbouring entries here always
    // had a "%" between them.
    for (const auto& p : pieces)
      if (p.kind == PatternPiece::Literal) out.literals_.push_back(p.text);
    out.open_start_ = !pieces.empty() && pieces.front().kind == PatternPiece::AnyRun;
    out.open_end_ = !pieces.empty() && pieces.back().kind == PatternPiece::AnyRun;
    const size_t n = out.literals_.size();
    if (runs == 0) {
      out.kind_ = Kind::Equal;
      out.needle_ = n == 0 ? "" : out.literals_[0];
    } else if (n == 0) {
      // The needle stays empty, and find_from reports an empty needle as found at once.
      out.kind_ = Kind::Contains;  // only "%": every text
    } else if (n == 1 && runs == size_t(out.open_start_) + size_t(out.open_end_)) {
      out.kind_ = !out.open_start_ ? Kind::Prefix : !out.open_end_ ? Kind::Suffix : Kind::Contains;
      out.needle_ = out.literals_[0];
    } else {
      out.kind_ = Kind::Pieces;
    }
    return out;
  }
  // The s flag lets "." match a line feed too, which both wildcards need.
  std::string re = "(?s)";
  for (const auto& p : pieces) {
    if (p.kind == PatternPiece::Literal) append_regex_literal(re, p.text);
    else re += p.kind == PatternPiece::AnyRun ? ".*" : ".";
  }
  ZARN_ASSIGN_OR_RETURN(Regex compiled, Regex::compile(re));
  out.kind_ = Kind::Regex;
  out.re_ = std::move(compiled);
  return out;
}

// Fixes the anchored ends first, then places the literals between them from left to right. Taking
// the leftmost place leaves the most text for the literals that follow, so no earlier choice needs
// to be retried.
bool LikePattern::match_pieces(std::string_view text) const {
  const size_t n = literals_.size();
  size_t pos = 0, first = 0, last = n;
  if (!open_start_) {
    if (!text.starts_with(literals_[0])) return false;
    pos = literals_[0].size();
    first = 1;
  }
  size_t end = text.size();
  if (!open_end_) {
    // The last literal sits at the very end, after everything before it.
    const std::string& tail = literals_[n - 1];
    if (first == n) return pos == text.size();
    // The length test stops the first and last literals from sharing bytes: for "ab%ba" and the
    // text "aba", pos is 2 and one byte is left, too few for "ba".
    if (text.size() - pos < tail.size() || !text.ends_with(tail)) return false;
    end = text.size() - tail.size();
    last = n - 1;
  }
  // Cutting off the tail keeps the middle literals from matching inside it.
  const std::string_view window = text.substr(0, end);
  for (size_t i = first; i < last; ++i) {
    const size_t at = find_from(window, literals_[i], pos);
    if (at == std::string_view::npos) return false;
    pos = at + literals_[i].size();
  }
  return true;
}

bool LikePattern::matches(std::string_view text) const {
  switch (kind_) {
    case Kind::Equal: return text == needle_;
    case Kind::Prefix: return text.starts_with(needle_);
    case Kind::Suffix: return text.ends_with(needle_);
    case Kind::Contains: return find_from(text, needle_, 0) != std::string_view::npos;
    case Kind::Pieces: return match_pieces(text);
    case Kind::Regex: return re_->full_match(text);
  }
  return false;
}

std::optional<std::string_view> LikePattern::exact_text() const {
  if (kind_ != Kind::Equal) return std::nullopt;
  return needle_;
}

std::optional<std::string_view> LikePattern::prefix_text() const {
  if (kind_ != Kind::Prefix) return std::nullopt;
  return needle_;
}

}  // namespace zarn::data
