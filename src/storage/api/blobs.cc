/*
 * Both reads open the table first and pass the opened object's file to the file layer's reader of
 * the same name; a failed open ends the call before any cell is read.
 */
#include "storage/api/blobs.h"

#include "storage/file/read/blob_cells.h"
#include "storage/table/table_storage.h"

namespace zarn::storage {

Result<std::optional<BlobBytes>> read_blob_cell(Table& table, const std::string& column, uint64_t id) {
  ZARN_ASSIGN_OR_RETURN(auto object, table.open());
  return read_blob_cell(object->file_object(), column, id);
}

Result<std::vector<std::optional<BlobBytes>>> read_blob_cells(Table& table, const std::string& column,
                                                              std::span<const uint64_t> ids) {
  ZARN_ASSIGN_OR_RETURN(auto object, table.open());
  return read_blob_cells(object->file_object(), column, ids);
}

}  // namespace zarn::storage
