// A cell of an Arrow array that a read of the door answered, as a `Value`
// (storage/index/index_rows.h: arrow_value_at).
#pragma once

#include "storage/index/index_rows.h"
