// The types of a statement's parameters that the client left undeclared,
// read from their context as PostgreSQL reads them: a placeholder compared
// with a column ("aid = $1", "$1 < t.score") takes that column's type when
// the column is an integer, floating-point or Boolean one of a table the
// statement names. Its value then enters the SQL as a literal of that type
// (checked, unquoted), as the same statement written with a literal would
// have it, so the lookup takes the same road; a value that does not read as
// that type is refused (22P02). Any other parameter keeps no type and
// enters as quoted text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/type_fwd.h>

namespace zarn::server::pg {

// A table's columns (none when it cannot be read).
using FieldsOf = std::function<std::vector<std::shared_ptr<arrow::Field>>(const std::string& table)>;

// The declared types, extended to `count` parameters, with each undeclared
// (0 or unknown) one that a comparison with a column gives a type replaced
// by that type's OID. Tables are asked for only when some placeholder has
// such a context.
std::vector<int32_t> inferred_parameter_types(std::string_view sql, std::vector<int32_t> declared, int32_t count,
                                              const FieldsOf& fields_of);

}  // namespace zarn::server::pg
