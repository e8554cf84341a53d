// The batched scan and the string filter reads against the general read:
// random tables with several row groups, deleted rows in them, and any mix
// of rows in the pending-row log, soft deletes, cell updates and rows held in
// memory.
#include "storage/reads/batched_scan.h"
#include "storage/reads/filtered/string_filter_reads.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "storage/table/merging_reader.h"
#include "storage/file/log/row_log_append.h"
#include "storage/file/write/persist.h"
#include "storage/table/table_writes.h"
#include "support/scratch_dir.h"
#include "support/table_file_builder.h"
#include "storage/table/table_row_log.h"

namespace zarn::storage {
namespace {

using data::Value;
using testing::ScratchDir;

// Compares the batched scan, the one-batch read for grouping and the string filter read with
// read_rows_to_arrow, on tables drawn from a seed. The builder writes and opens a file of row
// groups, then adds pending state; its flag for rows held in memory tells the batched test that
// the scan has to decline. Scanned batches and the general read go through the same batch filter,
// and rows are compared as text with columns sorted by name, so column order is free while row
// order is not. One generator feeds a whole seed, so an added or moved draw changes whatever is
// drawn after it.
struct Table {
  std::shared_ptr<TableStorage> s;
  bool memory_rows = false;
  bool pending = false;  // log rows, soft deletes or cell updates
};

// Numbers of group g lie in [10 g, 10 g + 10), so that zone maps tell the
// groups apart.
Value random_value(std::mt19937& rng, const std::string& column, bool nullable, int group) {
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  // A column that is not nullable draws no number here, so the flag also shifts the draws that
  // follow.
  if (nullable && pick(6) == 0) return Value::null();
  if (column == "i") return Value::int64(10 * group + pick(10));
  // Quarters are exact in binary, and the largest draw, 39 / 4 = 9.75, stays below the next
  // group's first number.
  if (column == "f") return Value::float64(10 * group + pick(40) / 4.0);
  if (column == "s") return Value::string("s" + std::to_string(pick(5)));
  return Value::boolean(pick(2) == 1);
}

ValueRow random_row(std::mt19937& rng, bool nullable, int group) {
  ValueRow row;
  for (const char* c : {"i", "f", "s", "b"}) row[c] = random_value(rng, c, nullable, group);
  return row;
}

// Row groups with zone maps and deleted rows; then, by the seed, pending
// state of every kind.
Table build(const ScratchDir& dir, std::mt19937& rng) {
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  const std::string path = (dir / "t.zarn").string();
  std::vector<testing::TestGroup> groups;
  uint64_t id = 1;
  // Some tables record their text in its dictionary form.
  const bool dictionary_text = pick(2) == 1;
  // One to four groups; ids run on across them, so they rise with the position in the file.
  for (int g = 0, count = 1 + pick(4); g < count; ++g) {
    testing::TestGroup group;
    ColumnData::Int64 i;
    ColumnData::Float64 f;
    // Offsets start with a 0, so n texts need n + 1 of them: after "s1" and "s4" they are 0, 2, 4.
    ColumnData::String s{{0}, {}};
    const uint64_t n = 1 + pick(30);
    ColumnData::Bool b{std::vector<uint8_t>(bitmap_bytes(n), 0), n};
    // One bitmap for each column, in the order the columns are listed below; a set bit marks a
    // NULL, row 10 being bit 2 of byte 1.
    group.nulls.assign(4, std::vector<uint8_t>(bitmap_bytes(n), 0));
    for (uint64_t r = 0; r < n; ++r) {
      group.ids.push_back(id++);
      // Drawn without NULLs because the bitmaps carry them: a NULL cell still has a value under
      // it, which a read that ignores the bitmap would show.
      i.values.push_back(random_value(rng, "i", false, g).as_int64());
      f.values.push_back(random_value(rng, "f", false, g).as_float64());
      const std::string text = random_value(rng, "s", false, g).as_string();
      s.data.insert(s.data.end(), text.begin(), text.end());
      s.offsets.push_back(s.data.size());
      if (pick(2)) b.data[r / 8] |= uint8_t(1u << (r % 8));
      for (auto& nulls : group.nulls)
        if (pick(8) == 0) nulls[r / 8] |= uint8_t(1u << (r % 8));
      // Positions within the group, not ids, and in rising order.
      if (pick(8) == 0) group.deleted.push_back(r);
    }
    ColumnData text = ColumnData(s);
    // The column's form and the type code in the schema below follow the same flag and have to
    // change together.
    if (dictionary_text) text = *text.build_string_dict();
    group.columns = {i, f, text, b};
    groups.push_back(group);
  }
  testing::write_bytes(path, testing::build_table_file(
                                 testing::make_schema({{"i", type_code::kInt64}, {"f", type_code::kFloat64},
                                                       {"s", dictionary_text ? type_code::kStringDict : type_code::kString},
                                                       {"b", type_code::kBool}}),
                                 groups));
  Table t;
  auto opened = open_table_storage(path, Durability::Fast);
  EXPECT_TRUE(opened.ok()) << opened.error().message;
  // The table goes back without storage, which each caller asserts on before use.
  if (!opened.ok()) return t;
  t.s = *opened;
  // Taken before any rows are added, so the ids drawn below run from 1 to this value whatever the
  // log receives later.
  const uint64_t max_id = t.s->file_object().next_id();
  auto some_ids = [&] {
    std::vector<uint64_t> ids;
    // One to six ids, possibly the same one twice or that of a row the file already marks as
    // deleted.
    for (int k = pick(6); k >= 0; --k) ids.push_back(1 + pick(int(max_id)));
    return ids;
  };
  if (pick(2)) {
    std::vector<ValueRow> rows(1 + pick(5));
    // The file has at most groups 0 to 3, so a draw of 4 gives numbers from 40 up, outside the
    // ranges of all its groups.
    for (auto& row : rows) row = random_row(rng, false, pick(5));
    EXPECT_TRUE(append_delta_rows(*t.s, std::span<const ValueRow>(rows)).ok());
    t.pending = true;
  }
  if (pick(2)) {
    mark_rows_deleted(*t.s, some_ids());
    t.pending = true;
  }
  if (pick(2)) {
    std::vector<CellUpdate> updates;
    for (int k = pick(6); k >= 0; --k) {
      const char* columns[] = {"i", "f", "s", "b"};
      const std::string column = columns[pick(4)];
      // The value's group is drawn apart from the row's own, so an update can move a cell out of
      // its group's zone map: a row of group 0 set to 37 must still be found by i >= 30. The
      // braces also fix the order of the draws, id before value.
      updates.push_back({column, uint64_t(1 + pick(int(max_id))), random_value(rng, column, true, pick(5))});
    }
    record_delta_updates(*t.s, updates);
    t.pending = true;
  }
  // Kept to one table in five on average, because rows in memory make the batched scan decline and
  // leave its test only the group read to compare.
  if (pick(5) == 0) {
    std::vector<ValueRow> rows(1 + pick(3));
    for (auto& row : rows) row = random_row(rng, true, pick(5));
    EXPECT_TRUE(append_rows(*t.s, rows).ok());
    t.memory_rows = true;
  }
  return t;
}

// Gives a leaf at depth 0. Above that, three draws of five give a leaf and the others an AND or OR
// of two filters one level shallower, so depth 2 has at most four leaves.
ScanFilter random_filter(std::mt19937& rng, int depth) {
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  const std::string columns[] = {"i", "f", "s", "b"};
  const std::string column = columns[pick(4)];
  auto literal = [&] {
    // "s5" can be drawn here but is held by no row, so an equality with it has to select nothing.
    if (column == "s") return ScanLiteral::from_string("s" + std::to_string(pick(6)));
    if (column == "b") return ScanLiteral::from_bool(pick(2));
    // Literals run from -2 to 47.75, so some lie below every value; an integer column can meet a
    // fraction and a float column an integer.
    return pick(2) ? ScanLiteral::from_int(pick(50) - 2) : ScanLiteral::from_float((pick(200) - 8) / 4.0);
  };
  switch (depth > 0 ? pick(5) : pick(3)) {
    // Relies on the operators having the values 0 to 5; one added behind them is not drawn until
    // the 6 grows.
    case 0: return ScanFilter::Compare{column, ScanOperator(pick(6)), literal()};
    // The bounds are drawn independently, so the low one can exceed the high one, which leaves an
    // empty range.
    case 1: return ScanFilter::Range{column, ScanBound{literal(), pick(2) == 0}, ScanBound{literal(), pick(2) == 0}};
    case 2: return ScanFilter::In{column, {literal(), literal()}};
    case 3: return ScanFilter::both(random_filter(rng, depth - 1), random_filter(rng, depth - 1));
    default: return ScanFilter::either(random_filter(rng, depth - 1), random_filter(rng, depth - 1));
  }
}

// The rows of a batch as text, columns by name, for comparing roads.
std::vector<std::string> rows_text(const arrow::RecordBatch& b) {
  std::vector<int> order(b.num_columns());
  for (int c = 0; c < b.num_columns(); ++c) order[c] = c;
  // The roads may return the same columns in different orders; sorting indexes leaves the batch
  // itself as it is.
  std::sort(order.begin(), order.end(), [&](int x, int y) { return b.schema()->field(x)->name() < b.schema()->field(y)->name(); });
  std::vector<std::string> out;
  for (int64_t r = 0; r < b.num_rows(); ++r) {
    std::string row;
    for (int c : order) {
      auto scalar = b.column(c)->GetScalar(r);
      // Dictionary text reads as the text it stands for.
      if (scalar.ok() && (*scalar)->type->id() == arrow::Type::DICTIONARY)
        scalar = std::static_pointer_cast<arrow::DictionaryScalar>(*scalar)->GetEncodedValue();
      row += b.schema()->field(c)->name() + "=" + (scalar.ok() ? (*scalar)->ToString() : "?") + " ";
    }
    out.push_back(row);
  }
  return out;
}

// The filtered rows of a batch as text; none when the filter cannot be read.
std::optional<std::vector<std::string>> filtered_text(std::shared_ptr<arrow::RecordBatch> batch,
                                                      const ScanFilter& filter) {
  // A filter that cannot be evaluated gives no value, and the random test then skips the
  // comparison; a failure after this step fails the test.
  auto selected = filter_scan_batch(project_scan_batch(std::move(batch), 0), &filter);
  if (!selected.ok()) return std::nullopt;
  auto rows = scan_output_schema(std::move(selected).value());
  EXPECT_TRUE(rows.ok());
  return rows_text(**rows);
}

// The sources are read one after another into a single list, which must equal the filtered general
// read row by row. They therefore have to cover the table in order, without gaps or overlap.
TEST(ScanRoadsBatched, SourcesGiveWhatTheGeneralReadGives) {
  // Counted so that the test cannot pass by skipping its comparisons: both have a floor at the
  // end.
  int compared = 0, dictionary_batches = 0;
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ScratchDir dir;
    std::mt19937 rng(seed);
    Table t = build(dir, rng);
    ASSERT_TRUE(t.s);
    const std::vector<std::vector<std::string>> projections = {{}, {"s", "_id", "i"}, {"\"t\".\"f\"", "b"}};
    // Projection and filter depth follow q % 3 and the last argument of scan_batches follows q %
    // 4, so twelve queries meet each pair of them exactly once.
    for (int q = 0; q < 12; ++q) {
      const ScanFilter filter = random_filter(rng, q % 3);
      const auto& names = projections[q % 3];
      // Half the scans keep text a row group holds as a dictionary.
      BatchScanRequest request{names, &filter, q % 2 == 1};
      auto sources = scan_batches(*t.s, request, 1 + q % 4);
      // The cursors read only the file, so rows held in memory rule them out;
      // the one-batch read below must still see those rows.
      if (t.memory_rows)
        EXPECT_FALSE(sources.applicable());
      else
        ASSERT_TRUE(sources.ok()) << (sources.is_error() ? sources.error().message : "not applicable");
      std::vector<std::string> got;
      // With rows in memory there are no sources, and the list left empty must not be compared
      // with the general read.
      bool readable = !t.memory_rows;
      if (sources.ok())
      for (BatchSource& source : sources.value()) {
        for (;;) {
          auto batch = source.next();
          ASSERT_TRUE(batch.ok()) << batch.error().message;
          if (!*batch) break;
          for (const auto& column : (**batch)->columns())
            dictionary_batches += column->type_id() == arrow::Type::DICTIONARY;
          auto rows = filtered_text(**batch, filter);
          // One batch the filter cannot be evaluated on makes the whole query incomparable, since
          // its rows would be missing from the list.
          readable = readable && rows.has_value();
          if (rows) got.insert(got.end(), rows->begin(), rows->end());
        }
      }
      // The general read gets bare names, and no list at all where the request's empty list asks
      // for all columns.
      std::optional<std::vector<std::string>> plain_names;
      if (!names.empty()) {
        plain_names.emplace();
        for (const std::string& n : names) plain_names->emplace_back(bare_column_ref(n));
      }
      auto general = read_rows_to_arrow(*t.s, plain_names, 0, std::nullopt);
      ASSERT_TRUE(general.ok());
      auto want = filtered_text(*general, filter);
      // The one-batch read for GROUP BY, through the candidate rows when
      // nothing is pending.
      auto grouped = read_batches_for_group(*t.s, request);
      ASSERT_FALSE(grouped.is_error()) << grouped.error().message;
      // When the filter can be evaluated, the group read may not decline, not even for rows in
      // memory; otherwise only an error counts as a failure.
      if (want) {
        ASSERT_TRUE(grouped.ok());
        auto rows = scan_output_schema(std::move(grouped).value());
        ASSERT_TRUE(rows.ok());
        EXPECT_EQ(rows_text(**rows), *want) << "grouped query " << q;
      }
      if (!readable || !want) continue;
      ++compared;
      EXPECT_EQ(got, *want) << "query " << q;
    }
  }
  // Forty seeds with twelve queries make 480, of which more than 150 must really have been
  // compared.
  EXPECT_GT(compared, 150);
  EXPECT_GT(dictionary_batches, 5);
}

// A table that was never saved holds every row in memory and no row group:
// the one-batch read must not take the file's (empty) candidate set.
TEST(ScanRoadsBatched, GroupReadOfATableNeverSavedSeesItsRows) {
  ScratchDir dir;
  auto created = create_table_storage((dir / "fresh.zarn").string(), Durability::Fast,
                                      {{"i", type_code::kInt64}, {"s", type_code::kString}});
  ASSERT_TRUE(created.ok()) << created.error().message;
  std::vector<ValueRow> rows(3);
  for (int k = 0; k < 3; ++k) rows[k] = {{"i", Value::int64(k)}, {"s", Value::string("x")}};
  ASSERT_TRUE(append_rows(**created, rows).ok());
  const ScanFilter filter = ScanFilter::Compare{"i", ScanOperator::Ge, ScanLiteral::from_int(1)};
  auto grouped = read_batches_for_group(**created, BatchScanRequest{{"i"}, &filter});
  ASSERT_TRUE(grouped.ok());
  auto batch = scan_output_schema(std::move(grouped).value());
  ASSERT_TRUE(batch.ok());
  auto want = read_rows_to_arrow(**created, std::vector<std::string>{"i"}, 0, std::nullopt);
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(rows_text(**batch), *filtered_text(*want, filter));
  // Two empty results would also be equal; i >= 1 over 0, 1 and 2 has to leave two rows.
  EXPECT_EQ(rows_text(**batch).size(), 2u);
}

TEST(ScanRoadsBatched, RequestsTheScanCannotServe) {
  ScratchDir dir;
  // Another seed could give a table with rows in memory, which the batched scan declines, while
  // the scan of the ids below is asserted to open.
  std::mt19937 rng(7);
  Table t = build(dir, rng);
  ASSERT_TRUE(t.s);
  const ScanFilter on_missing = ScanFilter::Compare{"missing", ScanOperator::Eq, ScanLiteral::from_int(1)};
  const ScanFilter on_ids = ScanFilter::IsNull{"_id", false};
  for (const BatchScanRequest& request : {BatchScanRequest{{"missing"}, nullptr}, BatchScanRequest{{}, &on_missing},
                                          BatchScanRequest{{"i"}, &on_ids}}) {
    // scan_batches answers not applicable, while open_batch_scan reports the same as a success
    // that holds no source. Neither is an error.
    EXPECT_FALSE(scan_batches(*t.s, request, 2).applicable());
    auto one = open_batch_scan(*t.s, request);
    ASSERT_TRUE(one.ok());
    EXPECT_FALSE(one->has_value());
  }
  // Only "_id": the row ids of the general read.
  auto ids = open_batch_scan(*t.s, BatchScanRequest{{"\"t\".\"_id\""}, nullptr});
  ASSERT_TRUE(ids.ok() && ids->has_value());
  std::vector<std::string> got;
  for (;;) {
    auto batch = (*ids)->next();
    ASSERT_TRUE(batch.ok());
    if (!*batch) break;
    EXPECT_EQ((**batch)->num_columns(), 1);
    for (const auto& row : rows_text(***batch)) got.push_back(row);
  }
  auto general = read_rows_to_arrow(*t.s, std::vector<std::string>{"_id"}, 0, std::nullopt);
  ASSERT_TRUE(general.ok());
  EXPECT_EQ(got, rows_text(**general));
}

// ---- string filter reads --------------------------------------------------------

std::optional<std::string> text_at(const arrow::Array& a, int64_t r) {
  // A NULL gives no value, which equals no text, so a NULL row never passes the equality used
  // below.
  if (a.IsNull(r)) return std::nullopt;
  if (a.type_id() == arrow::Type::DICTIONARY) {
    const auto& d = static_cast<const arrow::DictionaryArray&>(a);
    // Follows the index into the dictionary's values and asks again there, so a NULL entry of the
    // dictionary counts as NULL too.
    return text_at(*d.dictionary(), d.GetValueIndex(r));
  }
  return std::string(static_cast<const arrow::StringArray&>(a).GetView(r));
}

// The general read's rows that pass `keep`, windowed, as text of the
// columns `names` ("_id" included when named).
std::vector<std::string> naive_window(TableStorage& s, const std::vector<std::string>& names,
                                      const std::function<bool(const arrow::RecordBatch&, int64_t)>& keep,
                                      uint64_t limit, uint64_t offset) {
  // Reads all columns, since the column that keep looks at may be absent from names.
  auto all = read_rows_to_arrow(s, std::nullopt, 0, std::nullopt);
  EXPECT_TRUE(all.ok());
  std::vector<int64_t> rows;
  for (int64_t r = 0; r < (*all)->num_rows(); ++r)
    if (keep(**all, r)) rows.push_back(r);
  std::vector<std::string> out;
  // Subtracts instead of adding offset and limit, whose sum can wrap: UINT64_MAX - 1 plus 3 would
  // be 1. As k starts at offset, the difference starts at 0; offset 2 with limit 3 takes matches
  // 2, 3 and 4, counted from 0.
  for (uint64_t k = offset; k < rows.size() && k - offset < limit; ++k) {
    arrow::FieldVector fields;
    arrow::ArrayVector arrays;
    for (const std::string& n : names) {
      fields.push_back((*all)->schema()->GetFieldByName(n));
      arrays.push_back((*all)->GetColumnByName(n)->Slice(rows[k], 1));
    }
    const auto texts = rows_text(*arrow::RecordBatch::Make(arrow::schema(fields), 1, arrays));
    out.push_back(texts.at(0));
  }
  return out;
}

// Unlike the batched scan, this read must answer for every table, rows in memory included. Its
// window counts matches as they stand after pending deletes and updates, because the expected rows
// come from the general read.
TEST(ScanRoadsStringFilter, WindowsOfExactMatchesOverPendingState) {
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ScratchDir dir;
    std::mt19937 rng(seed);
    Table t = build(dir, rng);
    ASSERT_TRUE(t.s);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    for (int q = 0; q < 10; ++q) {
      const std::string value = "s" + std::to_string(pick(6));
      const uint64_t limits[] = {0, 1, 3, UINT64_MAX};
      // About one offset in three lies near the top of the range, where adding a limit could wrap;
      // the others are 0 to 3 and can fall inside the matches.
      const uint64_t limit = limits[pick(4)], offset = pick(3) == 0 ? UINT64_MAX - 1 : pick(4);
      // Two of the three leave out the filter's column, which then has to be tested without being
      // returned.
      const std::vector<std::vector<std::string>> projections = {{"b", "_id", "s"}, {"i", "f"}, {"_id"}};
      const auto& projection = projections[pick(3)];
      auto got = read_string_filter(*t.s, projection, "s", value, limit, offset);
      ASSERT_TRUE(got.ok()) << got.error().message;
      auto is_value = [&](const arrow::RecordBatch& b, int64_t r) { return text_at(*b.GetColumnByName("s"), r) == value; };
      EXPECT_EQ(rows_text(**got), naive_window(*t.s, projection, is_value, limit, offset)) << value;
    }
  }
}

TEST(ScanRoadsStringFilter, ColumnsAndOperatorsItCannotRead) {
  ScratchDir dir;
  std::mt19937 rng(3);
  Table t = build(dir, rng);
  ASSERT_TRUE(t.s);
  // An unknown filter column is an error here, whereas the batched scan only declines it.
  EXPECT_EQ(read_string_filter(*t.s, std::nullopt, "missing", "a", 5, 0).error(), not_found("Filter column: missing"));
  EXPECT_EQ(read_string_filter(*t.s, std::nullopt, "i", "a", 5, 0).error(),
            invalid_input("String filter requires string column"));
}

}  // namespace
}  // namespace zarn::storage
