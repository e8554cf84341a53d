/*
 * Implements the functions that choose among their arguments per row, along with GREATEST, LEAST
 * and GROUP_CONCAT. IF, NVL, NVL2 and COALESCE first try choose_one_type, which keeps types such
 * as dates intact, and otherwise settle on Int64, Float64 or text and let assemble copy the chosen
 * rows through a Taker. IF, NVL and COALESCE evaluate their optional arguments through
 * evaluate_for_rows, so an error in a row that does not need the argument is not raised. The order
 * matters, because a Taker turns a value it cannot convert into NULL.
 */
#include "query/executor/expressions/functions/conditional.h"

#include <arrow/compute/api.h>

#include <cmath>

#include "common/memory.h"
#include "query/executor/expressions/evaluator.h"

namespace zarn::query {

namespace {

enum class Kind { Int, Float, Text };

// Text wins over Float64 and Float64 over Int64, so an Int64 and a Float64 argument give Float. An
// array of none of these types does not count, and with nothing else the answer is Int.
Kind widest(const std::vector<ArrayPtr>& arrays) {
  bool fl = false;
  for (const auto& a : arrays) {
    if (text_array(a)) return Kind::Text;
    fl = fl || float64_array(a);
  }
  return fl ? Kind::Float : Kind::Int;
}

// The row of `a` as a value of the result kind; nullopt when not usable.
// `render_numbers` lets numbers stand in for text (COALESCE).
struct Taker {
  // The kind of the result being built; the methods below do not consult it, so callers must use
  // the one that matches.
  Kind kind;
  // When false, a number in a text result becomes NULL; when true, 7 becomes "7".
  bool render_numbers = false;
  // When false, an Int64 value in a Float64 result becomes NULL instead of being converted.
  bool int_as_float = true;

  std::optional<std::string> text(const ArrayPtr& a, int64_t r) const {
    if (a->IsNull(r)) return std::nullopt;
    if (auto t = text_array(a)) return std::string(t->GetView(r));
    if (!render_numbers) return std::nullopt;
    if (auto i = int64_array(a)) return std::to_string(i->Value(r));
    if (auto f = float64_array(a)) return float_text(f->Value(r));
    return std::nullopt;
  }
  std::optional<double> real(const ArrayPtr& a, int64_t r) const {
    if (a->IsNull(r)) return std::nullopt;
    if (auto f = float64_array(a)) return f->Value(r);
    if (auto i = int64_array(a); i && int_as_float) return double(i->Value(r));
    return std::nullopt;
  }
  std::optional<int64_t> integer(const ArrayPtr& a, int64_t r) const {
    if (a->IsNull(r)) return std::nullopt;
    if (auto i = int64_array(a)) return i->Value(r);
    return std::nullopt;
  }
};

// Builds a result of `kind` where row r takes pick(r) (an argument array, or
// null for NULL).
template <class Pick>
ArrayPtr assemble(Kind kind, const Taker& take, int64_t n, Pick pick) {
  // `pick` returns a pointer into the caller's arrays, which must stay alive through the call. Its
  // row is read at the same index r, so each array needs a value for every row.
  if (kind == Kind::Text) {
    std::vector<std::optional<std::string>> out(static_cast<size_t>(n));
    for (int64_t r = 0; r < n; ++r)
      if (auto a = pick(r)) out[size_t(r)] = take.text(*a, r);
    return make_string_array(out);
  }
  if (kind == Kind::Float) {
    std::vector<std::optional<double>> out(static_cast<size_t>(n));
    for (int64_t r = 0; r < n; ++r)
      if (auto a = pick(r)) out[size_t(r)] = take.real(*a, r);
    return make_float64_array(out);
  }
  std::vector<std::optional<int64_t>> out(static_cast<size_t>(n));
  for (int64_t r = 0; r < n; ++r)
    if (auto a = pick(r)) out[size_t(r)] = take.integer(*a, r);
  return make_int64_array(out);
}

// Values of one type other than the three kinds above (dates, timestamps,
// Booleans, other integer widths): row r takes row r of values[pick(r)], or
// NULL where pick answers -1. Values all NULL take that type. None when no
// value has such a type or two differ; the kinds above then build the
// result (which cannot hold these values).
template <class Pick>
std::optional<ArrayPtr> choose_one_type(const std::vector<ArrayPtr>& values, int64_t n, Pick pick) {
  std::shared_ptr<arrow::DataType> type;
  for (const auto& v : values) {
    // An argument without values does not decide the type, so a NULL next to a date still gives a
    // date result.
    if (v->null_count() == v->length() || v->type_id() == arrow::Type::NA) continue;
    if (text_array(v) || int64_array(v) || float64_array(v)) return std::nullopt;
    if (type && !type->Equals(*v->type())) return std::nullopt;
    type = v->type();
  }
  if (!type) return std::nullopt;
  // Slot 0 is held for the indices, which the "choose" function expects before the values. Value k
  // therefore sits at inputs[k + 1], while the index itself stays k.
  std::vector<arrow::Datum> inputs(1);
  for (const auto& v : values) {
    if (v->type()->Equals(*type)) {
      inputs.emplace_back(v);
      continue;
    }
    // "choose" needs values of one type, so an all-NULL argument of another type is replaced by
    // NULLs of the common one.
    auto nulls = arrow::MakeArrayOfNull(type, v->length(), memory::arrow_pool());
    if (!nulls.ok()) return std::nullopt;
    inputs.emplace_back(*nulls);
  }
  arrow::Int64Builder indices(memory::arrow_pool());
  if (!indices.Reserve(n).ok()) return std::nullopt;
  for (int64_t r = 0; r < n; ++r) {
    const int64_t k = pick(r);
    // The unchecked appends rely on the Reserve(n) above, with one append per row.
    if (k < 0) indices.UnsafeAppendNull();
    else indices.UnsafeAppend(k);
  }
  ArrayPtr chosen_indices;
  if (!indices.Finish(&chosen_indices).ok()) return std::nullopt;
  inputs[0] = chosen_indices;
  auto chosen = arrow::compute::CallFunction("choose", inputs);
  if (!chosen.ok()) return std::nullopt;
  return chosen->make_array();
}

// Argument i for the rows `needed` marks (NULL elsewhere): an argument SQL
// does not evaluate for a row raises no error for it.
Result<ArrayPtr> arg_for_rows(const FunctionCall& call, size_t i, const std::vector<uint8_t>& needed) {
  // The call is rebuilt around the batch passed in, which may be a subset of the rows. Using
  // `call` itself would evaluate the full batch again and give an array of the wrong length.
  return evaluate_for_rows(call.batch, needed, [&](const arrow::RecordBatch& b) {
    return FunctionCall{b, call.name, call.args}.arg(i);
  });
}

// Each argument for the rows whose earlier arguments are all NULL.
Result<std::vector<ArrayPtr>> args_while_null(const FunctionCall& call) {
  std::vector<ArrayPtr> args;
  // Rows still waiting for a value. A row closes at its first non-NULL argument. For COALESCE(a,
  // b, c) with a = [1, NULL], b is needed only for row 1, and c only if b is NULL there too.
  std::vector<uint8_t> open(size_t(call.rows()), 1);
  for (size_t i = 0; i < call.args.size(); ++i) {
    ZARN_ASSIGN_OR_RETURN(auto a, arg_for_rows(call, i, open));
    for (int64_t r = 0; r < call.rows(); ++r)
      if (a->IsValid(r)) open[size_t(r)] = 0;
    args.push_back(std::move(a));
  }
  return args;
}

}  // namespace

Result<ArrayPtr> fn_if(const FunctionCall& call) {
  std::vector<ArrayPtr> args;
  ZARN_ASSIGN_OR_RETURN(auto condition, call.arg(0));
  args.push_back(condition);
  std::vector<uint8_t> chosen(size_t(call.rows())), other(size_t(call.rows()));
  for (int64_t r = 0; r < call.rows(); ++r) {
    // A NULL condition selects the third argument, as does a condition that is not Boolean.
    const bool yes = condition->type_id() == arrow::Type::BOOL && condition->IsValid(r) &&
                     static_cast<const arrow::BooleanArray&>(*condition).Value(r);
    chosen[size_t(r)] = yes;
    other[size_t(r)] = !yes;
  }
  ZARN_ASSIGN_OR_RETURN(auto then, arg_for_rows(call, 1, chosen));
  ZARN_ASSIGN_OR_RETURN(auto otherwise, arg_for_rows(call, 2, other));
  args.push_back(then);
  args.push_back(otherwise);
  // Index 0 is the second argument of IF and index 1 the third, following the order of the list
  // passed in.
  if (auto picked = choose_one_type({args[1], args[2]}, call.rows(),
                                    [&](int64_t r) -> int64_t { return chosen[size_t(r)] ? 0 : 1; }))
    return *picked;
  const auto& cond = args[0];
  const Kind kind = widest({args[1], args[2]});
  const bool boolean = cond->type_id() == arrow::Type::BOOL;
  const auto* c = static_cast<const arrow::BooleanArray*>(cond.get());
  return assemble(kind, Taker{kind}, call.rows(), [&](int64_t r) -> const ArrayPtr* {
    return boolean && c->IsValid(r) && c->Value(r) ? &args[1] : &args[2];
  });
}

Result<ArrayPtr> fn_nvl(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto args, args_while_null(call));
  const auto &a = args[0], &b = args[1];
  const bool a_all_null = a->null_count() == a->length();
  if (auto picked = choose_one_type({a, b}, call.rows(), [&](int64_t r) -> int64_t { return a->IsValid(r) ? 0 : 1; }))
    return *picked;
  std::optional<Kind> kind;
  // Apart from an all-NULL first argument, which adapts to the second, both sides must be of the
  // same kind. An Int64 with a Float64 is an error here, where IF and COALESCE would widen.
  if (int64_array(b) && (int64_array(a) || a_all_null)) kind = Kind::Int;
  else if (text_array(b) && (text_array(a) || a_all_null)) kind = Kind::Text;
  else if (float64_array(b) && (float64_array(a) || a_all_null)) kind = Kind::Float;
  else if (a_all_null && !int64_array(b) && !text_array(b) && !float64_array(b)) return b;
  if (!kind) return invalid_data("IFNULL/NVL argument types must match");
  Taker take{*kind};
  take.int_as_float = false;
  return assemble(*kind, take, call.rows(),
                  [&](int64_t r) -> const ArrayPtr* { return a->IsValid(r) && !a_all_null ? &a : &b; });
}

// The first argument is only tested for NULL, so its type has no influence on the result.
Result<ArrayPtr> fn_nvl2(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto args, call.all_args());
  if (auto picked = choose_one_type({args[1], args[2]}, call.rows(),
                                    [&](int64_t r) -> int64_t { return args[0]->IsValid(r) ? 0 : 1; }))
    return *picked;
  // Float64 branches give a Float64 result, as IF and COALESCE do.
  const Kind kind = widest({args[1], args[2]});
  return assemble(kind, Taker{kind}, call.rows(),
                  [&](int64_t r) -> const ArrayPtr* { return args[0]->IsValid(r) ? &args[1] : &args[2]; });
}

Result<ArrayPtr> fn_is_null(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto v, call.arg(0));
  // Serves both tests: any name other than kIsNullCall means IS NOT NULL. The answer itself is
  // never NULL.
  const bool want_null = call.name == sql::kIsNullCall;
  std::vector<uint8_t> out(static_cast<size_t>(call.rows()));
  for (int64_t r = 0; r < call.rows(); ++r) out[size_t(r)] = v->IsNull(r) == want_null;
  return ArrayPtr(make_bool_array(out));
}

// A NULL second argument equals nothing, so NULLIF(5, NULL) is 5, while NULLIF(5, 5) and
// NULLIF(NULL, 5) are NULL.
Result<ArrayPtr> fn_nullif(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto args, call.all_args());
  const auto &a = args[0], &b = args[1];
  const int64_t n = call.rows();
  if (auto ai = int64_array(a), bi = int64_array(b); ai && bi) {
    std::vector<std::optional<int64_t>> out(static_cast<size_t>(n));
    for (int64_t r = 0; r < n; ++r)
      if (ai->IsValid(r) && !(bi->IsValid(r) && ai->Value(r) == bi->Value(r))) out[size_t(r)] = ai->Value(r);
    return make_int64_array(out);
  }
  if (auto at = text_array(a), bt = text_array(b); at && bt) {
    std::vector<std::optional<std::string>> out(static_cast<size_t>(n));
    for (int64_t r = 0; r < n; ++r)
      if (at->IsValid(r) && !(bt->IsValid(r) && at->GetView(r) == bt->GetView(r)))
        out[size_t(r)] = std::string(at->GetView(r));
    return make_string_array(out);
  }
  return invalid_data("NULLIF type mismatch");
}

Result<ArrayPtr> fn_coalesce(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto args, args_while_null(call));
  // Takes the first valid argument of the row. An argument that evaluated cleanly can hold values
  // in rows already settled by an earlier one, so the left-to-right order is what keeps the result
  // right.
  if (auto picked = choose_one_type(args, call.rows(), [&](int64_t r) -> int64_t {
        for (size_t i = 0; i < args.size(); ++i)
          if (args[i]->IsValid(r)) return static_cast<int64_t>(i);
        return -1;
      }))
    return *picked;
  const Kind kind = widest(args);
  Taker take{kind};
  take.render_numbers = true;
  return assemble(kind, take, call.rows(), [&](int64_t r) -> const ArrayPtr* {
    for (const auto& a : args) {
      // Tests whether the value can be converted to the result kind, not merely whether it is
      // valid. A value that cannot be is passed over for the next argument instead of ending the
      // search as NULL.
      const bool usable = kind == Kind::Text    ? take.text(a, r).has_value()
                          : kind == Kind::Float ? take.real(a, r).has_value()
                                                : take.integer(a, r).has_value();
      if (usable) return &a;
    }
    return nullptr;
  });
}

Result<ArrayPtr> fn_decode(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto e, call.arg(0));
  const size_t k = call.args.size();
  std::vector<std::pair<ArrayPtr, ArrayPtr>> pairs;
  // After the first argument come search and result pairs, then possibly a default. Six arguments
  // make (6 - 1) / 2 = 2 pairs and, the count being even, a default at index 5; five make 2 pairs
  // and no default.
  for (size_t p = 0; p < (k - 1) / 2; ++p) {
    auto search = call.arg(1 + 2 * p);
    auto result = call.arg(2 + 2 * p);
    // A pair that cannot be evaluated is dropped; the others keep their order.
    if (search.ok() && result.ok()) pairs.emplace_back(*search, *result);
  }
  ArrayPtr fallback;
  if (k % 2 == 0)
    if (auto d = call.arg(k - 1); d.ok()) fallback = *d;
  // NULL matches nothing, not even a NULL search value, and values of different types never match.
  auto matches = [&](const ArrayPtr& s, int64_t r) {
    if (e->IsNull(r) || s->IsNull(r)) return false;
    if (auto ei = int64_array(e), si = int64_array(s); ei && si) return ei->Value(r) == si->Value(r);
    if (auto et = text_array(e), st = text_array(s); et && st) return et->GetView(r) == st->GetView(r);
    return false;
  };
  Taker take{Kind::Text};
  // The first matching pair wins. Without a match the row takes the default, or NULL when there is
  // none.
  return assemble(Kind::Text, take, call.rows(), [&](int64_t r) -> const ArrayPtr* {
    for (const auto& [s, res] : pairs)
      if (matches(s, r)) return &res;
    return fallback ? &fallback : nullptr;
  });
}

Result<ArrayPtr> fn_greatest_least(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto args, call.all_args());
  // Any name other than GREATEST takes the minimum.
  const bool greatest = call.name == "GREATEST";
  std::vector<std::optional<double>> out(static_cast<size_t>(call.rows()));
  for (int64_t r = 0; r < call.rows(); ++r) {
    // Stays empty until a number is found, so NULLs are skipped: GREATEST(3, NULL, 7) is 7, and a
    // row without numbers is NULL.
    std::optional<double> acc;
    for (const auto& a : args) {
      auto v = number_at(a, r);
      if (!v) continue;
      // fmax/fmin: a NaN loses against a number.
      acc = !acc ? *v : greatest ? std::fmax(*acc, *v) : std::fmin(*acc, *v);
    }
    out[size_t(r)] = acc;
  }
  return make_float64_array(out);
}

// Joins the values of all rows in the batch and repeats the text on every row. The batch passed in
// is thus the group. If every value is NULL the result is the empty text, not NULL.
Result<ArrayPtr> fn_group_concat(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto x, call.arg(0));
  auto texts = text_array(x);
  if (!texts) return invalid_data("GROUP_CONCAT requires string");
  std::string sep = ",";
  if (call.args.size() >= 2) {
    ZARN_ASSIGN_OR_RETURN(auto s, call.arg(1));
    // The separator is taken from the first row alone; a NULL or non-text one leaves the comma.
    if (auto st = text_array(s); st && st->length() > 0 && st->IsValid(0)) sep = std::string(st->GetView(0));
  }
  std::string joined;
  // A flag rather than a test for an empty `joined`, because the first value may itself be empty:
  // '' and 'b' give ",b".
  bool first = true;
  for (int64_t r = 0; r < texts->length(); ++r) {
    if (texts->IsNull(r)) continue;
    if (!first) joined += sep;
    joined += texts->GetView(r);
    first = false;
    // Checked after each value, so that an oversized result stops growing at the row that exceeds
    // the limit.
    ZARN_TRY(check_text_size("GROUP_CONCAT", joined.size()));
  }
  return make_string_array(std::vector<std::optional<std::string>>(static_cast<size_t>(call.rows()), joined));
}

}  // namespace zarn::query
