// Occurrences of one short byte string in a long run of bytes, for scans of
// packed texts (the data areas of plain text chunks). Two of the needle's
// bytes, the rarest in a sample of the bytes searched, are tested at many
// places at once (32 with AVX2, where the processor has it), and only the
// places where both agree are compared whole: a run of texts that share a
// prefix ("name-...") is passed over at memory speed. Gives the same answer
// as a plain search, on every processor.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace zarn {

class ByteSearcher {
 public:
  // `needle` must outlive the searcher and not be empty. `sample`: bytes
  // like those to be searched (may be empty), to pick the tested pair.
  ByteSearcher(std::string_view needle, std::span<const uint8_t> sample);

  // Start of the first occurrence of the needle lying wholly in
  // [hay, hay + size) that begins at `from` or later; `size` when none.
  uint64_t find(const uint8_t* hay, uint64_t size, uint64_t from) const;

 private:
  bool whole_at(const uint8_t* at) const;

  std::string_view needle_;
  uint64_t first_ = 0;   // the two places of the needle tested first;
  uint64_t second_ = 0;  // equal only for a one-byte needle
};

}  // namespace zarn
