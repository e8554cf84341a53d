// Comparisons of one text column with text literals (=, <>, <, <=, >, >=,
// ranges, IN lists of texts), ANDed, answered for one opened row group straight from its
// dictionary chunk: each entry is tested once and every row by a table
// lookup of its stored code, without the column being decoded. A row whose
// code names no entry reads as the empty text, as a decoded read gives it;
// a NULL row passes no comparison.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/result.h"
#include "storage/file/mmap_scan/column_reads.h"
#include "storage/file/mmap_scan/scan_filter.h"

namespace zarn::storage {

class MappedFile;

// The positions among the group's first n rows (or among `candidates`,
// ascending positions below n, when given) that pass every one of
// `conjuncts`, ascending, each a comparison of the schema column `position`
// with a text literal. Not applicable unless the group is read in place
// without deleted rows, the column is stored as a dictionary chunk of at
// least n codes whose entries are well formed and valid UTF-8, and every
// conjunct is such a comparison. `map`, the mapping the group lies in
// (none: nothing kept), keeps each chunk's table of passing codes for the
// same tests over it again while it lives.
FastPath<std::vector<uint32_t>> dictionary_text_rows(const OpenedRowGroup& group, size_t position, uint64_t n,
                                                     std::span<const ScanFilter* const> conjuncts,
                                                     const std::shared_ptr<const MappedFile>& map,
                                                     const std::vector<uint32_t>* candidates = nullptr);

// The same over one text column chunk (from its encoding byte) and its NULL
// bitmap (a set bit is NULL): not applicable unless the chunk is a
// well-formed dictionary chunk of at least n codes.
FastPath<std::vector<uint32_t>> dictionary_chunk_rows(Bytes chunk, Bytes nulls, uint64_t n,
                                                      std::span<const ScanFilter* const> conjuncts,
                                                      const std::shared_ptr<const MappedFile>& map,
                                                     const std::vector<uint32_t>* candidates = nullptr);

}  // namespace zarn::storage
