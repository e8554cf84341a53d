#include "common/byte_search.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zarn {
namespace {

// Every occurrence, as the searcher walks them (each next one searched from
// one past the last), against std::string_view::find.
void expect_every_place(const std::string& hay, const std::string& needle, const std::string& sample) {
  const ByteSearcher searcher(needle, {reinterpret_cast<const uint8_t*>(sample.data()), sample.size()});
  const auto* bytes = reinterpret_cast<const uint8_t*>(hay.data());
  const std::string_view view(hay);
  for (uint64_t from = 0; from <= hay.size(); ++from) {
    const size_t want = view.find(needle, from);
    ASSERT_EQ(searcher.find(bytes, hay.size(), from), want == std::string_view::npos ? hay.size() : want)
        << "needle '" << needle << "' from " << from << " in '" << hay << "'";
  }
}

// The needle at the very start, at the very end (where the wide steps stop
// short of the bytes' end), crossing the 32-byte steps, overlapping itself,
// and nearly present (one byte off at each place).
TEST(ByteSearch, FindsEveryPlaceAsAPlainSearchDoes) {
  const std::vector<std::string> needles = {"a", "ab", "aaa", "name-04242", "é€", std::string("a\0b", 3),
                                            std::string(33, 'x') + "y", "0123456789abcdefghijklmnopqrstuvwxyz"};
  std::mt19937_64 random(7);
  for (const std::string& needle : needles) {
    for (size_t length : {0, 1, 31, 32, 33, 63, 64, 65, 100, 200}) {
      std::string hay(length, 'a');
      for (char& c : hay) c = "ab-0x"[random() % 5];
      expect_every_place(hay, needle, hay);
      if (length >= needle.size()) {
        std::string at_ends = hay;
        at_ends.replace(0, needle.size(), needle);
        at_ends.replace(length - needle.size(), needle.size(), needle);
        expect_every_place(at_ends, needle, "");
        for (size_t off = 0; off < needle.size(); ++off) {
          std::string near = at_ends;
          near[length - needle.size() + off] ^= 1;
          expect_every_place(near, needle, at_ends);
        }
      }
    }
  }
}

// Texts that share their beginning: the pair tested is drawn from the
// needle's rarer bytes, yet every occurrence is still found.
TEST(ByteSearch, PackedTextsWithASharedPrefix) {
  std::string hay;
  for (int i = 0; i < 3000; ++i) hay += "name-" + std::to_string(10000 + (i * 7919) % 90000);
  for (const std::string& needle : {"name-17919", "name-1", "9name-", "me-1", "name-99999"})
    for (const std::string& sample : {hay.substr(0, 4096), std::string(), std::string("zzzz")}) {
      const ByteSearcher searcher(needle, {reinterpret_cast<const uint8_t*>(sample.data()), sample.size()});
      std::vector<size_t> got, want;
      for (uint64_t at = searcher.find(reinterpret_cast<const uint8_t*>(hay.data()), hay.size(), 0); at < hay.size();
           at = searcher.find(reinterpret_cast<const uint8_t*>(hay.data()), hay.size(), at + 1))
        got.push_back(at);
      for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) want.push_back(at);
      EXPECT_EQ(got, want) << needle;
    }
}

}  // namespace
}  // namespace zarn
