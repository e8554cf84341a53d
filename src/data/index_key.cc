/*
 * Builds index keys from column values, compares and hashes them for unordered containers, and
 * writes and reads their record form. Equality and hashing look at the same data, the kind and
 * then the payload, so equal keys hash alike under one seed. Composite keys recurse through their
 * parts in each operation. The record form starts with the kind index, which decoding uses to
 * choose the payload to read; seeds affect only hashing, never records.
 */
#include "data/index_key.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <random>

#include "common/hash_mix.h"
#include "data/value.h"

namespace zarn::data {

// ---- KeyHasher ----

namespace {

// Both multipliers are odd, so multiplying by them modulo 2^64 loses no information.
constexpr uint64_t kMul1 = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kMul2 = 0xC2B2AE3D27D4EB4Full;

// The rotation and second multiplication make the result depend on word order. From one state, two
// different words always lead to different states, because each step can be reversed.
uint64_t fold(uint64_t h, uint64_t word) { return std::rotl(h ^ (word * kMul1), 31) * kMul2; }

uint64_t finalize(uint64_t h) { return mix64(h); }

}  // namespace

// Packs bytes into 8-byte words across calls, so only the byte sequence matters: writing "ab" then
// "c" equals writing "abc". Callers must therefore add their own lengths or end marks. A full word
// is folded at once, which keeps tail_len_ below 8 and the shift at 56 or less.
void KeyHasher::write(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  total_ += size;
  for (size_t i = 0; i < size; ++i) {
    tail_ |= uint64_t{p[i]} << (8 * tail_len_);
    if (++tail_len_ == 8) {
      h_ = fold(h_, tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
}

// Folds a partial word into a local copy, so the hasher is unchanged and can take more data.
// Mixing in the total length separates inputs that differ only in trailing zero bytes: "a" and "a"
// plus a zero byte leave the same tail, but have totals 1 and 2.
uint64_t KeyHasher::finish() const {
  uint64_t h = tail_len_ > 0 ? fold(h_, tail_) : h_;
  return finalize(h ^ total_);
}

IndexKeyHash::IndexKeyHash() {
  // One random base per process, spread over the maps by a counter.
  static const uint64_t base = [] {
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd();
  }();
  static std::atomic<uint64_t> counter{0};
  // Relaxed order is enough because the counter only has to hand out distinct numbers. A copied
  // functor keeps its seed, whereas a newly constructed one draws another, so hash values must not
  // be carried between separately constructed functors.
  seed_ = finalize(base + counter.fetch_add(1, std::memory_order_relaxed) * kMul1);
}

size_t IndexKeyHash::operator()(const IndexKey& key) const {
  KeyHasher h(seed_);
  key.hash(h);
  return static_cast<size_t>(h.finish());
}

// ---- IndexKey ----

IndexKey IndexKey::from_value(const Value& v) {
  // Signed and unsigned sources become different kinds, so an Int8 5 and a UInt8 5 give unequal
  // keys. A lookup key must come from the same family of types as the indexed column.
  switch (v.kind()) {
    case ValueKind::Null: return null();
    case ValueKind::Bool: return boolean(v.as_bool());
    case ValueKind::Int8: return integer(v.as_int8());
    case ValueKind::Int16: return integer(v.as_int16());
    case ValueKind::Int32: return integer(v.as_int32());
    case ValueKind::Int64: return integer(v.as_int64());
    case ValueKind::Timestamp: return integer(v.as_timestamp());
    case ValueKind::Date: return integer(v.as_date());
    case ValueKind::UInt8: return unsigned_integer(v.as_uint8());
    case ValueKind::UInt16: return unsigned_integer(v.as_uint16());
    case ValueKind::UInt32: return unsigned_integer(v.as_uint32());
    case ValueKind::UInt64: return unsigned_integer(v.as_uint64());
    // Widening is exact, so distinct numbers stay distinct; but a Float32 0.1 does not match a
    // Float64 0.1, whose nearest double is another value.
    case ValueKind::Float32: return floating(static_cast<double>(v.as_float32()));
    case ValueKind::Float64: return floating(v.as_float64());
    case ValueKind::String: return string(v.as_string());
    case ValueKind::Binary:
    case ValueKind::Blob: return bytes(v.as_bytes());
    case ValueKind::Json: return string(json_text(v.as_json()));
    // These share the key of a real null, so the key alone cannot tell them apart.
    case ValueKind::FixedList:
    case ValueKind::Array: return null();
  }
  return null();
}

bool IndexKey::operator==(const IndexKey& o) const {
  // Comparing kinds first also meets the precondition of the typed accessors on both sides.
  if (kind() != o.kind()) return false;
  switch (kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return as_bool() == o.as_bool();
    case Kind::Int: return as_int() == o.as_int();
    case Kind::UInt: return as_uint() == o.as_uint();
    case Kind::Float:
      return std::bit_cast<uint64_t>(as_float()) == std::bit_cast<uint64_t>(o.as_float());
    case Kind::String: return as_string() == o.as_string();
    case Kind::Bytes: return as_bytes() == o.as_bytes();
    case Kind::Composite:
      // Vector equality compares the sizes and then calls this operator on each part.
      return as_composite().format == o.as_composite().format &&
             as_composite().parts == o.as_composite().parts;
  }
  return false;
}

// Must stay in step with operator==: whatever makes two keys equal has to feed identical bytes
// here, or lookups in hash containers would miss.
void IndexKey::hash(KeyHasher& h) const {
  // The kind goes first, so Int 1 and UInt 1 feed different bytes although their payload words are
  // the same.
  h.write_u32(static_cast<uint32_t>(kind()));
  switch (kind()) {
    case Kind::Null: return;
    case Kind::Bool: h.write_u8(as_bool() ? 1 : 0); return;
    case Kind::Int: h.write_u64(static_cast<uint64_t>(as_int())); return;
    case Kind::UInt: h.write_u64(as_uint()); return;
    case Kind::Float: h.write_u64(std::bit_cast<uint64_t>(as_float())); return;
    case Kind::String:
      // The end mark keeps ("ab", "c") and ("a", "bc") apart in composites.
      h.write(as_string().data(), as_string().size());
      h.write_u8(0xFF);
      return;
    case Kind::Bytes:
      // Bytes may contain any value, so no end mark would be unambiguous and the length goes in
      // front instead. The string mark 0xFF never occurs in valid UTF-8.
      h.write_u64(as_bytes().size());
      h.write(as_bytes().data(), as_bytes().size());
      return;
    case Kind::Composite:
      h.write_u8(as_composite().format);
      // The part count marks where a nested composite ends, which keeps different groupings of the
      // same parts apart.
      h.write_u64(as_composite().parts.size());
      for (const IndexKey& p : as_composite().parts) p.hash(h);
      return;
  }
}

// Must match what encode_record appends. The 4 is the kind index and the 13 of a composite is 4 +
// 1 + 8 for kind, format and part count. A composite of an Int and the string "ab" takes 13 + 12 +
// 14 = 39 bytes.
size_t IndexKey::record_size() const {
  switch (kind()) {
    case Kind::Null: return 4;
    case Kind::Bool: return 5;
    case Kind::Int:
    case Kind::UInt:
    case Kind::Float: return 12;
    case Kind::String: return 12 + as_string().size();
    case Kind::Bytes: return 12 + as_bytes().size();
    case Kind::Composite: {
      size_t n = 13;
      for (const IndexKey& p : as_composite().parts) n += p.record_size();
      return n;
    }
  }
  return 4;
}

void IndexKey::encode_record(std::vector<uint8_t>& out) const {
  record_put<uint32_t>(out, static_cast<uint32_t>(kind()));
  switch (kind()) {
    case Kind::Null: return;
    case Kind::Bool: record_put_bool(out, as_bool()); return;
    case Kind::Int: record_put(out, as_int()); return;
    case Kind::UInt: record_put(out, as_uint()); return;
    case Kind::Float: record_put(out, as_float()); return;
    case Kind::String: record_put_string(out, as_string()); return;
    case Kind::Bytes: record_put_bytes(out, as_bytes().data(), as_bytes().size()); return;
    case Kind::Composite:
      record_put<uint8_t>(out, as_composite().format);
      record_put<uint64_t>(out, as_composite().parts.size());
      // Each part is written as a complete record of its own, so decoding can read the parts with
      // the same recursive function.
      for (const IndexKey& p : as_composite().parts) p.encode_record(out);
      return;
  }
}

namespace {

Result<IndexKey> decode_key(RecordCursor& in, int depth) {
  // The index is checked against the number of kinds before the cast, so the switch sees declared
  // kinds only.
  ZARN_ASSIGN_OR_RETURN(uint32_t index, record_read_variant(in, IndexKey::kKindCount));
  switch (static_cast<IndexKey::Kind>(index)) {
    case IndexKey::Kind::Null: return IndexKey::null();
    case IndexKey::Kind::Bool: {
      ZARN_ASSIGN_OR_RETURN(bool v, record_read_bool(in));
      return IndexKey::boolean(v);
    }
    case IndexKey::Kind::Int: {
      ZARN_ASSIGN_OR_RETURN(int64_t v, record_read<int64_t>(in));
      return IndexKey::integer(v);
    }
    case IndexKey::Kind::UInt: {
      ZARN_ASSIGN_OR_RETURN(uint64_t v, record_read<uint64_t>(in));
      return IndexKey::unsigned_integer(v);
    }
    case IndexKey::Kind::Float: {
      ZARN_ASSIGN_OR_RETURN(double v, record_read<double>(in));
      return IndexKey::floating(v);
    }
    case IndexKey::Kind::String: {
      ZARN_ASSIGN_OR_RETURN(std::string v, record_read_string(in));
      return IndexKey::string(std::move(v));
    }
    case IndexKey::Kind::Bytes: {
      ZARN_ASSIGN_OR_RETURN(IndexKey::Bytes v, record_read_bytes(in));
      return IndexKey::bytes(std::move(v));
    }
    case IndexKey::Kind::Composite: {
      // Bounds the recursion, so a deeply nested record ends in an error rather than exhausting
      // the stack. The outermost key has depth 0, which allows exactly kMaxRecordDepth nested
      // composites.
      if (depth >= kMaxRecordDepth) {
        return invalid_data("index key record nests composites deeper than {} levels", kMaxRecordDepth);
      }
      ZARN_ASSIGN_OR_RETURN(uint8_t format, record_read<uint8_t>(in));
      // Each part takes at least its u32 kind index.
      ZARN_ASSIGN_OR_RETURN(uint64_t count, record_read_count(in, sizeof(uint32_t)));
      std::vector<IndexKey> parts;
      // The count comes from the record, so the reservation goes through a hint based on the
      // in-memory part size. push_back still grows the vector if the hint is lower than the count.
      parts.reserve(record_reserve_hint(count, sizeof(IndexKey)));
      for (uint64_t i = 0; i < count; ++i) {
        // An error in any part ends the whole decode, and the parts read so far are discarded.
        ZARN_ASSIGN_OR_RETURN(IndexKey p, decode_key(in, depth + 1));
        parts.push_back(std::move(p));
      }
      return IndexKey::composite(format, std::move(parts));
    }
  }
  return record_unexpected_end();  // unreachable: the index was checked
}

}  // namespace

// Reads one key and leaves the cursor behind it without requiring the input to end, so further
// fields may follow.
Result<IndexKey> IndexKey::decode_record(RecordCursor& in) { return decode_key(in, 0); }

}  // namespace zarn::data
