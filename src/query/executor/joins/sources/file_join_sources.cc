/*
 * Dispatches on the kind of FROM item, runs the matching reader to the end, and pairs the
 * resulting batch with the item's alias.
 */
#include "query/executor/joins/sources/file_join_sources.h"

#include <arrow/api.h>

#include "query/executor/files/file_sources.h"
#include "query/executor/select/vector_topk.h"

namespace zarn::query::joins {

std::optional<Result<FileJoinSource>> read_file_join_source(const sql::FromItem& item,
                                                            const std::filesystem::path& default_table_path) {
  std::optional<std::string> alias;
  // Stays empty only on the path that returns early, so the dereferences after the branches always
  // find a result.
  std::optional<Result<std::shared_ptr<arrow::RecordBatch>>> rows;
  if (const auto* f = item.as<sql::FromItem::DirectFile>()) {
    alias = f->alias;
    rows = files::read_from_item(item, {});
  } else if (const auto* f = item.as<sql::FromItem::TableFunction>()) {
    alias = f->alias;
    rows = files::read_from_item(item, {});
  } else if (const auto* t = item.as<sql::FromItem::TopkDistance>()) {
    alias = t->alias;
    rows = execute_topk_distance(default_table_path, *t);
  } else {
    // An empty optional means the item is of another kind; a failed read is instead an error held
    // inside the optional.
    return std::nullopt;
  }
  if (!rows->ok()) return Result<FileJoinSource>(std::move(*rows).error());
  return Result<FileJoinSource>(FileJoinSource{std::move(*rows).value(), std::move(alias)});
}

}  // namespace zarn::query::joins
