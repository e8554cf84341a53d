#include "query/session/prepared_statement.h"

#include <functional>
#include <optional>
#include <utility>

#include "common/format.h"
#include "query/executor/core/tree_walk.h"
#include "query/sql_json/tree_json.h"
#include "query/sql_parser/parser.h"
#include "query/sql_parser/tokenizer.h"

namespace zarn::query {

namespace {

using data::Value;
using sql::TokenKind;

// A statement with more shapes than this is run by its text for the shapes
// beyond: each one held costs a parsed tree.
constexpr size_t kMaxShapes = 32;

// One literal text read by the engine's tokenizer: the tokens it is made of
// (the key of its shape) and the one data token, if any, whose payload is
// the value.
struct LiteralShape {
  std::string key;
  std::optional<sql::Token> leaf;
  size_t leaf_start = 0;
  size_t leaf_end = 0;
};

std::optional<Value> token_value(const sql::Token& t) {
  switch (t.kind) {
    case TokenKind::StringLit: return Value::string(t.text);
    case TokenKind::IntLit: return Value::int64(t.int_value);
    case TokenKind::FloatLit: return Value::float64(t.float_value);
    default: return std::nullopt;
  }
}

// As the parser folds a minus into the number it precedes.
Value negated(const Value& v) {
  if (v.kind() == data::ValueKind::Int64) return Value::int64(-v.as_int64());
  return Value::float64(-v.as_float64());
}

std::optional<LiteralShape> read_literal(std::string_view text) {
  Result<std::vector<sql::Token>> tokens = sql::tokenize(text);
  if (!tokens.ok()) return std::nullopt;
  LiteralShape s;
  for (const sql::Token& t : *tokens) {
    if (t.kind == TokenKind::Eof) break;
    s.key += std::to_string(int(t.kind));
    if (token_value(t)) {
      // Two values in one literal, or the magnitude of the smallest Int64
      // (which the parser reads by its context): the text decides.
      if (s.leaf || (t.kind == TokenKind::IntLit && t.int_value < 0)) return std::nullopt;
      s.leaf = t;
      s.leaf_start = t.start;
      s.leaf_end = t.end;
      s.key += '#';
    } else if (t.kind == TokenKind::Identifier || t.kind == TokenKind::Variable) {
      s.key += '=' + t.text;
    }
    s.key += '\x1f';
  }
  return s;
}

// The stand-in of parameter `index` for a data token of `kind`: a value no
// client statement is expected to hold.
std::string stand_in_token(TokenKind kind, uint32_t index) {
  switch (kind) {
    case TokenKind::StringLit: return format("'\x1fzarn parameter {}\x1f'", index);
    case TokenKind::IntLit: return std::to_string(9'000'000'000'000'000'000LL + int64_t(index));
    default: return format("{}.0625e-300", index);
  }
}

// Every value of the statement's tree, wherever the parser puts literals.
class ValueVisitor {
 public:
  explicit ValueVisitor(const std::function<void(Value&)>& fn) : fn_(fn) {}

  void walk(TreeNode node) { (void)walk_tree(node, 0, *this); }

  Status operator()(TreeNode node, size_t, int) {
    using S = sql::SqlStatement;
    using E = sql::SqlExpr;
    if (auto** sp = std::get_if<S*>(&node)) {
      S& s = **sp;
      auto rows = [&](std::vector<sql::InsertRow>& list) {
        for (auto& row : list)
          for (auto& cell : row)
            if (auto* v = std::get_if<Value>(&cell.cell)) fn_(*v);
      };
      auto assignments = [&](sql::Assignments& list) {
        for (auto& [name, e] : list) walk(&e);
      };
      if (auto* i = s.as<S::Insert>()) rows(i->values);
      else if (auto* c = s.as<S::InsertOnConflict>()) {
        rows(c->values);
        if (c->do_update) assignments(*c->do_update);
      } else if (auto* u = s.as<S::Update>()) {
        assignments(u->assignments);
        if (u->where_clause) walk(&*u->where_clause);
      } else if (auto* d = s.as<S::Delete>()) {
        if (d->where_clause) walk(&*d->where_clause);
      }
    } else if (auto** ep = std::get_if<E*>(&node)) {
      E& e = **ep;
      if (auto* lit = e.as<E::Literal>()) fn_(lit->value);
      else if (auto* in = e.as<E::In>())
        for (Value& v : in->values) fn_(v);
    }
    return ok_status();
  }

 private:
  const std::function<void(Value&)>& fn_;
};

void for_each_value(sql::SqlStatement& stmt, const std::function<void(Value&)>& fn) {
  ValueVisitor(fn).walk(&stmt);
}

std::string tree_text(const sql::SqlStatement& stmt) {
  sql::json::JsonWriter w;
  sql::json::serialize_sql_statement_json(stmt, w);
  return w.take();
}

}  // namespace

struct PreparedStatement::Shape {
  bool usable = false;
  // Compared with the parse of a real run's text once.
  bool checked = false;
  std::optional<sql::SqlStatement> tree;
  // A stand-in value (or its negation), and the parameter (0-based) whose
  // value replaces it.
  struct StandIn {
    Value value;
    size_t parameter;
    bool negated;
  };
  std::vector<StandIn> stand_ins;
};

PreparedStatement::PreparedStatement(std::string text, std::vector<ParameterSlot> slots)
    : text_(std::move(text)), slots_(std::move(slots)) {}

FastPath<sql::SqlStatement> PreparedStatement::bind(const std::vector<std::string>& literals,
                                                    std::string_view substituted) {
  std::vector<LiteralShape> read;
  read.reserve(literals.size());
  std::string key;
  for (const std::string& literal : literals) {
    std::optional<LiteralShape> s = read_literal(literal);
    if (!s) return not_applicable;
    key += s->key;
    key += '\x1e';
    read.push_back(std::move(*s));
  }
  for (const ParameterSlot& slot : slots_)
    if (slot.index == 0 || slot.index > literals.size() || slot.end > text_.size()) return not_applicable;

  std::shared_ptr<Shape> shape;
  {
    std::lock_guard lock(mutex_);
    if (auto it = shapes_.find(key); it != shapes_.end()) shape = it->second;
    // A shape's first run is parsed as its text: a statement run once
    // (as drivers run most) costs no parse more than before.
    else if (seen_.size() < 4 * kMaxShapes && seen_.insert(key).second) return not_applicable;
  }
  if (!shape) {
    shape = std::make_shared<Shape>();
    // The text with a stand-in literal of the same tokens in each slot.
    std::vector<std::string> stand_in_literals;
    std::vector<std::optional<Value>> stand_in_values;
    bool fits = true;
    for (size_t i = 0; i < read.size(); ++i) {
      const LiteralShape& s = read[i];
      if (!s.leaf) {
        stand_in_literals.push_back(literals[i]);
        stand_in_values.emplace_back();
        continue;
      }
      std::string lit = literals[i].substr(0, s.leaf_start) + stand_in_token(s.leaf->kind, uint32_t(i + 1)) +
                        literals[i].substr(s.leaf_end);
      std::optional<LiteralShape> again = read_literal(lit);
      if (!again || again->key != s.key) fits = false;
      else stand_in_values.push_back(token_value(*again->leaf));
      stand_in_literals.push_back(std::move(lit));
    }
    if (fits) {
      std::string text;
      size_t copied = 0;
      std::vector<size_t> uses(read.size(), 0);
      for (const ParameterSlot& slot : slots_) {
        text.append(text_, copied, slot.start - copied);
        text += ' ';
        text += stand_in_literals[slot.index - 1];
        text += ' ';
        copied = slot.end;
        ++uses[slot.index - 1];
      }
      text.append(text_, copied);
      Result<std::vector<sql::SqlStatement>> parsed = sql::parse_statements(text);
      if (parsed.ok() && parsed->size() == 1 && check_executable_depth((*parsed)[0]).ok()) {
        shape->tree.emplace(std::move((*parsed)[0]));
        for (size_t i = 0; i < stand_in_values.size(); ++i) {
          if (!stand_in_values[i]) continue;
          shape->stand_ins.push_back({*stand_in_values[i], i, false});
          if (read[i].leaf->kind != TokenKind::StringLit)
            shape->stand_ins.push_back({negated(*stand_in_values[i]), i, true});
        }
        // Each use of a parameter must have landed as one value, a
        // stand-in nowhere else.
        std::vector<size_t> landed(read.size(), 0);
        for_each_value(*shape->tree, [&](Value& v) {
          for (const Shape::StandIn& s : shape->stand_ins)
            if (v == s.value) ++landed[s.parameter];
        });
        shape->usable = true;
        for (size_t i = 0; i < read.size(); ++i)
          if (stand_in_values[i] && landed[i] != uses[i]) shape->usable = false;
      }
    }
    std::lock_guard lock(mutex_);
    if (shapes_.size() < kMaxShapes) shape = shapes_.emplace(key, shape).first->second;
  }
  {
    std::lock_guard lock(mutex_);
    if (!shape->usable) return not_applicable;
  }

  std::vector<Value> values(read.size());
  for (size_t i = 0; i < read.size(); ++i)
    if (read[i].leaf) values[i] = *token_value(*read[i].leaf);
  sql::SqlStatement tree = *shape->tree;
  for_each_value(tree, [&](Value& v) {
    for (const Shape::StandIn& s : shape->stand_ins)
      if (v == s.value) {
        v = s.negated ? negated(values[s.parameter]) : values[s.parameter];
        return;
      }
  });

  std::lock_guard lock(mutex_);
  if (!shape->checked) {
    Result<std::vector<sql::SqlStatement>> own = sql::parse_statements(substituted);
    if (!own.ok() || own->size() != 1 || tree_text((*own)[0]) != tree_text(tree)) {
      shape->usable = false;
      return not_applicable;
    }
    shape->checked = true;
  }
  return tree;
}

}  // namespace zarn::query
