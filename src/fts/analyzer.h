// The text analyzer of full-text search: turns a document's texts or a
// query into a sorted vocabulary and a token stream.
//
// Contract: analysis is a pure function of the text and the two options.
// Text that is all ASCII is lower-cased and split at every byte other than
// a-z, 0-9 and '_'. Other text is brought to NFKC, lower-cased code point by
// code point (no final-sigma context), split at word boundaries, and only
// words holding a letter or a digit are kept. CJK ideographs, kana and Hangul
// syllables are one-character tokens whatever the minimum length, and their
// runs add n-grams (up to `max_ngram` characters) to the vocabulary only.
// Words shorter than `min_token_len` characters are dropped, and so are terms
// longer than kMaxTermBytes, which no snapshot reader accepts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zarn::fts {

// `terms` are distinct and in ascending byte order; a token k >= 1 names
// terms[k - 1], and 0 separates the texts of two columns.
struct AnalyzedDocument {
  std::vector<std::string> terms;
  std::vector<uint32_t> tokens;
  bool operator==(const AnalyzedDocument&) const = default;
};

// Working state while one document's texts are appended in turn. Terms get
// provisional numbers 1, 2, ... by first appearance until `finish_analysis`.
struct AnalysisCollector {
  std::unordered_map<std::string, uint32_t> numbers;
  std::vector<uint32_t> tokens;
};

inline constexpr size_t kDefaultMaxNgram = 3;
inline constexpr size_t kDefaultMinTokenLen = 2;
inline constexpr size_t kMaxTermBytes = 1048576;

bool is_cjk(char32_t c);

uint32_t intern_term(AnalysisCollector& collector, std::string_view term);
void tokenize_into(AnalysisCollector& collector, std::string_view text, size_t max_ngram,
                   size_t min_token_len);
AnalyzedDocument finish_analysis(AnalysisCollector&& collector);
AnalyzedDocument analyze_text(std::string_view text, size_t max_ngram = kDefaultMaxNgram,
                              size_t min_token_len = kDefaultMinTokenLen);

}  // namespace zarn::fts
