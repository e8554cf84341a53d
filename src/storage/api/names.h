// The checks every table, database and column name passes before storage
// keeps it, which statements apply before they change anything; passed on
// as storage declares them.
#pragma once

#include "storage/file/io/table_names.h"
