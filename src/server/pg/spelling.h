// Client SQL in the engine's spelling. Drivers and tools write a few
// things the engine's grammar lacks: the session functions (version(),
// current_database(), current_schema, current_user, session_user,
// current_setting(name), pg_backend_pid(), set_config), a bound value's
// "::type" cast, and information_schema.columns (whose last word is one of
// the grammar's). These are rewritten outside quotes and comments; nothing
// else of the text changes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zarn::server::pg {

// The value SHOW and current_setting() give a setting (name in any case);
// the empty string for one this server does not know.
std::string setting_value(std::string_view name);

// What becomes of a literal's "::type": CAST(literal AS type) in an
// expression; the literal alone in an INSERT's VALUES (whose grammar takes
// literals only: the column's type decides, as for any literal there).
enum class LiteralCasts { AsCast, Dropped };

// The text rewritten: each session function as the literal it stands for
// (a select item that is the call alone named as PostgreSQL names it), a
// literal's "::type" as `casts` says, information_schema.columns with its
// last name quoted. None when nothing was rewritten.
std::optional<std::string> engine_spelling(std::string_view sql, LiteralCasts casts = LiteralCasts::AsCast);

}  // namespace zarn::server::pg
