/*
 * Brings a table's columns in line with its current schema, either by rewriting the file or by
 * filling one derived vector column of the rows held in memory. The rewrite maps each target
 * column to a column of the old footer's schema, decodes the row groups one by one, appends their
 * live rows to builders and flushes these as new groups into a temporary file, which is then
 * committed and installed. Both ways convert vectors through derive_vector_cell, which appends one
 * row at a time, so rows must be handed over in order. The rewrite holds the table file mutex from
 * its first check to its return.
 */
#include "storage/file/write/column_drop.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "compute/vector_quantization.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/write/rewrite.h"
#include "storage/durability/table_lock.h"

namespace zarn::storage {

namespace {

// Where a target column's cells come from: a stored column of the file, or a
// float vector column of the file it is derived from.
struct ColumnSource {
  // Index in the old footer's schema, and so also in the columns and null bitmaps of a decoded
  // group.
  size_t column = 0;
  bool derived = false;
};

void set_bit(std::vector<uint8_t>& bits, uint64_t i) {
  if (bits.size() <= i / 8) bits.resize(i / 8 + 1, 0);
  bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
}

// Bitmaps grow only as far as their last set bit, so a bit past the end reads as 0.
bool bit_at(const std::vector<uint8_t>& bits, uint64_t i) {
  return i / 8 < bits.size() && (bits[i / 8] >> (i % 8)) & 1;
}

// The d floats of one stored vector.
Result<std::vector<float>> source_vector(const ColumnData& source, uint64_t row, uint32_t d) {
  std::vector<float> out(d);
  if (const auto* f32 = source.get_if<ColumnData::FixedList>()) {
    // Widened to 64 bits before multiplying. With d = 3 a row takes 12 bytes, so row 2 lies at
    // bytes 24 to 36 and the data must hold at least 36.
    const uint64_t width = 4 * uint64_t{d};
    if ((row + 1) * width > f32->data.size()) return invalid_data("derived Float32 source row is truncated");
    std::memcpy(out.data(), f32->data.data() + row * width, width);
    return out;
  }
  if (const auto* f16 = source.get_if<ColumnData::Float16List>()) {
    const uint64_t width = 2 * uint64_t{d};
    if ((row + 1) * width > f16->data.size()) return invalid_data("derived Float16 source row is truncated");
    for (uint32_t k = 0; k < d; ++k) out[k] = compute::f16_to_f32(load_le<uint16_t>(f16->data.data() + row * width + 2 * k));
    return out;
  }
  const auto& q = *source.get_if<ColumnData::QuantizedList>();
  // The bytes per row depend on the codec as well as on d, so the width is asked for instead of
  // computed here.
  ZARN_ASSIGN_OR_RETURN(uint64_t width, vector_row_byte_width(static_cast<uint8_t>(q.codec), d));
  if ((row + 1) * width > q.data.size()) return invalid_data("derived BFloat16 source row is truncated");
  ZARN_TRY(compute::decode_vector_payload(q.codec, {q.data.data() + row * width, width}, d, out));
  return out;
}

}  // namespace

Status derive_vector_cell(ColumnData& target, const ColumnData& source, uint64_t row, bool is_null) {
  const uint32_t d = source.vector_dim();
  auto* half = target.get_if<ColumnData::Float16List>();
  auto* quantized = target.get_if<ColumnData::QuantizedList>();
  if (!half && !quantized) return invalid_data("derived vector target has an invalid storage type");
  uint32_t& dim = half ? half->dim : quantized->dim;
  // Set before the NULL case, so that a NULL row appended first already takes the width of the
  // vectors after it.
  if (dim == 0) dim = d;
  // A row group holding only NULL vectors stores its source without a
  // dimension; its rows derive NULL all the same.
  if (is_null) {
    target.push_null();
    return ok_status();
  }
  if (d == 0) return invalid_data("derived vector source has zero dimension");
  ZARN_ASSIGN_OR_RETURN(std::vector<float> values, source_vector(source, row, d));
  if (quantized) return compute::encode_vector_payload(quantized->codec, values, quantized->data);
  // Each half is stored low byte first, the order source_vector loads it in: 1.0 is 0x3C00 and
  // goes in as 00 3C.
  for (float v : values) {
    const uint16_t h = compute::f32_to_f16_truncate(v);
    half->data.push_back(static_cast<uint8_t>(h));
    half->data.push_back(static_cast<uint8_t>(h >> 8));
  }
  return ok_status();
}

Status derive_held_rows(OnDemandStorage& t, const std::string& source, const std::string& target) {
  std::optional<size_t> from;
  std::optional<size_t> to;
  StorageTypeCode target_code = 0;
  {
    auto schema = t.read_schema();
    from = schema->column_index(source);
    to = schema->column_index(target);
    if (!from || !to) return invalid_data("derived vector column '{}' or its source '{}' is missing", target, source);
    target_code = schema->columns[*to].second;
  }
  auto held = t.write_rows(row_field::kColumns | row_field::kNullBitmaps);
  auto& columns = held.columns();
  auto& bitmaps = held.null_bitmaps();
  // The held columns do not reach one of the two schema positions, so there is nothing to derive
  // from or into.
  if (*from >= columns.size() || *to >= columns.size()) return ok_status();
  uint64_t rows = 0;
  // A column can be shorter than the row count, so the longest one decides: lengths 5, 5 and 3
  // mean 5 rows.
  for (const ColumnData& c : columns) rows = std::max(rows, c.len());
  if (bitmaps.size() < columns.size()) bitmaps.resize(columns.size());
  const ColumnData& from_column = columns[*from];
  std::vector<uint8_t> source_nulls = bitmaps[*from];
  // Built aside and moved in only after the last row, so an error on the way leaves the target
  // column and its null bits as they were.
  ColumnData derived = ColumnData::new_empty(target_code);
  std::vector<uint8_t> derived_nulls;
  for (uint64_t i = 0; i < rows; ++i) {
    // Rows past the source's end are NULL in it (a vector column without a
    // dimension holds no bytes for its NULL rows).
    const bool is_null = bit_at(source_nulls, i) || i >= from_column.len();
    ZARN_TRY(derive_vector_cell(derived, from_column, i, is_null));
    derived.fill_leading_nulls(i + 1);
    if (is_null) set_bit(derived_nulls, i);
  }
  columns[*to] = std::move(derived);
  bitmaps[*to] = std::move(derived_nulls);
  return ok_status();
}

Status rewrite_drop_columns(OnDemandStorage& t) {
  auto file_mutex = table_file_mutex(t.path());
  FileHeader base;
  {
    auto h = t.read_header();
    if (h->version != kFormatVersion || h->footer_offset == 0) {
      return invalid_data("rewrite_v4_drop_columns requires a V4 base file");
    }
    base = *h;
  }
  // Small or zero group sizes in the header are raised to 1024 rows, so the rewrite does not
  // produce a stream of tiny groups.
  const uint64_t group_rows = std::max<uint64_t>(base.row_group_size, 1024);
  ZARN_ASSIGN_OR_RETURN(SharedFooter footer, load_footer_cached(t));
  if (!footer) return invalid_data("V4 footer missing");
  // Refers into the footer, which the local shared pointer keeps alive to the end of the function.
  const TableSchema& source = footer->schema;
  const TableSchema target = t.schema_snapshot();
  if (same_column_list(source.columns, target.columns) &&
      same_vector_derivations(source.vector_derivations, target.vector_derivations)) {
    return ok_status();
  }

  std::vector<ColumnSource> sources;
  for (const auto& [name, code] : target.columns) {
    // A column already stored is copied even if the schema also lists it as derived; only a column
    // new to the file is computed.
    if (auto stored = source.column_index(name)) {
      sources.push_back({*stored, false});
      continue;
    }
    const VectorDerivation* derivation = nullptr;
    for (const VectorDerivation& d : target.vector_derivations) {
      if (d.target == name) {
        derivation = &d;
        break;
      }
    }
    if (!derivation) return invalid_data("new physical column '{}' is not a stored vector derivation", name);
    // Looked up in the old schema, so a source column that the new schema drops can still feed the
    // derivation.
    auto from = source.column_index(derivation->source);
    if (!from) return invalid_data("stored vector source '{}' is missing from the original schema", derivation->source);
    sources.push_back({*from, true});
  }

  RowGroupBuilders w = rewrite_builders(target, t.compression(), is_temporary_table_path(t.path()));
  std::optional<uint64_t> max_kept_id;
  // Rows go to a temporary path of their own, and the table file is only read while the groups are
  // being copied.
  ZARN_ASSIGN_OR_RETURN(RewriteFile out, RewriteFile::create(unique_temp_path(t.path())));
  {
    // The file and map guards end with this block, before the new file is committed and installed.
    auto file = t.read_file();
    if (!file->has_value()) return not_connected("File not open");
    auto slot = t.edit_mmap();
    std::vector<uint8_t> block;
    for (const RowGroupMeta& g : footer->row_groups) {
      if (g.row_count == 0) continue;
      block.resize(g.size);
      ZARN_TRY(read_at(*slot, (*file)->fd(), block.data(), block.size(), g.offset));
      // Decoded with the old column list, since that is how the block was laid out; the new list
      // applies only to the builders.
      ZARN_ASSIGN_OR_RETURN(DecodedRowGroup rows, decode_row_group_block(block, g.first_id, g.row_count, source.columns));
      for (uint64_t i = 0; i < rows.ids.size(); ++i) {
        if (bit_at(rows.deleted, i)) continue;
        // The row's position in the group being built, not in the old one: if row 0 is deleted,
        // row 1 lands at position 0. The null bits and the padding below must use it instead of i.
        const uint64_t at = w.ids.size();
        for (size_t j = 0; j < sources.size(); ++j) {
          const ColumnData& column = rows.columns[sources[j].column];
          const bool is_null = bit_at(rows.null_bitmaps[sources[j].column], i);
          if (sources[j].derived) {
            ZARN_TRY(derive_vector_cell(w.builders[j], column, i, is_null));
          } else {
            append_stored_value(w.builders[j], column, i, is_null);
          }
          if (is_null) set_bit(w.null_bitmaps[j], at);
          // NULL vectors appended before the dimension is known take no space. If rows 0 and 1
          // were such and row 2 brings the first vector, the builder holds one row where three are
          // due, and this call makes up the leading ones.
          w.builders[j].fill_leading_nulls(at + 1);
        }
        w.ids.push_back(rows.ids[i]);
        // Deleted rows do not count, and the value stays empty when no row is kept.
        max_kept_id = max_kept_id ? std::max(*max_kept_id, rows.ids[i]) : rows.ids[i];
        // Checked after each whole row, so the columns of a group are of equal length. Rows left
        // over at the end stay in the builders, which commit receives.
        if (w.ids.size() >= group_rows) ZARN_TRY(flush_row_group_builders(w, out));
      }
    }
  }
  ZARN_ASSIGN_OR_RETURN(auto written, out.commit(w, target, base, t.path(), t.durability() != Durability::Fast));
  ZARN_TRY(install_rewritten_file(t, written.first, written.second, w.rows_written, max_kept_id));
  // Comes last because it describes the new file; an error here is returned although that file is
  // already installed.
  return write_rewrite_stats(t.path(), written.second.schema.columns, w.stats);
}

}  // namespace zarn::storage
