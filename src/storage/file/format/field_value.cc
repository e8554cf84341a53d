/*
 * Reads the variant by the index that kind() reports, so the case numbers here must stay in step
 * with the order of its alternatives.
 */
#include "storage/file/format/field_value.h"

#include "common/format.h"

namespace zarn::storage {

const std::string& FieldValue::bytes() const {
  switch (kind()) {
    case FieldKind::Binary: return std::get<5>(v_).bytes;
    case FieldKind::Blob: return std::get<6>(v_).bytes;
    case FieldKind::Vector: return std::get<7>(v_).bytes;
    // For Null, Bool, Int and Float this get throws std::bad_variant_access.
    default: return std::get<4>(v_);
  }
}

std::string FieldValue::to_string() const {
  switch (kind()) {
    case FieldKind::Null: return "Null";
    case FieldKind::Bool: return format("Bool({})", as_bool());
    case FieldKind::Int: return format("Int({})", as_int());
    case FieldKind::Float: return format("Float({})", as_float());
    // Text is printed whole, the byte kinds by size only.
    case FieldKind::String: return format("String({})", bytes());
    case FieldKind::Binary: return format("Binary({} bytes)", bytes().size());
    case FieldKind::Blob: return format("Blob({} bytes)", bytes().size());
    case FieldKind::Vector: return format("Vector({} bytes)", bytes().size());
  }
  return "Null";
}

}  // namespace zarn::storage
