// The engine's failures with their fixed display texts (tables, columns,
// rows, parsing, formats), which layers above raise too so that a caller
// sees one text whichever layer refused.
#pragma once

#include "storage/engine/engine_error.h"
