/*
 * Evaluates an expression over dictionary-encoded text columns once per combination of their
 * values, then copies the answers out to the rows. A walk of the expression gathers the columns it
 * reads and rules out those whose answer needs more than the row. A small batch then holds one row
 * per combination, and an index maps each original row to its combination. When a column does not
 * fit or there are too many combinations, the path steps aside for the caller to evaluate
 * normally.
 */
#include "query/executor/expressions/dictionary_combination.h"

#include "common/arrow_support.h"
#include "common/memory.h"
#include "query/executor/expressions/evaluator.h"

namespace zarn::query {

using sql::SqlExpr;

namespace {

// Functions whose answer for a row is not a function of that row alone.
bool depends_on_more_than_the_row(const std::string& name) {
  std::string n = name;
  // Upper-cased so that `rand` matches RAND. The cast matters because toupper is undefined for
  // negative char values.
  for (auto& c : n) c = char(std::toupper(static_cast<unsigned char>(c)));
  static const char* const kNames[] = {"GROUP_CONCAT", "LISTAGG", "RAND", "RANDOM", "NOW", "CURRENT_TIMESTAMP",
                                       "CURRENT_DATE", "UNIX_TIMESTAMP", "COUNT", "SUM", "AVG", "MIN", "MAX"};
  for (const char* k : kNames)
    if (n == k) return true;
  return false;
}

// The name a column is looked up by in the batch: only the part after the last dot stays, so
// `t.city` gives `city`.
std::string combination_name(const std::string& written) {
  std::string n = trim_quotes(written);
  const size_t dot = n.rfind('.');
  return dot == std::string::npos ? n : n.substr(dot + 1);
}

void add_name(std::vector<std::string>& names, const std::string& written) {
  std::string n = combination_name(written);
  // A repeated column must count once: listed twice, it would square its share of the product and
  // create pairings no row can have.
  for (const auto& have : names)
    if (have == n) return;
  names.push_back(std::move(n));
}

}  // namespace

// Adds to names in order of first appearance and only ever sets not_eligible, so the caller passes
// an empty list and false. The walk goes on after the flag is set. Node kinds without a branch add
// nothing.
void collect_combination_columns(const SqlExpr& expr, std::vector<std::string>& names, bool& not_eligible) {
  std::visit(
      [&](const auto& node) {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, SqlExpr::Column>) {
          add_name(names, node.name);
        } else if constexpr (std::is_same_v<T, SqlExpr::In> || std::is_same_v<T, SqlExpr::Like> ||
                             std::is_same_v<T, SqlExpr::Regexp> || std::is_same_v<T, SqlExpr::IsNull>) {
          add_name(names, node.column);
        } else if constexpr (std::is_same_v<T, SqlExpr::Between>) {
          add_name(names, node.column);
          collect_combination_columns(*node.low, names, not_eligible);
          collect_combination_columns(*node.high, names, not_eligible);
        } else if constexpr (std::is_same_v<T, SqlExpr::BinaryOp>) {
          collect_combination_columns(*node.left, names, not_eligible);
          collect_combination_columns(*node.right, names, not_eligible);
        } else if constexpr (std::is_same_v<T, SqlExpr::ArrayIndex>) {
          collect_combination_columns(*node.array, names, not_eligible);
          collect_combination_columns(*node.index, names, not_eligible);
        } else if constexpr (std::is_same_v<T, SqlExpr::UnaryOp> || std::is_same_v<T, SqlExpr::Cast> ||
                             std::is_same_v<T, SqlExpr::Paren>) {
          collect_combination_columns(*node.expr, names, not_eligible);
        } else if constexpr (std::is_same_v<T, SqlExpr::Case>) {
          for (const auto& [w, t] : node.when_then) {
            collect_combination_columns(w, names, not_eligible);
            collect_combination_columns(t, names, not_eligible);
          }
          if (node.else_expr) collect_combination_columns(**node.else_expr, names, not_eligible);
        } else if constexpr (std::is_same_v<T, SqlExpr::Function>) {
          if (depends_on_more_than_the_row(node.name)) not_eligible = true;
          for (const auto& a : node.args) collect_combination_columns(a, names, not_eligible);
        } else if constexpr (std::is_same_v<T, SqlExpr::FtsResolved> || std::is_same_v<T, SqlExpr::FtsScore> ||
                             std::is_same_v<T, SqlExpr::FtsScoreResolved>) {
          // These nodes are recorded as reading `_id`, so the path applies to them only if the
          // batch has that column as a text dictionary.
          add_name(names, "_id");
        } else if constexpr (std::is_same_v<T, SqlExpr::InSubquery> || std::is_same_v<T, SqlExpr::ExistsSubquery> ||
                             std::is_same_v<T, SqlExpr::ScalarSubquery> || std::is_same_v<T, SqlExpr::Window>) {
          not_eligible = true;
        }
      },
      expr.node);
}

// Numbers the combinations like a mixed-radix counter, one digit per column with the last changing
// fastest. The batch rows and the row index must use the same strides, or rows would pick up the
// answers of other texts.
FastPath<DictionaryCombinations> dictionary_combination_batch(const arrow::RecordBatch& batch, const SqlExpr& expr) {
  std::vector<std::string> names;
  bool not_eligible = false;
  collect_combination_columns(expr, names, not_eligible);
  // Without a column there is nothing to combine.
  if (not_eligible || names.empty()) return not_applicable;

  struct Source {
    const arrow::StringArray* values;
    const arrow::Int32Array* keys;
    int64_t slots;  // the dictionary values, plus one NULL slot when needed
  };
  std::vector<Source> sources;
  int64_t product = 1;
  for (const auto& name : names) {
    auto col = batch.GetColumnByName(name);
    // The casts below rely on this check. The raw pointers they give are borrowed from the batch,
    // which has to outlive sources.
    if (!col || !is_string_dictionary(*col)) return not_applicable;
    const auto& dict = static_cast<const arrow::DictionaryArray&>(*col);
    Source s{static_cast<const arrow::StringArray*>(dict.dictionary().get()),
             static_cast<const arrow::Int32Array*>(dict.indices().get()), 0};
    // NULL rows get a slot of their own, so that they evaluate exactly as
    // NULL texts do (COALESCE(c, 'x') gives 'x' there, not NULL).
    bool null_rows = false;
    // One such row is enough, so the scan stops there. Keys outside the dictionary count as NULL,
    // exactly as when the index is built below; if the two tests differed, a NULL row could get a
    // slot that was never counted. A NULL among the dictionary values needs no extra slot, as it
    // has its own.
    for (int64_t r = 0; r < s.keys->length() && !null_rows; ++r)
      null_rows = s.keys->IsNull(r) || s.keys->Value(r) < 0 || s.keys->Value(r) >= s.values->length();
    s.slots = s.values->length() + (null_rows ? 1 : 0);
    if (s.values->length() == 0) return not_applicable;
    product *= s.slots;
    // Tested after each factor, so the product never grows on from a value above the limit.
    if (product > kMaxDictionaryCombinations) return not_applicable;
    sources.push_back(s);
  }

  const size_t k = sources.size();
  std::vector<int64_t> stride(k, 1);
  // Slots of 3 and 2 give strides 2 and 1. k is at least 1 here, so k - 1 cannot wrap, and a
  // single column keeps stride 1.
  for (size_t i = k - 1; i-- > 0;) stride[i] = stride[i + 1] * sources[i + 1].slots;

  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  for (size_t i = 0; i < k; ++i) {
    arrow::StringBuilder b(memory::arrow_pool());
    for (int64_t c = 0; c < product; ++c) {
      // With slots 3 and 2, combination 5 has slot (5 / 2) % 3 = 2 in the first column and (5 / 1)
      // % 2 = 1 in the second.
      const int64_t slot = (c / stride[i]) % sources[i].slots;
      if (slot >= sources[i].values->length() || sources[i].values->IsNull(slot)) (void)b.AppendNull();
      else (void)b.Append(sources[i].values->GetView(slot));
    }
    ArrayPtr col;
    if (auto st = b.Finish(&col); !st.ok()) return invalid_data("{}", st.message());
    fields.push_back(arrow::field(names[i], arrow::utf8()));
    columns.push_back(std::move(col));
  }

  arrow::Int32Builder ib(memory::arrow_pool());
  (void)ib.Reserve(batch.num_rows());
  for (int64_t r = 0; r < batch.num_rows(); ++r) {
    int64_t index = 0;
    for (size_t i = 0; i < k; ++i) {
      const auto& s = sources[i];
      int64_t slot = s.values->length();  // the NULL slot
      if (s.keys->IsValid(r) && s.keys->Value(r) >= 0 && s.keys->Value(r) < s.values->length()) slot = s.keys->Value(r);
      // The reverse of the decoding above: slots 2 and 1 with strides 2 and 1 give 2 * 2 + 1 = 5.
      // The result stays below product.
      index += slot * stride[i];
    }
    ib.UnsafeAppend(int32_t(index));
  }
  std::shared_ptr<arrow::Int32Array> index;
  if (auto st = ib.Finish(&index); !st.ok()) return invalid_data("{}", st.message());
  return DictionaryCombinations{arrow::RecordBatch::Make(arrow::schema(fields), product, columns), index};
}

// Gives three outcomes: the answer per row, "not applicable" when the caller should evaluate
// normally, or an error from building, evaluating or taking.
FastPath<ArrayPtr> evaluate_over_combinations(const arrow::RecordBatch& batch, const SqlExpr& expr) {
  auto combos = dictionary_combination_batch(batch, expr);
  if (!combos.applicable()) return not_applicable;
  if (combos.is_error()) return std::move(combos).error();
  const auto& c = combos.value();
  auto answer = evaluate_expr(*c.batch, expr);
  if (!answer.ok()) return std::move(answer).error();
  // An answer without exactly one value per combination cannot be indexed, so it is dropped.
  if ((*answer)->length() != c.batch->num_rows()) return not_applicable;
  if (auto st = ensure_arrow_compute(); !st.ok()) return std::move(st).error();
  arrow::compute::ExecContext ctx(memory::arrow_pool());
  // Bounds checks can be left out because each index is below the number of combinations, which
  // the length test has matched to the answer.
  auto taken = arrow::compute::Take(*answer, c.index, arrow::compute::TakeOptions::NoBoundsCheck(), &ctx);
  if (!taken.ok()) return invalid_data("{}", taken.status().message());
  return taken->make_array();
}

}  // namespace zarn::query
