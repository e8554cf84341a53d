// Full-text index and search methods: set-up, indexing and removal of
// documents, ranked search and statistics of the current table's index.
#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "fts/upkeep/backfill_registry.h"
#include "fts/files/config_document.h"
#include "fts/fuzzy.h"
#include "fts/posting.h"
#include "fts/upkeep/maintenance.h"
#include "fts/manager.h"
#include "fts/query.h"
#include "fts/files/storage.h"
#include "fts/files/wal.h"
#include "python/bindings/base/conversions.h"
#include "python/bindings/base/errors.h"
#include "python/bindings/base/frame.h"
#include "python/bindings/base/registry.h"
#include "python/bindings/rows/row_reads.h"
#include "python/bindings/base/storage_object.h"
#include "python/bindings/base/table_access.h"
#include "query/session/row_methods.h"

namespace nb = nanobind;

namespace zarn::python {

namespace {

using fts::FtsEngine;
using fts::FtsManager;

constexpr size_t kDefaultSearchLimit = 100;

// The database's registered manager once `_init_fts` ran on this object
// (the registry's, so that writes and searches share one; a closed database
// gets a new one that opens the engines from their files).
std::shared_ptr<FtsManager> manager_of(ZarnStorage& self) {
  // The slot only tells whether `_init_fts` ran on this object. The manager itself is looked up on
  // each call for the session's present database directory, so a caller should not keep it across
  // a change of database.
  if (!self.fts_manager.snapshot()) return nullptr;
  return fts::get_or_create_fts_manager(self.session.database_dir());
}

// The current table's engine, opened on first use (and rebuilt from the
// table when it fell behind); RuntimeError when it cannot be opened.
std::shared_ptr<FtsEngine> engine_of(ZarnStorage& self, FtsManager& manager, const std::string& table) {
  // Call with the interpreter lock held. The directory is read first, the open runs unlocked, and
  // unwrap raises only after the lambda has taken the lock back.
  const fs::path dir = self.session.database_dir();
  Result<std::shared_ptr<FtsEngine>> engine = [&] {
    nb::gil_scoped_release release;
    return fts::open_table_engine(manager, dir, table);
  }();
  return unwrap(std::move(engine), ErrorFamily::Runtime);
}

// Wraps the macro, which is itself a return statement, so that handlers can write `return none()`.
PyObject* none() { Py_RETURN_NONE; }

// Works in a fixed order: remember the named fields, find or create the manager, set the table's
// config, then fill or rebuild the index and record it under the table's write lock. A failed step
// skips the later ones and is raised at the end; fields the caller named stay remembered on this
// object even then.
PyObject* init_fts(ZarnStorage& self, PyObject* const* a) {
  const std::string table = current_table_name(self);
  std::optional<std::vector<std::string>> fields;
  // Left out and None both leave `fields` unset, meaning not named. An empty list still counts as
  // named and replaces what was remembered.
  if (a[0] != nullptr && a[0] != Py_None) fields = arg_text_list(a[0], "index_fields");
  fts::FtsEngineConfig config;
  // A null entry is an argument the caller left out; the default in FtsEngineConfig then stands.
  if (a[1] != nullptr) config.lazy_load = arg_bool(a[1], "lazy_load");
  if (a[2] != nullptr) config.cache_size = static_cast<size_t>(arg_u64(a[2], "cache_size"));
  // The write guard lives only for this statement, so its lock is gone before the block below
  // takes the same one for reading.
  if (fields) (*self.fts_index_fields.write())[table] = *fields;
  // The fields named now, else those named for the table before.
  if (!fields) {
    // The list is copied out so that the guard ends with this block and is not held during the
    // engine work below.
    auto named = self.fts_index_fields.read();
    if (auto it = named->find(table); it != named->end()) fields = it->second;
  }

  const fs::path dir = self.session.database_dir();
  std::shared_ptr<FtsManager> manager = manager_of(self);
  Status opened = [&]() -> Status {
    nb::gil_scoped_release release;
    // An index a back-fill is still filling is not empty: wait for it.
    fts::wait_for_backfill(dir, table);
    // Null when no `_init_fts` had finished this step on the object before. Another thread may
    // have filled the slot since, so it is tested again under its write lock and the first manager
    // stays.
    if (!manager) {
      manager = fts::get_or_create_fts_manager(dir);
      auto slot = self.fts_manager.write();
      if (!*slot) *slot = manager;
    }
    manager->set_table_config(table, config);
    ZARN_ASSIGN_OR_RETURN(fs::path path, storage::table_file_in(dir, table));
    // Filled and recorded under the table's write lock: a row another writer
    // stored between the fill and the record would reach neither.
    query::TableRows rows = self.session.table_rows(path, table);
    // The whole sequence of reading the record, filling the index and writing the new record runs
    // inside this one hold, and an error from any step leaves the record unwritten.
    return rows.with_write_hold([&]() -> Status {
      ZARN_ASSIGN_OR_RETURN(fts::Json document, fts::load_fts_config(dir));
      // What was recorded before this call. It is needed twice below, for the fallback fields and
      // to tell whether the index still matches, and set_fts_index_config then replaces it.
      const std::optional<fts::FtsTableEntry> entry = fts::fts_table_entry(document, table);
      // Without fields named here or before, the recorded ones stay.
      if (!fields && entry) fields = entry->fields;
      ZARN_ASSIGN_OR_RETURN(std::shared_ptr<FtsEngine> engine, fts::open_table_engine(*manager, dir, table));
      bool fresh = false;
      {
        // Shared access is enough for a look at the index. The braces drop the lock before the
        // fill or rebuild, which works on the same index.
        std::shared_lock lock(engine->index_lock);
        // Both must hold: an index that started with documents and has lost them all since does
        // not count as fresh.
        fresh = engine->index.started_empty && engine->index.completely_empty();
      }
      // A fresh index is filled from the table and flushed; one whose record is disabled or names
      // other fields is rebuilt; otherwise it is kept. For example, a record of [title] and a call
      // naming [title, body] rebuilds. The lists are compared in order, so [a, b] against [b, a]
      // rebuilds too, while a call that took its fields from the record finds them equal.
      if (fresh) {
        ZARN_TRY(fts::fts_backfill_table(path, fields, *engine));
        ZARN_TRY(fts::fts_engine_flush(*engine));
      } else if (entry && (!entry->enabled || entry->fields != fields)) {
        // The index holds other columns, or missed the writes made while it
        // was disabled.
        ZARN_TRY(fts::rebuild_table_index(*engine, dir, table, fields));
      }
      // Recorded once the existing rows are in the index: from here on every
      // write of the table reaches it, also after a restart.
      return fts::set_fts_index_config(dir, table, fields, config.lazy_load, config.cache_size);
    });
  }();
  unwrap(std::move(opened), ErrorFamily::Runtime);
  return none();
}

// Indexes one text under `id` as a batch of one. The arguments and the table selection are checked
// before the manager, so a bad id raises even where full-text search was not set up; with good
// arguments that case returns None and does nothing.
PyObject* fts_index(ZarnStorage& self, PyObject* const* a) {
  const int64_t id = arg_i64(a[0], "id");
  const std::string text = arg_text(a[1], "text");
  const std::string table = current_table_name(self);
  auto manager = manager_of(self);
  if (!manager) return none();
  auto engine = engine_of(self, *manager, table);
  nb::gil_scoped_release release;
  // A copy, so the analysis below works from one consistent set of settings even if another thread
  // changes the engine's config meanwhile.
  const fts::FtsEngineConfig config = engine->config_copy();
  fts::AnalyzedDocument doc = fts::analyze_text(text, config.max_ngram, config.min_token_len);
  std::vector<std::pair<uint64_t, fts::AnalyzedDocument>> one;
  // Ids are signed in Python and unsigned in the index: -1 is kept as 18446744073709551615, and
  // search_and_retrieve casts it back to -1.
  one.emplace_back(static_cast<uint64_t>(id), std::move(doc));
  fts::fts_engine_apply_documents(*engine, std::move(one));
  return none();
}

// Indexes a row given as a dict under `id`: its text values (of the
// table's index fields, when it names some) joined into one document.
PyObject* index_for_fts(ZarnStorage& self, PyObject* const* a) {
  const int64_t id = arg_i64(a[0], "id");
  PyObject* data = arg_dict(a[1], "data");
  const std::string table = current_table_name(self);
  auto manager = manager_of(self);
  if (!manager) return none();
  // Stays unset when this object remembers no fields for the table; the loop then takes the text
  // values of all columns but `_id`.
  std::optional<std::vector<std::string>> fields;
  {
    auto named = self.fts_index_fields.read();
    if (auto it = named->find(table); it != named->end()) fields = it->second;
  }
  // With no fields named, {"_id": 7, "title": "red fox", "year": 1999, "body": "runs"} gives "red
  // fox runs": `_id` is skipped by name and 1999 because it is not text.
  std::string text;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  // PyDict_Next lends its references, so the loop runs with the lock held and copies each value
  // into `text` before the release further down.
  while (PyDict_Next(data, &pos, &key, &value)) {
    std::optional<std::string_view> name = text_view(key);
    if (!name) raise_type_error("argument 'data': " + cannot_convert(key, "str"));
    if (*name == "_id" || (fields && std::find(fields->begin(), fields->end(), *name) == fields->end())) continue;
    std::optional<std::string_view> cell = text_view(value);
    if (!cell) continue;
    // The space keeps the last word of one value from running into the first word of the next; the
    // test avoids a leading one.
    if (!text.empty()) text += ' ';
    text += *cell;
  }
  // Ends before the engine is opened, so whatever the index holds under this id is left as it is.
  if (text.empty()) return none();
  const fs::path dir = self.session.database_dir();
  nb::gil_scoped_release release;
  // As for the rows `store` indexes, an engine that cannot open is passed over.
  auto engine = fts::open_table_engine(*manager, dir, table);
  if (!engine.ok()) return none();
  const fts::FtsEngineConfig config = (*engine)->config_copy();
  std::vector<std::pair<uint64_t, fts::AnalyzedDocument>> one;
  one.emplace_back(static_cast<uint64_t>(id), fts::analyze_text(text, config.max_ngram, config.min_token_len));
  fts::fts_engine_apply_documents(**engine, std::move(one));
  return none();
}

// Removes one id through the batch call. Without a manager it does nothing; unlike in
// index_for_fts, an engine that cannot be opened raises.
PyObject* fts_remove(ZarnStorage& self, PyObject* const* a) {
  const int64_t id = arg_i64(a[0], "id");
  const std::string table = current_table_name(self);
  auto manager = manager_of(self);
  if (!manager) return none();
  auto engine = engine_of(self, *manager, table);
  nb::gil_scoped_release release;
  fts::fts_engine_remove_documents(*engine, {static_cast<uint64_t>(id)});
  return none();
}

// Indexes many rows from a dict of column name to list of texts. The lengths of the lists are not
// compared with the number of ids here; the engine gets both as given and may refuse the batch.
// The answer counts rows, not texts: two ids with three columns give 2.
PyObject* fts_index_columns(ZarnStorage& self, PyObject* const* a) {
  const std::vector<int64_t> raw_ids = arg_i64_list(a[0], "ids");
  PyObject* dict = arg_dict(a[1], "columns");
  std::vector<fts::TextColumn> columns;
  std::vector<std::vector<std::string>> owned;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    std::optional<std::string_view> name = text_view(key);
    if (!name) raise_type_error("argument 'columns': " + cannot_convert(key, "str"));
    owned.push_back(arg_text_list(value, "columns"));
    columns.push_back({std::string(*name), {}});
  }
  // The loop above pushes to `owned` and `columns` in step, so index c means the same column in
  // both. Texts are attached only now, when neither vector grows any more.
  for (size_t c = 0; c < columns.size(); ++c) {
    for (const std::string& t : owned[c]) columns[c].texts.push_back(t);
  }
  // Nothing to index answers 0 before a table is asked for, so this case does not raise when none
  // is selected.
  if (raw_ids.empty() || columns.empty()) return checked(PyLong_FromLong(0));
  const std::string table = current_table_name(self);
  auto manager = manager_of(self);
  if (!manager) return checked(PyLong_FromLong(0));
  auto engine = engine_of(self, *manager, table);
  std::vector<uint64_t> ids(raw_ids.begin(), raw_ids.end());
  Status indexed = [&] {
    nb::gil_scoped_release release;
    return fts::fts_engine_index_columns(*engine, ids, columns);
  }();
  // A refused batch is an error, never a count of rows that were not indexed.
  unwrap(std::move(indexed), ErrorFamily::Runtime);
  return checked(PyLong_FromSize_t(ids.size()));
}

PyObject* fts_set_fuzzy_config(ZarnStorage& self, PyObject* const* a) {
  const double threshold = arg_f64(a[0], "threshold");
  const uint64_t max_distance = arg_u64(a[1], "max_distance");
  const uint64_t max_candidates = arg_u64(a[2], "max_candidates");
  const std::string table = current_table_name(self);
  auto manager = manager_of(self);
  if (!manager) return none();
  auto engine = engine_of(self, *manager, table);
  // The three settings change under one exclusive lock, so a reader holding config_lock cannot see
  // a mix of old and new. fuzzy_search_text writes the same fields under it.
  std::unique_lock lock(engine->config_lock);
  // Clamped to the range 0 to 1: -0.5 is stored as 0 and 1.7 as 1.
  engine->config.threshold = threshold < 0.0 ? 0.0 : threshold > 1.0 ? 1.0 : threshold;
  engine->config.max_distance = static_cast<size_t>(max_distance);
  engine->config.max_candidates = static_cast<size_t>(max_candidates);
  return none();
}

// Undoes init_fts for one table: forgets its fields on this object, removes the record, waits out
// a back-fill and then drops the engine. The index files go only when `delete_files` is true; left
// out, it counts as false.
PyObject* fts_remove_engine(ZarnStorage& self, PyObject* const* a) {
  const bool delete_files = a[0] != nullptr && arg_bool(a[0], "delete_files");
  const std::string table = current_table_name(self);
  self.fts_index_fields.write()->erase(table);
  const fs::path dir = self.session.database_dir();
  auto manager = manager_of(self);
  Status removed = [&]() -> Status {
    nb::gil_scoped_release release;
    // Writes stop reaching an index the table no longer has.
    ZARN_TRY(fts::remove_fts_index_config(dir, table));
    // Joined before the engine is removed, so no back-fill is still filling the index at that
    // point.
    fts::join_backfill(dir, table);
    // The record is gone by now even if this object never ran `_init_fts`; only removing the
    // engine needs a manager.
    if (!manager) return ok_status();
    return manager->remove_engine(table, delete_files);
  }();
  unwrap(std::move(removed), ErrorFamily::Runtime);
  return none();
}

// Flush appends to the log or writes a snapshot; compaction always writes a
// whole snapshot.
template <bool kCompact>
PyObject* fts_write_snapshot(ZarnStorage& self, PyObject* const*) {
  const std::string table = current_table_name(self);
  {
    // A back-fill still filling the index is part of what is flushed; its
    // failure is answered by the engine's opening below.
    nb::gil_scoped_release release;
    fts::wait_for_backfill(self.session.database_dir(), table);
  }
  auto manager = manager_of(self);
  if (!manager) return none();
  auto engine = engine_of(self, *manager, table);
  Status written = [&]() -> Status {
    nb::gil_scoped_release release;
    // Settled at compile time: `_fts_compact` is registered with the true instance and
    // `_fts_flush` with the false one, and both share the waiting and opening above.
    if constexpr (kCompact) {
      // The count in a successful result is dropped, since the Python method answers None; only
      // the error is passed on.
      Result<uint64_t> terms = fts::fts_snapshot_write(*engine);
      return terms.ok() ? ok_status() : Status(terms.error());
    } else {
      return fts::fts_engine_flush(*engine);
    }
  }();
  unwrap(std::move(written), ErrorFamily::Runtime);
  return none();
}

// A null pointer, for an argument left out, and None both give 100; an explicit 0 stays 0.
size_t limit_arg(PyObject* obj) {
  return obj == nullptr || obj == Py_None ? kDefaultSearchLimit : static_cast<size_t>(arg_u64(obj, "limit"));
}

// The current table's engine for a search; RuntimeError "FTS not
// initialized" without a manager.
std::shared_ptr<FtsEngine> search_engine(ZarnStorage& self) {
  const std::string table = current_table_name(self);
  auto manager = manager_of(self);
  // The indexing calls return quietly in this case, but a search raises, so an empty result cannot
  // be mistaken for a missing set-up.
  if (!manager) raise(PyExc_RuntimeError, "FTS not initialized");
  return engine_of(self, *manager, table);
}

// Shared by search_text and search_and_retrieve. The hits keep the order the engine ranked them
// in, which both callers rely on when they walk the vector by position.
std::vector<fts::ScoredDocument> ranked(ZarnStorage& self, const std::string& query, size_t limit) {
  auto engine = search_engine(self);
  Result<std::vector<fts::ScoredDocument>> found = [&] {
    nb::gil_scoped_release release;
    return fts::fts_search_ranked(*engine, query, limit);
  }();
  return unwrap(std::move(found), ErrorFamily::Runtime);
}

PyObject* search_text(ZarnStorage& self, PyObject* const* a) {
  const std::string query = arg_text(a[0], "query");
  std::vector<fts::ScoredDocument> hits = ranked(self, query, limit_arg(a[1]));
  // PyRef frees the list if building a tuple throws; slots not filled yet are null, which
  // destroying a list allows.
  PyRef list(checked(PyList_New(static_cast<Py_ssize_t>(hits.size()))));
  for (size_t i = 0; i < hits.size(); ++i) {
    // Py_BuildValue is variadic and converts nothing by itself, so the casts must match the
    // format: K reads an unsigned long long and d a double.
    PyObject* pair = checked(Py_BuildValue("(Kd)", static_cast<unsigned long long>(hits[i].first),
                                           static_cast<double>(hits[i].second)));
    // PyList_SET_ITEM takes over the reference to `pair`, so it is not released here.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
  }
  return list.release();
}

// The engine answers with a set of ids and no ranking, so each tuple carries the fixed score 1.0.
// `min_results` goes into the search itself, while `limit` only cuts the finished set.
PyObject* fuzzy_search_text(ZarnStorage& self, PyObject* const* a) {
  const std::string query = arg_text(a[0], "query");
  const size_t limit = limit_arg(a[1]);
  const uint64_t min_results = a[2] == nullptr ? 1 : arg_u64(a[2], "min_results");
  std::optional<uint64_t> max_distance;
  if (a[3] != nullptr && a[3] != Py_None) max_distance = arg_u64(a[3], "max_distance");
  auto engine = search_engine(self);
  Result<std::shared_ptr<const fts::DocSet>> found = [&] {
    nb::gil_scoped_release release;
    if (max_distance) {
      // A given `max_distance` replaces all three fuzzy settings of the shared engine, not just
      // its own, and they stay in force for later searches until something sets them again. The
      // lock ends with this block, before the search starts.
      std::unique_lock lock(engine->config_lock);
      engine->config.threshold = 0.7;
      engine->config.max_distance = static_cast<size_t>(*max_distance);
      engine->config.max_candidates = 20;
    }
    return fts::fts_fuzzy_search(*engine, query, static_cast<size_t>(min_results));
  }();
  std::shared_ptr<const fts::DocSet> ids = unwrap(std::move(found), ErrorFamily::Runtime);
  // The list is created at its final size because its slots are filled in place: 250 matches with
  // limit 100 give 100 entries, 30 matches give 30. The ids kept are the first ones in the set's
  // own order.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(fts::doc_count(*ids), limit));
  PyRef list(checked(PyList_New(static_cast<Py_ssize_t>(n))));
  size_t i = 0;
  for (auto it = ids->begin(); i < n && it != ids->end(); ++it, ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    checked(Py_BuildValue("(Kd)", static_cast<unsigned long long>(*it), 1.0)));
  }
  return list.release();
}

PyObject* search_and_retrieve(ZarnStorage& self, PyObject* const* a) {
  const std::string query = arg_text(a[0], "query");
  const size_t limit = limit_arg(a[1]);
  const uint64_t offset = a[2] == nullptr ? 0 : arg_u64(a[2], "offset");
  // The hits to be skipped must be ranked too: offset 20 and limit 10 ask for 30 and use positions
  // 20 to 29. The sum is capped at SIZE_MAX, where a plain addition would wrap round to a small
  // number.
  const size_t wanted = offset > SIZE_MAX - limit ? SIZE_MAX : static_cast<size_t>(offset) + limit;
  std::vector<fts::ScoredDocument> hits = ranked(self, query, wanted);
  std::vector<int64_t> ids;
  // The start is capped at the number of hits, so offset 50 with 30 hits skips the loop and hands
  // on an empty id list.
  for (size_t i = static_cast<size_t>(std::min<uint64_t>(offset, hits.size())); i < hits.size() && ids.size() < limit;
       ++i) {
    ids.push_back(static_cast<int64_t>(hits[i].first));
  }
  return retrieve_many_to_dict(self, ids);
}

// Answers with the table's recorded entry as JSON text. It reads the record in the database
// directory, so it works without `_init_fts` on this object, and an entry that is missing or JSON
// null gives None.
PyObject* fts_table_config(ZarnStorage& self, PyObject* const*) {
  // Asked of the session directly, because current_table_name would raise where this method
  // answers None.
  const std::string table = self.session.selected_table();
  if (table.empty()) return none();
  const fs::path dir = self.session.database_dir();
  fts::Json doc = unwrap(fts::load_fts_config(dir), ErrorFamily::Runtime);
  if (!doc.is_object()) return none();
  auto it = doc.find(table);
  if (it == doc.end() || it->is_null()) return none();
  const std::string text = it->dump();
  return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyObject* get_fts_stats(ZarnStorage& self, PyObject* const*) {
  const std::string table = current_table_name(self);
  auto manager = manager_of(self);
  if (!manager) return none();
  std::optional<fts::FtsStats> stats = [&]() -> std::optional<fts::FtsStats> {
    nb::gil_scoped_release release;
    // Asks the manager itself instead of going through engine_of, and an engine that cannot be had
    // gives None, not an exception.
    Result<std::shared_ptr<FtsEngine>> engine = manager->get_engine(table);
    if (!engine.ok()) return std::nullopt;
    // Both counts are taken under one shared lock, so they describe the same state of the index.
    std::shared_lock lock((*engine)->index_lock);
    return fts::fts_index_stats((*engine)->index);
  }();
  if (!stats) return none();
  return checked(Py_BuildValue("(KK)", static_cast<unsigned long long>(stats->doc_count),
                               static_cast<unsigned long long>(stats->term_count)));
}

// Tells whether `_init_fts` ran on this object, not whether the selected table has an index; no
// table need be selected. Py_NewRef is there because the caller receives a reference of its own.
PyObject* is_fts_enabled(ZarnStorage& self, PyObject* const*) {
  return Py_NewRef(manager_of(self) ? Py_True : Py_False);
}

// Answers with the fields remembered on this object, not with the record that fts_table_config
// reads. Fields init_fts took over from the record are not remembered, so None is still the answer
// after such a call.
PyObject* get_fts_config(ZarnStorage& self, PyObject* const*) {
  const std::string table = current_table_name(self);
  // The guard is held until the return because `it` points into the map; a writer could otherwise
  // erase the entry while the list is being built.
  auto fields = self.fts_index_fields.read();
  auto it = fields->find(table);
  if (it == fields->end()) return none();
  PyRef list(checked(PyList_New(static_cast<Py_ssize_t>(it->second.size()))));
  for (size_t i = 0; i < it->second.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    checked(PyUnicode_FromStringAndSize(it->second[i].data(),
                                                        static_cast<Py_ssize_t>(it->second[i].size()))));
  }
  return list.release();
}

// Splits the texts into terms with the engine's own settings, looks each one up and answers how
// many have at least one document.
PyObject* fts_warmup(ZarnStorage& self, PyObject* const* a) {
  const std::vector<std::string> texts = arg_text_list(a[0], "terms");
  const std::string table = current_table_name(self);
  auto manager = manager_of(self);
  if (!manager) return checked(PyLong_FromLong(0));
  auto engine = engine_of(self, *manager, table);
  const fts::FtsEngineConfig config = engine->config_copy();
  // A set, so a term that occurs in several of the texts is looked up and counted once.
  std::set<std::string> terms;
  for (const std::string& t : texts) {
    for (std::string& term : fts::analyze_text(t, config.max_ngram, config.min_token_len).terms) terms.insert(term);
  }
  size_t found = 0;
  // Taken only after the texts are analysed, which does not touch the index; writers wait just for
  // the lookups.
  std::shared_lock lock(engine->index_lock);
  for (const std::string& term : terms) {
    Result<fts::DocSet> postings = fts::fts_index_term_postings(engine->index, term);
    // The condition adds 1 or 0, so a lookup that fails counts as not found instead of raising.
    found += postings.ok() && !fts::no_docs(postings.value());
  }
  return checked(PyLong_FromSize_t(found));
}

// An array's order is the order of `a[]` in its handler, so `lazy_load` here is a[1] in init_fts.
// The flag marks an argument that may be left out. The handler then sees null and applies the
// default itself, so a default written here has to agree with the handler, as "1" for
// `min_results` does in fuzzy_search_text.
constexpr Param kInit[] = {{"index_fields", true}, {"lazy_load", true, "False"}, {"cache_size", true, "10000"}};
constexpr Param kIdText[] = {{"id"}, {"text"}};
constexpr Param kId[] = {{"id"}};
constexpr Param kIdData[] = {{"id"}, {"data"}};
constexpr Param kIdsColumns[] = {{"ids"}, {"columns"}};
constexpr Param kFuzzy[] = {{"threshold"}, {"max_distance"}, {"max_candidates"}};
constexpr Param kDeleteFiles[] = {{"delete_files", true, "False"}};
constexpr Param kSearch[] = {{"query"}, {"limit", true}};
constexpr Param kTerms[] = {{"terms"}};
constexpr Param kFuzzySearch[] = {{"query"}, {"limit", true}, {"min_results", true, "1"}, {"max_distance", true}};
constexpr Param kSearchRetrieve[] = {{"query"}, {"limit", true}, {"offset", true, "0"}};
// Each spec holds the Python name, the parameter array, its length and the handler. The length is
// written by hand and must follow the array, since handlers index `a[]` up to it; a method without
// parameters has null and 0.
constexpr MethodSpec kInitFts{"_init_fts", kInit, 3, init_fts};
constexpr MethodSpec kFtsIndex{"_fts_index", kIdText, 2, fts_index};
constexpr MethodSpec kFtsRemove{"_fts_remove", kId, 1, fts_remove};
constexpr MethodSpec kIndexForFts{"index_for_fts", kIdData, 2, index_for_fts};
constexpr MethodSpec kFtsIndexColumns{"_fts_index_columns", kIdsColumns, 2, fts_index_columns};
constexpr MethodSpec kFtsSetFuzzy{"_fts_set_fuzzy_config", kFuzzy, 3, fts_set_fuzzy_config};
constexpr MethodSpec kFtsRemoveEngine{"_fts_remove_engine", kDeleteFiles, 1, fts_remove_engine};
constexpr MethodSpec kFtsFlush{"_fts_flush", nullptr, 0, fts_write_snapshot<false>};
constexpr MethodSpec kFtsCompact{"_fts_compact", nullptr, 0, fts_write_snapshot<true>};
constexpr MethodSpec kSearchText{"search_text", kSearch, 2, search_text};
constexpr MethodSpec kFuzzySearchText{"fuzzy_search_text", kFuzzySearch, 4, fuzzy_search_text};
constexpr MethodSpec kSearchAndRetrieve{"search_and_retrieve", kSearchRetrieve, 3, search_and_retrieve};
constexpr MethodSpec kFtsTableConfig{"_fts_table_config", nullptr, 0, fts_table_config};
constexpr MethodSpec kGetFtsStats{"get_fts_stats", nullptr, 0, get_fts_stats};
constexpr MethodSpec kIsFtsEnabled{"_is_fts_enabled", nullptr, 0, is_fts_enabled};
constexpr MethodSpec kGetFtsConfig{"_get_fts_config", nullptr, 0, get_fts_config};
constexpr MethodSpec kFtsWarmup{"_fts_warmup", kTerms, 1, fts_warmup};

}  // namespace

// The specs are passed as template arguments, which is why they are constexpr. A new handler needs
// its spec added to this chain as well, before install() puts the group on the class.
void install_fts_methods(nb::handle cls) {
  MethodGroup group;
  group.add<kInitFts>()
      .add<kFtsIndex>()
      .add<kFtsRemove>()
      .add<kIndexForFts>()
      .add<kFtsIndexColumns>()
      .add<kFtsSetFuzzy>()
      .add<kFtsRemoveEngine>()
      .add<kFtsFlush>()
      .add<kFtsCompact>()
      .add<kSearchText>()
      .add<kFuzzySearchText>()
      .add<kSearchAndRetrieve>()
      .add<kFtsTableConfig>()
      .add<kGetFtsStats>()
      .add<kIsFtsEnabled>()
      .add<kGetFtsConfig>()
      .add<kFtsWarmup>();
  group.install(cls);
}

}  // namespace zarn::python
