// Which source a column of a joined batch came from. Each source's columns
// carry their source number and bare name in their field metadata while the
// joins run (renamed copies keep it), so that a reference such as b.x finds
// b's column x whatever name the joins gave it, and a bare x finds the one
// source that has it. A right key that an INNER join dropped is found
// through the left key it equals.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "query/sql_parser/ast.h"

namespace arrow {
class RecordBatch;
class Schema;
}  // namespace arrow

namespace zarn::query::joins {

struct SourceInfo {
  std::vector<std::string> names;    // qualifiers: table name as written, alias
  std::vector<std::string> columns;  // bare column names as read
  // A bare name this source shares with another source is an error rather
  // than left to the evaluator (a lateral view's new columns).
  bool bare_names_exclusive = false;
};

using ColumnTag = std::pair<int, std::string>;  // source, bare column

class SourceColumns {
 public:
  void add_source(SourceInfo info) { sources_.push_back(std::move(info)); }
  const std::vector<SourceInfo>& sources() const { return sources_; }
  // `dropped` (an INNER join's right key) holds the values of `kept`.
  void add_equivalence(const ColumnTag& dropped, const ColumnTag& kept) { equivalent_[dropped] = kept; }

  // The source a reference names: by qualifier, else the one source among
  // the first `visible` that has the bare column; none when unknown or
  // ambiguous.
  std::optional<ColumnTag> source_of(std::string_view reference, int visible) const;
  // For a bare reference that sources among the first `visible` share, one
  // of them exclusive: the message naming each (qualified) column; none
  // otherwise.
  std::optional<std::string> exclusive_clash(std::string_view reference, int visible) const;
  // The field of the schema holding that source column.
  std::optional<int> field_of(const arrow::Schema& schema, const ColumnTag& tag) const;

 private:
  std::vector<SourceInfo> sources_;
  std::map<ColumnTag, ColumnTag> equivalent_;
};

// The text without surrounding double quotes or backticks.
std::string_view unquoted(std::string_view s);
// Whether one of the names, unquoted, is `x`.
bool names_hold(const std::vector<std::string>& names, std::string_view x);

// The batch with every field tagged as a column of `source`.
std::shared_ptr<arrow::RecordBatch> tag_source_columns(const std::shared_ptr<arrow::RecordBatch>& batch, int source);
// The batch without the tags.
std::shared_ptr<arrow::RecordBatch> strip_source_tags(const std::shared_ptr<arrow::RecordBatch>& batch);
std::optional<ColumnTag> field_tag(const arrow::Schema& schema, int field);

// Rewrites column references so that the evaluator's lookup (exact name,
// then the text after the first '.') finds the column the reference means
// in a batch of `schema`. References it cannot place stay as written.
class ReferenceRewriter {
 public:
  ReferenceRewriter(const SourceColumns& sources, const arrow::Schema& schema, int visible)
      : sources_(sources), schema_(schema), visible_(visible) {}
  std::optional<std::string> rewrite(std::string_view reference) const;
  void rewrite_expr(sql::SqlExpr& e) const;
  void rewrite_statement(sql::SelectStatement& s) const;
  // Invalid input naming the first bare reference rewritten so far that
  // clashed with an exclusive source's column (a reference of ORDER BY that
  // names an output column excepted); ok otherwise.
  Status clashes() const;

 private:
  std::optional<std::string> place(std::string_view reference) const;

  const SourceColumns& sources_;
  const arrow::Schema& schema_;
  int visible_;
  mutable std::optional<std::string> clash_;
};

}  // namespace zarn::query::joins
