// Internal entry points that check the Arrow hand-over to Python: a batch
// built in C++ is exported through the C data interface and as IPC bytes.
#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/vector.h>
#include <nanobind/stl/string.h>

#include "common/arrow_support.h"
#include "common/memory.h"
#include "common/regex.h"
#include "fts/upkeep/backfill.h"
#include "python/bindings/base/arrow_ffi.h"
#include "python/bindings/base/conversions.h"
#include "python/bindings/sql/sql.h"
#include "query/session/fast_roads.h"
#include "python/bindings/base/errors.h"
#include "python/bindings/base/registry.h"

namespace nb = nanobind;

namespace zarn::python {

namespace {

Result<std::shared_ptr<arrow::RecordBatch>> sample_batch() {
  ZARN_TRY(ensure_arrow_compute());
  arrow::Int64Builder ids(memory::arrow_pool());
  arrow::StringBuilder names(memory::arrow_pool());
  arrow::DoubleBuilder scores(memory::arrow_pool());
  for (int64_t i = 0; i < 3; ++i) {
    if (!ids.Append(i + 1).ok()) return other_error("append failed");
  }
  if (!names.AppendValues({"alpha", "beta", "gamma"}).ok()) return other_error("append failed");
  if (!scores.Append(1.5).ok() || !scores.AppendNull().ok() || !scores.Append(-2.25).ok())
    return other_error("append failed");
  std::shared_ptr<arrow::Array> a, b, c;
  if (!ids.Finish(&a).ok() || !names.Finish(&b).ok() || !scores.Finish(&c).ok())
    return other_error("finish failed");
  auto schema = arrow::schema({arrow::field("_id", arrow::int64()), arrow::field("name", arrow::utf8()),
                               arrow::field("score", arrow::float64())});
  return arrow::RecordBatch::Make(schema, 3, {a, b, c});
}

}  // namespace

void register_testing(nb::module_& m) {
  // Answers the fast roads of execute gave so far: a test compares it before
  // and after a statement to see that a road answered.
  m.def("_python_fast_road_answers", [] { return query::fast_road_answers(); });
  m.def("_selftest_arrow_ffi", [] {
    auto batch = unwrap(sample_batch(), ErrorFamily::Runtime);
    return unwrap(export_batch_ffi(batch), ErrorFamily::Runtime);
  });
  m.def("_selftest_arrow_ipc", [] {
    auto batch = unwrap(sample_batch(), ErrorFamily::Runtime);
    std::string bytes = unwrap(batch_to_ipc_stream(batch), ErrorFamily::Runtime);
    return nb::bytes(bytes.data(), bytes.size());
  });
  // The row conversion of the store methods, as (kind name, Python value)
  // pairs, so that its rules can be checked without a table.
  m.def("_convert_row", [](nb::dict row) {
    storage::ValueRow converted = pydict_to_row(row.ptr());
    nb::dict out;
    for (auto& [name, value] : converted) {
      out[name.c_str()] = nb::make_tuple(std::string(data::value_kind_name(value.kind())),
                                         nb::steal(value_to_py(value)));
    }
    return out;
  });
  // Arrow arrays as Python lists, as query results will hand them over.
  m.def("_arrow_to_pylist", [](int64_t n, bool repeat) {
    arrow::Int64Builder ints(memory::arrow_pool());
    arrow::StringBuilder texts(memory::arrow_pool());
    for (int64_t i = 0; i < n; ++i) {
      if (!ints.Append(repeat ? 1000 + 1000 * (i % 2) : i).ok() ||
          !texts.Append(i == 0 ? std::string_view(kNullTextMarker) : "t").ok())
        throw std::runtime_error("append failed");
    }
    std::shared_ptr<arrow::Array> a, b;
    if (!ints.Finish(&a).ok() || !texts.Finish(&b).ok()) throw std::runtime_error("finish failed");
    return nb::make_tuple(nb::steal(arrow_array_to_pylist(*a)), nb::steal(arrow_array_to_pylist(*b)));
  });
  // A partial match through the engine's private RE2, to check from Python
  // that it and pyarrow's own RE2 work side by side in one process.
  m.def("_selftest_regex", [](const std::string& pattern, const std::string& text) {
    return unwrap(Regex::compile(pattern), ErrorFamily::Argument).partial_match(text);
  }, nb::arg("pattern"), nb::arg("text"));
  // The columns of the first batch of an Arrow IPC stream as Python lists,
  // as query results hand them over.
  m.def("_ipc_to_pylists", [](nb::bytes data) {
    auto buffer = std::make_shared<arrow::Buffer>(reinterpret_cast<const uint8_t*>(data.c_str()),
                                                  static_cast<int64_t>(data.size()));
    auto reader = arrow::ipc::RecordBatchStreamReader::Open(std::make_shared<arrow::io::BufferReader>(buffer));
    if (!reader.ok()) throw std::runtime_error(reader.status().ToString());
    std::shared_ptr<arrow::RecordBatch> batch;
    if (!(*reader)->ReadNext(&batch).ok() || !batch) throw std::runtime_error("no batch");
    return nb::steal(batch_to_pydict(*batch));
  });
  // The texts a full-text back-fill reads from a table file, by the road it
  // takes or by the general read alone, as (road, ids, {column: texts}): tests
  // compare the two roads.
  m.def("_fts_table_texts", [](const std::string& path, std::optional<std::vector<std::string>> fields,
                               bool general_only) {
    fts::TextRoad road = fts::TextRoad::General;
    Result<fts::TableTexts> texts = [&] {
      nb::gil_scoped_release release;
      return fts::read_all_table_texts(path, fields, general_only, &road);
    }();
    fts::TableTexts read = unwrap(std::move(texts), ErrorFamily::Runtime);
    nb::list ids;
    for (uint64_t id : read.ids) ids.append(id);
    nb::list columns;
    for (const fts::TextColumn& c : read.columns) {
      nb::list texts_of;
      for (std::string_view t : c.texts) texts_of.append(nb::str(t.data(), t.size()));
      columns.append(nb::make_tuple(c.name, texts_of));
    }
    return nb::make_tuple(road == fts::TextRoad::Mapped ? "mapped" : "general", ids, columns);
  }, nb::arg("path"), nb::arg("fields").none(), nb::arg("general_only"));
  m.def("_free_arrow_ffi", [](uintptr_t schema, uintptr_t array) { unwrap(free_ffi_structs(schema, array), ErrorFamily::Runtime); },
        nb::arg("schema_ptr"), nb::arg("array_ptr"));
}

}  // namespace zarn::python
