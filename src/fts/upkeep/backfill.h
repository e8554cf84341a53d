// Filling a table's full-text index from the table's rows: the back-fill of
// a new index, its rebuild, and the texts of rows that writes changed.
//
// Contract: rows in the file, in the pending-row log and in memory are all
// seen, with pending deletes and cell updates applied, as the table's general
// read gives them. A read of every row takes the stored rows' texts straight
// from the mapped row groups where it can (the rows, their order and texts
// are the general read's); otherwise, and for a few rows, the general read. The fields are the given column names
// (none: every String column in schema order); a column that is not text is
// indexed through its UTF-8 cast, a null cell as the empty text. Nothing is
// handed to the engine unless the whole read succeeded.
#pragma once

#include <arrow/array.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "fts/engine.h"

namespace zarn::fts {

using FieldList = std::optional<std::vector<std::string>>;

// The ids and texts read; the text views point into `arrays` and `owners`.
struct TableTexts {
  std::vector<uint64_t> ids;
  std::vector<TextColumn> columns;
  std::vector<std::shared_ptr<arrow::Array>> arrays;
  std::vector<std::shared_ptr<const void>> owners;
};

// How a read of every row reached the stored rows: straight from the mapped
// row groups, or through the general read.
enum class TextRoad : uint8_t { Mapped, General };

// Where the rows of `only` are looked for first: among the last rows of the
// table (rows just stored) or one by one (a few changed rows).
enum class RowsHint : uint8_t { None, NewRows, ChangedRows };

// The live rows of the table (all, or only the ids in `only`). A table that
// does not exist has no rows. The hint only picks the cheaper read; the
// answer is the whole table read's.
Result<TableTexts> read_table_texts(const std::filesystem::path& table_path, const FieldList& fields,
                                    const std::unordered_set<uint64_t>* only = nullptr,
                                    RowsHint hint = RowsHint::None);

// Every live row of the table, as read_table_texts without `only`. With
// `general_only` the general read serves it (tests compare the two roads);
// `road`, when given, tells which road served it.
Result<TableTexts> read_all_table_texts(const std::filesystem::path& table_path, const FieldList& fields,
                                        bool general_only, TextRoad* road = nullptr);

// Indexes every live row of the table into the engine and answers how many.
Result<uint64_t> fts_backfill_table(const std::filesystem::path& table_path, const FieldList& fields,
                                    FtsEngine& engine);

}  // namespace zarn::fts
