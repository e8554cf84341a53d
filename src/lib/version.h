/*
 * Holds the version string that the module publishes to Python as __version__.
 */
#pragma once

namespace zarn {
inline constexpr const char* kVersion = "1.36.1";
}
