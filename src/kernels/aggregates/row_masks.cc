/*
 * Compiles a filter tree into a tree of row tests against a table's schema, then evaluates that
 * tree on one opened row group as a bitmap with one bit per row. Compiling is all or nothing: one
 * column or literal that cannot be compared exactly leaves the whole filter uncompiled. A compiled
 * test first names the columns it reads, may rule a group out by its zone maps, and is evaluated
 * only after the group was opened with those columns. Masks of one group have the same number of
 * words and no bits set past its last row, which counting and combining rely on.
 */
#include "kernels/aggregates/row_masks.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string_view>

#include "kernels/aggregates/group_values.h"
#include "storage/chunks/chunk_source.h"
#include "storage/api/mapped_kernels.h"

namespace zarn::storage {

namespace {

// Integers of this magnitude or less are doubles exactly.
constexpr int64_t kExactInDouble = int64_t{1} << 53;

// Unsigned: UInt64 cells, whose 64 bits read as a signed integer order the
// values above 2^63 below the others.
enum class Lane { Integer, Unsigned, Float, Text, Bool };

std::optional<Lane> lane_of(StorageTypeCode code) {
  // Timestamps and dates compare their cells as integers: the texts they
  // are compared with arrive as their microseconds and days.
  if (code == type_code::kUInt64) return Lane::Unsigned;
  // UInt64 is tested above, so such a column gets the unsigned lane whatever is_int64_code answers
  // for it.
  if (is_int64_code(code)) return Lane::Integer;
  if (is_float_code(code)) return Lane::Float;
  if (code == type_code::kString || code == type_code::kStringDict) return Lane::Text;
  if (code == type_code::kBool) return Lane::Bool;
  // A kind without a lane makes resolve fail, and with it the compilation of the whole filter.
  return std::nullopt;
}

// Gives the literal as an exact integer or nothing: the float 3.0 becomes 3, while 2.5, NaN and
// the infinities are refused, as is an unsigned literal.
std::optional<int64_t> integer_literal(const ScanValue& v) {
  if (v.kind() == ScanValue::Kind::Int) return v.as_int();
  if (v.kind() == ScanValue::Kind::Float) {
    const double x = v.as_float();
    // Above 2^53 neighbouring integers share one double, so a larger float no longer tells which
    // integer was meant.
    if (std::trunc(x) == x && std::fabs(x) <= static_cast<double>(kExactInDouble)) return static_cast<int64_t>(x);
  }
  return std::nullopt;
}

// A UInt64 column is compared with unsigned literals only: a signed one
// leaves open how the caller meant the comparison.
std::optional<uint64_t> unsigned_literal(const ScanValue& v) {
  if (v.kind() == ScanValue::Kind::UInt) return v.as_uint();
  return std::nullopt;
}

std::optional<double> float_literal(const ScanValue& v) {
  if (v.kind() == ScanValue::Kind::Float) return v.as_float();
  // An integer beyond 2^53 either way might be rounded by the cast, and the comparison would then
  // be with another number.
  if (v.kind() == ScanValue::Kind::Int && v.as_int() >= -kExactInDouble && v.as_int() <= kExactInDouble)
    return static_cast<double>(v.as_int());
  return std::nullopt;
}

// `filter` must hold a value, since it is dereferenced without a test. Copies of the resulting
// test share one filter. `negated` leaves the filter itself as it is; evaluate_row_test takes the
// complement.
RowTest match(size_t column, std::optional<GroupFilter> filter, bool negated = false) {
  RowTest t;
  t.kind = RowTest::Kind::Match;
  t.column = column;
  t.filter = std::make_shared<const GroupFilter>(std::move(*filter));
  t.negated = negated;
  return t;
}

// An OR without parts: it evaluates to an empty mask, and group_ruled_out drops every group for
// it. It also serves as the start of an OR whose parts are added afterwards.
RowTest nothing() {
  RowTest t;
  t.kind = RowTest::Kind::Or;
  return t;
}

// A filter's column once found in the schema; the lane is derived from the code and decides which
// literals are accepted.
struct Column {
  size_t position = 0;
  StorageTypeCode code = 0;
  Lane lane = Lane::Integer;
};

// Fails both for a column the schema lacks and for a kind without a lane.
std::optional<Column> resolve(const TableSchema& schema, const std::string& ref) {
  const auto position = schema.column_index(bare_column_ref(ref));
  if (!position) return std::nullopt;
  const StorageTypeCode code = schema.columns[*position].second;
  const auto lane = lane_of(code);
  if (!lane) return std::nullopt;
  return Column{*position, code, *lane};
}

// low <= x <= high over a text column, texts compared byte for byte (the
// range of a prefix test); a side left open is unbounded.
std::optional<RowTest> text_range(const Column& c, const std::optional<ScanBound>& low,
                                  const std::optional<ScanBound>& high) {
  TextRange range;
  if (low) {
    if (low->value.kind() != ScanValue::Kind::String) return std::nullopt;
    range.low = low->value.as_string();
    range.low_inclusive = low->inclusive;
  }
  if (high) {
    if (high->value.kind() != ScanValue::Kind::String) return std::nullopt;
    range.high = high->value.as_string();
    range.high_inclusive = high->inclusive;
  }
  return text_range_test(c.position, std::move(range));
}

// The range is kept twice: inside the filter, for pruning and scanning, and as int_range, from
// which evaluate_row_test first tries to fill the mask directly.
RowTest integer_cells_in(const Column& c, int64_t low, int64_t high) {
  RowTest t = match(c.position, integer_range_group_filter(c.code, low, high));
  t.int_range.emplace(low, high);
  return t;
}

// low <= x <= high over a UInt64 column, as ranges of its cells read as
// signed integers (whose order the zone maps keep): values up to 2^63 - 1
// are the cells 0 to 2^63 - 1, the values above them the negative cells, in
// the same order.
std::optional<RowTest> unsigned_range(const Column& c, const std::optional<ScanBound>& low,
                                      const std::optional<ScanBound>& high) {
  constexpr uint64_t kTop = std::numeric_limits<uint64_t>::max();
  uint64_t lo = 0, hi = kTop;
  if (low) {
    const auto x = unsigned_literal(low->value);
    if (!x) return std::nullopt;
    // Nothing lies above 2^64 - 1. Without this exit the + 1 below would wrap to 0 and the test
    // would keep every value.
    if (!low->inclusive && *x == kTop) return nothing();
    lo = low->inclusive ? *x : *x + 1;
  }
  if (high) {
    const auto x = unsigned_literal(high->value);
    if (!x) return std::nullopt;
    // Likewise nothing lies below 0, and 0 - 1 would wrap to the largest value.
    if (!high->inclusive && *x == 0) return nothing();
    hi = high->inclusive ? *x : *x - 1;
  }
  // Bounds can cross: x > 5 with x < 5 gives lo = 6 and hi = 4.
  if (lo > hi) return nothing();
  constexpr uint64_t kSignBit = uint64_t{1} << 63;
  const auto cell = [](uint64_t v) { return static_cast<int64_t>(v); };
  // With both ends on the same side of 2^63 the cells keep the values' order, so one signed range
  // is enough.
  if (hi < kSignBit || lo >= kSignBit) return integer_cells_in(c, cell(lo), cell(hi));
  // The range straddles 2^63 and becomes two. For x >= 5, lo is 5 and hi is 2^64 - 1, whose cell
  // is -1: the parts are the cells 5 to 2^63 - 1 and -2^63 to -1.
  RowTest either = nothing();
  either.parts.push_back(integer_cells_in(c, cell(lo), std::numeric_limits<int64_t>::max()));
  either.parts.push_back(integer_cells_in(c, std::numeric_limits<int64_t>::min(), cell(hi)));
  return either;
}

// low <= x <= high over a Boolean column, FALSE below TRUE; a side left
// open is unbounded.
std::optional<RowTest> boolean_range(const Column& c, const std::optional<ScanBound>& low,
                                     const std::optional<ScanBound>& high) {
  int lo = 0, hi = 1;
  for (auto [bound, is_low] : {std::pair{&low, true}, std::pair{&high, false}}) {
    if (!*bound) continue;
    if ((*bound)->value.kind() != ScanValue::Kind::Bool) return std::nullopt;
    const int x = (*bound)->value.as_bool() ? 1 : 0;
    // A strict bound moves one step inwards: x > FALSE gives lo = 1 and keeps TRUE alone, while x
    // > TRUE gives lo = 2, which crosses hi = 1 and keeps nothing.
    const int edge = (*bound)->inclusive ? x : (is_low ? x + 1 : x - 1);
    if (is_low) lo = std::max(lo, edge);
    else hi = std::min(hi, edge);
  }
  if (lo > hi) return nothing();
  return match(c.position, range_group_filter(c.code, lo, hi));
}

// low <= x <= high over a numeric column; a side left open is unbounded.
std::optional<RowTest> numeric_range(const Column& c, const std::optional<ScanBound>& low,
                                     const std::optional<ScanBound>& high) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  double lo = -inf, hi = inf;
  if (c.lane == Lane::Unsigned) return unsigned_range(c, low, high);
  if (c.lane == Lane::Bool) return boolean_range(c, low, high);
  if (c.lane == Lane::Integer) {
    // Integer bounds stay integers: exact at every magnitude.
    int64_t low_int = std::numeric_limits<int64_t>::min(), high_int = std::numeric_limits<int64_t>::max();
    if (low) {
      const auto x = integer_literal(low->value);
      if (!x) return std::nullopt;
      // No value is greater than the largest int64, and adding 1 to it would be signed overflow.
      if (!low->inclusive && *x == std::numeric_limits<int64_t>::max()) return nothing();
      // Integers have no values in between, so x > 7 is the same as x >= 8.
      low_int = low->inclusive ? *x : *x + 1;
    }
    if (high) {
      const auto x = integer_literal(high->value);
      if (!x) return std::nullopt;
      // The mirror case: no value is below the smallest int64, and subtracting 1 would overflow.
      if (!high->inclusive && *x == std::numeric_limits<int64_t>::min()) return nothing();
      high_int = high->inclusive ? *x : *x - 1;
    }
    return integer_cells_in(c, low_int, high_int);
  }
  {
    if (low) {
      const auto x = float_literal(low->value);
      if (!x) return std::nullopt;
      // The range is closed at both ends, so a strict bound on a finite literal moves to the next
      // double: x > 1.0 starts at 1.0 + 2^-52.
      lo = low->inclusive ? *x : std::nextafter(*x, inf);
    }
    if (high) {
      const auto x = float_literal(high->value);
      if (!x) return std::nullopt;
      hi = high->inclusive ? *x : std::nextafter(*x, -inf);
    }
  }
  RowTest t = match(c.position, range_group_filter(c.code, lo, hi));
  t.float_range.emplace(lo, hi);
  return t;
}

// Equality and its negation build the same filter and differ only in the `negated` flag. A literal
// of a kind the lane does not take gives nullopt, not a test that never holds.
std::optional<RowTest> equal_to(const Column& c, const ScanValue& v, bool negated) {
  switch (c.lane) {
    case Lane::Integer: {
      const auto x = integer_literal(v);
      if (!x) return std::nullopt;
      const int64_t one[] = {*x};
      RowTest t = match(c.position, in_group_filter(c.code, one), negated);
      t.int_values.emplace(1, *x);
      return t;
    }
    case Lane::Unsigned: {
      const auto x = unsigned_literal(v);
      if (!x) return std::nullopt;
      // The cells are compared by their 64 bits, so 2^64 - 1 is looked for as the cell -1.
      const int64_t one[] = {static_cast<int64_t>(*x)};
      RowTest t = match(c.position, in_group_filter(c.code, one), negated);
      t.int_values.emplace(1, one[0]);
      return t;
    }
    case Lane::Float: {
      const auto x = float_literal(v);
      if (!x) return std::nullopt;
      RowTest t = match(c.position, range_group_filter(c.code, *x, *x), negated);
      // This is the range of the equality even when the test is negated, which is why
      // evaluate_row_test does not use ranges for negated tests.
      t.float_range.emplace(*x, *x);
      return t;
    }
    case Lane::Bool: {
      // A Boolean equals TRUE or FALSE, NULL never.
      if (v.kind() != ScanValue::Kind::Bool) return std::nullopt;
      const double x = v.as_bool() ? 1.0 : 0.0;
      return match(c.position, range_group_filter(c.code, x, x), negated);
    }
    case Lane::Text: {
      if (v.kind() != ScanValue::Kind::String) return std::nullopt;
      const std::string_view one[] = {v.as_string()};
      auto filter = string_group_filter(c.code, one);
      // No filter for this text: the test must be given up here, because match dereferences what
      // it is given.
      if (!filter) return std::nullopt;
      RowTest t = match(c.position, std::move(filter), negated);
      t.text_values.emplace(1, std::string(v.as_string()));
      return t;
    }
  }
  return std::nullopt;
}

// Returns nullopt as soon as any part fails to compile, because leaving a part out would change
// which rows are kept.
std::optional<RowTest> compile(const ScanFilter& f, const TableSchema& schema) {
  if (const auto* cmp = f.as<ScanFilter::Compare>()) {
    const auto c = resolve(schema, cmp->column);
    if (!c) return std::nullopt;
    switch (cmp->op) {
      case ScanOperator::Eq: return equal_to(*c, cmp->value, false);
      case ScanOperator::NotEq: return equal_to(*c, cmp->value, true);
      default: break;
    }
    // Equality has returned above, so an ordering remains. For x > 5 the bound is 5, not
    // inclusive, and `upper` is false, so it becomes the low end of a range open above.
    const ScanBound bound{cmp->value, cmp->op == ScanOperator::Le || cmp->op == ScanOperator::Ge};
    const bool upper = cmp->op == ScanOperator::Lt || cmp->op == ScanOperator::Le;
    // Texts order byte for byte, as a prefix test's range does.
    if (c->lane == Lane::Text)
      return upper ? text_range(*c, std::nullopt, bound) : text_range(*c, bound, std::nullopt);
    return upper ? numeric_range(*c, std::nullopt, bound) : numeric_range(*c, bound, std::nullopt);
  }
  if (const auto* range = f.as<ScanFilter::Range>()) {
    const auto c = resolve(schema, range->column);
    if (!c) return std::nullopt;
    if (c->lane == Lane::Text) {
      // A range of texts (a prefix test's, a BETWEEN) is left to the
      // routes made for prefixes: the kernels that test texts take them
      // compared with <, <=, > and >= alone.
      std::optional<RowTest> t = text_range(*c, range->low, range->high);
      // Only the description of the range is dropped. The filter holds its own copy and still
      // tests the rows.
      if (t) t->text_range.reset();
      return t;
    }
    return numeric_range(*c, range->low, range->high);
  }
  if (const auto* in = f.as<ScanFilter::In>()) {
    const auto c = resolve(schema, in->column);
    if (!c) return std::nullopt;
    if (c->lane == Lane::Bool || c->lane == Lane::Unsigned) return std::nullopt;
    // An empty list matches no row, so no filter is built for it.
    if (in->values.empty()) return nothing();
    if (c->lane == Lane::Integer) {
      std::vector<int64_t> ints;
      for (const auto& v : in->values) {
        const auto x = integer_literal(v);
        // One value that is not an exact integer, such as 2.5 in (4, 2.5), gives up the whole
        // list.
        if (!x) return std::nullopt;
        ints.push_back(*x);
      }
      RowTest t = match(c->position, in_group_filter(c->code, ints));
      t.int_values = std::move(ints);
      return t;
    }
    if (c->lane == Lane::Text) {
      std::vector<std::string_view> texts;
      for (const auto& v : in->values) {
        if (v.kind() != ScanValue::Kind::String) return std::nullopt;
        texts.push_back(v.as_string());
      }
      auto filter = string_group_filter(c->code, texts);
      if (!filter) return std::nullopt;
      RowTest t = match(c->position, std::move(filter));
      t.text_values.emplace(texts.begin(), texts.end());
      return t;
    }
    // Floats have no list filter here: each value becomes its own point range, joined by OR, so
    // zone maps rule a group out only if they do so for every value.
    RowTest any = nothing();
    for (const auto& v : in->values) {
      auto one = equal_to(*c, v, false);
      if (!one) return std::nullopt;
      any.parts.push_back(std::move(*one));
    }
    return any;
  }
  // A NULL test does not look at values, so it needs no lane and works for any column the schema
  // has.
  if (const auto* null = f.as<ScanFilter::IsNull>()) {
    const auto position = schema.column_index(bare_column_ref(null->column));
    if (!position) return std::nullopt;
    RowTest t;
    t.kind = null->negated ? RowTest::Kind::NotNull : RowTest::Kind::IsNull;
    t.column = *position;
    return t;
  }
  // AND and OR chains are long left-deep trees: flattened without recursion
  // on their spine.
  const bool is_and = f.as<ScanFilter::And>() != nullptr;
  RowTest joined;
  joined.kind = is_and ? RowTest::Kind::And : RowTest::Kind::Or;
  std::vector<const ScanFilter*> pending{&f};
  while (!pending.empty()) {
    const ScanFilter* node = pending.back();
    pending.pop_back();
    const ScanFilter* left = nullptr;
    const ScanFilter* right = nullptr;
    if (const auto* a = node->as<ScanFilter::And>(); a && is_and) left = a->left.get(), right = a->right.get();
    if (const auto* o = node->as<ScanFilter::Or>(); o && !is_and) left = o->left.get(), right = o->right.get();
    if (left && right) {
      // The right side goes on the stack first, so the left is taken first and the parts keep
      // their written order: ((a AND b) AND c) gives a, b, c.
      pending.push_back(right);
      pending.push_back(left);
      continue;
    }
    // A node of another kind, including the opposite connective, becomes a single part. Recursion
    // is thus as deep as ANDs and ORs alternate, not as long as a chain.
    auto part = compile(*node, schema);
    if (!part) return std::nullopt;
    joined.parts.push_back(std::move(*part));
  }
  return joined;
}

// Row r is bit r % 64 of word r / 64, so 70 rows take two words.
RowMask empty_mask(uint64_t rows) { return RowMask((rows + 63) / 64, 0); }

RowMask full_mask(uint64_t rows) {
  RowMask m((rows + 63) / 64, ~uint64_t{0});
  // Clears the bits past the last row: with 70 rows the last word keeps 6 bits, the value 63. A
  // multiple of 64 needs no trimming, and this also keeps back() from being called on the empty
  // mask of 0 rows.
  if (rows % 64) m.back() = (uint64_t{1} << (rows % 64)) - 1;
  return m;
}

// Clears the bits of a bitmap's set bits (a deletion vector or a null bitmap).
void clear_flagged(RowMask& m, Bytes flags) {
  // Flags past the last row change nothing, as clearing can only take away bits and full_mask left
  // those unset.
  for (size_t w = 0; w < m.size(); ++w) m[w] &= ~bitmap_word(flags, 64 * w);
}

}  // namespace

// Has no prune function, so zone maps never rule a group out for this test and its texts are
// always scanned.
RowTest text_range_test(size_t column, TextRange range) {
  auto keeps = [range](std::string_view v) { return range.keeps(v); };
  RowTest t = match(column, GroupFilter{nullptr, [keeps](const ColumnGroup& g, uint64_t cap, std::vector<uint64_t>& out) {
                                          return scan_text_group(keeps, g, cap, out);
                                        }});
  // Must come after the filter is built: `keeps` copied the range, which is moved away here.
  t.text_range = std::move(range);
  return t;
}

std::optional<RowTest> compile_row_test(const ScanFilter& filter, const TableSchema& schema) {
  return compile(filter, schema);
}

// Adds each position once, also across calls with the same `out`, as when a WHERE and several
// indicators share one list. The list must reach open_group complete, because a column not opened
// there reads as all NULL.
void row_test_columns(const RowTest& test, std::vector<size_t>& out) {
  if (test.kind == RowTest::Kind::And || test.kind == RowTest::Kind::Or) {
    for (const RowTest& p : test.parts) row_test_columns(p, out);
    return;
  }
  if (std::find(out.begin(), out.end(), test.column) == out.end()) out.push_back(test.column);
}

// Counts every set bit, so it is right only for masks without bits past the last row.
uint64_t mask_count(const RowMask& m) {
  uint64_t n = 0;
  for (uint64_t w : m) n += static_cast<uint64_t>(std::popcount(w));
  return n;
}

// Null has two causes that look the same to callers: the group has no section for the column, or
// open_group was not asked for it. The pointer leads into `sections` and lasts only as long as
// that list is unchanged.
const ColumnSection* OpenGroup::section(size_t column) const {
  for (const auto& [position, s] : sections)
    if (position == column) return s ? &*s : nullptr;
  return nullptr;
}

// `code` is taken on trust and must be the column's stored kind from the schema, since it tells
// the readers how to take the chunk.
std::optional<ColumnGroup> OpenGroup::column_group(size_t column, StorageTypeCode code) const {
  const ColumnSection* s = section(column);
  if (!s) return std::nullopt;
  ColumnGroup g;
  g.rows = rows;
  g.code = code;
  g.encoded = body.flags.encoded;
  g.chunk = s->chunk;
  if (has_deletes) g.deletion_vector = body.deletion_vector();
  g.null_bitmap = s->null_bitmap;
  return g;
}

RowMask OpenGroup::live() const {
  RowMask m = full_mask(rows);
  if (has_deletes) clear_flagged(m, body.deletion_vector());
  return m;
}

// A column without a section has no set bits, so all its cells count as NULL. Deleted rows are not
// removed here; that is left to live().
RowMask OpenGroup::not_null(size_t column) const {
  const ColumnSection* s = section(column);
  if (!s) return empty_mask(rows);
  RowMask m = full_mask(rows);
  clear_flagged(m, s->null_bitmap);
  return m;
}

Result<OpenGroup> open_group(Bytes map, const FileFooter& footer, uint64_t group, std::span<const size_t> columns) {
  const RowGroupMeta& g = footer.row_groups[group];
  ZARN_ASSIGN_OR_RETURN(Bytes block, row_group_block(map, g));
  OpenGroup out;
  ZARN_ASSIGN_OR_RETURN(out.body, open_group_body(block, g));
  out.rows = out.body.rows;
  // The footer's count decides whether the deletion vector is consulted at all.
  out.has_deletes = g.deleted_count != 0;
  for (size_t column : columns) {
    ZARN_ASSIGN_OR_RETURN(std::optional<ColumnSection> s, find_column_section(out.body, footer, group, column));
    // An absent section is recorded too, as an empty optional, while a failed lookup ends the
    // opening with its error.
    out.sections.emplace_back(column, s);
  }
  return out;
}

// True only if the zone maps show that no row can pass; false just means that the group must be
// read. It needs only the footer, so it can run before open_group.
bool group_ruled_out(const RowTest& test, const FileFooter& footer, uint64_t group) {
  switch (test.kind) {
    case RowTest::Kind::Match: {
      // Pruning shows that no value matches, which says nothing against a negated test: for x <>
      // 5, a group holding 10 to 20 has no match and keeps all its non-NULL rows.
      if (test.negated || !test.filter->prune) return false;
      const ZoneMapEntry* e = footer.zone_entry(group, test.column);
      return e && test.filter->prune(*e);
    }
    case RowTest::Kind::IsNull:
    case RowTest::Kind::NotNull: return false;
    case RowTest::Kind::And:
      // One part that no row passes is enough to empty an AND.
      for (const RowTest& p : test.parts)
        if (group_ruled_out(p, footer, group)) return true;
      return false;
    case RowTest::Kind::Or:
      // An OR is ruled out only when each part is, and so at once when it has no parts.
      for (const RowTest& p : test.parts)
        if (!group_ruled_out(p, footer, group)) return false;
      return true;
  }
  return false;
}

// Sets the bits of the rows that pass. Bits of deleted rows may be set as well, for instance by
// NOT NULL, so the caller has to intersect the result with live(), as fold_group does.
Result<RowMask> evaluate_row_test(const RowTest& test, const OpenGroup& group, const TableSchema& schema) {
  switch (test.kind) {
    case RowTest::Kind::Match: {
      RowMask m = empty_mask(group.rows);
      const auto g = group.column_group(test.column, schema.columns[test.column].second);
      // Without a section every cell is NULL, which passes neither the test nor its negation, so
      // the empty mask is right for both.
      if (!g) return m;
      if (!test.negated && (test.int_range || test.float_range)) {
        bool done = false;
        if (test.int_range) {
          const int64_t low = test.int_range->first, high = test.int_range->second;
          done = mask_in_range<int64_t>(*g, m, low, high);
        } else {
          const double low = test.float_range->first, high = test.float_range->second;
          done = mask_in_range<double>(*g, m, low, high);
        }
        if (done) {
          // The range mask alone is not relied on for NULL cells: their rows are removed here.
          mask_and(m, group.not_null(test.column));
          return m;
        }
        // The direct route did not finish, so anything it wrote is wiped before the scan sets its
        // own bits.
        m.assign(m.size(), 0);
      }
      std::vector<uint64_t> rows;
      ZARN_TRY(test.filter->scan(*g, kNoLimit, rows));
      // Row 70 sets bit 6 of word 1. The bound check keeps a row number past the group from
      // writing outside the mask.
      for (uint64_t r : rows)
        if (r < group.rows) m[r / 64] |= uint64_t{1} << (r % 64);
      if (test.negated) {
        // The complement is taken among the non-NULL rows, because a NULL cell satisfies neither x
        // = 5 nor x <> 5.
        RowMask kept = group.not_null(test.column);
        for (size_t w = 0; w < kept.size(); ++w) kept[w] &= ~m[w];
        return kept;
      }
      return m;
    }
    case RowTest::Kind::IsNull: {
      RowMask m = group.not_null(test.column);
      const RowMask all = full_mask(group.rows);
      // Inverting also sets the unused bits of the last word, and the full mask takes them away
      // again.
      for (size_t w = 0; w < m.size(); ++w) m[w] = ~m[w] & all[w];
      return m;
    }
    case RowTest::Kind::NotNull: return group.not_null(test.column);
    case RowTest::Kind::And: {
      // Starts from all rows, so that each part can only remove some. Later parts are evaluated
      // even when no row is left, so their read errors still surface.
      RowMask m = full_mask(group.rows);
      for (const RowTest& p : test.parts) {
        ZARN_ASSIGN_OR_RETURN(RowMask part, evaluate_row_test(p, group, schema));
        mask_and(m, part);
      }
      return m;
    }
    case RowTest::Kind::Or: {
      // Starts from no rows, so an OR without parts keeps none, as nothing() requires.
      RowMask m = empty_mask(group.rows);
      for (const RowTest& p : test.parts) {
        ZARN_ASSIGN_OR_RETURN(RowMask part, evaluate_row_test(p, group, schema));
        mask_or(m, part);
      }
      return m;
    }
  }
  return empty_mask(group.rows);
}

}  // namespace zarn::storage
