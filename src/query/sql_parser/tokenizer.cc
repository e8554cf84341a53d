/*
 * Turns SQL text into a vector of tokens in one forward pass. tokenize() runs a Tokenizer whose
 * cursor moves over the text: blanks and words are handled in the main loop, and everything else
 * goes to step(), which either consumes one element or returns an error that ends the scan. Words
 * are looked up in a hash table of keywords and become identifiers when they are not found. Tokens
 * own their payload, so the result does not depend on the input text staying alive.
 */
#include "query/sql_parser/tokenizer.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/debug_text.h"
#include "query/sql_parser/text_utils.h"
#include "storage/api/errors.h"

namespace zarn::sql {

namespace {

// Indexed by the numeric value of TokenKind, so the names must stand in exactly the enum's order.
// The compiler does not notice two swapped names. parse_copy also uses these names as words in its
// direction check.
constexpr std::array<std::string_view, 108> kKindNames = {
    "Select", "From", "Where", "And", "Or", "Not", "As", "Distinct", "Order", "By", "Asc",
    "Desc", "Limit", "Offset", "Nulls", "First", "Last", "Like", "In", "Between", "Is", "Null",
    "Group", "Having", "Count", "Sum", "Avg", "Min", "Max", "True", "False", "Regexp", "Over",
    "Partition", "Join", "Left", "Right", "Full", "Inner", "Outer", "Cross", "On", "Union",
    "Intersect", "Except", "All", "Exists", "Cast", "Case", "When", "Then", "Else", "End",
    "Create", "Drop", "View", "Table", "Alter", "Add", "Column", "Rename", "To", "If",
    "Truncate", "Index", "Unique", "Using", "Insert", "Into", "Values", "Delete", "Update",
    "Set", "Variable", "Begin", "Commit", "Rollback", "Transaction", "Read", "Exclude",
    "Replace", "ColumnsKw", "With", "Explain", "Recursive", "Star", "Comma", "Dot", "LParen",
    "RParen", "Semicolon", "Eq", "NotEq", "Lt", "Le", "Gt", "Ge", "Plus", "Minus", "Slash",
    "Percent", "LBracket", "RBracket", "Identifier", "StringLit", "IntLit", "FloatLit", "Eof",
};
// Pins four positions of the enum, so a kind inserted or removed before one of them stops the
// build instead of silently shifting the numbers that other code compares.
static_assert(size_t(TokenKind::Variable) == 73 && size_t(TokenKind::Star) == 85 &&
              size_t(TokenKind::Identifier) == 103 && size_t(TokenKind::Eof) == 107);

// Several words may share a kind: RLIKE and REGEXP both give Regexp.
struct KeywordWord {
  std::string_view word;
  TokenKind kind;
};

// The keyword words by length, upper case.
constexpr KeywordWord kKeywords[] = {
    {"AS", TokenKind::As}, {"BY", TokenKind::By}, {"IN", TokenKind::In}, {"IS", TokenKind::Is},
    {"OR", TokenKind::Or}, {"ON", TokenKind::On}, {"TO", TokenKind::To}, {"IF", TokenKind::If},
    {"AND", TokenKind::And}, {"NOT", TokenKind::Not}, {"ASC", TokenKind::Asc},
    {"SUM", TokenKind::Sum}, {"AVG", TokenKind::Avg}, {"MIN", TokenKind::Min},
    {"MAX", TokenKind::Max}, {"ALL", TokenKind::All}, {"END", TokenKind::End},
    {"ADD", TokenKind::Add}, {"SET", TokenKind::Set},
    {"FROM", TokenKind::From}, {"DESC", TokenKind::Desc}, {"LIKE", TokenKind::Like},
    {"NULL", TokenKind::Null}, {"TRUE", TokenKind::True}, {"OVER", TokenKind::Over},
    {"JOIN", TokenKind::Join}, {"LEFT", TokenKind::Left}, {"FULL", TokenKind::Full},
    {"CAST", TokenKind::Cast}, {"CASE", TokenKind::Case}, {"WHEN", TokenKind::When},
    {"THEN", TokenKind::Then}, {"ELSE", TokenKind::Else}, {"DROP", TokenKind::Drop},
    {"VIEW", TokenKind::View}, {"INTO", TokenKind::Into}, {"READ", TokenKind::Read},
    {"WITH", TokenKind::With},
    {"WHERE", TokenKind::Where}, {"ORDER", TokenKind::Order}, {"LIMIT", TokenKind::Limit},
    {"NULLS", TokenKind::Nulls}, {"FIRST", TokenKind::First}, {"GROUP", TokenKind::Group},
    {"COUNT", TokenKind::Count}, {"FALSE", TokenKind::False}, {"RIGHT", TokenKind::Right},
    {"INNER", TokenKind::Inner}, {"OUTER", TokenKind::Outer}, {"CROSS", TokenKind::Cross},
    {"UNION", TokenKind::Union}, {"TABLE", TokenKind::Table}, {"ALTER", TokenKind::Alter},
    {"INDEX", TokenKind::Index}, {"USING", TokenKind::Using}, {"BEGIN", TokenKind::Begin},
    {"RLIKE", TokenKind::Regexp}, {"LAST", TokenKind::Last},
    {"SELECT", TokenKind::Select}, {"OFFSET", TokenKind::Offset}, {"HAVING", TokenKind::Having},
    {"REGEXP", TokenKind::Regexp}, {"EXCEPT", TokenKind::Except}, {"EXISTS", TokenKind::Exists},
    {"CREATE", TokenKind::Create}, {"COLUMN", TokenKind::Column}, {"RENAME", TokenKind::Rename},
    {"UNIQUE", TokenKind::Unique}, {"INSERT", TokenKind::Insert}, {"VALUES", TokenKind::Values},
    {"DELETE", TokenKind::Delete}, {"UPDATE", TokenKind::Update}, {"COMMIT", TokenKind::Commit},
    {"REPLACE", TokenKind::Replace}, {"EXCLUDE", TokenKind::Exclude},
    {"COLUMNS", TokenKind::ColumnsKw}, {"EXPLAIN", TokenKind::Explain},
    {"BETWEEN", TokenKind::Between},
    {"DISTINCT", TokenKind::Distinct}, {"TRUNCATE", TokenKind::Truncate},
    {"ROLLBACK", TokenKind::Rollback},
    {"PARTITION", TokenKind::Partition}, {"INTERSECT", TokenKind::Intersect},
    {"RECURSIVE", TokenKind::Recursive},
    {"TRANSACTION", TokenKind::Transaction},
};
static_assert(std::size(kKeywords) == 85);
// The length of TRANSACTION. A longer keyword needs a larger value here or find() rejects it
// unseen, and past 16 bytes it would no longer fit a PackedWord.
constexpr size_t kLongestKeyword = 11;

// A word of up to 16 bytes, upper-cased and packed into two integers, so a
// keyword compares in two integer comparisons.
struct PackedWord {
  uint64_t lo = 0, hi = 0;
  bool operator==(const PackedWord&) const = default;
};

// The word must have at most 16 bytes, as the loop does not check; find() tests the length first
// and the table's own words are short enough. Both sides of a comparison are packed here, so the
// machine's byte order does not matter.
PackedWord pack_upper(std::string_view word) {
  // The zero padding makes words of different length differ, such as IN and INTO.
  char bytes[16] = {};
  for (size_t i = 0; i < word.size(); ++i) bytes[i] = ascii_upper(word[i]);
  PackedWord w;
  std::memcpy(&w.lo, bytes, 8);
  std::memcpy(&w.hi, bytes + 8, 8);
  return w;
}

// Open-addressing table of the keywords, built once.
class KeywordTable {
 public:
  KeywordTable() {
    for (const auto& k : kKeywords) {
      const PackedWord w = pack_upper(k.word);
      // Collisions move on to the next free slot, wrapping at the end. With 85 words in 256 slots
      // a free one is always found.
      size_t i = slot(w);
      while (slots_[i].used) i = (i + 1) % kSlots;
      slots_[i] = Slot{w, k.kind, true};
    }
  }

  bool find(std::string_view word, TokenKind* kind) const {
    // No keyword is shorter than two letters. The upper bound also protects the 16-byte buffer in
    // pack_upper().
    if (word.size() < 2 || word.size() > kLongestKeyword) return false;
    const PackedWord w = pack_upper(word);
    // An unused slot ends the probe chain. This holds because entries are only added, in the
    // constructor, and never removed.
    for (size_t i = slot(w); slots_[i].used; i = (i + 1) % kSlots) {
      if (slots_[i].word == w) {
        *kind = slots_[i].kind;
        return true;
      }
    }
    return false;
  }

 private:
  // Tied to the shift in slot(): moving right by 56 leaves 8 bits, that is 0 to 255. Changing one
  // needs a change to the other.
  static constexpr size_t kSlots = 256;
  struct Slot {
    PackedWord word;
    TokenKind kind = TokenKind::Eof;
    bool used = false;
  };
  static size_t slot(const PackedWord& w) {
    return size_t(((w.lo * 0x9E3779B97F4A7C15ULL) ^ (w.hi * 0xC2B2AE3D27D4EB4FULL)) >> 56);
  }
  Slot slots_[kSlots];
};

bool keyword_kind(std::string_view word, TokenKind* kind) {
  // Built on the first call and then shared; the language makes this initialisation happen once
  // even with several threads.
  static const KeywordTable table;
  return table.find(word, kind);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// ASCII letters only, so a name with other letters has to be quoted; unquoted, such a letter ends
// the word and is then reported by step() as an unexpected character.
bool is_word_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_word_char(char c) { return is_word_start(c) || is_digit(c); }

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text) : s_(text) {}

  Result<std::vector<Token>> run() {
    // A guess of one token per four bytes of text, to avoid most regrowth of the vector.
    tokens_.reserve(s_.size() / 4 + 8);
    while (p_ < s_.size()) {
      const char c = s_[p_];
      // Blanks and words are the frequent cases and cannot fail, so they are taken here without
      // going through a Status.
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f') {
        ++p_;
      } else if (is_word_start(c)) {
        word();
      } else {
        ZARN_TRY(step());
      }
    }
    // On success the list always ends with this token, whose empty span sits at the end of the
    // text, so even empty input gives one token.
    push(TokenKind::Eof, s_.size(), s_.size());
    // A member is not moved implicitly on return, hence the explicit move. It empties the
    // tokenizer, so run() is good for one call.
    return std::move(tokens_);
  }

 private:
  // Reading past the end gives a NUL, which matches none of the characters looked for, so
  // lookahead needs no bounds check of its own.
  char at(size_t i) const { return i < s_.size() ? s_[i] : '\0'; }

  // The reference is valid only until the next push, which may move the vector's storage; callers
  // fill in the payload at once.
  Token& push(TokenKind kind, size_t start, size_t end) {
    Token& t = tokens_.emplace_back();
    t.kind = kind;
    t.start = start;
    t.end = end;
    return t;
  }

  // A keyword or an identifier.
  void word() {
    const size_t start = p_;
    while (p_ < s_.size() && is_word_char(s_[p_])) ++p_;
    const std::string_view text = s_.substr(start, p_ - start);
    TokenKind kind;
    // A keyword token carries no text, only its kind and span. An identifier keeps its letter case
    // as written.
    if (keyword_kind(text, &kind)) push(kind, start, p_);
    else push(TokenKind::Identifier, start, p_).text.assign(text);
  }

  Error at_byte(size_t pos, std::string_view what) {
    return parse_error(format("Syntax error at byte {}: {}", pos, what));
  }

  // Consumes one element at the cursor, which must lie inside the text. Success does not imply a
  // new token: comments move the cursor and push nothing.
  Status step() {
    const size_t start = p_;
    const char c = s_[p_];
    switch (c) {
      case '\t': case '\n': case '\f': case '\r': case ' ':
        ++p_;
        return ok_status();
      case '-':
        if (at(p_ + 1) == '-') {
          // The cursor stops on the newline, which the main loop then skips as a blank. A comment
          // without one runs to the end of the text.
          size_t nl = s_.find('\n', p_ + 2);
          p_ = nl == std::string_view::npos ? s_.size() : nl;
          return ok_status();
        }
        ++p_;
        push(TokenKind::Minus, start, p_);
        return ok_status();
      case '/':
        if (at(p_ + 1) == '*') {
          size_t close = s_.find("*/", p_ + 2);
          if (close == std::string_view::npos) return parse_error("Unterminated block comment /* ... */");
          p_ = close + 2;
          return ok_status();
        }
        ++p_;
        push(TokenKind::Slash, start, p_);
        return ok_status();
      case '\'':
        return string_literal();
      case '"':
        return quoted_identifier('"', "Unterminated double-quoted identifier");
      case '`':
        return quoted_identifier('`', "Unterminated backtick-quoted identifier");
      case '$':
        // The name must begin with a letter or underscore, so $1 is an unexpected character.
        if (is_word_start(at(p_ + 1))) {
          ++p_;
          size_t name_start = p_;
          while (p_ < s_.size() && is_word_char(s_[p_])) ++p_;
          // The span covers the dollar sign but the text does not: $lim spans four bytes and
          // carries "lim".
          push(TokenKind::Variable, start, p_).text = std::string(s_.substr(name_start, p_ - name_start));
          return ok_status();
        }
        return unexpected_character();
      default:
        break;
    }
    // Only a digit starts a number. A sign is a token of its own, and ".5" reads as Dot followed
    // by IntLit 5.
    if (is_digit(c)) return number();
    TokenKind kind;
    size_t len = 1;
    switch (c) {
      case '*': kind = TokenKind::Star; break;
      case ',': kind = TokenKind::Comma; break;
      case '.': kind = TokenKind::Dot; break;
      case '(': kind = TokenKind::LParen; break;
      case ')': kind = TokenKind::RParen; break;
      case ';': kind = TokenKind::Semicolon; break;
      case '=': kind = TokenKind::Eq; break;
      case '+': kind = TokenKind::Plus; break;
      case '%': kind = TokenKind::Percent; break;
      case '[': kind = TokenKind::LBracket; break;
      case ']': kind = TokenKind::RBracket; break;
      case '!':
        // There is no operator made of the exclamation mark alone. Both != and <> give NotEq.
        if (at(p_ + 1) != '=') return unexpected_character();
        kind = TokenKind::NotEq;
        len = 2;
        break;
      case '<':
        if (at(p_ + 1) == '=') { kind = TokenKind::Le; len = 2; }
        else if (at(p_ + 1) == '>') { kind = TokenKind::NotEq; len = 2; }
        else kind = TokenKind::Lt;
        break;
      case '>':
        if (at(p_ + 1) == '=') { kind = TokenKind::Ge; len = 2; }
        else kind = TokenKind::Gt;
        break;
      default:
        return unexpected_character();
    }
    p_ += len;
    push(kind, start, p_);
    return ok_status();
  }

  Error unexpected_character() {
    // Takes the whole UTF-8 character, so the message does not show half of it; the length is cut
    // when the text ends inside the sequence.
    size_t n = utf8_sequence_length(static_cast<unsigned char>(s_[p_]));
    if (p_ + n > s_.size()) n = s_.size() - p_;
    return at_byte(p_, format("Unexpected character: {}", s_.substr(p_, n)));
  }

  Status string_literal() {
    const size_t start = p_;
    std::string content;
    size_t i = p_ + 1;
    while (true) {
      size_t q = s_.find('\'', i);
      // The error points at the opening quote, since the place where the text ends would not help
      // to find it.
      if (q == std::string_view::npos) return at_byte(start, "Unterminated string literal");
      content.append(s_.substr(i, q - i));
      // Two quotes in a row stand for one and the literal goes on: 'it''s' appends "it", a quote
      // and then "s". A backslash has no special meaning.
      if (at(q + 1) == '\'') {
        content.push_back('\'');
        i = q + 2;
        continue;
      }
      p_ = q + 1;
      break;
    }
    push(TokenKind::StringLit, start, p_).text = std::move(content);
    return ok_status();
  }

  // The first matching quote closes the name and nothing inside is an escape. The result is an
  // Identifier even when the text spells a keyword, which is how a column called "order" can be
  // written.
  Status quoted_identifier(char quote, std::string_view unterminated) {
    const size_t start = p_;
    size_t close = s_.find(quote, p_ + 1);
    if (close == std::string_view::npos) return at_byte(start, unterminated);
    p_ = close + 1;
    push(TokenKind::Identifier, start, p_).text = std::string(s_.substr(start + 1, close - start - 1));
    return ok_status();
  }

  // Digits with underscores taken only between digits; appends the digits
  // (without underscores) to `out`.
  void digit_run(std::string& out, bool allow_point, bool* saw_point) {
    while (p_ < s_.size()) {
      char c = s_[p_];
      if (is_digit(c)) {
        out.push_back(c);
        ++p_;
      } else if (c == '_' && is_digit(at(p_ + 1))) {
        ++p_;
      } else if (c == '.' && allow_point && !*saw_point) {
        *saw_point = true;
        // A second point ends the run, so 1.2.3 reads as FloatLit 1.2, Dot and IntLit 3.
        out.push_back('.');
        ++p_;
      } else {
        break;
      }
    }
  }

  Status number() {
    const size_t start = p_;
    // Plain digits (the common case) convert straight from the text.
    size_t end = p_;
    while (end < s_.size() && is_digit(s_[end])) ++end;
    const char next = at(end);
    // These four characters are the ones that may continue a number beyond its plain digits;
    // anything else allows the short path, which builds no string.
    if (next != '.' && next != '_' && next != 'e' && next != 'E') {
      // The cursor has to move before integer() is called, because it takes the cursor as the
      // token's end.
      p_ = end;
      return integer(start, s_.substr(start, end - start));
    }
    // Holds the number without underscores, and as a std::string it gives strtod the terminating
    // NUL that it needs.
    std::string digits;
    bool is_float = false;
    // Meeting a point sets is_float, so "1." is already a float.
    digit_run(digits, true, &is_float);
    if (at(p_) == 'e' || at(p_) == 'E') {
      size_t exp_start = p_;
      size_t q = p_ + 1;
      if (at(q) == '+' || at(q) == '-') ++q;
      // The e belongs to the number only if digits follow, possibly after a sign. Otherwise it
      // starts the next word: "2ex" gives IntLit 2 and Identifier "ex".
      if (is_digit(at(q))) {
        digits.push_back('e');
        // q is past p_ + 1 only when a sign was seen. The sign is read relative to p_, so this
        // must come before the cursor moves.
        if (q > p_ + 1) digits.push_back(s_[p_ + 1]);
        p_ = q;
        bool no_point = true;
        digit_run(digits, false, &no_point);
        // An exponent alone makes a float: 1e3 is FloatLit 1000, not an IntLit.
        is_float = true;
      } else {
        p_ = exp_start;
      }
    }
    if (is_float) {
      // Overflow reads as infinity.
      push(TokenKind::FloatLit, start, p_).float_value = std::strtod(digits.c_str(), nullptr);
      return ok_status();
    }
    return integer(start, digits);
  }

  // An IntLit ending at the cursor from its digits.
  Status integer(size_t start, std::string_view digits) {
    int64_t v = 0;
    // On overflow from_chars reports an error and leaves v untouched, so v is used only after the
    // check below.
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // 2^63 right after a minus sign is the magnitude of the smallest Int64:
    // it is kept as that value (the only negative IntLit), and the minus
    // in front of it gives the number itself.
    if (digits == "9223372036854775808" && !tokens_.empty() && tokens_.back().kind == TokenKind::Minus) {
      push(TokenKind::IntLit, start, p_).int_value = std::numeric_limits<int64_t>::min();
      return ok_status();
    }
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size())
      return at_byte(start, format("Invalid number: {}", s_.substr(start, p_ - start)));
    // Reached only when all digits were consumed and fit in int64_t. The error above quotes the
    // source text, with its underscores, rather than the cleaned digits.
    push(TokenKind::IntLit, start, p_).int_value = v;
    return ok_status();
  }

  // Not owned: the text must stay alive while run() works.
  std::string_view s_;
  // Offset of the next unread byte; the scan is over when it equals the size of the text.
  size_t p_ = 0;
  std::vector<Token> tokens_;
};

}  // namespace

// The index is not checked, so kind must be one of the declared enumerators.
std::string_view token_kind_name(TokenKind kind) { return kKindNames[size_t(kind)]; }

// Serves words that are not in the keyword table, such as SHOW or ONLY. A real keyword has another
// kind and never matches here, while a quoted identifier with the same letters does.
bool Token::is_word(std::string_view word) const {
  return kind == TokenKind::Identifier && iequals_ascii(text, word);
}

// Kinds with a payload show it in parentheses and the rest give their bare name. This text reaches
// users, as parse_show puts it in its error message.
std::string Token::debug_text() const {
  std::string out(token_kind_name(kind));
  switch (kind) {
    case TokenKind::Variable:
    case TokenKind::Identifier:
    case TokenKind::StringLit:
      out.push_back('(');
      append_debug_string(out, text);
      out.push_back(')');
      break;
    case TokenKind::IntLit:
      out.append(format("({})", int_value));
      break;
    case TokenKind::FloatLit:
      out.push_back('(');
      append_debug_float(out, float_value);
      out.push_back(')');
      break;
    default:
      break;
  }
  return out;
}

Error parse_error(std::string_view message) { return storage::EngineError::query_parse(message); }

Result<std::vector<Token>> tokenize(std::string_view text) { return Tokenizer(text).run(); }

}  // namespace zarn::sql
