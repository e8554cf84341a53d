/*
 * Reads vectors from packed float32 bytes, Arrow fixed-size lists or bracketed text, and computes
 * their dimension, norm, text form or distance to one query vector. VectorColumn checks the
 * column's type once and then unpacks single rows, while query_vector reduces the second argument
 * to one constant vector before a distance is measured. A column of the wrong type fails the call,
 * whereas a row that does not unpack, or whose length differs from the query's, stays NULL in the
 * distance result. Distance rows are computed in parallel, so the row readers share only data that
 * no longer changes.
 */
#include "query/executor/expressions/functions/vector_functions.h"

#include <cmath>
#include <cstring>

#include "common/tasks/parallel.h"
#include "query/executor/expressions/cast.h"

namespace zarn::query {

namespace {

using Floats = std::vector<float>;

// The row's vector; nothing when NULL or unusable.
class VectorColumn {
 public:
  // With need_float32 a list of another element type is an error. Without it the column is
  // accepted and at() returns nothing for its rows, which still lets VECTOR_DIM report the list
  // size.
  static Result<VectorColumn> of(const ArrayPtr& a, std::string_view function, bool need_float32) {
    if (a->type_id() == arrow::Type::BINARY) return VectorColumn(a, nullptr);
    if (a->type_id() == arrow::Type::FIXED_SIZE_LIST) {
      const auto* list = static_cast<const arrow::FixedSizeListArray*>(a.get());
      if (need_float32 && list->values()->type_id() != arrow::Type::FLOAT)
        return invalid_input("{}: FixedSizeList must contain Float32", function);
      return VectorColumn(a, list);
    }
    return invalid_input("{} requires a binary or fixed-size list vector column", function);
  }
  std::optional<Floats> at(int64_t r) const {
    if (array_->IsNull(r)) return std::nullopt;
    if (list_) {
      if (list_->values()->type_id() != arrow::Type::FLOAT) return std::nullopt;
      const auto& v = static_cast<const arrow::FloatArray&>(*list_->values());
      // value_offset includes the offset of a sliced list array, and raw_values that of the child
      // array, so slices read their own elements.
      const int64_t off = list_->value_offset(r), n = list_->value_length(r);
      return Floats(v.raw_values() + off, v.raw_values() + off + n);
    }
    const auto s = static_cast<const arrow::BinaryArray&>(*array_).GetView(r);
    // The bytes must make whole floats: 12 bytes give 3, while 10 bytes give nothing. Zero bytes
    // pass and give an empty vector.
    if (s.size() % 4 != 0) return std::nullopt;
    Floats out(s.size() / 4);
    std::memcpy(out.data(), s.data(), s.size());  // copied: rows need not be aligned
    return out;
  }
  const arrow::FixedSizeListArray* list() const { return list_; }

 private:
  VectorColumn(ArrayPtr a, const arrow::FixedSizeListArray* list) : array_(std::move(a)), list_(list) {}
  ArrayPtr array_;
  // Points into the array that array_ keeps alive. Null marks a BINARY column, and at() picks the
  // layout by it.
  const arrow::FixedSizeListArray* list_;
};

// "[1, 2.5]": nothing when not bracketed; the bad item when one is not a float.
struct ParsedVector {
  std::optional<Floats> floats;
  std::optional<std::string> bad_item;
  // When false, the other two fields are empty. When true, exactly one of them is set, which is
  // why query_vector may dereference bad_item once floats is missing.
  bool bracketed = false;
};

// The result is a view into the caller's text. The casts to unsigned char matter because isspace
// is undefined for negative char values, which bytes of UTF-8 text can be.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// For " [1, 2.5] " the outer trim and the brackets leave "1, 2.5", which yields the items "1" and
// "2.5". The first item that does not parse ends the work, and no partial vector is returned.
ParsedVector parse_vector_literal(std::string_view text) {
  ParsedVector out;
  text = trim(text);
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return out;
  out.bracketed = true;
  std::string_view inner = text.substr(1, text.size() - 2);
  Floats v;
  while (true) {
    const size_t comma = inner.find(',');
    // On the last item comma is npos, so substr takes all that remains. The loop runs at least
    // once, so "[]" passes one empty item to parse_float_text.
    const std::string_view item = trim(inner.substr(0, comma));
    auto f = parse_float_text(item);
    if (!f) { out.bad_item = std::string(item); return out; }
    v.push_back(float(*f));
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
  out.floats = std::move(v);
  return out;
}

// Literals are read straight from the expression; another argument is evaluated and searched for a
// vector. The one vector found serves all rows, so a column given here is not paired row by row
// with the first argument.
Result<Floats> query_vector(const FunctionCall& call) {
  const sql::SqlExpr& q = call.args[1];
  if (auto lit = q.as<sql::SqlExpr::ArrayLiteral>()) return Floats(lit->values.begin(), lit->values.end());
  // A malformed string literal is an error that names the bad item, unlike a string column below,
  // where rows that do not parse are passed over.
  if (auto lit = q.as<sql::SqlExpr::Literal>(); lit && lit->value.kind() == data::ValueKind::String) {
    auto p = parse_vector_literal(lit->value.as_string());
    if (!p.bracketed) return invalid_input("Vector literal must be a JSON array string like '[1.0,2.0]'");
    if (!p.floats) return invalid_input("Invalid float in vector literal: {}", *p.bad_item);
    return std::move(*p.floats);
  }
  ZARN_ASSIGN_OR_RETURN(auto a, call.arg(1));
  switch (a->type_id()) {
    case arrow::Type::BINARY: {
      const auto& b = static_cast<const arrow::BinaryArray&>(*a);
      for (int64_t r = 0; r < b.length(); ++r) {
        if (b.IsNull(r)) continue;
        const auto s = b.GetView(r);
        // Empty values are skipped here although VectorColumn accepts them, so the first non-empty
        // vector becomes the query.
        if (s.empty() || s.size() % 4 != 0) continue;
        Floats v(s.size() / 4);
        std::memcpy(v.data(), s.data(), s.size());
        return v;
      }
      return invalid_data("Empty or invalid binary vector");
    }
    case arrow::Type::FLOAT:
    // A numeric column is itself the vector, one component per non-NULL row: rows 1, NULL, 3 give
    // [1, 3].
    case arrow::Type::DOUBLE: {
      Floats v;
      for (int64_t r = 0; r < a->length(); ++r) {
        if (a->IsNull(r)) continue;
        v.push_back(a->type_id() == arrow::Type::FLOAT ? static_cast<const arrow::FloatArray&>(*a).Value(r)
                                                       : float(static_cast<const arrow::DoubleArray&>(*a).Value(r)));
      }
      // A Float32 column with rows but only NULLs yields an empty vector, while a Float64 one goes
      // on to the error at the end.
      if (!v.empty() || (a->type_id() == arrow::Type::FLOAT && a->length() > 0)) return v;
      break;
    }
    case arrow::Type::STRING: {
      const auto& t = static_cast<const arrow::StringArray&>(*a);
      for (int64_t r = 0; r < t.length(); ++r)
        if (t.IsValid(r))
          if (auto p = parse_vector_literal(t.GetView(r)); p.floats) return std::move(*p.floats);
      break;
    }
    default: break;
  }
  return invalid_input("Cannot extract query vector from argument");
}

}  // namespace

std::optional<std::vector<float>> vector_text_floats(std::string_view text) {
  return parse_vector_literal(text).floats;
}

// The comparison is exact, so a name in lower case finds nothing. Several names share a metric,
// and a new alias needs only a table entry.
std::optional<DistanceMetric> distance_metric_of(std::string_view n) {
  using M = DistanceMetric;
  static const std::pair<std::string_view, M> kNames[] = {
      {"L2_DISTANCE", M::L2}, {"EUCLIDEAN_DISTANCE", M::L2}, {"ARRAY_DISTANCE", M::L2}, {"ARRAY_L2_DISTANCE", M::L2},
      {"L2_SQUARED_DISTANCE", M::L2Squared}, {"SQUARED_L2", M::L2Squared},
      {"L1_DISTANCE", M::L1}, {"MANHATTAN_DISTANCE", M::L1}, {"ARRAY_L1_DISTANCE", M::L1},
      {"LINF_DISTANCE", M::LInf}, {"CHEBYSHEV_DISTANCE", M::LInf}, {"ARRAY_LINF_DISTANCE", M::LInf},
      {"DOT_PRODUCT", M::InnerProduct}, {"INNER_PRODUCT", M::InnerProduct}, {"ARRAY_INNER_PRODUCT", M::InnerProduct},
      {"NEGATIVE_INNER_PRODUCT", M::NegInnerProduct}, {"ARRAY_NEGATIVE_INNER_PRODUCT", M::NegInnerProduct},
      {"COSINE_SIMILARITY", M::CosineSimilarity}, {"ARRAY_COSINE_SIMILARITY", M::CosineSimilarity},
      {"COSINE_DISTANCE", M::CosineDistance}, {"ARRAY_COSINE_DISTANCE", M::CosineDistance},
  };
  for (const auto& [name, m] : kNames)
    if (name == n) return m;
  return std::nullopt;
}

float vector_distance(DistanceMetric m, const float* a, const float* q, size_t n) {
  // metric_value receives the query first and the row second, the reverse of this function's
  // parameters. Both pointers must have n floats behind them.
  return compute::metric_value(m, std::span<const float>(q, n), std::span<const float>(a, n));
}

Result<ArrayPtr> fn_vector_dim(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto x, call.arg(0));
  ZARN_ASSIGN_OR_RETURN(auto col, VectorColumn::of(x, "VECTOR_DIM", false));
  std::vector<std::optional<int64_t>> out(static_cast<size_t>(call.rows()));
  for (int64_t r = 0; r < x->length(); ++r) {
    if (x->IsNull(r)) continue;
    // The dimension comes from the list type or the byte length without unpacking the row: 12
    // bytes give 3.
    out[size_t(r)] = col.list() ? int64_t(col.list()->list_type()->list_size())
                                : static_cast<const arrow::BinaryArray&>(*x).value_length(r) / 4;
  }
  return make_int64_array(out);
}

Result<ArrayPtr> fn_vector_norm(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto x, call.arg(0));
  ZARN_ASSIGN_OR_RETURN(auto col, VectorColumn::of(x, "VECTOR_NORM", true));
  std::vector<std::optional<double>> out(static_cast<size_t>(call.rows()));
  for (int64_t r = 0; r < x->length(); ++r) {
    auto v = col.at(r);
    if (!v) continue;
    double sum = 0;
    // Squares are summed in double, since squaring a large float could overflow float32. [3, 4]
    // gives 25 and a norm of 5; an empty vector gives 0.
    for (float f : *v) sum += double(f) * double(f);
    out[size_t(r)] = std::sqrt(sum);
  }
  return make_float64_array(out);
}

Result<ArrayPtr> fn_vector_to_string(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto x, call.arg(0));
  ZARN_ASSIGN_OR_RETURN(auto col, VectorColumn::of(x, "VECTOR_TO_STRING", true));
  std::vector<std::optional<std::string>> out(static_cast<size_t>(call.rows()));
  for (int64_t r = 0; r < x->length(); ++r) {
    auto v = col.at(r);
    if (!v) continue;
    std::string s = "[";
    for (size_t i = 0; i < v->size(); ++i) {
      // Items are joined by a bare comma without a space. parse_vector_literal would accept one as
      // well, because it trims each item.
      if (i) s += ',';
      detail::append_float(s, (*v)[i]);
    }
    out[size_t(r)] = s + "]";
  }
  return make_string_array(out);
}

Result<ArrayPtr> fn_vector_distance(const FunctionCall& call) {
  if (call.args.size() != 2)
    return invalid_input("Vector distance function requires exactly 2 arguments, got {}", call.args.size());
  // The caller must route only names from distance_metric_of's table here, as the result is
  // dereferenced without a check.
  const DistanceMetric metric = *distance_metric_of(call.name);
  ZARN_ASSIGN_OR_RETURN(auto x, call.arg(0));
  ZARN_ASSIGN_OR_RETURN(Floats q, query_vector(call));
  std::function<std::optional<Floats>(int64_t)> row;
  // Declared outside the branch because the row reader captures it by reference and runs after the
  // branch has ended.
  std::optional<VectorColumn> col;
  if (x->type_id() == arrow::Type::BINARY || x->type_id() == arrow::Type::FIXED_SIZE_LIST) {
    // Element types are not enforced, so a list of non-float32 values gives NULL distances rather
    // than an error.
    ZARN_ASSIGN_OR_RETURN(auto c, VectorColumn::of(x, "array_distance", false));
    col = std::move(c);
    // A column holding no vector has no dimension to disagree with the query:
    // every distance is NULL.
    if (col->list() && size_t(col->list()->list_type()->list_size()) != q.size() && x->null_count() < x->length())
      return invalid_input("array_distance: FixedSizeList dim {} != query dim {}", col->list()->list_type()->list_size(),
                           q.size());
    row = [&](int64_t r) { return col->at(r); };
  } else if (auto t = text_array(x)) {
    // The text array is captured by value, so the reader keeps its own handle once t goes out of
    // scope. Text is parsed anew for each row.
    row = [t](int64_t r) -> std::optional<Floats> {
      if (t->IsNull(r)) return std::nullopt;
      return parse_vector_literal(t->GetView(r)).floats;
    };
  } else {
    return invalid_input("array_distance: first argument must be a Binary (vector), FixedSizeList, or String column");
  }
  std::vector<std::optional<double>> out(static_cast<size_t>(x->length()));
  // Each row writes only its own slot of out, which was sized beforehand, so the ranges need no
  // lock. Growing out inside the loop would break that.
  parallel::for_range(size_t(x->length()), 1024, [&](size_t b, size_t e) {
    for (size_t r = b; r < e; ++r) {
      auto v = row(int64_t(r));
      // The length check comes first because the kernel reads q.size() floats from both sides.
      // With a query of 3 components, a row of 2 stays NULL.
      if (v && v->size() == q.size()) out[r] = double(vector_distance(metric, v->data(), q.data(), q.size()));
    }
  });
  return make_float64_array(out);
}

}  // namespace zarn::query
