/*
 * Encodes and decodes the fixed header and the variable footer of a table file, and checks the two
 * against each other. Header fields sit at fixed offsets with a CRC among them; the footer holds
 * the schema, the row-group directory and optional lists, appended by Writer and read back in the
 * same order by Reader. Damage to the required parts gives an error, while a cut-off zone map,
 * chunk index, default, CHECK or foreign key section keeps what was read. validate_file_layout
 * comes last, since it needs both a parsed header and a parsed footer.
 */
#include "storage/file/format/header.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>

#include <arrow/util/utf8.h>
#include <zlib.h>

namespace zarn::storage {

namespace {

// Each tag opens an optional schema section. decode looks for the sections once each, in the order
// defaults, checks, foreign keys, derivations, so encode must write them in that order.
constexpr uint8_t kDefaultsTag = 0xDF;
constexpr uint8_t kChecksTag = 0xCE;
constexpr uint8_t kForeignKeysTag = 0xFC;
constexpr uint8_t kDerivationsTag = 0xA7;
constexpr std::array<uint8_t, 4> kZoneMapMagic = {'Z', 'M', 'A', 'P'};
constexpr std::array<uint8_t, 4> kChunkIndexMagic = {'R', 'C', 'I', 'X'};
// Column 2 bytes, min 8, max 8, flags 1; it must match what FileFooter::encode writes per entry,
// or parsing drifts out of step.
constexpr size_t kZoneMapEntrySize = 19;
constexpr uint8_t kZoneFloatFlag = 0x02;

// Bounded little-endian reads: every read checks the bytes left first.
class Reader {
 public:
  // Borrows the bytes; spans handed out by take point into them and must not outlive them.
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return bytes_.size() - pos_; }

  template <class T>
  bool read(T& out) {
    // A failed read leaves both out and the position unchanged, so the caller may stop there and
    // keep earlier results.
    if (remaining() < sizeof(T)) return false;
    std::memcpy(&out, bytes_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return true;
  }
  bool take(size_t n, std::span<const uint8_t>& out) {
    if (remaining() < n) return false;
    out = bytes_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool next_is(uint8_t tag) const { return remaining() > 0 && bytes_[pos_] == tag; }
  bool next_is(std::span<const uint8_t> magic) const {
    return remaining() >= magic.size() &&
           std::memcmp(bytes_.data() + pos_, magic.data(), magic.size()) == 0;
  }
  void skip(size_t n) { pos_ += std::min(n, remaining()); }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

class Writer {
 public:
  Writer() { out_.reserve(1024); }
  template <class T>
  void put(T v) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    out_.insert(out_.end(), p, p + sizeof(T));
  }
  void put_bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void put_bytes(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  // A u16-length-prefixed text; invalid input when it is too long.
  Status put_text(std::string_view s, std::string_view what) {
    // The length is checked before anything is appended, so a refused text leaves the output as it
    // was.
    ZARN_TRY(put_count<uint16_t>(s.size(), what));
    put_bytes(s);
    return ok_status();
  }
  template <class T>
  Status put_count(size_t n, std::string_view what) {
    // Tested before the cast, which would silently cut the value: 65536 in two bytes would become
    // 0.
    if (n > std::numeric_limits<T>::max()) {
      return invalid_input("{} of {} does not fit its {}-byte length field", what, n, sizeof(T));
    }
    put(static_cast<T>(n));
    return ok_status();
  }
  size_t size() const { return out_.size(); }
  std::vector<uint8_t> take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
};

bool is_utf8(std::span<const uint8_t> b) {
  // Arrow's validator needs its setup to run first; a function-local static runs it once, even
  // when threads arrive together.
  static const bool initialized = (arrow::util::InitializeUTF8(), true);
  (void)initialized;
  return arrow::util::ValidateUTF8(b.data(), static_cast<int64_t>(b.size()));
}

std::string as_string(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// No bounds check: callers test the size beforehand. memcpy allows offsets that are not aligned
// for T, such as the 8-byte footer offset at 76.
template <class T>
T load(std::span<const uint8_t> b, size_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof(T));
  return v;
}
template <class T>
void store(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof(T));
}

// --- schema sections -------------------------------------------------------

void decode_defaults(Reader& r, TableSchema& s, const std::vector<size_t>& positions) {
  // One record per stored column, in order. A cut-off section ends the loop, and the defaults
  // already set stay.
  for (size_t pos : positions) {
    uint8_t tag;
    if (!r.read(tag)) return;
    if (tag == 0 || tag > static_cast<uint8_t>(ColumnDefault::Kind::Timestamp)) continue;
    ColumnDefault d;
    d.kind = static_cast<ColumnDefault::Kind>(tag);
    using K = ColumnDefault::Kind;
    switch (d.kind) {
      case K::Int:
      case K::Timestamp:
        if (!r.read(d.int_value)) return;
        break;
      case K::Float:
        if (!r.read(d.float_value)) return;
        break;
      case K::Text: {
        uint16_t len;
        std::span<const uint8_t> b;
        if (!r.read(len) || !r.take(len, b)) return;
        d.text = as_string(b);
        break;
      }
      case K::Bool: {
        uint8_t v;
        if (!r.read(v)) return;
        d.bool_value = v != 0;
        break;
      }
      // Stored as 4 bytes but held in the 64-bit int_value, so encode_default narrows it back.
      case K::Date: {
        int32_t days;
        if (!r.read(days)) return;
        d.int_value = days;
        break;
      }
      default:  // computed at insert time; no payload
        break;
    }
    s.column_meta[pos].default_value = std::move(d);
  }
}

void decode_checks(Reader& r, TableSchema& s, const std::vector<size_t>& positions) {
  for (size_t pos : positions) {
    uint16_t len;
    std::span<const uint8_t> b;
    if (!r.read(len) || !r.take(len, b)) return;
    if (len == 0) continue;
    // Bad UTF-8 leaves the check present but empty, so has_constraints still counts the column.
    s.column_meta[pos].check = is_utf8(b) ? as_string(b) : std::string();
  }
}

void decode_foreign_keys(Reader& r, TableSchema& s, const std::vector<size_t>& positions) {
  for (size_t pos : positions) {
    uint16_t len;
    std::span<const uint8_t> table, column;
    if (!r.read(len)) return;
    // A zero table length is the whole record; no column name follows it.
    if (len == 0) continue;
    uint16_t column_len;
    if (!r.take(len, table) || !r.read(column_len) || !r.take(column_len, column)) return;
    // Tested only after the whole record is consumed, so a rejected reference does not shift the
    // next column's record.
    if (column_len == 0 || !is_utf8(table) || !is_utf8(column)) continue;
    s.column_meta[pos].foreign_key = ForeignKey{as_string(table), as_string(column)};
  }
}

// Unlike the column sections above, a cut or invalid derivation fails the whole schema.
Status decode_derivations(Reader& r, TableSchema& s) {
  uint16_t count;
  if (!r.read(count)) return invalid_data("Truncated vector derivation count");
  for (uint16_t i = 0; i < count; ++i) {
    std::string names[2];
    for (auto& name : names) {
      uint16_t len;
      std::span<const uint8_t> b;
      if (!r.read(len)) return invalid_data("Truncated vector derivation name");
      if (!r.take(len, b)) return invalid_data("Truncated vector derivation value");
      if (!is_utf8(b)) return invalid_data("invalid utf-8 in vector derivation name");
      name = as_string(b);
    }
    uint16_t codec_version;
    if (!r.read(codec_version)) return invalid_data("Truncated vector codec version");
    ZARN_TRY(s.add_vector_derivation(std::move(names[0]), std::move(names[1]), codec_version));
  }
  return ok_status();
}

Status encode_default(Writer& w, const std::optional<ColumnDefault>& d) {
  // Byte 0 keeps the record count equal to the column count, which decode_defaults relies on to
  // match defaults to columns.
  if (!d) {
    w.put<uint8_t>(0);
    return ok_status();
  }
  w.put(static_cast<uint8_t>(d->kind));
  using K = ColumnDefault::Kind;
  switch (d->kind) {
    case K::Int:
    case K::Timestamp: w.put(d->int_value); break;
    case K::Float: w.put(d->float_value); break;
    case K::Text: return w.put_text(d->text, "default text");
    case K::Bool: w.put<uint8_t>(d->bool_value ? 1 : 0); break;
    case K::Date: w.put(static_cast<int32_t>(d->int_value)); break;
    default: break;
  }
  return ok_status();
}

// Appends zone-map or chunk-index lists behind their magic.
template <class T, class PutItem>
Status encode_lists(Writer& w, std::span<const uint8_t> magic,
                    const std::vector<std::vector<T>>& lists, PutItem put_item) {
  w.put_bytes(magic);
  ZARN_TRY(w.put_count<uint32_t>(lists.size(), "footer list count"));
  for (const auto& list : lists) {
    ZARN_TRY(w.put_count<uint16_t>(list.size(), "footer list length"));
    for (const auto& item : list) put_item(item);
  }
  return ok_status();
}

// Reads lists while they fit; a cut-off list or item ends the section and
// keeps what was read.
template <class T, class ReadItem>
std::vector<std::vector<T>> parse_lists(Reader& r, size_t item_size, ReadItem read_item) {
  std::vector<std::vector<T>> lists;
  uint32_t count;
  if (!r.read(count)) return lists;
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t n;
    // Stopping here adds no list for the missing length, whereas a list cut among its items stays
    // with those it got.
    if (!r.read(n)) break;
    auto& list = lists.emplace_back();
    // Reserves no more than the remaining bytes can fill: a length of 65535 with 38 bytes left and
    // 19-byte items reserves 2.
    list.reserve(std::min<size_t>(n, r.remaining() / item_size));
    for (uint16_t k = 0; k < n; ++k) {
      if (r.remaining() < item_size) return lists;
      list.push_back(read_item(r));
    }
  }
  return lists;
}

}  // namespace

uint32_t crc32_of(std::span<const uint8_t> bytes) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  // zlib takes a uInt length; feed large inputs in pieces.
  while (!bytes.empty()) {
    const size_t n = std::min<size_t>(bytes.size(), 1u << 30);
    // Passing the running value back in gives the same sum as one call over all bytes; empty input
    // yields 0.
    crc = ::crc32(crc, bytes.data(), static_cast<uInt>(n));
    bytes = bytes.subspan(n);
  }
  return static_cast<uint32_t>(crc);
}

// --- header ----------------------------------------------------------------

std::array<uint8_t, kHeaderSize> FileHeader::to_bytes() const {
  std::array<uint8_t, kHeaderSize> b{};
  std::memcpy(b.data(), kFileMagic.data(), kFileMagic.size());
  store(b.data() + 8, version);
  store(b.data() + 12, flags);
  store(b.data() + 16, row_count);
  store(b.data() + 24, column_count);
  store(b.data() + 28, row_group_size);
  for (size_t i = 0; i < reserved.size(); ++i) store(b.data() + 32 + 8 * i, reserved[i]);
  store(b.data() + 56, created_at);
  store(b.data() + 64, modified_at);
  // Computed from the bytes stored so far, not copied from header_checksum, so it must follow
  // every field it covers. The footer offset and group count are stored after it.
  store(b.data() + 72, crc32_of({b.data(), kHeaderChecksummed}));
  store(b.data() + 76, footer_offset);
  store(b.data() + 84, row_group_count);
  return b;
}

Result<FileHeader> FileHeader::from_bytes(std::span<const uint8_t> b) {
  if (b.size() < kHeaderSize) return invalid_data("Corrupt Zarn file: header truncated");
  if (std::memcmp(b.data(), kFileMagic.data(), kFileMagic.size()) != 0) {
    return invalid_data("Invalid file magic");
  }
  FileHeader h;
  h.header_checksum = load<uint32_t>(b, 72);
  // Checked before the other fields are taken over, so a damaged header yields an error rather
  // than odd values.
  if (crc32_of(b.first(kHeaderChecksummed)) != h.header_checksum) {
    return invalid_data("Header checksum mismatch");
  }
  h.version = load<uint32_t>(b, 8);
  h.flags = load<uint32_t>(b, 12);
  h.row_count = load<uint64_t>(b, 16);
  h.column_count = load<uint32_t>(b, 24);
  h.row_group_size = load<uint32_t>(b, 28);
  for (size_t i = 0; i < h.reserved.size(); ++i) h.reserved[i] = load<uint64_t>(b, 32 + 8 * i);
  h.created_at = load<int64_t>(b, 56);
  h.modified_at = load<int64_t>(b, 64);
  h.footer_offset = load<uint64_t>(b, 76);
  h.row_group_count = load<uint32_t>(b, 84);
  return h;
}

uint8_t FileHeader::block_codec() const {
  // The low two bits hold the codec, and 3 is read as 0: flags 6 gives 2, flags 7 gives 0.
  const uint8_t c = flags & 3;
  return c == 3 ? 0 : c;
}

// Replaces the two codec bits and keeps the other flags: 13 with codec 2 becomes 14.
void FileHeader::set_block_codec(uint8_t codec) { flags = (flags & ~uint32_t{3}) | (codec & 3); }

// --- zone maps, column metadata --------------------------------------------

ZoneMapEntry ZoneMapEntry::of_ints(uint16_t column, int64_t min, int64_t max) {
  // The bits are kept as unsigned, so -1 is stored as 2^64 - 1 and must be cast back to int64_t
  // before it is compared.
  return {static_cast<uint64_t>(min), static_cast<uint64_t>(max), column, 0, false};
}
ZoneMapEntry ZoneMapEntry::of_floats(uint16_t column, double min, double max) {
  return {std::bit_cast<uint64_t>(min), std::bit_cast<uint64_t>(max), column, 0, true};
}
double ZoneMapEntry::min_float() const { return std::bit_cast<double>(min); }
double ZoneMapEntry::max_float() const { return std::bit_cast<double>(max); }

bool ColumnMeta::has_constraints() const {
  return not_null || primary_key || unique || autoincrement || default_value || check ||
         foreign_key;
}

// --- schema ----------------------------------------------------------------

size_t TableSchema::add_column(std::string_view name, StorageTypeCode code) {
  // A known name returns its position and keeps its first type, so the code passed here is
  // ignored.
  if (auto it = name_index.find(name); it != name_index.end()) return it->second;
  const size_t pos = columns.size();
  columns.emplace_back(std::string(name), code);
  // columns, column_meta and name_index grow together; the rest of the schema code relies on one
  // position serving all three.
  column_meta.emplace_back();
  name_index.emplace(std::string(name), pos);
  return pos;
}

std::optional<size_t> TableSchema::column_index(std::string_view name) const {
  auto it = name_index.find(name);
  if (it == name_index.end()) return std::nullopt;
  return it->second;
}

std::vector<size_t> TableSchema::positions_of(const std::optional<std::vector<std::string>>& names) const {
  std::vector<size_t> out;
  // No list means all columns, while an empty list selects none.
  if (!names) {
    for (size_t j = 0; j < columns.size(); ++j) out.push_back(j);
    return out;
  }
  for (const std::string& name : *names) {
    // _id and unknown names are passed over without an error, so the result can be shorter than
    // names; order and repeats are kept.
    if (name == "_id") continue;
    if (auto j = column_index(name)) out.push_back(*j);
  }
  return out;
}

// All checks come before the push, so a failure leaves the schema unchanged. A source may feed
// several targets, but a target has one source.
Status TableSchema::add_vector_derivation(std::string source, std::string target,
                                          uint16_t codec_version) {
  if (source == target) {
    return invalid_input("quantized vector source and target columns must differ");
  }
  auto src = column_index(source);
  if (!src) return not_found("source vector column '{}' not found", source);
  auto dst = column_index(target);
  if (!dst) return not_found("quantized vector target column '{}' not found", target);
  const StorageTypeCode src_code = columns[*src].second;
  if (src_code != type_code::kFloat32Vector && src_code != type_code::kFloat16Vector &&
      src_code != type_code::kBFloat16Vector) {
    return invalid_input("column '{}' is not a rescore-capable vector source", source);
  }
  const StorageTypeCode dst_code = columns[*dst].second;
  if (dst_code != type_code::kFloat16Vector && !is_quantized_code(dst_code)) {
    return invalid_input("column '{}' is not a quantized vector target", target);
  }
  for (const auto& d : vector_derivations) {
    if (d.target == target) {
      return already_exists("quantized vector target '{}' is already registered", target);
    }
  }
  vector_derivations.push_back({std::move(source), std::move(target), codec_version});
  return ok_status();
}

Status TableSchema::rename_column(std::string_view old_name, std::string_view new_name) {
  auto pos = column_index(old_name);
  if (!pos) return not_found("Column '{}' not found", old_name);
  if (old_name == new_name) return ok_status();
  // Two columns under one name would make lookups find only one of them.
  if (column_index(new_name)) return already_exists("Column '{}' already exists", new_name);
  name_index.erase(name_index.find(old_name));
  name_index.emplace(std::string(new_name), *pos);
  columns[*pos].first = std::string(new_name);
  // Derivations refer to columns by name and would otherwise point at a name that is gone.
  for (auto& d : vector_derivations) {
    if (d.source == old_name) d.source = std::string(new_name);
    if (d.target == old_name) d.target = std::string(new_name);
  }
  return ok_status();
}

Result<std::vector<uint8_t>> TableSchema::encode() const {
  Writer w;
  ZARN_TRY(w.put_count<uint32_t>(columns.size(), "column count"));
  for (const auto& [name, code] : columns) {
    ZARN_TRY(w.put_text(name, "column name"));
    w.put(code);
  }
  static const ColumnMeta kNoMeta;
  // column_meta may be shorter than columns; a column without an entry is written as having no
  // constraints.
  auto meta = [&](size_t i) -> const ColumnMeta& {
    return i < column_meta.size() ? column_meta[i] : kNoMeta;
  };
  for (size_t i = 0; i < columns.size(); ++i) {
    const ColumnMeta& m = meta(i);
    // A NOT NULL and UNIQUE column gives 1 + 4 = 5. The value 8 marks a default, but decode takes
    // defaults from their section and ignores that bit.
    w.put<uint8_t>((m.not_null ? 1 : 0) | (m.primary_key ? 2 : 0) | (m.unique ? 4 : 0) |
                   (m.default_value ? 8 : 0) | (m.autoincrement ? 16 : 0));
  }
  auto any = [&](auto has) {
    for (size_t i = 0; i < columns.size(); ++i) {
      if (has(meta(i))) return true;
    }
    return false;
  };
  // A section appears only when some column needs it, and then holds a record for every column,
  // since records carry no column number.
  if (any([](const ColumnMeta& m) { return m.default_value.has_value(); })) {
    w.put(kDefaultsTag);
    for (size_t i = 0; i < columns.size(); ++i) ZARN_TRY(encode_default(w, meta(i).default_value));
  }
  if (any([](const ColumnMeta& m) { return m.check.has_value(); })) {
    w.put(kChecksTag);
    for (size_t i = 0; i < columns.size(); ++i) {
      ZARN_TRY(w.put_text(meta(i).check.value_or(""), "CHECK text"));
    }
  }
  // A reference with an empty table name would read back as "none" followed
  // by stray bytes, so it is written as none.
  auto has_fk = [](const ColumnMeta& m) {
    return m.foreign_key && !m.foreign_key->table.empty() && !m.foreign_key->column.empty();
  };
  if (any(has_fk)) {
    w.put(kForeignKeysTag);
    for (size_t i = 0; i < columns.size(); ++i) {
      const ColumnMeta& m = meta(i);
      if (!has_fk(m)) {
        w.put<uint16_t>(0);
        continue;
      }
      ZARN_TRY(w.put_text(m.foreign_key->table, "referenced table name"));
      ZARN_TRY(w.put_text(m.foreign_key->column, "referenced column name"));
    }
  }
  if (!vector_derivations.empty()) {
    w.put(kDerivationsTag);
    ZARN_TRY(w.put_count<uint16_t>(vector_derivations.size(), "vector derivation count"));
    for (const auto& d : vector_derivations) {
      ZARN_TRY(w.put_text(d.source, "vector derivation name"));
      ZARN_TRY(w.put_text(d.target, "vector derivation name"));
      w.put(d.codec_version);
    }
  }
  return w.take();
}

Result<TableSchema> TableSchema::decode(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  uint32_t count;
  if (!r.read(count)) return invalid_data("Schema too short");
  TableSchema s;
  // Position of each stored column entry (a repeated name maps to the first).
  std::vector<size_t> positions;
  // An entry takes at least 3 bytes, a 2-byte length and a 1-byte code, so a huge count cannot
  // force a huge reservation: 30 bytes left reserve at most 10.
  positions.reserve(std::min<size_t>(count, r.remaining() / 3));
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t len;
    if (!r.read(len)) return invalid_data("Truncated schema");
    std::span<const uint8_t> name;
    uint8_t code;
    if (!r.take(len, name) || !r.read(code)) return invalid_data("Truncated column");
    if (!is_utf8(name)) return invalid_data("invalid utf-8 in column name");
    if (!is_valid_type_code(code)) return invalid_data("Invalid column type");
    positions.push_back(s.add_column(std::string_view(reinterpret_cast<const char*>(name.data()),
                                                      name.size()),
                                     code));
  }
  std::span<const uint8_t> flags;
  // With fewer than count bytes left, take consumes nothing and the columns keep their default
  // metadata.
  if (r.take(count, flags)) {
    for (size_t i = 0; i < count; ++i) {
      // positions[i] rather than i: a repeated name adds no column, so entry numbers can run ahead
      // of column positions.
      ColumnMeta& m = s.column_meta[positions[i]];
      m.not_null = flags[i] & 1;
      m.primary_key = flags[i] & 2;
      m.unique = flags[i] & 4;
      m.autoincrement = flags[i] & 16;
    }
  }
  if (r.next_is(kDefaultsTag)) {
    r.skip(1);
    decode_defaults(r, s, positions);
  }
  if (r.next_is(kChecksTag)) {
    r.skip(1);
    decode_checks(r, s, positions);
  }
  if (r.next_is(kForeignKeysTag)) {
    r.skip(1);
    decode_foreign_keys(r, s, positions);
  }
  if (r.next_is(kDerivationsTag)) {
    r.skip(1);
    ZARN_TRY(decode_derivations(r, s));
  }
  return s;
}

// --- footer ----------------------------------------------------------------

std::array<uint8_t, 16> footer_trailer(uint64_t footer_length) {
  std::array<uint8_t, 16> t{};
  store(t.data(), footer_length);
  std::memcpy(t.data() + 8, kFooterMagic.data(), kFooterMagic.size());
  return t;
}

const ZoneMapEntry* FileFooter::zone_entry(uint64_t group, size_t column) const {
  // Zone maps may be absent or cover fewer groups than the directory, so null means that no bounds
  // are known for the column.
  if (group >= zone_maps.size()) return nullptr;
  for (const ZoneMapEntry& e : zone_maps[group])
    if (e.column == column) return &e;
  return nullptr;
}

Result<std::vector<uint8_t>> FileFooter::encode() const {
  ZARN_ASSIGN_OR_RETURN(auto schema_bytes, schema.encode());
  Writer w;
  // The length lets parse confine the schema decoder to its own bytes, as the schema's optional
  // sections have no end mark.
  w.put<uint64_t>(schema_bytes.size());
  w.put_bytes(schema_bytes);
  ZARN_TRY(w.put_count<uint32_t>(row_groups.size(), "row-group count"));
  for (const auto& g : row_groups) {
    w.put(g.offset);
    w.put(g.size);
    w.put(g.row_count);
    w.put(g.first_id);
    w.put(g.last_id);
    w.put(g.deleted_count);
  }
  if (!zone_maps.empty()) {
    ZARN_TRY(encode_lists(w, kZoneMapMagic, zone_maps, [&](const ZoneMapEntry& e) {
      w.put(e.column);
      w.put(e.min);
      w.put(e.max);
      w.put<uint8_t>(e.is_float ? kZoneFloatFlag : 0);
    }));
  }
  if (!chunk_index.empty()) {
    ZARN_TRY(encode_lists(w, kChunkIndexMagic, chunk_index, [&](uint32_t v) { w.put(v); }));
  }
  // The length counts the trailer itself: a 100-byte body gives 116, so it reaches from the
  // footer's start to its end.
  w.put_bytes(footer_trailer(w.size() + 16));
  return w.take();
}

Result<FileFooter> FileFooter::parse(std::span<const uint8_t> bytes) {
  // Also guarantees the 8 bytes of the schema length, which is why that read goes unchecked.
  if (bytes.size() < 20) return invalid_data("V4 footer too small");
  Reader r(bytes);
  uint64_t schema_len;
  r.read(schema_len);
  std::span<const uint8_t> schema_bytes;
  if (schema_len > r.remaining() || !r.take(schema_len, schema_bytes)) {
    return invalid_data("V4 footer: schema overflow");
  }
  FileFooter f;
  ZARN_ASSIGN_OR_RETURN(f.schema, TableSchema::decode(schema_bytes));
  uint32_t group_count;
  if (!r.read(group_count)) return invalid_data("V4 footer: row-group count truncated");
  // Widened to 64 bits before multiplying, and tested before the resize, so the bytes present
  // limit the allocation. The reads below must keep encode's field order.
  if (uint64_t{group_count} * kRowGroupMetaSize > r.remaining()) {
    return invalid_data("V4 footer: RG meta overflow");
  }
  f.row_groups.resize(group_count);
  for (auto& g : f.row_groups) {
    r.read(g.offset);
    r.read(g.size);
    r.read(g.row_count);
    r.read(g.first_id);
    r.read(g.last_id);
    r.read(g.deleted_count);
  }
  // Without the magic nothing is consumed, so a footer with a chunk index alone is still
  // recognised below.
  if (r.next_is(kZoneMapMagic)) {
    r.skip(kZoneMapMagic.size());
    f.zone_maps = parse_lists<ZoneMapEntry>(r, kZoneMapEntrySize, [](Reader& in) {
      ZoneMapEntry e;
      uint8_t flags = 0;
      in.read(e.column);
      in.read(e.min);
      in.read(e.max);
      in.read(flags);
      e.reserved = flags & 1;
      e.is_float = (flags & kZoneFloatFlag) != 0;
      return e;
    });
  }
  if (r.next_is(kChunkIndexMagic)) {
    r.skip(kChunkIndexMagic.size());
    f.chunk_index = parse_lists<uint32_t>(r, sizeof(uint32_t), [](Reader& in) {
      uint32_t v = 0;
      in.read(v);
      return v;
    });
  }
  return f;
}

// --- checks at open ----------------------------------------------------------

Result<uint64_t> validate_file_layout(const FileHeader& h, const FileFooter& f, uint64_t file_length) {
  // A footer directly behind the header is allowed, as in a file without groups.
  if (h.footer_offset < kHeaderSize || h.footer_offset > file_length) {
    return invalid_data("Corrupt Zarn file: footer offset {} is outside file length {}",
                        h.footer_offset, file_length);
  }
  if (h.column_count != f.schema.columns.size()) {
    return invalid_data("Corrupt Zarn file: header/footer column counts differ");
  }
  uint64_t live = 0;
  for (const auto& g : f.row_groups) {
    // The first test keeps the subtraction from wrapping, as 10 rows with 12 deleted would; the
    // builtin reports overflow of the running sum.
    if (g.row_count < g.deleted_count ||
        __builtin_add_overflow(live, uint64_t{g.row_count - g.deleted_count}, &live)) {
      return invalid_data("Corrupt Zarn file: header/footer row counts differ");
    }
  }
  // The header counts live rows: groups of 10 rows with 2 deleted and 5 with none need a row_count
  // of 13.
  if (live != h.row_count) return invalid_data("Corrupt Zarn file: header/footer row counts differ");
  for (const auto& g : f.row_groups) {
    uint64_t end;
    // A wrapped end would look small and pass the bounds test below.
    if (__builtin_add_overflow(g.offset, g.size, &end)) {
      return invalid_data("Corrupt Zarn row-group bounds");
    }
    // A group may end exactly where the footer starts, but not reach into the header or footer.
    if (g.offset < kHeaderSize || end > h.footer_offset) {
      return invalid_data("Corrupt Zarn file: row group lies outside the data region");
    }
  }
  return live;
}

}  // namespace zarn::storage
