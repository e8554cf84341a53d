/*
 * Gives the right input's columns the names they carry in a joined batch. qualify_right_columns
 * asks qualified_right_name for each field's name and passes the column arrays on as they are, so
 * only the schema changes, apart from the second entry the spare column may get.
 */
#include "query/executor/joins/column_naming.h"

#include <arrow/api.h>

#include <unordered_set>

namespace zarn::query::joins {

std::string qualified_right_name(const std::string& name, const arrow::Schema& left, const std::string& spare,
                                 const std::optional<std::string>& qualifier) {
  // The spare test comes first, so the key keeps its name even when the left schema holds it too.
  // Otherwise, `id` held by both sides becomes `b.id` with qualifier `b`.
  if (name == spare || left.GetAllFieldsByName(name).empty()) return name;
  return qualifier ? *qualifier + "." + name : name + "_right";
}

Result<std::shared_ptr<arrow::RecordBatch>> qualify_right_columns(const arrow::RecordBatch& right,
                                                                  const arrow::Schema& left, const std::string& spare,
                                                                  const std::optional<std::string>& qualifier,
                                                                  const std::optional<std::string>& second_qualifier) {
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  std::unordered_set<std::string> placed;
  for (int i = 0; i < right.num_columns(); ++i) {
    const auto& f = right.schema()->field(i);
    std::string name = qualified_right_name(f->name(), left, spare, qualifier);
    fields.push_back(f->WithName(name));
    columns.push_back(right.column(i));
    placed.insert(name);
    // The second name points at the same array. It is skipped when a column placed earlier already
    // has it.
    if (f->name() == spare && second_qualifier) {
      std::string copy = *second_qualifier + "." + f->name();
      if (copy != f->name() && !placed.count(copy)) {
        fields.push_back(f->WithName(copy));
        columns.push_back(right.column(i));
        placed.insert(copy);
      }
    }
  }
  auto out = arrow::RecordBatch::Make(arrow::schema(fields), right.num_rows(), columns);
  if (!out) return invalid_data("{}", "Invalid: could not build the joined batch");
  return out;
}

}  // namespace zarn::query::joins
