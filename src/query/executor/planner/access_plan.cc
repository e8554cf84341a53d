/*
 * Turns planner values into text: a fixed name for each index lookup type, and a one-line form of
 * a query kind that includes that name for index lookups.
 */
#include "query/executor/planner/access_plan.h"

namespace zarn::query::planner {

std::string_view index_lookup_type_name(IndexLookupType type) {
  switch (type) {
    case IndexLookupType::Equality: return "Equality";
    case IndexLookupType::Range: return "Range";
    case IndexLookupType::InList: return "InList";
    case IndexLookupType::Intersection: return "Intersection";
    case IndexLookupType::Union: return "Union";
    case IndexLookupType::CompositePrefix: return "CompositePrefix";
    case IndexLookupType::CompositeRange: return "CompositeRange";
  }
  // Reached only by a value outside the enumerators, each of which returns above.
  return "Equality";
}

namespace {

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // Quotes and backslashes gain a backslash, so a"b prints as "a\"b"; other characters, line
    // breaks included, pass through unchanged.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string query_kind_debug(const QueryKind& kind) {
  using K = QueryKind;
  if (const auto* i = kind.as<K::OltpIndexLookup>())
    return "OltpIndexLookup { column: " + quoted(i->column) + ", lookup_type: " +
           std::string(index_lookup_type_name(i->lookup_type)) + " }";
  if (const auto* p = kind.as<K::OltpPrimaryKey>()) return "OltpPrimaryKey { id_value: " + std::to_string(p->id_value) + " }";
  if (kind.is<K::OlapFullScan>()) return "OlapFullScan";
  if (kind.is<K::OlapFilteredScan>()) return "OlapFilteredScan";
  if (kind.is<K::OlapAggregation>()) return "OlapAggregation";
  if (kind.is<K::DirectWrite>()) return "DirectWrite";
  // Ddl is the one alternative not tested above, so a kind added without its own test would print
  // as Ddl.
  return "Ddl";
}

}  // namespace zarn::query::planner
