/*
 * Ties each column of a joined batch to the source it came from, and rewrites column references to
 * the names the batch really uses. Source number and bare name travel in each field's metadata, so
 * they outlast renaming by the joins. A reference goes through two lookups: the source list turns
 * its text into a tag, then the schema, or failing that the recorded equivalences, turns the tag
 * into a field. The rewriter applies this to expressions and whole statements, and remembers the
 * first clash over a shared bare name for the caller to ask about afterwards.
 */
#include "query/executor/joins/sources/source_columns.h"

#include <arrow/api.h>
#include <arrow/util/key_value_metadata.h>

#include <algorithm>

#include "common/format.h"
#include "query/executor/joins/hashing/join_keys.h"
#include "query/sql_parser/expr_text.h"

namespace zarn::query::joins {

namespace {

constexpr const char* kSourceKey = "zarn.join.source";
constexpr const char* kColumnKey = "zarn.join.column";

bool has(const std::vector<std::string>& v, std::string_view x) { return names_hold(v, x); }

}  // namespace

// The result is a view into the caller's text and lives no longer than it. A text of quotes alone
// comes back empty.
std::string_view unquoted(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '`')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '`')) s.remove_suffix(1);
  return s;
}

// Only the listed names lose their quotes here; `x` is compared as it comes, and case counts.
bool names_hold(const std::vector<std::string>& names, std::string_view x) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& s) { return unquoted(s) == x; });
}

// Tag before any renaming: the name recorded is the one the field has at this moment. The tags
// replace whatever metadata the field had, while the column arrays are shared, not copied.
std::shared_ptr<arrow::RecordBatch> tag_source_columns(const std::shared_ptr<arrow::RecordBatch>& batch, int source) {
  arrow::FieldVector fields;
  for (const auto& f : batch->schema()->fields())
    fields.push_back(
        f->WithMetadata(arrow::key_value_metadata({kSourceKey, kColumnKey}, {std::to_string(source), f->name()})));
  return arrow::RecordBatch::Make(arrow::schema(fields), batch->num_rows(), batch->columns());
}

std::shared_ptr<arrow::RecordBatch> strip_source_tags(const std::shared_ptr<arrow::RecordBatch>& batch) {
  arrow::FieldVector fields;
  // This drops all of a field's metadata, not the two tag keys alone.
  for (const auto& f : batch->schema()->fields()) fields.push_back(f->RemoveMetadata());
  return arrow::RecordBatch::Make(arrow::schema(fields), batch->num_rows(), batch->columns());
}

std::optional<ColumnTag> field_tag(const arrow::Schema& schema, int i) {
  const auto& md = schema.field(i)->metadata();
  if (!md) return std::nullopt;
  auto s = md->Get(kSourceKey);
  auto c = md->Get(kColumnKey);
  // A field lacking either key counts as untagged, so it is never matched to a source.
  if (!s.ok() || !c.ok()) return std::nullopt;
  return ColumnTag{std::atoi(s->c_str()), *c};
}

// `visible` cuts the list to the sources joined so far: with x in sources 0 and 2, a bare x means
// source 0 when two are visible and is ambiguous when three are.
std::optional<ColumnTag> SourceColumns::source_of(std::string_view reference, int visible) const {
  std::string_view text = unquoted(reference);
  const int n = std::min<int>(visible, static_cast<int>(sources_.size()));
  // The split is at the last dot, so db.t.x asks for column x of a source named db.t.
  if (size_t dot = text.rfind('.'); dot != std::string_view::npos) {
    // For `"t".x` the first stripping leaves `t".x`, so the qualifier still has a closing quote to
    // lose.
    std::string_view q = unquoted(text.substr(0, dot));
    std::string_view x = text.substr(dot + 1);
    for (int s = 0; s < n; ++s)
      if (has(sources_[s].names, q)) {
        // The first source bearing the qualifier settles the matter: if it lacks the column, later
        // sources are not tried.
        if (!has(sources_[s].columns, x)) return std::nullopt;
        return ColumnTag{s, std::string(x)};
      }
    return std::nullopt;
  }
  std::optional<ColumnTag> found;
  for (int s = 0; s < n; ++s) {
    if (!has(sources_[s].columns, text)) continue;
    if (found) return std::nullopt;  // ambiguous
    found = ColumnTag{s, std::string(text)};
  }
  return found;
}

std::optional<std::string> SourceColumns::exclusive_clash(std::string_view reference, int visible) const {
  std::string_view text = unquoted(reference);
  // A qualifier already chooses the source, so only bare names can clash.
  if (text.find('.') != std::string_view::npos) return std::nullopt;
  const int n = std::min<int>(visible, static_cast<int>(sources_.size()));
  std::vector<int> holders;
  bool exclusive = false;
  for (int s = 0; s < n; ++s)
    if (has(sources_[s].columns, text)) {
      holders.push_back(s);
      exclusive = exclusive || sources_[s].bare_names_exclusive;
    }
  // A name shared by ordinary sources alone gives no message; at least one holder must be
  // exclusive.
  if (holders.size() < 2 || !exclusive) return std::nullopt;
  std::string named;
  for (size_t k = 0; k < holders.size(); ++k) {
    const auto& names = sources_[holders[k]].names;
    // Three holders read as "a.x, b.x and v.x", two as "a.x and v.x".
    if (k > 0) named += k + 1 == holders.size() ? " and " : ", ";
    named += names.empty() ? std::string(text) : names.front() + "." + std::string(text);
  }
  return format("Column reference '{}' is ambiguous: it names {}", text, named);
}

// A column still in the schema is taken before any equivalence is followed. If b.id was dropped
// for a.id, and a.id in turn for c.id, the search tries each in that order. The limit of 64 hops
// ends a chain that loops back on itself.
std::optional<int> SourceColumns::field_of(const arrow::Schema& schema, const ColumnTag& tag) const {
  ColumnTag t = tag;
  for (int hops = 0; hops < 64; ++hops) {
    for (int i = 0; i < schema.num_fields(); ++i)
      if (auto ft = field_tag(schema, i); ft && *ft == t) return i;
    auto it = equivalent_.find(t);
    if (it == equivalent_.end()) return std::nullopt;
    t = it->second;
  }
  return std::nullopt;
}

std::optional<std::string> ReferenceRewriter::rewrite(std::string_view reference) const {
  // Only the first clash is kept, and the reference is still tried below. An error therefore shows
  // only when the caller asks clashes() after its rewrites.
  if (!clash_) clash_ = sources_.exclusive_clash(reference, visible_);
  return place(reference);
}

Status ReferenceRewriter::clashes() const {
  if (clash_) return invalid_input("{}", *clash_);
  return ok_status();
}

std::optional<std::string> ReferenceRewriter::place(std::string_view reference) const {
  auto tag = sources_.source_of(reference, visible_);
  if (!tag) return std::nullopt;
  auto field = sources_.field_of(schema_, *tag);
  if (!field) return std::nullopt;
  const std::string& name = schema_.field(*field)->name();
  // No rewrite when two fields share the name, as the new text would not single out one of them,
  // nor when the reference already is the field's name.
  if (schema_.GetAllFieldsByName(name).size() != 1 || name == reference) return std::nullopt;
  return name;
}

void ReferenceRewriter::rewrite_expr(sql::SqlExpr& e) const {
  for_each_column_reference(e, [&](std::string& text) {
    if (auto r = rewrite(text)) text = *r;
  });
}

void ReferenceRewriter::rewrite_statement(sql::SelectStatement& s) const {
  using C = sql::SelectColumn;
  // Output names of plain column items: the bare name, or the reference as
  // written when an earlier item already took the bare name (a.name,
  // b.name), so that no item is dropped as a duplicate.
  std::vector<std::string> taken;
  std::map<std::string, std::string, std::less<>> shown;  // a plain column item's output name: its column
  // The select list goes first because it fills `taken` and `shown`, which ORDER BY reads at the
  // end.
  for (auto& item : s.columns) {
    if (auto* c = std::get_if<C::Column>(&item.item)) {
      std::string written(unquoted(c->name));
      std::string out = written;
      if (size_t dot = out.rfind('.'); dot != std::string::npos) out = out.substr(dot + 1);
      // For a.name, b.name the outputs are "name" and "b.name".
      if (std::find(taken.begin(), taken.end(), out) != taken.end()) out = written;
      taken.push_back(out);
      auto r = rewrite(c->name);
      std::string source = r ? *r : c->name;
      shown[out] = source;
      // This replaces the variant that `c` points into, so `c` must not be used after it; `source`
      // and `out` are copies.
      item = C(C::ColumnAlias{source, out});
    } else if (auto* a = std::get_if<C::ColumnAlias>(&item.item)) {
      taken.push_back(a->alias);
      if (auto r = rewrite(a->column)) a->column = *r;
    } else if (auto* g = std::get_if<C::Aggregate>(&item.item)) {
      if (g->column && *g->column != "*")
        if (auto r = rewrite(*g->column)) {
          // The label is set from the reference as written before the column is replaced, so the
          // output's name does not show the joined batch's field name.
          if (!g->alias) g->alias = std::string(sql::aggregate_function_name(g->func)) + "(" + *g->column + ")";
          g->column = *r;
        }
    } else if (auto* e = std::get_if<C::Expression>(&item.item)) {
      if (e->alias) taken.push_back(*e->alias);
      rewrite_expr(e->expr);
    } else if (auto* rep = std::get_if<C::AllReplace>(&item.item)) {
      for (auto& [x, n] : rep->replacements) rewrite_expr(x);
    } else if (auto* w = std::get_if<C::WindowFunction>(&item.item)) {
      auto fix = [&](std::string& text) {
        if (auto r = rewrite(text)) text = *r;
      };
      for (auto& a : w->args) fix(a);
      for (auto& p : w->partition_by) fix(p);
      for (auto& o : w->order_by) {
        if (o.expr) rewrite_expr(*o.expr);
        else fix(o.column);
      }
      if (w->wrapper) rewrite_expr(*w->wrapper);
    }
  }
  if (s.where_clause) rewrite_expr(*s.where_clause);
  if (s.having) rewrite_expr(*s.having);
  for (size_t i = 0; i < s.group_by.size(); ++i) {
    const bool is_expr = i < s.group_by_exprs.size() && s.group_by_exprs[i].has_value();
    if (is_expr) {
      // The key's text names the evaluated column; it follows its expression.
      const bool text_is_expr = s.group_by[i] == sql::expr_text(*s.group_by_exprs[i]);
      rewrite_expr(*s.group_by_exprs[i]);
      if (text_is_expr) s.group_by[i] = sql::expr_text(*s.group_by_exprs[i]);
    } else if (auto r = rewrite(s.group_by[i])) {
      s.group_by[i] = *r;
    }
  }
  for (auto& o : s.order_by) {
    if (o.expr) rewrite_expr(*o.expr);
    // An output column's name is no clash: it sorts by that column.
    else if (std::find(taken.begin(), taken.end(), unquoted(o.column)) != taken.end()) {
      // place() is used rather than rewrite() so that no clash is recorded. If the name cannot be
      // placed, the selected column decides: with v.tag selected and tag also in another source,
      // ORDER BY tag sorts by the column v.tag was resolved to.
      if (auto r = place(o.column)) o.column = *r;
      else if (auto it = shown.find(unquoted(o.column)); it != shown.end()) o.column = it->second;
    } else if (auto r = rewrite(o.column)) {
      o.column = *r;
    }
  }
}

}  // namespace zarn::query::joins
