// FieldValue: the reduced cell value of rows written from Python row maps and
// of the rows carried by the table write-ahead log. Eight kinds, in this
// order (the order is the kind number): Null, Bool, Int, Float, String,
// Binary, Blob, Vector.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace zarn::storage {

enum class FieldKind : uint8_t { Null, Bool, Int, Float, String, Binary, Blob, Vector };

class FieldValue {
 public:
  // Byte payloads of the three byte kinds, kept apart so the kind is the
  // variant's index.
  struct Binary { std::string bytes; bool operator==(const Binary&) const = default; };
  struct Blob { std::string bytes; bool operator==(const Blob&) const = default; };
  // A float32 vector as consecutive little-endian 4-byte floats.
  struct Vector { std::string bytes; bool operator==(const Vector&) const = default; };

  FieldValue() = default;
  static FieldValue null() { return FieldValue(); }
  static FieldValue boolean(bool v) { return FieldValue(Storage(std::in_place_index<1>, v)); }
  static FieldValue integer(int64_t v) { return FieldValue(Storage(std::in_place_index<2>, v)); }
  static FieldValue real(double v) { return FieldValue(Storage(std::in_place_index<3>, v)); }
  static FieldValue string(std::string v) { return FieldValue(Storage(std::in_place_index<4>, std::move(v))); }
  static FieldValue binary(std::string v) { return FieldValue(Storage(std::in_place_index<5>, Binary{std::move(v)})); }
  static FieldValue blob(std::string v) { return FieldValue(Storage(std::in_place_index<6>, Blob{std::move(v)})); }
  static FieldValue vector(std::string v) { return FieldValue(Storage(std::in_place_index<7>, Vector{std::move(v)})); }

  FieldKind kind() const { return static_cast<FieldKind>(v_.index()); }
  bool is_null() const { return kind() == FieldKind::Null; }

  // Accessors of the kind the value holds (the caller checks kind() first).
  bool as_bool() const { return std::get<1>(v_); }
  int64_t as_int() const { return std::get<2>(v_); }
  double as_float() const { return std::get<3>(v_); }
  // The text of String, or the bytes of Binary, Blob and Vector.
  const std::string& bytes() const;

  bool operator==(const FieldValue&) const = default;

  // Diagnostic form: the kind name and the payload, e.g. Int(5).
  std::string to_string() const;

 private:
  using Storage = std::variant<std::monostate, bool, int64_t, double, std::string, Binary, Blob, Vector>;
  explicit FieldValue(Storage v) : v_(std::move(v)) {}
  Storage v_;
};

}  // namespace zarn::storage
