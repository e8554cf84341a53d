// Date and time functions over dates carried as "YYYY-MM-DD[ HH:MM:SS]" text
// (UTC) and Unix seconds: field extraction, TO_DATE, DATE_ADD/DATE_SUB,
// ADD_MONTHS, DATEDIFF, MONTHS_BETWEEN, DATE_FORMAT, FROM_UNIXTIME,
// UNIX_TIMESTAMP and the clock functions. A row whose text is not a date
// gives NULL, never a made-up date.
#pragma once

#include "query/executor/expressions/functions/function_args.h"

namespace zarn::query {

Result<ArrayPtr> fn_date_field(const FunctionCall& call);  // YEAR ... SECOND
Result<ArrayPtr> fn_to_date(const FunctionCall& call);
Result<ArrayPtr> fn_date_add(const FunctionCall& call);  // DATE_ADD, DATE_SUB
Result<ArrayPtr> fn_add_months(const FunctionCall& call);
Result<ArrayPtr> fn_datediff(const FunctionCall& call);
Result<ArrayPtr> fn_months_between(const FunctionCall& call);
Result<ArrayPtr> fn_date_format(const FunctionCall& call);
Result<ArrayPtr> fn_from_unixtime(const FunctionCall& call);
Result<ArrayPtr> fn_unix_timestamp(const FunctionCall& call);
Result<ArrayPtr> fn_clock(const FunctionCall& call);  // CURRENT_DATE, CURRENT_TIMESTAMP, NOW

}  // namespace zarn::query
