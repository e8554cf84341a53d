// The storage layer's names for the shared UTF-8 checks.
#pragma once

#include "data/utf8.h"

namespace zarn::storage {

using data::is_valid_utf8;
using data::utf8_lossy;

}  // namespace zarn::storage
