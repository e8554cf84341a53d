// A table's schema as stored (columns with their types, constraints,
// defaults and vector derivations), which statements check and convert
// values against, passed on as storage declares it.
#pragma once

#include "storage/file/format/header.h"
