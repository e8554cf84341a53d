// The session's text roads: the stage of the route table walked where the
// session starts a read, before any parsing and before a table is bound.
// Each row answers a simple SELECT shape, told from the text's signature,
// from the table's storage exactly as the executor would in every state the
// table's rows can be in, or declines and the text takes the executor road.
// Two kinds of answer: the `_id` lookups and the one key an index holds once
// give the rows the table file holds (id_lookups.h; the Python object
// shapes them itself), the others a batch. They are the "python" family of
// routes (the name they were born under): with `zarn_python_routes` (or
// `zarn_all_routes`) off in the session every row declines; the session
// walks them outside transactions only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "query/executor/core/context.h"
#include "query/executor/core/query_signature.h"
#include "query/executor/routes/route_table.h"
#include "query/session/id_lookups.h"

namespace arrow {
class RecordBatch;
}

namespace zarn::query {

class Session;

// Who asks, and so which answers the walk may give.
enum class TextCaller : uint8_t {
  // SELECT * ... LIMIT [OFFSET] alone, whose batch is the executor's to the
  // types and their nullability (an Arrow stream shows them; the executor's
  // filters declare nullability by the road they take).
  Heads,
  // Every road that answers a batch (callers that read values only).
  Batches,
  // The stored rows of one `_id` or of one key an index holds once, then
  // every batch road (Python's `execute`).
  Execute,
  // The stored rows of `_id` lookups alone, several ids in id order
  // (Python's `execute_pk`).
  RowMode,
};

// A read text as the text roads see it: its signature, its caller, and the
// session it runs in.
class TextRead {
 public:
  TextRead(std::string_view sql, const QuerySignature& signature, TextCaller caller, const Session& session);

  std::string_view sql;
  const QuerySignature& signature;
  TextCaller caller;
  const Session& session;

  // The session's context, entered for the rest of the walk when a road
  // first asks (the lookups never need it).
  const ExecutionContext& context();

 private:
  std::optional<ExecutionContext> context_;
  std::optional<ExecutionContextGuard> entered_;
};

// A text road's answer: the rows the table file holds, or a batch.
struct TextAnswer {
  std::optional<StoredIdRows> rows;
  std::shared_ptr<arrow::RecordBatch> batch;
};

using TextRoadRow = RouteRowOf<TextRead, TextAnswer>;

// The text roads in the order they are tried.
std::span<const TextRoadRow> text_roads();

// Walks the text roads (walk_rows), each row's switch read from the
// session's variables; not applicable when none answers.
FastPath<TextAnswer> walk_text_roads(TextRead& read);

// How many batches the text roads answered in this process (for tests that
// check a road was taken).
uint64_t fast_road_answers();

}  // namespace zarn::query
