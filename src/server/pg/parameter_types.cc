#include "server/pg/parameter_types.h"

#include <arrow/api.h>

#include <map>
#include <optional>

#include "server/pg/result_rows.h"
#include "server/pg/sql_text.h"

namespace zarn::server::pg {

namespace {

enum class Kind : uint8_t { Word, Quoted, Operator, Other };

struct Token {
  std::string_view text;
  Kind kind;
};

// Names (with their '.' qualifiers and "$n"), quoted names, runs of
// comparison characters and single other characters; strings and comments
// are skipped whole, so nothing inside them is read as context.
std::vector<Token> tokens_of(std::string_view s) {
  std::vector<Token> out;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    const size_t quoted_end = skip_quoted(s, i);
    if (quoted_end != i) {
      if (c == '"') out.push_back({s.substr(i + 1, quoted_end - i - 2 + (s[quoted_end - 1] != '"')), Kind::Quoted});
      else if (c == '\'') out.push_back({s.substr(i, quoted_end - i), Kind::Other});
      i = quoted_end;
      continue;
    }
    size_t j = i;
    if (name_char(c)) {
      while (j < s.size() && (name_char(s[j]) || s[j] == '.')) ++j;
      out.push_back({s.substr(i, j - i), Kind::Word});
    } else if (c == '<' || c == '>' || c == '=' || c == '!') {
      while (j < s.size() && (s[j] == '<' || s[j] == '>' || s[j] == '=' || s[j] == '!')) ++j;
      out.push_back({s.substr(i, j - i), Kind::Operator});
    } else {
      j = i + 1;
      out.push_back({s.substr(i, 1), Kind::Other});
    }
    i = j;
  }
  return out;
}

bool comparison(const Token& t) {
  return t.kind == Kind::Operator &&
         (t.text == "=" || t.text == "<>" || t.text == "!=" || t.text == "<" || t.text == "<=" || t.text == ">" ||
          t.text == ">=");
}

// The parameter index of a "$n" word, or 0.
uint32_t placeholder_index(const Token& t) {
  if (t.kind != Kind::Word || t.text.size() < 2 || t.text[0] != '$' || t.text.size() > 10) return 0;
  uint32_t n = 0;
  for (char c : t.text.substr(1)) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + uint32_t(c - '0');
  }
  return n;
}

// The column a name token names: its last part, lower-cased as the engine
// folds unquoted names; none for a word that is no name.
std::optional<std::string> column_name(const Token& t) {
  if (t.kind == Kind::Quoted) return std::string(t.text);
  if (t.kind != Kind::Word || t.text.empty() || t.text[0] == '$' || std::isdigit(static_cast<unsigned char>(t.text[0])))
    return std::nullopt;
  const size_t dot = t.text.rfind('.');
  return lower(dot == std::string_view::npos ? t.text : t.text.substr(dot + 1));
}

int32_t oid_of(const arrow::DataType& type) {
  switch (type.id()) {
    case arrow::Type::INT8: case arrow::Type::INT16: case arrow::Type::INT32: case arrow::Type::INT64:
    case arrow::Type::UINT8: case arrow::Type::UINT16: case arrow::Type::UINT32:
      return kOidInt8;
    case arrow::Type::HALF_FLOAT: case arrow::Type::FLOAT: case arrow::Type::DOUBLE:
      return kOidFloat8;
    case arrow::Type::BOOL:
      return kOidBool;
    default:
      return 0;
  }
}

}  // namespace

std::vector<int32_t> inferred_parameter_types(std::string_view sql, std::vector<int32_t> declared, int32_t count,
                                              const FieldsOf& fields_of) {
  if (int32_t(declared.size()) < count) declared.resize(size_t(count), 0);
  const std::vector<Token> tokens = tokens_of(sql);
  // Each undeclared placeholder's compared column.
  std::vector<std::pair<uint32_t, std::string>> wanted;
  std::vector<std::string> tables;
  for (size_t k = 0; k < tokens.size(); ++k) {
    const Token& t = tokens[k];
    if (t.kind == Kind::Word) {
      const std::string word = lower(t.text);
      if ((word == "from" || word == "join" || word == "update" || word == "into") && k + 1 < tokens.size()) {
        const Token& name = tokens[k + 1];
        if (name.kind == Kind::Quoted) tables.emplace_back(name.text);
        else if (name.kind == Kind::Word && name.text[0] != '$') {
          std::string table = lower(name.text);
          if (table.starts_with("public.")) table = table.substr(7);
          tables.push_back(std::move(table));
        }
      }
    }
    const uint32_t index = placeholder_index(t);
    if (index == 0 || index > declared.size()) continue;
    const int32_t type = declared[index - 1];
    if (type != 0 && type != kOidUnknown) continue;
    std::optional<std::string> column;
    if (k >= 2 && comparison(tokens[k - 1])) column = column_name(tokens[k - 2]);
    if (!column && k + 2 < tokens.size() && comparison(tokens[k + 1])) column = column_name(tokens[k + 2]);
    if (column) wanted.emplace_back(index, std::move(*column));
  }
  if (wanted.empty() || tables.empty()) return declared;
  // A column named alike in two tables of different kinds gives no type.
  std::map<std::string, int32_t> column_oid;
  for (const std::string& table : tables)
    for (const std::shared_ptr<arrow::Field>& f : fields_of(table)) {
      const int32_t oid = oid_of(*f->type());
      auto [it, fresh] = column_oid.emplace(lower(f->name()), oid);
      if (!fresh && it->second != oid) it->second = 0;
    }
  for (const auto& [index, column] : wanted)
    if (auto it = column_oid.find(column); it != column_oid.end() && it->second != 0) declared[index - 1] = it->second;
  return declared;
}

}  // namespace zarn::server::pg
