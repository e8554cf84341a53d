// The JSON writer of the syntax tree: appends compact text (no whitespace
// anywhere) to one growable buffer. Writing never fails. Floats are written
// in their shortest round-trip digits, positional within a fixed exponent
// window and in exponent form outside it; non-finite floats as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::sql::json {

// The 64-bit float rule alone, for writers of other JSON documents.
void append_f64(std::string& out, double v);

class JsonWriter {
 public:
  JsonWriter() { out_.reserve(128); }

  std::string& text() { return out_; }
  std::string take() { return std::move(out_); }

  void raw(std::string_view s) { out_.append(s); }
  void ch(char c) { out_.push_back(c); }
  void null() { out_.append("null"); }
  void string(std::string_view s);
  void boolean(bool v) { out_.append(v ? "true" : "false"); }
  void u64(uint64_t v);
  void i64(int64_t v);
  // 64-bit rule: positional when the decimal exponent is in [-5, 15].
  void f64(double v);
  // 32-bit rule: the float's own shortest digits, positional in [-6, 12].
  void f32(float v);
  void string_list(const std::vector<std::string>& v);
  // "[", each element by `write_one`, separated by ",", "]".
  template <class List, class F>
  void list(const List& items, F&& write_one) {
    ch('[');
    bool first = true;
    for (const auto& item : items) {
      if (!first) ch(',');
      first = false;
      write_one(item);
    }
    ch(']');
  }
  void f64_list(const std::vector<double>& v);

  // {"Name": ... } of a one-value or named-fields variant; close with '}'.
  void open_variant(std::string_view name) {
    ch('{');
    string(name);
    ch(':');
  }

 private:
  std::string out_;
};

// The writing state of one object: the separator goes before every field but
// the first.
class ObjectWriter {
 public:
  explicit ObjectWriter(JsonWriter& w) : w_(w) { w_.ch('{'); }
  // Writes the separator and the key; the caller writes the value.
  JsonWriter& key(std::string_view k) {
    if (any_) w_.ch(',');
    any_ = true;
    w_.string(k);
    w_.ch(':');
    return w_;
  }
  void close() { w_.ch('}'); }

  void string(std::string_view k, std::string_view v) { key(k).string(v); }
  void boolean(std::string_view k, bool v) { key(k).boolean(v); }
  void u64(std::string_view k, uint64_t v) { key(k).u64(v); }
  void optional_u64(std::string_view k, const std::optional<uint64_t>& v) {
    if (v) key(k).u64(*v); else key(k).null();
  }
  void optional_string(std::string_view k, const std::optional<std::string>& v) {
    if (v) key(k).string(*v); else key(k).null();
  }
  void string_list(std::string_view k, const std::vector<std::string>& v) { key(k).string_list(v); }
  void optional_string_list(std::string_view k, const std::optional<std::vector<std::string>>& v) {
    if (v) key(k).string_list(*v); else key(k).null();
  }

 private:
  JsonWriter& w_;
  bool any_ = false;
};

}  // namespace zarn::sql::json
