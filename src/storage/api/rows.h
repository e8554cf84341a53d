// The forms in which rows cross the storage front door: a row read back
// (`Row`: "_id" first, then the columns in table order), a row to store
// (`ValueRow`: column name to value), rows given column by column
// (`TypedColumnBatch`), the column type codes, and what a write converts its
// values against (`WriteShape`); and the checks of the names a caller gives
// to tables and columns.
#pragma once

#include "storage/api/write_shape.h"
#include "storage/file/format/column_types.h"
#include "storage/file/format/value_conversion.h"
#include "storage/file/io/table_names.h"
#include "storage/file/log/row_log_append.h"
#include "storage/file/read/id_reads.h"
#include "storage/file/write/typed_insert.h"
