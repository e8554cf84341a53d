// The structures that key texts while they are grouped: a hash of a text's
// words, a word-wise equality, an index from texts to their numbers, and an
// arena that keeps copies of texts where views of them stay valid.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "common/hash_mix.h"
#include "common/probe_table.h"

namespace zarn::storage::text_keys {

// A text's hash from its 8-byte words (short texts, most keys, in one or
// two loads), each mixed in by a multiply and the whole finished by mix64:
// the library's byte-wise hash cost more than the rest of a row's grouping.
struct TextHash {
  static uint64_t word(const char* at) {
    uint64_t w;
    std::memcpy(&w, at, 8);
    return w;
  }
  size_t operator()(std::string_view s) const {
    const char* p = s.data();
    const size_t n = s.size();
    constexpr uint64_t kOdd = 0x9E3779B97F4A7C15ull;
    uint64_t h = n * kOdd;
    if (n >= 8) {
      size_t i = 0;
      for (; i + 8 < n; i += 8) h = (h ^ word(p + i)) * kOdd, h ^= h >> 29;
      h ^= word(p + n - 8) + 1;  // the last word, overlapping the one before
    } else if (n >= 4) {
      uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      h ^= (uint64_t{a} << 32) | b;
    } else if (n > 0) {
      h ^= uint64_t{static_cast<uint8_t>(p[0])} | uint64_t{static_cast<uint8_t>(p[n / 2])} << 8 |
           uint64_t{static_cast<uint8_t>(p[n - 1])} << 16;
    }
    return mix64(h);
  }
};

// Whether two texts hold the same bytes, compared in words in place of a
// library call: most keys are short and the call cost more than the compare.
inline bool same_text(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  auto word = [](const char* at) {
    uint64_t w;
    std::memcpy(&w, at, 8);
    return w;
  };
  auto half = [](const char* at) {
    uint32_t w;
    std::memcpy(&w, at, 4);
    return w;
  };
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8)
      if (word(p + i) != word(q + i)) return false;
    return word(p + n - 8) == word(q + n - 8);
  }
  if (n >= 4) return half(p) == half(q) && half(p + n - 4) == half(q + n - 4);
  for (size_t i = 0; i < n; ++i)
    if (p[i] != q[i]) return false;
  return true;
}

// Texts numbered in order of arrival, found by open addressing on their
// hashes and compared by their bytes. A slot holds its text's view and hash
// beside its number, so that a probe reads one slot and, on a hash match,
// the text's bytes: nothing else. The views must outlive the table.
class TextIndex {
 public:
  // The number of `text`, a new one when it is not there yet; a new text is
  // kept as `keep(text)` gives it.
  template <class Keep>
  std::pair<uint32_t, bool> find_or_add(std::string_view text, uint64_t hash, Keep keep) {
    if (2 * (texts_.size() + 1) > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    for (; slots_[i].number; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.hash == hash && same_text(std::string_view(s.text, s.size), text)) return {s.number - 1, false};
    }
    const std::string_view kept = keep(text);
    texts_.push_back(kept);
    hashes_.push_back(hash);
    slots_[i] = Slot{kept.data(), hash, static_cast<uint32_t>(kept.size()), static_cast<uint32_t>(texts_.size())};
    return {static_cast<uint32_t>(texts_.size() - 1), true};
  }
  std::pair<uint32_t, bool> find_or_add(std::string_view text, uint64_t hash) {
    return find_or_add(text, hash, [](std::string_view t) { return t; });
  }
  const std::vector<std::string_view>& texts() const { return texts_; }
  const std::vector<uint64_t>& hashes() const { return hashes_; }

 private:
  struct Slot {
    const char* text = nullptr;
    uint64_t hash = 0;
    uint32_t size = 0;
    uint32_t number = 0;  // 0: empty, else the text's number + 1
  };
  void grow() {
    grow_probe_table(
        slots_, std::max<size_t>(64, 2 * slots_.size()), [](const Slot& s) { return s.number != 0; },
        [](const Slot& s) { return s.hash; });
  }
  std::vector<Slot> slots_;
  std::vector<std::string_view> texts_;
  std::vector<uint64_t> hashes_;
};

// Copies of texts in blocks that never move, so that views of them stay
// valid while more are added.
class TextArena {
 public:
  std::string_view keep(std::string_view text) {
    if (text.empty()) return {};
    if (room_ < text.size()) {
      const size_t size = std::max(kBlock, text.size());
      blocks_.push_back(std::make_unique<char[]>(size));
      next_ = blocks_.back().get();
      room_ = size;
    }
    char* at = next_;
    std::memcpy(at, text.data(), text.size());
    next_ += text.size();
    room_ -= text.size();
    return {at, text.size()};
  }

 private:
  static constexpr size_t kBlock = 64 << 10;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  size_t room_ = 0;
};

}  // namespace zarn::storage::text_keys
