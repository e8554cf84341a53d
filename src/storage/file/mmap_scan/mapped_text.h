// Stored text handed to Arrow where it lies: the bytes of a plain text chunk
// of an uncompressed row group become the values buffer of a UTF-8 array
// that points into the table's mapping, so a scan that only passes its rows
// on (a Flight DoGet, a batch read) copies no text at all.
#pragma once

#include <cstdint>
#include <memory>

#include "common/result.h"
#include "storage/file/format/byte_io.h"

namespace arrow {
class Array;
}

namespace zarn::storage {

class MappedFile;

// The first `rows` rows of a text chunk (`chunk` from its encoding byte on,
// inside `map`'s bytes) as a UTF-8 array, NULL where `null_bitmap` sets the
// row's bit. The values buffer lies in the mapping and holds `map` until
// Arrow lets the buffer go, so a table replaced, rewritten or closed
// meanwhile cannot unmap bytes the array still shows (rewrites go to a new
// file; in-place writes touch numbers, deletion bits and footers, never
// stored text). The offsets are read in place when they start at 0 on a
// 4-byte boundary, else copied rebased to 0.
//
// Not applicable wherever the copying decoder must decide, so that the
// array is the one it would give and a damaged chunk still meets its
// invalid-data error: an encoding other than plain, fewer stored rows than
// `rows`, no rows, offsets that decrease or leave the data, a layout that
// leaves the chunk, data of 2 GiB or more (read as large text), and, for a
// column with NULLs, a text that is not valid UTF-8 (that decoder then
// shows such a row as NULL).
FastPath<std::shared_ptr<arrow::Array>> mapped_text_array(Bytes chunk, Bytes null_bitmap, uint64_t rows,
                                                          const std::shared_ptr<const MappedFile>& map);

}  // namespace zarn::storage
