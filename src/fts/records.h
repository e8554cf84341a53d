// Records shared by the full-text index, its files and its engine: the
// per-table settings and one logged change of an index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

namespace zarn::fts {

struct FtsEngineConfig {
  size_t max_ngram = 3;
  size_t min_token_len = 2;
  double threshold = 0.7;
  size_t max_distance = 2;
  size_t max_candidates = 20;
  size_t cache_size = 10000;
  bool lazy_load = false;
};

struct WalUpsert {
  uint64_t id = 0;
  std::vector<std::string> terms;  // the document's own sorted terms
  std::vector<uint32_t> tokens;    // 1-based positions in `terms`, 0 between columns
  bool operator==(const WalUpsert&) const = default;
};
struct WalDelete {
  uint64_t id = 0;
  bool operator==(const WalDelete&) const = default;
};
using WalOp = std::variant<WalUpsert, WalDelete>;

// Full-text errors keep their own display prefixes inside the engine's one
// error type.
inline Error fts_index_error(std::string_view message) {
  return invalid_data("ZarnFTS index error: {}", message);
}
inline Error fts_io_error(std::string_view message) {
  return Error(ErrorKind::Io, "ZarnFTS I/O error: " + std::string(message));
}
inline Error fts_flush_error(std::string_view message) {
  return Error(ErrorKind::Other, "ZarnFTS background flush error: " + std::string(message));
}

}  // namespace zarn::fts
