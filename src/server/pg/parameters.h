// Bound values of the extended query protocol entering a statement. The
// engine has no server-side parameters, so each "$n" found outside strings,
// quoted names and comments is replaced by a literal of the value's type:
// numbers checked (a blank on each side, so
// that no '-' before it makes a comment), booleans as TRUE/FALSE, text (and every
// type without a literal of its own) as a quoted string, NaN and infinities
// as casts of quoted words. A value can never become SQL of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::server::pg {

struct BoundValue {
  std::optional<std::string> bytes;  // none: NULL
  bool binary = false;
  int32_t type_oid = 0;              // 0: unspecified
};

struct ParameterError {
  std::string sqlstate;
  std::string message;
};

// The SQL text with every placeholder replaced, or the first value's error
// (22P02 a value that does not read as its type, 22021 text that is not
// UTF-8, 22P03 a binary value of the wrong size, 0A000 a type whose values
// cannot enter SQL, 08P01 a placeholder without a value).
struct Substituted {
  std::string sql;
  std::optional<ParameterError> error;
};
// `literals`, when given, receives the literal of each value ("$n" at n - 1;
// empty for a value no placeholder takes).
Substituted substitute_parameters(std::string_view sql, const std::vector<BoundValue>& values,
                                  std::vector<std::string>* literals = nullptr);

// The literal for one value (exposed for tests).
Substituted literal_for(const BoundValue& value, uint32_t index);

}  // namespace zarn::server::pg
