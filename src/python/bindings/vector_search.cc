// Nearest-vector searches that bypass SQL: `_topk_distance_ffi` and
// `_topk_rescore_ffi` answer an Arrow batch ("_id", "dist") through the C
// data interface, `_batch_topk_ffi` packed (id, distance) pairs for several
// queries. Every query check runs
// before the interpreter lock is released and before the table is opened.
#include <arrow/array/builder_primitive.h>
#include <arrow/record_batch.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "compute/vector_topk.h"
#include "python/bindings/base/arrow_ffi.h"
#include "python/bindings/base/conversions.h"
#include "python/bindings/base/errors.h"
#include "python/bindings/base/frame.h"
#include "python/bindings/base/registry.h"
#include "python/bindings/base/table_access.h"
#include "storage/api/vectors.h"

namespace nb = nanobind;

namespace zarn::python {

namespace {

using compute::PreparedQuery;
using storage::VectorMatch;

// Gives a view into the bytes object without copying, so it is valid only while the caller's
// argument is alive. Other buffer types, such as bytearray, are refused with a TypeError.
std::string_view arg_bytes(PyObject* obj, const char* name) {
  if (!PyBytes_Check(obj)) raise_type_error(std::string("argument '") + name + "': " + cannot_convert(obj, "bytes"));
  return {PyBytes_AS_STRING(obj), static_cast<size_t>(PyBytes_GET_SIZE(obj))};
}

// NaN and both infinities count as not finite. An empty vector passes, so callers test for
// emptiness separately.
bool all_finite(const std::vector<float>& values) {
  for (float v : values)
    if (!std::isfinite(v)) return false;
  return true;
}

// A zero k would answer nothing at all, which reads as "no rows": refuse it.
void check_k(uint64_t k, const char* method) {
  if (k == 0) raise_value_error(std::string(method) + ": k must be greater than 0");
}

// The selected table; its failure becomes a ValueError naming the first
// exception's type.
std::pair<fs::path, std::string> selected_table(ZarnStorage& self) {
  // Only Python exceptions are rewritten. For example, an OSError with the text "x" becomes a
  // ValueError reading "OSError: x".
  try {
    return current_table_path_and_name(self);
  } catch (nb::python_error& e) {
    std::string type = nb::borrow<nb::str>(nb::handle(e.type()).attr("__name__")).c_str();
    std::string message = nb::str(e.value()).c_str();
    raise_value_error(type + ": " + message);
  }
}

// Runs the search with the interpreter lock released. The metric is parsed
// there, after the table is resolved; a failure is a RuntimeError.
std::vector<std::vector<VectorMatch>> search(ZarnStorage& self, const char* method, const std::string& column,
                                             const std::string& metric_name, const std::vector<float>& values,
                                             uint64_t n_queries, uint64_t k) {
  // Resolved while the interpreter lock is still held, because a failure here is raised as a
  // Python exception.
  auto [path, name] = selected_table(self);
  query::TableRows table = self.session.table_rows(path, name);
  Result<std::vector<std::vector<VectorMatch>>> found = [&]() -> Result<std::vector<std::vector<VectorMatch>>> {
    // The lock comes back when the lambda returns, before unwrap can raise. Inside, failures must
    // travel as a Result.
    nb::gil_scoped_release release;
    auto metric = compute::parse_distance_metric(metric_name);
    if (!metric) return invalid_input("{}: unknown metric '{}'", method, metric_name);
    // Relies on the caller: n_queries must not be zero and must divide the number of floats. With
    // 6 floats and 2 queries, dim is 3 and the queries take floats 0 to 2 and 3 to 5.
    size_t dim = values.size() / n_queries;
    std::vector<PreparedQuery> queries;
    queries.reserve(n_queries);
    for (uint64_t q = 0; q < n_queries; ++q)
      queries.push_back(compute::prepare_query(
          std::vector<float>(values.begin() + q * dim, values.begin() + (q + 1) * dim), *metric));
    // The answer is read by position: the callers take matches[q] as the result of query q.
    return table.vector_topk(column, queries, k);
  }();
  return unwrap(std::move(found), ErrorFamily::Runtime);
}

// The matches as a batch ("_id", "dist") exported through the C data
// interface; (0, 0) for none.
PyObject* export_matches(const std::vector<VectorMatch>& matches) {
  // No batch is built for an empty result; the two zeros stand in place of the schema and array
  // addresses, so the receiver must test for them before importing.
  if (matches.empty()) return checked(Py_BuildValue("(KK)", 0ULL, 0ULL));
  Result<std::shared_ptr<arrow::RecordBatch>> batch = [&]() -> Result<std::shared_ptr<arrow::RecordBatch>> {
    nb::gil_scoped_release release;
    arrow::Int64Builder ids;
    arrow::DoubleBuilder dists;
    // The space is reserved up front because UnsafeAppend below does not check capacity; both
    // builders need room for every match.
    auto st = ids.Reserve(static_cast<int64_t>(matches.size()));
    if (st.ok()) st = dists.Reserve(static_cast<int64_t>(matches.size()));
    if (!st.ok()) return invalid_data("{}", st.ToString());
    for (const VectorMatch& m : matches) {
      ids.UnsafeAppend(m.id);
      dists.UnsafeAppend(m.distance);
    }
    std::shared_ptr<arrow::Array> id_array, dist_array;
    st = ids.Finish(&id_array);
    if (st.ok()) st = dists.Finish(&dist_array);
    if (!st.ok()) return invalid_data("{}", st.ToString());
    // The `false` declares both columns as never null, which holds because each match appends one
    // id and one distance.
    auto schema = arrow::schema(
        {arrow::field("_id", arrow::int64(), false), arrow::field("dist", arrow::float64(), false)});
    return arrow::RecordBatch::Make(schema, id_array->length(), {id_array, dist_array});
  }();
  auto built = unwrap(std::move(batch), ErrorFamily::Runtime);
  auto exported = export_batch_ffi(built);
  if (!exported.ok())
    raise_error(Error(exported.error().kind, "FFI export failed: " + exported.error().message), ErrorFamily::Runtime);
  // The "K" format reads an unsigned long long from a variable argument list, so the addresses are
  // cast to exactly that type.
  return checked(Py_BuildValue("(KK)", static_cast<unsigned long long>(exported->first),
                               static_cast<unsigned long long>(exported->second)));
}

// Takes one query vector, checks it fully, and lets search do the rest. An unknown metric is found
// only in search, after the table is resolved, and so is a RuntimeError here.
PyObject* topk_distance_ffi(ZarnStorage& self, PyObject* const* a) {
  constexpr const char* kMethod = "_topk_distance_ffi";
  std::string column = arg_text(a[0], "col");
  std::string_view bytes = arg_bytes(a[1], "query_bytes");
  uint64_t k = arg_u64(a[2], "k");
  std::string metric = arg_text(a[3], "metric");
  auto values = compute::f32_vec_from_le_bytes(bytes);
  if (!values) raise_value_error("_topk_distance_ffi: query_bytes must be raw little-endian float32 bytes");
  // The emptiness test stands on its own because all_finite accepts an empty vector; it also keeps
  // the dimension above zero.
  if (values->empty() || !all_finite(*values))
    raise_value_error("_topk_distance_ffi: query vector must be non-empty and contain only finite values");
  check_k(k, kMethod);
  // One query is passed, so the answer's only list is matches[0].
  auto matches = search(self, kMethod, column, metric, *values, 1, k);
  return export_matches(matches[0]);
}

// Searches in two stages, candidates from the accelerator column and then ranking by the source
// column, and so does not go through search. It exports its result in the same form as
// _topk_distance_ffi.
PyObject* topk_rescore_ffi(ZarnStorage& self, PyObject* const* a) {
  std::string source = arg_text(a[0], "source_col");
  std::string accelerator = arg_text(a[1], "accelerator_col");
  std::string_view bytes = arg_bytes(a[2], "query_bytes");
  uint64_t k = arg_u64(a[3], "k");
  uint64_t candidate_k = arg_u64(a[4], "candidate_k");
  std::string metric_name = arg_text(a[5], "metric");
  // The candidates must be enough to fill the answer: k = 10 with candidate_k = 5 is refused,
  // while equal values pass. A zero k gets the same message.
  if (k == 0 || candidate_k < k) raise_value_error("candidate_k must be greater than or equal to k");
  auto values = compute::f32_vec_from_le_bytes(bytes);
  if (!values) raise_value_error("query_bytes must be raw little-endian float32 bytes");
  if (values->empty() || !all_finite(*values))
    raise_value_error("query vector must be non-empty and contain only finite values");
  // Parsed before the table is resolved, so here an unknown metric is a ValueError, not the
  // RuntimeError that search gives.
  auto metric = compute::parse_distance_metric(metric_name);
  if (!metric) raise_value_error("unknown vector distance metric");
  auto [path, name] = selected_table(self);
  query::TableRows table = self.session.table_rows(path, name);
  Result<std::vector<VectorMatch>> found = [&]() -> Result<std::vector<VectorMatch>> {
    nb::gil_scoped_release release;
    // The floats are moved out, so `values` must not be read after this line.
    PreparedQuery query = compute::prepare_query(std::move(*values), *metric);
    return table.vector_rescore(source, accelerator, query, k, candidate_k);
  }();
  return export_matches(unwrap(std::move(found), ErrorFamily::Runtime));
}

// Answers several queries in one block of bytes with a fixed size, n_queries * k * 16, whatever
// the number of matches. A reader can thus find any slot by arithmetic alone.
PyObject* batch_topk_ffi(ZarnStorage& self, PyObject* const* a) {
  constexpr const char* kMethod = "_batch_topk_ffi";
  std::string column = arg_text(a[0], "col");
  std::string_view bytes = arg_bytes(a[1], "queries_bytes");
  uint64_t n_queries = arg_u64(a[2], "n_queries");
  uint64_t k = arg_u64(a[3], "k");
  std::string metric = arg_text(a[4], "metric");
  // No queries give empty bytes, even when k is zero or the metric unknown. This must precede the
  // remainder test below, which divides by n_queries.
  if (n_queries == 0) return checked(PyBytes_FromStringAndSize(nullptr, 0));
  check_k(k, kMethod);
  // The answer is n_queries * k slots of 16 bytes: refuse what cannot be
  // counted in a signed 64-bit size before anything is searched.
  uint64_t slots = 0, total = 0;
  // Each product is checked as it is formed, since a wrapped value could look small. For 3 queries
  // and k = 10 there are 30 slots and 480 bytes; 2^32 queries with k = 2^32 overflow at the first
  // step.
  if (__builtin_mul_overflow(n_queries, k, &slots) || __builtin_mul_overflow(slots, uint64_t{16}, &total) ||
      total > static_cast<uint64_t>(std::numeric_limits<Py_ssize_t>::max()))
    raise_value_error("_batch_topk_ffi: n_queries * k is too large");
  if (bytes.size() % 4 != 0) raise_value_error("_batch_topk_ffi: queries_bytes length must be a multiple of 4");
  // All queries share one dimension: 24 bytes are 6 floats, which make 2 queries of 3, but 4
  // queries are refused.
  if ((bytes.size() / 4) % n_queries != 0)
    raise_value_error("_batch_topk_ffi: queries_bytes length must be divisible by n_queries");
  std::vector<float> values = compute::copy_le_f32_chunks(bytes);
  // Zero bytes pass both length tests above, so an empty input is caught here.
  if (values.empty() || !all_finite(values))
    raise_value_error("_batch_topk_ffi: query vectors must be non-empty and contain only finite values");
  auto matches = search(self, kMethod, column, metric, values, n_queries, k);

  // Allocated after the search, so a failed one has nothing to free. The contents start out
  // uninitialised, so the loops below must write every slot.
  PyObject* out = checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total)));
  char* dst = PyBytes_AS_STRING(out);
  for (uint64_t q = 0; q < n_queries; ++q)
    for (uint64_t j = 0; j < k; ++j) {
      // The filler for a slot without a match. If k is 5 and a query finds 3 rows, its slots 3 and
      // 4 keep these values.
      double pair[2] = {-1.0, std::numeric_limits<double>::infinity()};
      // The comma joins both assignments under the one `if`. The id travels as a float64, which
      // holds whole numbers exactly up to 2^53.
      if (j < matches[q].size()) pair[0] = static_cast<double>(matches[q][j].id), pair[1] = matches[q][j].distance;
      // Slots run query after query: with k = 10, match 2 of query 1 is slot 12 and starts at byte
      // 192.
      std::memcpy(dst + (q * k + j) * 16, pair, 16);
    }
  return out;
}

// These arrays fix the order of the a[] indexes in the methods above, so a parameter can be moved
// only together with the code that reads it.
constexpr Param kTopk[] = {{"col"}, {"query_bytes"}, {"k"}, {"metric"}};
constexpr Param kRescore[] = {{"source_col"}, {"accelerator_col"}, {"query_bytes"}, {"k"}, {"candidate_k"}, {"metric"}};
constexpr Param kBatch[] = {{"col"}, {"queries_bytes"}, {"n_queries"}, {"k"}, {"metric"}};

// The first line followed by "--" is CPython's form for a signature inside a docstring; keep it in
// step with kTopk.
constexpr const char* kTopkDoc =
    "_topk_distance_ffi(col, query_bytes, k, metric)\n--\n\n"
    "The k rows whose vectors in `col` lie nearest to the query (raw little-endian float32\n"
    "bytes), nearest first, exported through the Arrow C data interface as columns \"_id\"\n"
    "and \"dist\": returns (schema address, array address), or (0, 0) when no row matches.";
constexpr const char* kRescoreDoc =
    "_topk_rescore_ffi(source_col, accelerator_col, query_bytes, k, candidate_k, metric)\n--\n\n"
    "As _topk_distance_ffi, found by taking candidate_k candidates from the quantized column\n"
    "accelerator_col and ranking them by their exact source_col vectors.";
constexpr const char* kBatchDoc =
    "_batch_topk_ffi(col, queries_bytes, n_queries, k, metric)\n--\n\n"
    "The k nearest rows for each of n_queries query vectors stored back to back: n_queries * k\n"
    "slots of two little-endian float64 (id, distance), query after query; missing slots hold\n"
    "-1.0 and +inf.";

// The number is the length of the parameter array and must change with it.
constexpr MethodSpec kTopkSpec{"_topk_distance_ffi", kTopk, 4, topk_distance_ffi, kTopkDoc};
constexpr MethodSpec kRescoreSpec{"_topk_rescore_ffi", kRescore, 6, topk_rescore_ffi, kRescoreDoc};
constexpr MethodSpec kBatchSpec{"_batch_topk_ffi", kBatch, 5, batch_topk_ffi, kBatchDoc};

}  // namespace

// Called by register_storage_class with the class object; a new search needs its spec added to
// this chain to be part of the group.
void install_vector_methods(nb::handle cls) {
  MethodGroup group;
  group.add<kTopkSpec>().add<kRescoreSpec>().add<kBatchSpec>();
  group.install(cls);
}

}  // namespace zarn::python
