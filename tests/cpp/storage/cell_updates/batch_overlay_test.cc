/*
 * Checks how pending cell updates and row deletions held in a DeltaStore show up in Arrow record
 * batches. The tests build a small batch and a store, merge the two, and compare the result column
 * by column or by pointer. apply_delta_to_batch gets the row ids as a separate list parallel to
 * the rows, while merge_scanned_batch reads them from the batch's own _id column. The stores live
 * in memory only: nothing here saves or loads one.
 */
#include <gtest/gtest.h>

#include <arrow/api.h>
#include <arrow/json/from_string.h>

#include "storage/cell_updates/batch_overlay.h"

namespace zarn::storage {
namespace {

using data::Value;

// ValueOrDie aborts the whole test program on malformed JSON, so a typo in a literal does not show
// up as an ordinary test failure.
std::shared_ptr<arrow::Array> json_array(const std::shared_ptr<arrow::DataType>& type, const std::string& json) {
  return arrow::json::ArrayFromJSONString(type, json).ValueOrDie();
}

std::shared_ptr<arrow::DataType> vec_type() { return arrow::fixed_size_list(arrow::float32(), 2); }
// The int32 keys matter: a dictionary with int8 keys is refused once its column has an update, as
// a later test shows.
std::shared_ptr<arrow::DataType> dict_type() { return arrow::dictionary(arrow::int32(), arrow::utf8()); }

// Rows with the ids 1, 2, 3, 4 and one column of every kind the reads produce.
std::shared_ptr<arrow::RecordBatch> sample_batch() {
  // The keys index into the two words, so the rows read x, y, x, null.
  auto dict = arrow::json::DictArrayFromJSONString(dict_type(), "[0, 1, 0, null]", R"(["x", "y"])").ValueOrDie();
  auto meta = arrow::key_value_metadata({"origin"}, {"file"});
  // City is declared non-nullable and with metadata so that a test can see both change when the
  // column is turned into plain text.
  auto schema = arrow::schema(
      {arrow::field("i", arrow::int64()), arrow::field("f", arrow::float64()), arrow::field("b", arrow::boolean()),
       arrow::field("s", arrow::utf8()), arrow::field("City", dict_type(), false, meta),
       arrow::field("bin", arrow::binary()), arrow::field("vec", vec_type()), arrow::field("u", arrow::uint64())},
      meta);
  return arrow::RecordBatch::Make(
      schema, 4,
      {json_array(arrow::int64(), "[10, 20, null, 40]"), json_array(arrow::float64(), "[1.5, 2.5, 3.5, null]"),
       json_array(arrow::boolean(), "[true, false, true, false]"), json_array(arrow::utf8(), R"(["a", "b", null, "d"])"),
       dict, json_array(arrow::binary(), R"(["p", "q", "r", "s"])"),
       json_array(vec_type(), "[[1, 2], [3, 4], [5, 6], [7, 8]]"), json_array(arrow::uint64(), "[1, 2, 3, 4]")});
}

// Parallel to the rows of sample_batch: the id at position n belongs to row n, and the two lengths
// must agree for a merge to happen.
const std::vector<uint64_t> kIds = {1, 2, 3, 4};

// Equals also compares the types, so a dictionary column does not pass for a Utf8 one with the
// same text. A failed ASSERT leaves only this helper; the calling test goes on.
void expect_column(const arrow::RecordBatch& batch, const std::string& name,
                   const std::shared_ptr<arrow::DataType>& type, const std::string& json) {
  auto column = batch.GetColumnByName(name);
  ASSERT_TRUE(column) << name;
  auto want = json_array(type, json);
  EXPECT_TRUE(column->Equals(*want)) << name << ": " << column->ToString() << " want " << want->ToString();
}

TEST(DeltaMerge, UpdatesAndDeletesEveryColumnKind) {
  DeltaStore store("t.zarn");
  store.delete_rows({2});
  store.put_row(1, {{"i", Value::int32(-5)},
                    {"f", Value::int32(-5)},
                    {"b", Value::boolean(false)},
                    {"s", Value::string("A")},
                    {"City", Value::string("z")},
                    {"bin", Value::binary({1})},
                    {"vec", Value::fixed_list_of(std::vector<float>{9, 9})},
                    {"u", Value::int64(-1)}});
  // Row 3 gets values of the wrong kind for i, f, s and City. Its b, bin, vec and u have no update
  // and must keep their stored values.
  store.put_row(3, {{"i", Value::string("x")}, {"f", Value::timestamp(7)}, {"s", Value::int64(1)},
                    {"City", Value::int64(1)}});
  // 2^63 is one more than int64 can hold, so i reads as null, whereas the float32 0.5 widens
  // exactly into the float64 column.
  store.put_row(4, {{"i", Value::uint64(1ull << 63)}, {"f", Value::float32(0.5f)}, {"u", Value::string("x")},
                    {"b", Value::int8(1)}});

  auto merged = apply_delta_to_batch(sample_batch(), store, kIds);
  ASSERT_TRUE(merged.ok()) << merged.error().message;
  const auto& out = **merged;
  ASSERT_EQ(out.num_rows(), 3);
  expect_column(out, "i", arrow::int64(), "[-5, null, null]");
  expect_column(out, "f", arrow::float64(), "[-5.0, null, 0.5]");
  expect_column(out, "b", arrow::boolean(), "[false, true, null]");
  expect_column(out, "s", arrow::utf8(), R"(["A", null, "d"])");
  // Row 3 stores "x", so its null comes from the integer update; the null of row 4 was already
  // stored.
  expect_column(out, "City", arrow::utf8(), R"(["z", null, null])");
  expect_column(out, "bin", arrow::binary(), R"(["\u0001", "r", "s"])");
  expect_column(out, "vec", vec_type(), "[[9, 9], [5, 6], [7, 8]]");
  // The int64 -1 is not turned into null in an unsigned column: it wraps to 2^64 - 1.
  expect_column(out, "u", arrow::uint64(), "[18446744073709551615, 3, null]");
  // Fields that keep their type keep their definition; the dictionary column
  // became a plain nullable Utf8 field; the schema lost its metadata.
  EXPECT_TRUE(out.schema()->field(0)->Equals(sample_batch()->schema()->field(0)));
  // The final true makes the comparison include field metadata, so this also proves that the field
  // lost its own.
  EXPECT_TRUE(out.schema()->field(4)->Equals(arrow::field("City", arrow::utf8(), true), true));
  EXPECT_FALSE(out.schema()->HasMetadata());
}

// Pending cells of dates, timestamps, 32-bit numbers and bytes are shown
// like every other kind; a value the column cannot hold reads as NULL.
TEST(DeltaMerge, DatesTimestampsNarrowNumbersAndBytesShowTheirUpdates) {
  auto ts = arrow::timestamp(arrow::TimeUnit::MICRO);
  auto schema = arrow::schema({arrow::field("d", arrow::date32()), arrow::field("t", ts),
                               arrow::field("n", arrow::int32()), arrow::field("g", arrow::float32()),
                               arrow::field("lb", arrow::large_binary())});
  auto batch = arrow::RecordBatch::Make(
      schema, 2,
      {json_array(arrow::date32(), "[1, 2]"), json_array(ts, "[10, 20]"), json_array(arrow::int32(), "[5, 6]"),
       json_array(arrow::float32(), "[0.5, 1.5]"), json_array(arrow::large_binary(), R"(["a", "b"])")});
  DeltaStore store("t.zarn");
  store.put_row(1, {{"d", Value::date(20000)}, {"t", Value::timestamp(99)}, {"n", Value::int64(-7)},
                    {"g", Value::float64(2.5)}, {"lb", Value::blob({7, 8})}});
  // 2^40 does not fit into int32, so n becomes null. Row 2 has no update for t, g and lb, which
  // keep 20, 1.5 and "b".
  store.put_row(2, {{"d", Value::string("x")}, {"n", Value::int64(1ll << 40)}});
  auto merged = apply_delta_to_batch(batch, store, std::vector<uint64_t>{1, 2});
  ASSERT_TRUE(merged.ok()) << merged.error().message;
  expect_column(**merged, "d", arrow::date32(), "[20000, null]");
  expect_column(**merged, "t", ts, "[99, 20]");
  expect_column(**merged, "n", arrow::int32(), "[-7, null]");
  expect_column(**merged, "g", arrow::float32(), "[2.5, 1.5]");
  // The JSON escapes stand for the bytes 7 and 8 of the update.
  expect_column(**merged, "lb", arrow::large_binary(), R"(["\u0007\b", "b"])");
}

TEST(DeltaMerge, DictionaryColumnStaysEncodedWithoutUpdatesAndMatchesUpdatesByCase) {
  DeltaStore store("t.zarn");
  store.delete_rows({1});
  auto merged = apply_delta_to_batch(sample_batch(), store, kIds);
  ASSERT_TRUE(merged.ok());
  auto city = (*merged)->GetColumnByName("City");
  EXPECT_EQ(city->type_id(), arrow::Type::DICTIONARY);
  EXPECT_EQ(city->length(), 3);

  // An update under another letter case turns the column into Utf8, but the
  // cell keeps its stored text: the per-row lookup compares names exactly.
  store.put(3, "city", Value::string("changed"));
  merged = apply_delta_to_batch(sample_batch(), store, kIds);
  ASSERT_TRUE(merged.ok());
  // Id 1 is still deleted, so the rows are ids 2, 3 and 4; id 3 shows its stored "x" and not
  // "changed".
  expect_column(**merged, "City", arrow::utf8(), R"(["y", "x", null])");
}

TEST(DeltaMerge, UnchangedWhenNothingApplies) {
  auto batch = sample_batch();
  DeltaStore empty("t.zarn");
  // Comparing pointers proves that the very same batch comes back, not an equal copy.
  EXPECT_EQ(apply_delta_to_batch(batch, empty, kIds)->get(), batch.get());

  DeltaStore store("t.zarn");
  store.delete_rows({1});
  // Two ids for four rows cannot be matched up, so the batch comes back untouched even though id 1
  // is deleted.
  const std::vector<uint64_t> too_few = {1, 2};
  EXPECT_EQ(apply_delta_to_batch(batch, store, too_few)->get(), batch.get());
}

TEST(DeltaMerge, EveryRowDeletedGivesAnEmptyBatchOfTheSameSchema) {
  DeltaStore store("t.zarn");
  store.delete_rows(kIds);
  auto merged = apply_delta_to_batch(sample_batch(), store, kIds);
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ((*merged)->num_rows(), 0);
  // Metadata is compared too: unlike a merge that leaves rows, this one keeps it, and City stays a
  // dictionary.
  EXPECT_TRUE((*merged)->schema()->Equals(*sample_batch()->schema(), true));
}

TEST(DeltaMerge, DictionaryWithOtherKeysIsAnError) {
  auto dict = arrow::json::DictArrayFromJSONString(arrow::dictionary(arrow::int8(), arrow::utf8()), "[0]", R"(["x"])")
                  .ValueOrDie();
  auto batch = arrow::RecordBatch::Make(arrow::schema({arrow::field("d", dict->type())}), 1, {dict});
  DeltaStore store("t.zarn");
  // The update is what forces the column to be decoded, and so what brings out the error.
  store.put(1, "d", Value::string("y"));
  const std::vector<uint64_t> ids = {1};
  auto merged = apply_delta_to_batch(batch, store, ids);
  ASSERT_FALSE(merged.ok());
  EXPECT_EQ(merged.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(merged.error().message, "expected dictionary array");
}

// The schema carries metadata so that callers can tell a batch passed through from one that was
// rebuilt.
std::shared_ptr<arrow::RecordBatch> scanned(const std::string& ids_json,
                                            std::shared_ptr<arrow::DataType> id_type = arrow::int64()) {
  auto schema = arrow::schema({arrow::field("_id", id_type), arrow::field("v", arrow::utf8())},
                              arrow::key_value_metadata({"k"}, {"v"}));
  auto v = json_array(arrow::utf8(), R"(["a", "b", "c"])");
  return arrow::RecordBatch::Make(schema, 3, {json_array(id_type, ids_json), v});
}

TEST(DeltaMerge, ScannedBatchesMergeOnlyWhenTouched) {
  DeltaStore store("t.zarn");
  store.delete_rows({5});

  // The false asks for the id column to be dropped, which leaves v alone; id 5 is deleted, so "b"
  // goes with it.
  auto holding = merge_scanned_batch(&store, false, scanned("[4, 5, 6]"));
  ASSERT_TRUE(holding.ok());
  ASSERT_EQ((*holding)->num_columns(), 1);
  expect_column(**holding, "v", arrow::utf8(), R"(["a", "c"])");

  // Untouched batches pass as they came (schema metadata included), the id
  // column kept or removed as asked; a null id counts as 0.
  for (const auto& batch : {scanned("[1, 2, 3]"), scanned("[null, 2, 3]")}) {
    auto kept = merge_scanned_batch(&store, true, batch);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept->get(), batch.get());
  }
  // With an update pending for id 0, the row with the null id is now touched and takes that value.
  store.put(0, "v", Value::string("zero"));
  auto null_id = merge_scanned_batch(&store, false, scanned("[null, 2, 3]"));
  expect_column(**null_id, "v", arrow::utf8(), R"(["zero", "b", "c"])");

  // An id column of another type is not merged, but still removed.
  auto other = merge_scanned_batch(&store, false, scanned("[4, 5, 6]", arrow::int32()));
  ASSERT_TRUE(other.ok());
  // Id 5 is among these int32 ids and deleted in the store, yet its row stays.
  EXPECT_EQ((*other)->num_rows(), 3);
  EXPECT_EQ((*other)->schema()->GetFieldIndex("_id"), -1);
  EXPECT_TRUE((*other)->schema()->HasMetadata());

  // Without a store there is nothing to merge, so the row with id 5 stays as well.
  auto no_store = merge_scanned_batch(nullptr, false, scanned("[4, 5, 6]"));
  EXPECT_EQ((*no_store)->num_rows(), 3);
}

}  // namespace
}  // namespace zarn::storage
