/*
 * Wraps Arrow compute calls, dictionary decoding, column lookup and array building so that the
 * expression code gets plain arrays or the engine's own errors. Kernel calls and dictionary
 * decoding first make sure Arrow compute is ready, then run in a context that allocates from the
 * engine's memory pool. Boolean arrays are built by packing one byte per row into bitmaps, while
 * the other builders append optional values one at a time. Column lookup has a quiet form that
 * answers null and a strict form that turns null into an error.
 */
#include "query/executor/expressions/arrow_kernels.h"

#include "common/arrow_support.h"
#include "common/format.h"
#include "common/memory.h"

namespace zarn::query {

// The result must be a single array, because make_array cannot convert a scalar. At least one
// argument therefore has to be an array, since Arrow answers a call on scalars alone with a
// scalar.
Result<ArrayPtr> call_kernel(const std::string& name, const std::vector<arrow::Datum>& args,
                             const arrow::compute::FunctionOptions* options) {
  ZARN_TRY(ensure_arrow_compute());
  arrow::compute::ExecContext ctx(memory::arrow_pool());
  auto r = arrow::compute::CallFunction(name, args, options, &ctx);
  if (!r.ok()) return invalid_data("{}", r.status().message());
  return r->make_array();
}

Result<BoolArrayPtr> call_bool_kernel(const std::string& name, const std::vector<arrow::Datum>& args) {
  ZARN_ASSIGN_OR_RETURN(auto out, call_kernel(name, args));
  // The pointer cast below is unchecked, so the type has to be proved here first.
  if (out->type_id() != arrow::Type::BOOL) return invalid_data("{} did not give a boolean array", name);
  return std::static_pointer_cast<arrow::BooleanArray>(out);
}

// The index type matters as well as the value type: a dictionary of strings with 8-bit keys
// answers false, though decode_dictionary still decodes it.
bool is_string_dictionary(const arrow::Array& array) {
  if (array.type_id() != arrow::Type::DICTIONARY) return false;
  const auto& t = static_cast<const arrow::DictionaryType&>(*array.type());
  return t.index_type()->id() == arrow::Type::INT32 && t.value_type()->id() == arrow::Type::STRING;
}

// Keys [1, null, 0] over the values ["a", "b"] decode to ["b", null, "a"]. The bounds check makes
// a key outside the dictionary an error instead of an out-of-range read.
Result<ArrayPtr> decode_dictionary(const ArrayPtr& array) {
  if (array->type_id() != arrow::Type::DICTIONARY) return array;
  const auto& dict = static_cast<const arrow::DictionaryArray&>(*array);
  ZARN_TRY(ensure_arrow_compute());
  arrow::compute::ExecContext ctx(memory::arrow_pool());
  // Taking the dictionary values by key keeps NULL keys NULL.
  auto r = arrow::compute::Take(dict.dictionary(), dict.indices(), arrow::compute::TakeOptions::BoundsCheck(), &ctx);
  if (!r.ok()) return invalid_data("{}", r.status().message());
  return r->make_array();
}

std::string trim_quotes(std::string_view name) {
  while (!name.empty() && name.front() == '"') name.remove_prefix(1);
  while (!name.empty() && name.back() == '"') name.remove_suffix(1);
  return std::string(name);
}

// For "a.b.c" the names tried are "a.b.c", "b.c" and "c", and the first hit wins, so a column
// whose own name contains dots is preferred over a shorter suffix.
ArrayPtr find_column(const arrow::RecordBatch& batch, std::string_view name) {
  std::string n = trim_quotes(name);
  if (auto c = batch.GetColumnByName(n)) return c;
  size_t first = n.find('.');
  if (first == std::string::npos) return nullptr;
  if (auto c = batch.GetColumnByName(n.substr(first + 1))) return c;
  size_t last = n.rfind('.');
  // With a single dot both suffixes are the same, so the second lookup is skipped.
  if (last != first)
    if (auto c = batch.GetColumnByName(n.substr(last + 1))) return c;
  return nullptr;
}

Result<ArrayPtr> predicate_column(const arrow::RecordBatch& batch, std::string_view name) {
  auto c = find_column(batch, name);
  if (!c) return not_found("Column: {}", trim_quotes(name));
  return c;
}

namespace {

// Packs one byte per row (non-zero set) into a bitmap buffer.
std::shared_ptr<arrow::Buffer> pack_bits(const std::vector<uint8_t>& bytes, int64_t* set_count) {
  // Arrow bitmaps put row 0 in the lowest bit. The bytes {1, 0, 1} become 0b101 with a set count
  // of 2, and 9 rows need (9 + 7) / 8 = 2 bytes.
  const size_t n = bytes.size();
  auto buf = arrow::AllocateBuffer(int64_t((n + 7) / 8), memory::arrow_pool());
  if (!buf.ok()) return nullptr;
  uint8_t* bits = (*buf)->mutable_data();
  int64_t set = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint8_t b = 0;
    for (int k = 0; k < 8; ++k) b |= uint8_t((bytes[i + size_t(k)] != 0) << k);
    bits[i / 8] = b;
    set += __builtin_popcount(b);
  }
  // The last partial byte starts from zero, so the bits past the final row stay clear.
  if (i < n) {
    uint8_t b = 0;
    for (size_t k = 0; i + k < n; ++k) b |= uint8_t((bytes[i + k] != 0) << k);
    bits[i / 8] = b;
    set += __builtin_popcount(b);
  }
  if (set_count) *set_count = set;
  return std::shared_ptr<arrow::Buffer>(std::move(*buf));
}

}  // namespace

BoolArrayPtr make_bool_array(const std::vector<uint8_t>& values, const std::vector<uint8_t>* valid) {
  const int64_t n = int64_t(values.size());
  std::shared_ptr<arrow::Buffer> data = pack_bits(values, nullptr);
  std::shared_ptr<arrow::Buffer> validity;
  int64_t null_count = 0;
  if (valid) {
    // If packing fails, set stays 0 and null_count becomes n. That is what lets the test below
    // tell a failed allocation from a bitmap dropped because no row is null.
    int64_t set = 0;
    validity = pack_bits(*valid, &set);
    null_count = n - set;
    if (null_count == 0) validity = nullptr;
  }
  if (!data || (valid && null_count > 0 && !validity)) {
    // Allocation failed: fall back to the builder, which reports nothing better.
    arrow::BooleanBuilder b(memory::arrow_pool());
    for (int64_t i = 0; i < n; ++i) {
      if (valid && !(*valid)[size_t(i)]) (void)b.AppendNull();
      else (void)b.Append(values[size_t(i)] != 0);
    }
    std::shared_ptr<arrow::BooleanArray> out;
    (void)b.Finish(&out);
    return out;
  }
  return std::make_shared<arrow::BooleanArray>(n, data, validity, null_count);
}

BoolArrayPtr constant_boolean_array(int64_t length, bool value) {
  return make_bool_array(std::vector<uint8_t>(size_t(length), value ? 1 : 0));
}

namespace {
// T is given apart from Builder so that one body serves numbers and strings; an empty optional
// becomes a null slot.
template <class Builder, class T>
ArrayPtr build_optional(const std::vector<std::optional<T>>& values) {
  Builder b(memory::arrow_pool());
  (void)b.Reserve(int64_t(values.size()));
  for (const auto& v : values) {
    if (v) (void)b.Append(*v);
    else (void)b.AppendNull();
  }
  ArrayPtr out;
  (void)b.Finish(&out);
  return out;
}
}  // namespace

ArrayPtr make_int64_array(const std::vector<std::optional<int64_t>>& values) {
  return build_optional<arrow::Int64Builder>(values);
}
ArrayPtr make_float64_array(const std::vector<std::optional<double>>& values) {
  return build_optional<arrow::DoubleBuilder>(values);
}
ArrayPtr make_string_array(const std::vector<std::optional<std::string>>& values) {
  return build_optional<arrow::StringBuilder>(values);
}

std::string float_text(double v) {
  std::string out;
  detail::append_float(out, v);
  return out;
}

}  // namespace zarn::query
