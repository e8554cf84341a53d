// Reading Blob columns: whole values, byte ranges, stored descriptors and
// their summaries.
#include "common/format.h"
#include "python/bindings/base/conversions.h"
#include "python/bindings/base/errors.h"
#include "python/bindings/base/frame.h"
#include "python/bindings/base/registry.h"
#include "python/bindings/base/storage_object.h"
#include "python/bindings/base/table_access.h"
#include "storage/api/blobs.h"

namespace nb = nanobind;

namespace zarn::python {

namespace {

using storage::BlobBytes;
using storage::BlobView;
using Cells = std::vector<std::optional<BlobBytes>>;

// Returns a new reference. An empty value gives b"", which stays distinct from None for a missing
// one.
PyObject* bytes_or_none(const std::optional<BlobBytes>& b) {
  if (!b) Py_RETURN_NONE;
  return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b->data()), static_cast<Py_ssize_t>(b->size())));
}

// Returns a new reference, and None both for a missing cell and for bytes that do not decode as a
// descriptor. Builds Python objects, so it needs the interpreter lock.
PyObject* info_or_none(const std::optional<BlobBytes>& cell) {
  if (!cell) Py_RETURN_NONE;
  auto d = storage::BlobDescriptor::decode(*cell);
  if (!d) Py_RETURN_NONE;
  // Indexed by the decoded mode, so the order matters: mode 1 is "packed". A new mode needs its
  // name at the matching place.
  static const char* kModes[] = {"inline", "packed", "dedicated", "external"};
  PyRef dict(checked(PyDict_New()));
  dict_set(dict.get(), "mode", checked(PyUnicode_FromString(kModes[d->mode])));
  dict_set(dict.get(), "length", checked(PyLong_FromUnsignedLongLong(d->length)));
  dict_set(dict.get(), "checksum", checked(PyLong_FromUnsignedLong(d->checksum)));
  dict_set(dict.get(), "locator_length", checked(PyLong_FromUnsignedLongLong(d->locator_length())));
  return dict.release();
}

// Reads one cell of the current table with the interpreter lock released,
// then transforms it (also without the lock).
template <class F>
std::optional<BlobBytes> read_one(ZarnStorage& self, const std::string& column, int64_t id, F&& transform) {
  // The table is fetched while the lock is still held; only the read and the transform run without
  // it. The transform must therefore touch no Python object. It is not called for a missing cell,
  // which becomes None.
  query::TableRows table = current_table(self);
  Result<std::optional<BlobBytes>> r = [&]() -> Result<std::optional<BlobBytes>> {
    nb::gil_scoped_release release;
    ZARN_ASSIGN_OR_RETURN(auto cell, table.blob_cell(column, static_cast<uint64_t>(id)));
    if (!cell) return std::optional<BlobBytes>();
    return transform(table.path().string(), *cell);
  }();
  // Raised here and not in the lambda because setting a Python exception needs the lock, which is
  // back once the lambda has returned.
  if (!r.ok()) raise_io(r.error());
  return std::move(*r);
}

// The list methods: negative ids keep None at their positions.
struct IdSplit {
  // Runs parallel to positions: input 4, -1, 9 gives ids 4, 9 with positions 0, 2 and total 3.
  std::vector<uint64_t> ids;
  std::vector<size_t> positions;
  size_t total = 0;
};

IdSplit split_ids(const std::vector<int64_t>& ids) {
  IdSplit s;
  s.total = ids.size();
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] < 0) continue;
    s.ids.push_back(static_cast<uint64_t>(ids[i]));
    s.positions.push_back(i);
  }
  return s;
}

// Puts values[k] at positions[k] of a list as long as the caller's id list, so values may not
// outnumber positions. With positions 0, 2 and total 3, the middle entry stays None. Passing no
// values gives a list of None only.
template <class Make>
PyObject* placed_list(const IdSplit& s, const Cells& values, Make make) {
  PyRef list(checked(PyList_New(static_cast<Py_ssize_t>(s.total))));
  // Every slot is filled first, so the list is complete even if make throws halfway.
  // PyList_SET_ITEM takes over a reference, hence a new one for each slot.
  for (size_t i = 0; i < s.total; ++i) PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Py_NewRef(Py_None));
  for (size_t k = 0; k < values.size(); ++k) {
    // Made before the slot is touched: if this throws, the slot still owns its None.
    PyObject* v = make(values[k]);
    Py_ssize_t at = static_cast<Py_ssize_t>(s.positions[k]);
    // PyList_SET_ITEM does not release what the slot held, so the None is released by hand.
    Py_DECREF(PyList_GET_ITEM(list.get(), at));
    PyList_SET_ITEM(list.get(), at, v);
  }
  return list.release();
}

// Reads the cells of the ids, then transforms them all (lock released).
template <class F>
Cells read_many(ZarnStorage& self, const std::string& column, const IdSplit& s, F&& transform) {
  // Like read_one, but all ids go to the table in one call. The transform gets missing cells too,
  // and must return one entry per id in the same order, because placed_list matches them by index.
  query::TableRows table = current_table(self);
  Result<Cells> r = [&]() -> Result<Cells> {
    nb::gil_scoped_release release;
    ZARN_ASSIGN_OR_RETURN(auto cells, table.blob_cells(column, s.ids));
    return transform(table.path().string(), cells);
  }();
  if (!r.ok()) raise_io(r.error());
  return std::move(*r);
}

Result<Cells> whole_values(const std::string& path, const Cells& cells) {
  // One context serves all the cells of the call.
  storage::BlobReadContext context(path);
  Cells out;
  out.reserve(cells.size());
  for (const auto& cell : cells) {
    // A missing cell keeps its place, or every later value would move to the wrong id. A read that
    // fails ends the whole call with its error.
    if (!cell) {
      out.emplace_back();
      continue;
    }
    ZARN_ASSIGN_OR_RETURN(auto value, storage::blob_read_by_descriptor(*cell, context, std::nullopt));
    out.emplace_back(std::move(value));
  }
  return out;
}

// A null pointer gives no length, which is passed on as an open-ended range; any other object must
// convert to an unsigned number.
std::optional<uint64_t> optional_length(PyObject* obj) {
  if (!obj) return std::nullopt;
  return arg_u64(obj, "length");
}

// Arguments are converted before the early return, so a wrong type raises even when the id is
// negative. A negative id or an empty column name gives None without reading the table.
PyObject* read_blob(ZarnStorage& self, PyObject* const* a) {
  std::string column = arg_text(a[0], "column");
  int64_t id = arg_i64(a[1], "id");
  if (id < 0 || column.empty()) Py_RETURN_NONE;
  return bytes_or_none(read_one(self, column, id, [](const std::string& path, const BlobBytes& cell) -> Result<std::optional<BlobBytes>> {
    ZARN_ASSIGN_OR_RETURN(auto v, storage::blob_read(path, cell));
    return std::optional<BlobBytes>(std::move(v));
  }));
}

// Gives the cell as it is stored, without following it to the value it describes.
PyObject* read_blob_descriptor(ZarnStorage& self, PyObject* const* a) {
  std::string column = arg_text(a[0], "column");
  int64_t id = arg_i64(a[1], "id");
  if (id < 0 || column.empty()) Py_RETURN_NONE;
  return bytes_or_none(read_one(self, column, id, [](const std::string&, const BlobBytes& cell) -> Result<std::optional<BlobBytes>> {
    return std::optional<BlobBytes>(cell);
  }));
}

// Same read as read_blob_descriptor; the decoding happens in info_or_none, after the lock is held
// again.
PyObject* read_blob_info(ZarnStorage& self, PyObject* const* a) {
  std::string column = arg_text(a[0], "column");
  int64_t id = arg_i64(a[1], "id");
  if (id < 0 || column.empty()) Py_RETURN_NONE;
  return info_or_none(read_one(self, column, id, [](const std::string&, const BlobBytes& cell) -> Result<std::optional<BlobBytes>> {
    return std::optional<BlobBytes>(cell);
  }));
}

PyObject* read_blob_range(ZarnStorage& self, PyObject* const* a) {
  std::string column = arg_text(a[0], "column");
  int64_t id = arg_i64(a[1], "id");
  uint64_t offset = arg_u64(a[2], "offset");
  std::optional<uint64_t> length = optional_length(a[3]);
  if (id < 0 || column.empty()) Py_RETURN_NONE;
  // Captures offset and length by reference, which holds because read_one runs the transform
  // before it returns.
  return bytes_or_none(read_one(self, column, id, [&](const std::string& path, const BlobBytes& cell) -> Result<std::optional<BlobBytes>> {
    storage::BlobReadContext context(path);
    ZARN_ASSIGN_OR_RETURN(auto v, storage::blob_read_by_descriptor(cell, context, storage::BlobRange{offset, length}));
    return std::optional<BlobBytes>(std::move(v));
  }));
}

PyObject* read_blobs(ZarnStorage& self, PyObject* const* a) {
  std::string column = arg_text(a[0], "column");
  std::vector<int64_t> ids = arg_i64_list(a[1], "ids");
  // An empty column name gives an empty list, not one None per id.
  if (column.empty() || ids.empty()) return checked(PyList_New(0));
  IdSplit s = split_ids(ids);
  // With only negative ids the table is not opened, and the list holds None for each.
  if (s.ids.empty()) return placed_list(s, {}, bytes_or_none);
  return placed_list(s, read_many(self, column, s, whole_values), bytes_or_none);
}

PyObject* read_blob_infos(ZarnStorage& self, PyObject* const* a) {
  std::string column = arg_text(a[0], "column");
  std::vector<int64_t> ids = arg_i64_list(a[1], "ids");
  if (column.empty() || ids.empty()) return checked(PyList_New(0));
  IdSplit s = split_ids(ids);
  if (s.ids.empty()) return placed_list(s, {}, info_or_none);
  // The cells pass through unchanged; info_or_none decodes them one by one while the list is
  // built.
  return placed_list(s, read_many(self, column, s, [](const std::string&, const Cells& c) -> Result<Cells> { return c; }),
                     info_or_none);
}

PyObject* read_blob_ranges(ZarnStorage& self, PyObject* const* a) {
  std::string column = arg_text(a[0], "column");
  std::vector<int64_t> ids = arg_i64_list(a[1], "ids");
  std::vector<int64_t> raw_offsets = arg_i64_list(a[2], "offsets");
  std::optional<uint64_t> length = optional_length(a[3]);
  // Both checks on the offsets come before the early returns, so they apply to an empty column
  // name and to negative ids as well: ids [-1] with offsets [-5] raises OverflowError.
  if (ids.size() != raw_offsets.size()) raise_value_error("ids and offsets must have the same length");
  for (int64_t o : raw_offsets)
    if (o < 0) raise(PyExc_OverflowError, "can't convert negative int to unsigned");
  if (column.empty() || ids.empty()) return checked(PyList_New(0));
  IdSplit s = split_ids(ids);
  if (s.ids.empty()) return placed_list(s, {}, bytes_or_none);
  // Offsets of the ids that were kept, in the same order: ids 4, -1, 9 with offsets 10, 20, 30
  // give 10, 30.
  std::vector<uint64_t> starts;
  for (size_t p : s.positions) starts.push_back(static_cast<uint64_t>(raw_offsets[p]));
  return placed_list(s, read_many(self, column, s, [&](const std::string& path, const Cells& cells) -> Result<Cells> {
    std::vector<std::optional<BlobView>> views;
    // Missing cells stay in as empty entries, so views and starts keep the same indexes. The one
    // length applies to every range.
    for (const auto& c : cells) views.push_back(c ? std::optional<BlobView>(*c) : std::nullopt);
    storage::BlobReadContext context(path);
    return storage::read_blobs_by_descriptors(views, starts, length, context);
  }), bytes_or_none);
}

// The order of each table is the order in which the functions read a[0], a[1] and so on, so the
// two must change together.
constexpr Param kColumnId[] = {{"column"}, {"id"}};
constexpr Param kColumnIds[] = {{"column"}, {"ids"}};
constexpr Param kRange[] = {{"column"}, {"id"}, {"offset"}, {"length", true}};
constexpr Param kRanges[] = {{"column"}, {"ids"}, {"offsets"}, {"length", true}};
// The number is the count of entries in the parameter table. The functions that read a[3] rely on
// it being 4.
constexpr MethodSpec kReadBlob{"read_blob", kColumnId, 2, read_blob};
constexpr MethodSpec kReadBlobs{"read_blobs", kColumnIds, 2, read_blobs};
constexpr MethodSpec kReadBlobRange{"read_blob_range", kRange, 4, read_blob_range};
constexpr MethodSpec kReadBlobRanges{"read_blob_ranges", kRanges, 4, read_blob_ranges};
constexpr MethodSpec kReadBlobDescriptor{"read_blob_descriptor", kColumnId, 2, read_blob_descriptor};
constexpr MethodSpec kReadBlobInfo{"read_blob_info", kColumnId, 2, read_blob_info};
constexpr MethodSpec kReadBlobInfos{"read_blob_infos", kColumnIds, 2, read_blob_infos};

}  // namespace

// A new method needs both a MethodSpec above and an add call here; the spec is a template argument
// and so has to be constexpr.
void install_blob_methods(nb::handle cls) {
  MethodGroup group;
  group.add<kReadBlob>()
      .add<kReadBlobs>()
      .add<kReadBlobRange>()
      .add<kReadBlobRanges>()
      .add<kReadBlobDescriptor>()
      .add<kReadBlobInfo>()
      .add<kReadBlobInfos>();
  group.install(cls);
}

}  // namespace zarn::python
