// The key of a secondary-index entry, its record form and its hash.
#pragma once

#include <cassert>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"
#include "data/value_record.h"

namespace zarn::data {

class Value;

// Streaming 64-bit hasher seeded per map, so hash values (and the iteration
// order of hash maps) differ between processes. Nothing stored depends on it.
class KeyHasher {
 public:
  explicit KeyHasher(uint64_t seed) : h_(seed) {}
  void write(const void* data, size_t size);
  void write_u8(uint8_t v) { write(&v, 1); }
  void write_u32(uint32_t v) { write(&v, 4); }
  void write_u64(uint64_t v) { write(&v, 8); }
  uint64_t finish() const;

 private:
  uint64_t h_;
  uint64_t tail_ = 0;  // bytes not yet folded in, lowest first
  unsigned tail_len_ = 0;
  uint64_t total_ = 0;
};

class IndexKey {
 public:
  // The order is the stored variant index.
  enum class Kind : uint8_t { Null, Bool, Int, UInt, Float, String, Bytes, Composite };
  static constexpr uint32_t kKindCount = 8;
  using Bytes = std::vector<uint8_t>;

  struct Composite {
    uint8_t format = 1;  // every composite key the engine builds has format 1
    std::vector<IndexKey> parts;
  };

  IndexKey() = default;  // Null
  static IndexKey null() { return IndexKey(); }
  static IndexKey boolean(bool v) { return IndexKey(Payload(std::in_place_index<1>, v)); }
  static IndexKey integer(int64_t v) { return IndexKey(Payload(std::in_place_index<2>, v)); }
  static IndexKey unsigned_integer(uint64_t v) { return IndexKey(Payload(std::in_place_index<3>, v)); }
  static IndexKey floating(double v) { return IndexKey(Payload(std::in_place_index<4>, v)); }
  static IndexKey string(std::string v) { return IndexKey(Payload(std::in_place_index<5>, std::move(v))); }
  static IndexKey bytes(Bytes v) { return IndexKey(Payload(std::in_place_index<6>, std::move(v))); }
  static IndexKey composite(uint8_t format, std::vector<IndexKey> parts) {
    return IndexKey(Payload(std::in_place_index<7>, Composite{format, std::move(parts)}));
  }
  // The key a column value is indexed under: integers, Timestamp and Date as
  // Int or UInt, floats widened to Float, Binary and Blob as Bytes, Json as
  // its compact text; Array and FixedList are not indexed (Null).
  static IndexKey from_value(const Value& v);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  // Typed access; the kind must match (checked by assertion).
  bool as_bool() const { return get<Kind::Bool>(); }
  int64_t as_int() const { return get<Kind::Int>(); }
  uint64_t as_uint() const { return get<Kind::UInt>(); }
  double as_float() const { return get<Kind::Float>(); }
  const std::string& as_string() const { return get<Kind::String>(); }
  const Bytes& as_bytes() const { return get<Kind::Bytes>(); }
  const Composite& as_composite() const { return get<Kind::Composite>(); }

  // Exact equality of hash indexes: same kind and payload; floats by bit
  // pattern (a NaN equals the same NaN, -0.0 differs from 0.0), so that it
  // agrees with hash().
  bool operator==(const IndexKey& o) const;

  // Feeds the kind index and the payload to the hasher.
  void hash(KeyHasher& h) const;

  size_t record_size() const;
  void encode_record(std::vector<uint8_t>& out) const;
  static Result<IndexKey> decode_record(RecordCursor& in);

 private:
  using Payload = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Bytes,
                               Composite>;
  explicit IndexKey(Payload p) : v_(std::move(p)) {}
  template <Kind K>
  const std::variant_alternative_t<static_cast<size_t>(K), Payload>& get() const {
    assert(kind() == K);
    return *std::get_if<static_cast<size_t>(K)>(&v_);
  }

  Payload v_;
};

// Hash functor for unordered containers; each instance draws its own seed.
class IndexKeyHash {
 public:
  IndexKeyHash();
  size_t operator()(const IndexKey& key) const;

 private:
  uint64_t seed_;
};

}  // namespace zarn::data
