#include "storage/file/mmap_scan/dictionary_text_filter.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <string_view>

#include "storage/file/format/chunk_encoding.h"
#include "storage/file/format/column_types.h"
#include "storage/file/format/dict_views.h"
#include "storage/file/format/utf8_text.h"
#include "storage/file/io/file_access.h"
#include "storage/file/mmap_scan/row_group_walk.h"

namespace zarn::storage {

namespace {

// A text's first eight bytes, zeros past its end, as a big-endian number:
// numbers that differ order their texts byte for byte, equal ones leave
// the order to the rest.
uint64_t text_prefix(const char* p, size_t size) {
  uint64_t x = 0;
  if (size) std::memcpy(&x, p, std::min<size_t>(size, 8));
  return __builtin_bswap64(x);
}

// One comparison `value <op> text`, or with `in_list` the test that the
// value equals one of `any_of`.
struct TextComparison {
  ScanOperator op;
  std::string_view text;
  bool in_list = false;
  std::vector<std::string_view> any_of;
};

// The order of a value against a text whose first eight bytes are
// `prefix`: most entries (dates against a range of dates) are ordered by
// their first eight bytes alone.
int order_against(std::string_view value, std::string_view text, uint64_t prefix) {
  const uint64_t x = text_prefix(value.data(), value.size());
  if (x != prefix) return x < prefix ? -1 : 1;
  return value.compare(text);
}

bool op_holds(ScanOperator op, int order) {
  switch (op) {
    case ScanOperator::Eq: return order == 0;
    case ScanOperator::NotEq: return order != 0;
    case ScanOperator::Lt: return order < 0;
    case ScanOperator::Le: return order <= 0;
    case ScanOperator::Gt: return order > 0;
    case ScanOperator::Ge: return order >= 0;
  }
  return false;
}

// The conjuncts as comparisons, a range as its one or two sides; none when
// one is not a comparison with a text literal.
std::optional<std::vector<TextComparison>> comparisons_of(std::span<const ScanFilter* const> conjuncts) {
  std::vector<TextComparison> out;
  for (const ScanFilter* f : conjuncts) {
    if (!f) return std::nullopt;
    if (const auto* c = f->as<ScanFilter::Compare>()) {
      if (c->value.kind() != ScanValue::Kind::String) return std::nullopt;
      out.push_back(TextComparison{c->op, c->value.as_string()});
    } else if (const auto* in = f->as<ScanFilter::In>()) {
      TextComparison t{ScanOperator::Eq, {}, true, {}};
      for (const ScanValue& v : in->values) {
        if (v.kind() != ScanValue::Kind::String) return std::nullopt;
        t.any_of.push_back(v.as_string());
      }
      out.push_back(std::move(t));
    } else if (const auto* r = f->as<ScanFilter::Range>()) {
      for (const auto& [bound, low] : {std::pair{&r->low, true}, std::pair{&r->high, false}}) {
        if (!*bound) continue;
        if ((*bound)->value.kind() != ScanValue::Kind::String) return std::nullopt;
        const ScanOperator op = low ? ((*bound)->inclusive ? ScanOperator::Ge : ScanOperator::Gt)
                                    : ((*bound)->inclusive ? ScanOperator::Le : ScanOperator::Lt);
        out.push_back(TextComparison{op, (*bound)->value.as_string()});
      }
    } else {
      return std::nullopt;
    }
  }
  return out;
}

bool all_ascii(Bytes bytes) {
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) high |= load_le<uint64_t>(bytes.data() + i);
  for (; i < bytes.size(); ++i) high |= bytes[i];
  return (high & 0x8080808080808080ull) == 0;
}

// Whether each code's value passes, by code: entry c - 1 for code c in
// 1 .. k, the empty text for code 0 and in slot k + 1, where every code
// past the entries is clamped. None for entries whose offsets do not lie
// ascending inside the data, for bytes past the last entry (which the
// decoded forms read differently), or for entries that are not UTF-8,
// which a decoded read would not give back byte for byte.
std::optional<std::vector<uint8_t>> passing_codes(const StringDict& dict, const std::vector<TextComparison>& tests) {
  const uint64_t k = dict.offset_count > 0 ? dict.offset_count - 1 : 0;
  if ((dict.offset_count > 0 ? dict.offset(k) : 0) != dict.data.size()) return std::nullopt;
  const bool ascii = all_ascii(dict.data);
  const char* data = reinterpret_cast<const char*>(dict.data.data());
  for (uint64_t c = 1; c <= k; ++c) {
    const uint64_t start = dict.offset(c - 1), end = dict.offset(c);
    if (start > end || end > dict.data.size()) return std::nullopt;
    if (!ascii && !is_valid_utf8(std::string_view(data + start, end - start))) return std::nullopt;
  }
  std::vector<uint8_t> table(k + 2, 1);
  // A comparison at a time over every entry, its operator chosen once.
  for (const TextComparison& t : tests) {
    if (t.in_list) {
      // An IN list: equal to one of its texts (none for an empty list).
      std::vector<uint64_t> prefixes;
      for (std::string_view v : t.any_of) prefixes.push_back(text_prefix(v.data(), v.size()));
      auto equals_one = [&](std::string_view entry) {
        for (size_t i = 0; i < t.any_of.size(); ++i)
          if (order_against(entry, t.any_of[i], prefixes[i]) == 0) return true;
        return false;
      };
      const bool empty_holds = equals_one(std::string_view());
      table[0] &= empty_holds;
      table[k + 1] &= empty_holds;
      uint64_t start = k > 0 ? dict.offset(0) : 0;
      for (uint64_t c = 1; c <= k; ++c) {
        const uint64_t end = dict.offset(c);
        table[c] &= equals_one(std::string_view(data + start, end - start)) ? 1 : 0;
        start = end;
      }
      continue;
    }
    const uint64_t prefix = text_prefix(t.text.data(), t.text.size());
    const bool empty_holds = op_holds(t.op, order_against(std::string_view(), t.text, prefix));
    table[0] &= empty_holds;
    table[k + 1] &= empty_holds;
    auto mark = [&](auto holds) {
      uint64_t start = k > 0 ? dict.offset(0) : 0;
      for (uint64_t c = 1; c <= k; ++c) {
        const uint64_t end = dict.offset(c);
        table[c] &= holds(order_against(std::string_view(data + start, end - start), t.text, prefix)) ? 1 : 0;
        start = end;
      }
    };
    // The operator as a constant in each loop.
    switch (t.op) {
      case ScanOperator::Eq: mark([](int o) { return op_holds(ScanOperator::Eq, o); }); break;
      case ScanOperator::NotEq: mark([](int o) { return op_holds(ScanOperator::NotEq, o); }); break;
      case ScanOperator::Lt: mark([](int o) { return op_holds(ScanOperator::Lt, o); }); break;
      case ScanOperator::Le: mark([](int o) { return op_holds(ScanOperator::Le, o); }); break;
      case ScanOperator::Gt: mark([](int o) { return op_holds(ScanOperator::Gt, o); }); break;
      case ScanOperator::Ge: mark([](int o) { return op_holds(ScanOperator::Ge, o); }); break;
    }
  }
  return table;
}

// The rows among the first n whose code's slot is set; `Code` the stored
// width. Sixty-four rows at a time are tested into a word and its set bits
// listed: a count advanced row by row chains each row's store to the
// lookup before it.
template <class Code>
uint64_t keep_coded_rows(const uint8_t* codes, uint64_t n, const uint8_t* table, uint64_t last, uint32_t* out) {
  auto slot = [&](uint64_t r) -> uint64_t {
    return table[std::min<uint64_t>(load_le<Code>(codes + sizeof(Code) * r), last)];
  };
  uint64_t kept = 0;
  uint64_t r = 0;
  for (; r + 64 <= n; r += 64) {
    uint64_t word = 0;
    // Unrolled, each shift is a constant: a shift by a count in a register
    // cost several steps a row.
#pragma GCC unroll 64
    for (unsigned i = 0; i < 64; ++i) word |= slot(r + i) << i;
    while (word) {
      out[kept++] = static_cast<uint32_t>(r + static_cast<uint64_t>(__builtin_ctzll(word)));
      word &= word - 1;
    }
  }
  for (; r < n; ++r) {
    out[kept] = static_cast<uint32_t>(r);
    kept += slot(r);
  }
  return kept;
}

// The rows of `candidates` (ascending, below the codes' count) whose
// code's slot is set, written over `out` as above.
template <class Code>
uint64_t keep_coded_candidates(const uint8_t* codes, std::span<const uint32_t> candidates, const uint8_t* table,
                               uint64_t last, uint32_t* out) {
  uint64_t kept = 0;
  for (const uint32_t r : candidates) {
    out[kept] = r;
    kept += table[std::min<uint64_t>(load_le<Code>(codes + sizeof(Code) * uint64_t{r}), last)];
  }
  return kept;
}

// Tables of passing codes kept by the dictionary chunk and the tests that
// made them, so that a statement run again over the same mapping tests no
// entry: the bytes a live mapping shows stay as they were, and an entry is
// taken only while the mapping it was made for is that same live object.
// Bounded by the bytes of its tables; past the bound it starts afresh.
class PassingCodesCache {
 public:
  using Table = std::shared_ptr<const std::vector<uint8_t>>;

  Table find(const std::shared_ptr<const MappedFile>& map, const uint8_t* chunk, const std::string& tests) {
    std::lock_guard lock(mutex_);
    const auto at = tables_.find(Key{map.get(), chunk, tests});
    if (at == tables_.end()) return nullptr;
    if (at->second.map.lock() != map) {
      bytes_ -= at->second.table->size();
      tables_.erase(at);
      return nullptr;
    }
    return at->second.table;
  }

  void keep(const std::shared_ptr<const MappedFile>& map, const uint8_t* chunk, std::string tests, Table table) {
    std::lock_guard lock(mutex_);
    if (map.get() != last_map_) {
      // A new mapping: the tables of those gone since are dropped, so that
      // a closed table's stay no longer than the next one's first read.
      last_map_ = map.get();
      std::erase_if(tables_, [&](const auto& entry) {
        if (!entry.second.map.expired()) return false;
        bytes_ -= entry.second.table->size();
        return true;
      });
    }
    if (bytes_ + table->size() > kBytes) {
      tables_.clear();
      bytes_ = 0;
    }
    const size_t size = table->size();
    if (tables_.try_emplace(Key{map.get(), chunk, std::move(tests)}, Entry{map, std::move(table)}).second)
      bytes_ += size;
  }

 private:
  static constexpr size_t kBytes = size_t{32} << 20;
  struct Key {
    const MappedFile* map;
    const uint8_t* chunk;
    std::string tests;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<const void*>()(k.chunk) ^ (std::hash<std::string>()(k.tests) * 31);
    }
  };
  struct Entry {
    std::weak_ptr<const MappedFile> map;
    Table table;
  };
  std::mutex mutex_;
  std::unordered_map<Key, Entry, KeyHash> tables_;
  size_t bytes_ = 0;
  const MappedFile* last_map_ = nullptr;  // whose tables the last keep added
};

PassingCodesCache& passing_codes_cache() {
  static PassingCodesCache cache;
  return cache;
}

// The tests spelled as one key: each operator, its text's length and bytes.
std::string tests_key(const std::vector<TextComparison>& tests) {
  std::string key;
  for (const TextComparison& t : tests) {
    if (t.in_list) {
      // A mark no operator has, then the list's count and texts.
      key.push_back('I');
      const uint64_t count = t.any_of.size();
      key.append(reinterpret_cast<const char*>(&count), sizeof count);
      for (std::string_view v : t.any_of) {
        const uint64_t size = v.size();
        key.append(reinterpret_cast<const char*>(&size), sizeof size);
        key.append(v);
      }
      continue;
    }
    key.push_back(static_cast<char>(t.op));
    const uint64_t size = t.text.size();
    key.append(reinterpret_cast<const char*>(&size), sizeof size);
    key.append(t.text);
  }
  return key;
}

}  // namespace

FastPath<std::vector<uint32_t>> dictionary_text_rows(const OpenedRowGroup& group, size_t position, uint64_t n,
                                                     std::span<const ScanFilter* const> conjuncts,
                                                     const std::shared_ptr<const MappedFile>& map,
                                                     const std::vector<uint32_t>* candidates) {
  // A read past deleted rows or of a group restored from a codec is the
  // general read's to take.
  if (!group.direct || group.any_deleted || position >= group.chunk_index.size()) return not_applicable;
  if (group.footer->schema.columns[position].second != type_code::kStringDict) return not_applicable;
  if (n > group.body.rows) return not_applicable;
  auto section = column_section_at(group.body, group.chunk_index[position]);
  if (!section.ok()) return std::move(section).error();
  return dictionary_chunk_rows(section->chunk, section->null_bitmap, n, conjuncts, map, candidates);
}

FastPath<std::vector<uint32_t>> dictionary_chunk_rows(Bytes chunk, Bytes nulls, uint64_t n,
                                                      std::span<const ScanFilter* const> conjuncts,
                                                      const std::shared_ptr<const MappedFile>& map,
                                                      const std::vector<uint32_t>* candidates) {
  if (n > UINT32_MAX || (candidates && !candidates->empty() && candidates->back() >= n)) return not_applicable;
  const std::optional<std::vector<TextComparison>> tests = comparisons_of(conjuncts);
  if (!tests || tests->empty()) return not_applicable;
  if (chunk.empty() || chunk[0] != static_cast<uint8_t>(ChunkEncoding::StringDict)) return not_applicable;
  auto dict = StringDict::decode(chunk.subspan(1), true);
  if (!dict.ok() || dict->rows < n) return not_applicable;
  std::string key;
  PassingCodesCache::Table table;
  if (map) {
    key = tests_key(*tests);
    table = passing_codes_cache().find(map, chunk.data(), key);
  }
  if (!table) {
    std::optional<std::vector<uint8_t>> made = passing_codes(*dict, *tests);
    if (!made) return not_applicable;
    table = std::make_shared<const std::vector<uint8_t>>(std::move(*made));
    if (map) passing_codes_cache().keep(map, chunk.data(), std::move(key), table);
  }
  // Every row is written, so the list is this thread's, kept from group to
  // group (a fresh one per group cost its pages' faults), and only the
  // passes copied out.
  thread_local std::vector<uint32_t> scratch;
  if (scratch.size() < n) scratch.resize(n);
  const uint8_t* codes = dict->codes.data();
  const uint64_t last = table->size() - 1;
  uint64_t kept = 0;
  auto keep = [&](auto width) {
    using Code = decltype(width);
    if (candidates) return keep_coded_candidates<Code>(codes, *candidates, table->data(), last, scratch.data());
    return keep_coded_rows<Code>(codes, n, table->data(), last, scratch.data());
  };
  switch (dict->width) {
    case 1: kept = keep(uint8_t{}); break;
    case 2: kept = keep(uint16_t{}); break;
    default: kept = keep(uint32_t{}); break;
  }
  std::vector<uint32_t> rows(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(kept));
  // NULL rows pass no comparison.
  if (any_bit_among(nulls, n)) {
    rows.erase(std::remove_if(rows.begin(), rows.end(), [&](uint32_t r) { return bit_at(nulls, r); }), rows.end());
  }
  return rows;
}

}  // namespace zarn::storage
