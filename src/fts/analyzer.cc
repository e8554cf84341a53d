/*
 * Splits text into words, numbers each distinct word in a collector, and at the end sorts the
 * vocabulary and rewrites the tokens to match. tokenize_into picks the road for a text, a plain
 * byte splitter or ICU word boundaries, and both roads pass their words to intern_term. Several
 * texts can go into one collector in turn and share its numbers. finish_analysis must come last,
 * because it consumes the collector.
 */
#include "fts/analyzer.h"

#include <algorithm>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace zarn::fts {
namespace {

// The top bit survives in the OR if one byte has it; empty text counts as ASCII.
bool all_ascii(std::string_view s) {
  unsigned char acc = 0;
  for (char c : s) acc |= static_cast<unsigned char>(c);
  return acc < 0x80;
}

bool is_ascii_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Expects lower-cased text, since an upper-case letter would act as a separator. With a minimum of
// 2, "ab_1 x-yz" gives "ab_1" and "yz".
void split_ascii(AnalysisCollector& collector, std::string_view lower, size_t min_token_len) {
  size_t i = 0;
  const size_t n = lower.size();
  while (i < n) {
    while (i < n && !is_ascii_word_char(lower[i])) ++i;
    size_t start = i;
    while (i < n && is_ascii_word_char(lower[i])) ++i;
    if (i > start && i - start >= min_token_len && i - start <= kMaxTermBytes) {
      collector.tokens.push_back(intern_term(collector, lower.substr(start, i - start)));
    }
  }
}

// An underscore is neither alphabetic nor a number, so flush_word_run drops a segment of
// underscores alone, whereas split_ascii can keep it.
bool is_alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  int8_t cat = u_charType(c);
  return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

// NFKC, then the full lower-case mapping of each code point on its own, so
// that no context (such as a final sigma) changes a character.
icu::UnicodeString normalize_unicode(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  icu::UnicodeString src = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString normal = U_SUCCESS(status) ? nfkc->normalize(src, status) : src;
  // Without a working normalizer the text goes on as it came, but is still lower-cased below.
  if (U_FAILURE(status)) normal = src;
  icu::UnicodeString out;
  for (int32_t i = 0; i < normal.length();) {
    UChar32 c = normal.char32At(i);
    i += U16_LENGTH(c);
    if (u_hasBinaryProperty(c, UCHAR_CHANGES_WHEN_LOWERCASED)) {
      icu::UnicodeString one(c);
      // The root locale keeps the result independent of the machine's language. One character may
      // become two: U+0130 turns into "i" and U+0307, so a string is appended.
      one.toLower(icu::Locale::getRoot());
      out.append(one);
    } else {
      out.append(c);
    }
  }
  return out;
}

// ICU break iterators are costly to build; each thread keeps its own.
icu::BreakIterator* word_breaker() {
  thread_local std::unique_ptr<icu::BreakIterator> breaker = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> b(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) b.reset();
    return b;
  }();
  return breaker.get();
}

// Word boundaries of `text` (including 0 and its length); falls back to the
// whole text as one segment when ICU could not give a break iterator.
std::vector<int32_t> word_boundaries(const icu::UnicodeString& text) {
  std::vector<int32_t> bounds;
  icu::BreakIterator* it = word_breaker();
  if (it == nullptr) return {0, text.length()};
  // The iterator is shared by all callers on this thread, so the boundaries are copied out before
  // returning. split_unicode depends on that: its calls to flush_word_run reset the same iterator
  // while it walks its own list.
  it->setText(text);
  for (int32_t p = it->first(); p != icu::BreakIterator::DONE; p = it->next()) bounds.push_back(p);
  if (bounds.empty() || bounds.front() != 0) bounds.insert(bounds.begin(), 0);
  if (bounds.back() != text.length()) bounds.push_back(text.length());
  return bounds;
}

std::string to_utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

void flush_word_run(icu::UnicodeString& run, size_t min_token_len, std::vector<std::string>& pieces) {
  if (run.isEmpty()) return;
  std::vector<int32_t> bounds = word_boundaries(run);
  for (size_t k = 0; k + 1 < bounds.size(); ++k) {
    icu::UnicodeString word = run.tempSubStringBetween(bounds[k], bounds[k + 1]);
    bool keep = false;
    for (int32_t i = 0; i < word.length();) {
      UChar32 c = word.char32At(i);
      i += U16_LENGTH(c);
      if (is_alphanumeric(c)) { keep = true; break; }
    }
    // The minimum counts code points, while the maximum below counts UTF-8 bytes.
    if (keep && static_cast<size_t>(word.countChar32()) >= min_token_len) {
      std::string piece = to_utf8(word);
      if (piece.size() <= kMaxTermBytes) pieces.push_back(std::move(piece));
    }
  }
  run.remove();
}

void split_unicode(AnalysisCollector& collector, const icu::UnicodeString& text, size_t max_ngram,
                   size_t min_token_len) {
  std::vector<std::string> pieces;
  std::vector<int32_t> bounds = word_boundaries(text);
  icu::UnicodeString run;
  for (size_t k = 0; k + 1 < bounds.size(); ++k) {
    for (int32_t i = bounds[k]; i < bounds[k + 1];) {
      UChar32 c = text.char32At(i);
      i += U16_LENGTH(c);
      if (is_cjk(static_cast<char32_t>(c))) {
        // Flushing first keeps the pieces in text order: letters, then the CJK character, then the
        // letters after it.
        flush_word_run(run, min_token_len, pieces);
        pieces.push_back(to_utf8(icu::UnicodeString(c)));
      } else {
        run.append(c);
      }
    }
    flush_word_run(run, min_token_len, pieces);
  }
  for (const std::string& piece : pieces) collector.tokens.push_back(intern_term(collector, piece));

  // N-grams of every maximal CJK run enter the vocabulary only.
  std::vector<UChar32> chars;
  for (int32_t i = 0; i < text.length();) {
    UChar32 c = text.char32At(i);
    i += U16_LENGTH(c);
    chars.push_back(c);
  }
  // A `max_ngram` of 0 still gives single characters. With a top of 3, a run of 4 characters gives
  // 4 + 3 + 2 = 9 grams. Runs are sought in the whole text, so a gram may cross a word boundary
  // found above.
  const size_t top = std::max<size_t>(max_ngram, 1);
  for (size_t i = 0; i < chars.size();) {
    if (!is_cjk(static_cast<char32_t>(chars[i]))) { ++i; continue; }
    size_t start = i;
    while (i < chars.size() && is_cjk(static_cast<char32_t>(chars[i]))) ++i;
    const size_t len = i - start;
    for (size_t n = 1; n <= std::min(len, top); ++n) {
      for (size_t s = start; s + n <= i; ++s) {
        icu::UnicodeString gram;
        for (size_t j = s; j < s + n; ++j) gram.append(chars[j]);
        std::string text_gram = to_utf8(gram);
        if (text_gram.size() <= kMaxTermBytes) intern_term(collector, text_gram);
      }
    }
  }
}

}  // namespace

// Half-width katakana lies outside these ranges, but NFKC folds it into them. Ideographs above
// U+FFFF do not match and are handled as ordinary word characters.
bool is_cjk(char32_t c) {
  return (c >= 0x3040 && c <= 0x309F) || (c >= 0x30A0 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) ||
         (c >= 0xF900 && c <= 0xFAFF);
}

// The candidate number is computed before the insertion, so the first term gets 1 and 0 stays free
// for separators. A known term keeps its number and leaves no gap, which lets finish_analysis use
// the numbers as table indices.
uint32_t intern_term(AnalysisCollector& collector, std::string_view term) {
  auto [it, inserted] =
      collector.numbers.try_emplace(std::string(term), static_cast<uint32_t>(collector.numbers.size() + 1));
  return it->second;
}

void tokenize_into(AnalysisCollector& collector, std::string_view text, size_t max_ngram, size_t min_token_len) {
  if (all_ascii(text)) {
    std::string lower(text);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    split_ascii(collector, lower, min_token_len);
    return;
  }
  icu::UnicodeString normal = normalize_unicode(text);
  std::string utf8 = to_utf8(normal);
  // Full-width Latin letters, for example, become plain ASCII under NFKC. Sending them through the
  // same splitter gives them the same terms as text typed in ASCII, where ICU's boundaries could
  // differ.
  if (all_ascii(utf8)) {
    split_ascii(collector, utf8, min_token_len);
    return;
  }
  split_unicode(collector, normal, max_ngram, min_token_len);
}

AnalyzedDocument finish_analysis(AnalysisCollector&& collector) {
  std::vector<std::pair<std::string, uint32_t>> pairs(std::make_move_iterator(collector.numbers.begin()),
                                                      std::make_move_iterator(collector.numbers.end()));
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Maps provisional numbers to sorted ones; the extra slot is there because numbers start at 1.
  // If "b" came first (1) and "a" second (2), the table holds 2 for 1 and 1 for 2, so tokens 1 2
  // become 2 1.
  std::vector<uint32_t> renumber(pairs.size() + 1, 0);
  AnalyzedDocument doc;
  doc.terms.reserve(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    renumber[pairs[i].second] = static_cast<uint32_t>(i + 1);
    doc.terms.push_back(std::move(pairs[i].first));
  }
  doc.tokens = std::move(collector.tokens);
  for (uint32_t& t : doc.tokens) {
    if (t != 0) t = renumber[t];
  }
  return doc;
}

AnalyzedDocument analyze_text(std::string_view text, size_t max_ngram, size_t min_token_len) {
  AnalysisCollector collector;
  tokenize_into(collector, text, max_ngram, min_token_len);
  return finish_analysis(std::move(collector));
}

}  // namespace zarn::fts
