// One row group of a text column (plain or dictionary chunk) tested against a
// test of texts, for the scans that select rows by their text (equality, IN
// lists, LIKE): plain chunks are read where they lie, dictionary chunks test
// each entry once and then the rows' codes. Only live, non-NULL rows are
// appended. A chunk whose layout does not hold up is decoded whole, so that
// the decoder reports the damage (invalid data), never a row passed over.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "storage/file/format/chunk_encoding.h"
#include "storage/file/format/code_scan.h"
#include "storage/file/format/column_types.h"
#include "storage/file/format/dict_views.h"
#include "storage/file/mmap_scan/column_walk.h"

namespace zarn::storage {

namespace text_scan_detail {

inline std::string_view as_text(const uint8_t* data, uint64_t length) {
  return {reinterpret_cast<const char*>(data), length};
}

}  // namespace text_scan_detail

// The texts of a plain string chunk where they lie: text j spans offsets j
// to j + 1 of the data. Only chunks whose layout holds up and that store a
// text for every row of their group are viewed.
struct PlainTexts {
  uint64_t count = 0;
  const uint8_t* offsets = nullptr;  // count + 1 little-endian u32, ascending
  const uint8_t* data = nullptr;

  uint64_t offset(uint64_t j) const { return load_le<uint32_t>(offsets + 4 * j); }
  std::string_view text(uint64_t j) const {
    const uint64_t start = offset(j);
    return text_scan_detail::as_text(data + start, offset(j + 1) - start);
  }
};

// The view of the group's plain chunk; none for another form, a layout that
// does not hold up or fewer texts than rows.
inline std::optional<PlainTexts> plain_texts(const ColumnGroup& g) {
  const auto payload = g.plain_payload();
  if (!payload || payload->size() < 8) return std::nullopt;
  const Bytes p = *payload;
  const uint64_t count = load_le<uint64_t>(p.data());
  if (count >= (p.size() - 8) / 4) return std::nullopt;
  const uint64_t data_at = 8 + 4 * (count + 1);
  if (p.size() - data_at < 8) return std::nullopt;
  const uint64_t length = load_le<uint64_t>(p.data() + data_at);
  if (length > p.size() - data_at - 8) return std::nullopt;
  // Fewer stored texts than rows would leave rows untested.
  if (count < g.rows) return std::nullopt;
  const PlainTexts view{count, p.data() + 8, p.data() + data_at + 8};
  // Blocks of 16 without an early exit, so that the compiler tests them
  // side by side: this pass costs as much as the searches that follow when
  // it goes one branch per offset.
  uint32_t descends = 0;
  uint64_t j = 0;
  for (; j + 16 <= count; j += 16) {
    uint32_t block[17];
    std::memcpy(block, view.offsets + 4 * j, sizeof block);
    for (int i = 0; i < 16; ++i) descends |= block[i + 1] < block[i];
  }
  for (; j < count; ++j) descends |= view.offset(j + 1) < view.offset(j);
  if (descends != 0) return std::nullopt;
  if (view.offset(count) > length) return std::nullopt;
  return view;
}

namespace text_scan_detail {

// A plain string chunk matched in place; false when its layout does not
// hold up.
template <class Test>
bool scan_plain(const Test& test, const ColumnGroup& g, uint64_t cap, std::vector<uint64_t>& out) {
  const std::optional<PlainTexts> texts = plain_texts(g);
  if (!texts) return false;
  collect_rows(g, 0, g.rows, cap, g.all_live(), out, [&](uint64_t r) { return test(texts->text(r)); });
  return true;
}

// A dictionary chunk matched by code: each entry is tested once, then the
// rows' codes (one passing code among them by a code search). Entry c spans
// offsets c - 1 to c, the last one to the end of the data, as the decoded
// column reads it; code 0 is no value. False when the chunk is another form
// or does not decode.
template <class Test>
bool scan_dictionary(const Test& test, const ColumnGroup& g, uint64_t cap, std::vector<uint64_t>& out) {
  Bytes payload = g.chunk;
  bool compact = false;
  if (g.encoded) {
    if (g.chunk.empty()) return false;
    if (g.chunk[0] == static_cast<uint8_t>(ChunkEncoding::StringDict)) compact = true;
    else if (g.chunk[0] != static_cast<uint8_t>(ChunkEncoding::Plain)) return false;
    payload = g.chunk.subspan(1);
  }
  auto view = StringDict::decode(payload, compact);
  if (!view.ok() || view->rows < g.rows) return false;
  const uint64_t m = view->offset_count;
  std::vector<uint8_t> passing(m + 1, 0);
  uint64_t passed = 0;
  uint32_t only = 0;
  for (uint64_t c = 1; c <= m; ++c) {
    const uint64_t start = view->offset(c - 1), end = c < m ? view->offset(c) : view->data.size();
    if (start > end || end > view->data.size()) return false;
    if (test(as_text(view->data.data() + start, end - start))) {
      passing[c] = 1;
      ++passed;
      only = static_cast<uint32_t>(c);
    }
  }
  const uint64_t n = g.rows;
  if (passed == 1) {
    for_each_code_match_visit(*view, only, n, [&](uint64_t r) {
      if (g.live(r)) out.push_back(g.first_position + r);
      return out.size() < cap;
    });
  } else if (passed > 1) {
    // One loop per code width, so that the width is not tested per row.
    auto match_codes = [&](auto width) {
      using Code = decltype(width);
      const uint8_t* codes = view->codes.data();
      collect_rows(g, 0, n, cap, g.all_live(), out, [&](uint64_t r) {
        const Code code = load_le<Code>(codes + sizeof(Code) * r);
        return code <= m && passing[code] != 0;
      });
    };
    if (view->width == 1) match_codes(uint8_t{});
    else if (view->width == 2) match_codes(uint16_t{});
    else match_codes(uint32_t{});
  }
  return true;
}

inline std::string_view decoded_text(const ColumnData::String& s, uint64_t r) {
  const uint64_t start = s.offsets[r], end = s.offsets[r + 1];
  if (start > end || end > s.data.size()) return {};
  return {reinterpret_cast<const char*>(s.data.data()) + start, end - start};
}

}  // namespace text_scan_detail

// Appends the positions of the group's live, non-NULL rows whose text passes
// `test` (a callable taking a std::string_view), ascending, while `out` holds
// fewer than `cap`. Errors: the decoder's, for a chunk that is damaged.
template <class Test>
Status scan_text_group(const Test& test, const ColumnGroup& g, uint64_t cap, std::vector<uint64_t>& out) {
  using namespace text_scan_detail;
  const bool in_place = g.code == type_code::kString ? scan_plain(test, g, cap, out) : scan_dictionary(test, g, cap, out);
  if (in_place) return ok_status();
  ZARN_ASSIGN_OR_RETURN(ColumnData values, g.decode());
  if (values.len() < g.rows) return invalid_data("text chunk holds {} of its {} rows", values.len(), g.rows);
  if (const auto* s = values.get_if<ColumnData::String>()) {
    collect_rows(g, 0, g.rows, cap, false, out, [&](uint64_t r) { return test(decoded_text(*s, r)); });
  } else if (const auto* d = values.get_if<ColumnData::StringDict>()) {
    std::vector<uint8_t> marked(d->entry_count() + 2, 0);  // by code; code 0 is NULL
    for (uint32_t code = 1; code < marked.size(); ++code) {
      const auto entry = d->entry(code);
      marked[code] = entry && test(*entry);
    }
    collect_rows(g, 0, g.rows, cap, false, out, [&](uint64_t r) {
      const uint32_t c = d->indices[r];
      return c < marked.size() && marked[c];
    });
  } else {
    return invalid_data("text column chunk decodes to another kind");
  }
  return ok_status();
}

}  // namespace zarn::storage
