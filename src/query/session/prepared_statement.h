// A statement parsed once and run many times with values for its parameter
// slots. The front end names where each parameter stands in the text and,
// for each run, the literal text of each value; `bind` answers the tree the
// text with those literals in place parses to, without parsing it.
//
// How: the text is parsed once per shape of the literals (the tokens each
// is made of: a number, a negative number, a string, NULL, a cast of a
// string, ...) with a stand-in value of the same token kind in each slot,
// at the second run of that shape (the first is left to the parser, so
// that a statement run once costs nothing more); a run copies that tree
// and puts its values where the stand-ins landed.
// A shape is left to the parser (not applicable) when its stand-ins do not
// all land as values of the tree (a LIMIT count, a LIKE pattern, a file
// name, a folded constant), when a stand-in text does not parse, or when
// the tree of its first run differs from the parse of that run's text.
//
// Thread safety: `bind` may be called from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "query/sql_parser/ast.h"

namespace zarn::query {

// One placeholder of the text: its byte span, and the 1-based parameter it
// takes.
struct ParameterSlot {
  size_t start = 0;
  size_t end = 0;
  uint32_t index = 0;
};

class PreparedStatement {
 public:
  // `slots` in text order, not overlapping; an index of 0 makes every bind
  // not applicable.
  PreparedStatement(std::string text, std::vector<ParameterSlot> slots);

  const std::string& text() const { return text_; }

  // `literals[i]` is the literal text of parameter i + 1; `substituted` the
  // text with each slot replaced by its literal with a blank on each side
  // (what the caller would otherwise parse). The statement that text parses
  // to, or not applicable: the caller then parses `substituted` itself.
  // Never an error.
  FastPath<sql::SqlStatement> bind(const std::vector<std::string>& literals, std::string_view substituted);

 private:
  struct Shape;

  const std::string text_;
  const std::vector<ParameterSlot> slots_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Shape>> shapes_;
  std::unordered_set<std::string> seen_;  // shapes run once
};

}  // namespace zarn::query
