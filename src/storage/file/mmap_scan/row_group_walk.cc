/*
 * Implements the steps of a mapped read: lock the table's file and map, cut a block out of the
 * map, restore its body, find column sections in it, decode chunks and join them into output
 * columns. Bounds are checked once, early: open_group_body proves that ids and deletion vector
 * fit, and later accessors index without repeating that check. GroupColumn then keeps every column
 * as long as the ids read beside it, even when a group lacks the column.
 */
#include "storage/file/mmap_scan/row_group_walk.h"

#include <utility>

#include "storage/file/format/chunk_decoding.h"

namespace zarn::storage {

Result<std::optional<MappedTable>> MappedTable::lock(OnDemandStorage& t, Use use) {
  auto file = t.read_file();
  // Returning before the map slot is locked leaves the map untouched when there is no open file.
  if (!file->has_value() || !(*file)->is_open()) return std::optional<MappedTable>();
  auto slot = t.edit_mmap();
  // The descriptor is read under the file guard, which moves into the result and so stays held for
  // as long as the map is used.
  const int fd = (*file)->fd();
  ZARN_ASSIGN_OR_RETURN(auto map, use == Use::Point ? ensure_point_mmap(*slot, fd) : ensure_mmap(*slot, fd));
  return std::optional<MappedTable>(MappedTable(std::move(file), std::move(slot), std::move(map)));
}

Result<MappedTable> MappedTable::lock_or_fail(OnDemandStorage& t, std::string_view not_open_message) {
  // The default use applies, so this form takes the scan map.
  ZARN_ASSIGN_OR_RETURN(auto locked, lock(t));
  if (!locked) return not_connected(not_open_message);
  return std::move(*locked);
}

Result<Bytes> row_group_block(Bytes map, const RowGroupMeta& g) {
  uint64_t end = 0;
  // The end is computed with an overflow check, as a wrapped sum could look smaller than the map
  // and let a bad block through.
  if (!add_fits(g.offset, g.size, end) || end > map.size()) return invalid_data("RG extends past EOF");
  return map.subspan(g.offset, g.size);
}

Result<BlockFlags> block_flags(Bytes block) {
  if (block.size() < kRowGroupHeaderSize) return invalid_data("RG header truncated");
  // Any non-zero byte 29 means encoded chunks, but only the value 1 in byte 30 means implicit ids;
  // another value there is read as a stored id section.
  return BlockFlags{block[28], block[29] != 0, block[30] == 1};
}

Result<uint64_t> implicit_id(uint64_t first, uint64_t offset) {
  uint64_t id = 0;
  if (!add_fits(first, offset, id)) return invalid_data("RG ID section truncated");
  return id;
}

Result<uint64_t> GroupBody::id_at(uint64_t row) const {
  if (flags.implicit_ids) return implicit_id(first_id, row);
  // The row is not checked here: for stored ids the caller must keep it below `rows`.
  return load_le<uint64_t>(bytes().data() + 8 * row);
}

Status GroupBody::append_ids(uint64_t n, std::vector<uint64_t>& out) const {
  if (n == 0) return ok_status();
  if (n > rows) return invalid_data("RG ID section truncated");
  const size_t at = out.size();
  if (flags.implicit_ids) {
    // If first_id is the maximum minus 2, three ids fit and a fourth fails. Testing before the
    // resize leaves `out` unchanged on error.
    ZARN_TRY(implicit_id(first_id, n - 1));  // the last one fits, so all do
    out.resize(at + n);
    for (uint64_t i = 0; i < n; ++i) out[at + i] = first_id + i;
    return ok_status();
  }
  out.resize(at + n);
  const uint8_t* ids = bytes().data();  // 8 * rows bytes, checked when the body was opened
  for (uint64_t i = 0; i < n; ++i) out[at + i] = load_le<uint64_t>(ids + 8 * i);
  return ok_status();
}

Result<GroupBody> open_group_body(Bytes block, const RowGroupMeta& g) {
  GroupBody out;
  ZARN_ASSIGN_OR_RETURN(out.flags, block_flags(block));
  ZARN_ASSIGN_OR_RETURN(out.body, decompress_block(out.flags.codec, block.subspan(kRowGroupHeaderSize)));
  out.rows = g.row_count;
  out.first_id = g.first_id;
  out.id_bytes = out.flags.implicit_ids ? 0 : 8 * out.rows;
  out.dv_bytes = bitmap_bytes(out.rows);
  const uint64_t size = out.body.size();
  if (size < out.id_bytes) return invalid_data("RG IDs truncated");
  // Subtracting is sound only after the check above. Ten rows with stored ids need 80 bytes of ids
  // and 2 of deletion vector, so columns start at byte 82.
  if (size - out.id_bytes < out.dv_bytes) return invalid_data("RG deletion vector truncated");
  return out;
}

Result<ColumnSection> column_section_at(const GroupBody& body, uint64_t offset) {
  const Bytes bytes = body.bytes();
  // The offset counts from the start of the body, ids and deletion vector included. Comparing the
  // remainder avoids a sum that could overflow.
  if (offset > bytes.size() || bytes.size() - offset < body.dv_bytes)
    return invalid_data("RG column null bitmap truncated");
  return ColumnSection{bytes.subspan(offset, body.dv_bytes), bytes.subspan(offset + body.dv_bytes)};
}

Result<size_t> for_each_body_column(const GroupBody& body, const TableSchema& schema,
                                    const std::function<bool(size_t)>& wanted,
                                    const std::function<Status(size_t, const ColumnSection&)>& visit) {
  const Bytes bytes = body.bytes();
  uint64_t pos = body.columns_start();
  for (size_t position = 0; position < schema.columns.size(); ++position) {
    // pos never passes the end of the body: open_group_body covers the start and the length check
    // below covers each step, so this subtraction cannot wrap.
    if (bytes.size() - pos < body.dv_bytes) return position;  // the group ends before this column
    const ColumnSection section{bytes.subspan(pos, body.dv_bytes), bytes.subspan(pos + body.dv_bytes)};
    const StorageTypeCode code = schema.columns[position].second;
    if (wanted(position)) ZARN_TRY(visit(position, section));
    // The length is needed for unwanted columns too, as it alone tells where the next one begins.
    // It is checked after the visit, so a visitor sees a chunk whose length is not yet verified.
    ZARN_ASSIGN_OR_RETURN(uint64_t length, body.flags.encoded ? skip_column_encoded(section.chunk, code)
                                                              : skip_bytes_typed(section.chunk, code));
    if (length > section.chunk.size()) return invalid_data("RG column chunk overruns the body");
    pos += body.dv_bytes + length;
  }
  return schema.columns.size();
}

Result<ColumnData> decode_chunk(Bytes chunk, StorageTypeCode code, bool encoded, uint64_t rows,
                                std::optional<uint64_t> first_rows) {
  // Neither row count is used for a plain chunk, so the result may differ in length from the
  // group; GroupColumn::append cuts or rejects it.
  if (!encoded) {
    ZARN_ASSIGN_OR_RETURN(auto plain, ColumnData::from_bytes_typed(chunk, code));
    return std::move(plain.column);
  }
  if (first_rows) {
    ZARN_ASSIGN_OR_RETURN(auto partial, read_column_encoded_partial(chunk, code, *first_rows, rows));
    return std::move(partial.column);
  }
  ZARN_ASSIGN_OR_RETURN(auto whole, read_column_encoded(chunk, code, rows));
  return std::move(whole.column);
}

void copy_bits(std::vector<uint8_t>& target, uint64_t at, Bytes source, uint64_t count) {
  if (count == 0) return;
  const uint64_t needed = bitmap_bytes(at + count);
  if (target.size() < needed) target.resize(needed, 0);
  // With at = 8 and count = 20, two whole bytes go to target bytes 1 and 2, then bits 16 to 19 are
  // set one by one. The bitwise steps only set ones, so their target bits must be clear
  // beforehand.
  if (at % 8 == 0) {
    const uint64_t whole = count / 8;
    copy_bytes(target.data() + at / 8, source.data(), std::min<uint64_t>(whole, source.size()));
    for (uint64_t i = whole * 8; i < count; ++i)
      if (bit_at(source, i)) set_bit_in(target, at + i);
    return;
  }
  for (uint64_t i = 0; i < count; ++i)
    if (bit_at(source, i)) set_bit_in(target, at + i);
}

StorageTypeCode decoded_code(StorageTypeCode code) {
  return code == type_code::kStringDict ? type_code::kString : code;
}

// Starting in the decoded kind lets a dictionary chunk pass append's kind check once it has become
// plain strings.
GroupColumn::GroupColumn(StorageTypeCode code, bool keep_dictionary)
    : data_(ColumnData::new_empty(decoded_code(code))), keep_dictionary_(keep_dictionary) {}

namespace {

// Dimension (and codec) of a vector column, or nothing for other kinds.
struct VectorShape {
  // A dimension of 0 means the shape is not known yet.
  uint32_t dim = 0;
  int codec = -1;
  bool operator==(const VectorShape&) const = default;
};
std::optional<VectorShape> vector_shape(const ColumnData& c) {
  if (auto* v = c.get_if<ColumnData::FixedList>()) return VectorShape{v->dim};
  if (auto* v = c.get_if<ColumnData::Float16List>()) return VectorShape{v->dim};
  if (auto* v = c.get_if<ColumnData::QuantizedList>()) return VectorShape{v->dim, static_cast<int>(v->codec)};
  return std::nullopt;
}

}  // namespace

Status GroupColumn::append(ColumnData part, uint64_t rows) {
  // Only a first chunk with enough rows is kept as a dictionary; a shorter one goes on to the
  // length check below and is refused there.
  if (keep_dictionary_ && data_.len() == 0 && part.is<ColumnData::StringDict>() && part.len() >= rows &&
      !data_.is<ColumnData::StringDict>()) {
    data_ = part.len() > rows ? part.slice(0, rows) : std::move(part);
    return ok_status();
  }
  // A kept dictionary becomes plain text once a second chunk comes.
  if (data_.is<ColumnData::StringDict>()) data_ = std::move(data_).string_dict_to_string();
  part = std::move(part).string_dict_to_string();
  // Equal kinds also guarantee that `got` is set whenever `have` is, which the shape comparison
  // below relies on.
  if (part.kind() != data_.kind()) return invalid_data("RG column chunk has the wrong kind for its column");
  const auto have = vector_shape(data_);
  const auto got = vector_shape(part);
  if (got && got->dim == 0) {  // vectors without a shape hold no rows
    append_defaults(rows);
    return ok_status();
  }
  if (part.len() < rows) return invalid_data("RG column chunk holds fewer rows than the group");
  if (part.len() > rows) part = part.slice(0, rows);
  if (have && have->dim != 0 && *got != *have)
    return invalid_data("RG vector chunk shape differs from earlier groups");
  // The empty slice takes over the shape without rows, then the rows held back go in ahead of this
  // chunk: 5 deferred and 3 new rows give 8, in file order.
  if (have && have->dim == 0) {  // the first group that holds the vectors sets their shape
    data_ = part.slice(0, 0);
    for (; deferred_vectors_ > 0; --deferred_vectors_) data_.push_null();
  }
  // The first chunk is taken as it is: most reads hold one group.
  if (data_.len() == 0) {
    data_ = std::move(part);
  } else {
    data_.append(part);
  }
  return ok_status();
}

void GroupColumn::append_defaults(uint64_t n) {
  // Default rows are added as plain strings, so a kept dictionary is converted first.
  if (data_.is<ColumnData::StringDict>()) data_ = std::move(data_).string_dict_to_string();
  if (const auto shape = vector_shape(data_)) {
    if (shape->dim == 0) {
      // Without a dimension no vector can be built, so the rows are only counted; len() includes
      // them.
      deferred_vectors_ += n;
    } else {
      for (uint64_t i = 0; i < n; ++i) data_.push_null();
    }
    return;
  }
  data_.append(ColumnData::new_zeroed(type_code_of_kind(data_), n));
}

// Consumes the column, and the result can be shorter than len() when rows are still deferred.
ColumnData GroupColumn::finish() && { return std::move(data_); }

}  // namespace zarn::storage
