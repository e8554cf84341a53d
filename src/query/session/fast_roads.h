// The session's fast roads: simple SELECT shapes, told from the text's
// signature, answered by the storage reads before any parsing. Each answers
// exactly what the executor would, in every state the table's rows can be
// in, or declines and the text takes the executor road. They are the
// "python" family of routes (the name they were born under): with
// `zarn_python_routes` (or `zarn_all_routes`) off in the session every one
// declines, and none runs inside a transaction (the session's test).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "query/executor/core/context.h"
#include "query/executor/core/query_signature.h"

namespace arrow {
class RecordBatch;
}

namespace zarn::query {

// Whether the signature is a shape some fast road may answer (a cheap test
// before the roads are set up).
bool has_fast_road(const QuerySignature& signature, bool heads_only);

// The answer of a fast road as one batch, or null when none answers, read
// in the context (its database directory and selected table). `heads_only`
// keeps to SELECT * ... LIMIT [OFFSET], whose batch is the executor's to the
// types and their nullability (an Arrow stream shows them; the executor's
// filters declare nullability by the road they take).
std::shared_ptr<arrow::RecordBatch> fast_road_batch(const ExecutionContext& ctx, std::string_view sql,
                                                    const QuerySignature& signature, bool heads_only);

// How many answers the fast roads gave in this process (for tests that check
// a road was taken).
uint64_t fast_road_answers();

}  // namespace zarn::query
