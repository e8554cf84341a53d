/*
 * Maps the type words of the dialect to storage types. Both public functions look the word up in
 * the same table, ignoring ASCII case, and differ only in which column of the row they return. An
 * empty result covers both a word that is not in the table and one that is there but has no
 * meaning in that position.
 */
#include "query/sql_parser/type_names.h"

#include <cstddef>

#include "common/ascii.h"

namespace zarn::sql {

using storage::DataType;

namespace {

// One spelling with its two meanings. An empty field means that the word is not accepted in that
// position, so a new word needs a deliberate choice for both.
struct TypeWord {
  std::string_view word;
  std::optional<DataType> cast;
  std::optional<DataType> column;
};

constexpr std::nullopt_t kNone = std::nullopt;

// Words must be in upper case, because only the searched word is converted before the exact
// comparison. The digits need care: INT1 to INT8 and FLOAT4 and FLOAT8 count bytes, so INT8 is
// Int64, while INT64, FLOAT32 and the names ending in _VECTOR count bits, so INT8_VECTOR holds
// Int8. VECTOR, FLOATVECTOR and FLOAT_VECTOR declare a Binary column, unlike FLOAT32_VECTOR, which
// has a type of its own.
constexpr TypeWord kTypeWords[] = {
    {"BOOL", DataType::Bool, DataType::Bool},
    {"BOOLEAN", DataType::Bool, DataType::Bool},
    {"INT1", DataType::Int8, DataType::Int8},
    {"TINYINT", DataType::Int8, DataType::Int8},
    {"INT2", DataType::Int16, DataType::Int16},
    {"SMALLINT", DataType::Int16, DataType::Int16},
    {"INT", DataType::Int32, DataType::Int32},
    {"INT4", DataType::Int32, DataType::Int32},
    {"INTEGER", DataType::Int32, DataType::Int32},
    {"INT8", DataType::Int64, kNone},
    {"LONG", DataType::Int64, kNone},
    {"BIGINT", DataType::Int64, DataType::Int64},
    {"INT64", kNone, DataType::Int64},
    {"UTINYINT", DataType::UInt8, DataType::UInt8},
    {"USMALLINT", DataType::UInt16, DataType::UInt16},
    {"UINTEGER", DataType::UInt32, DataType::UInt32},
    {"UBIGINT", DataType::UInt64, DataType::UInt64},
    {"REAL", DataType::Float32, DataType::Float32},
    {"FLOAT", DataType::Float32, DataType::Float32},
    {"FLOAT4", DataType::Float32, kNone},
    {"FLOAT32", kNone, DataType::Float32},
    {"DOUBLE", DataType::Float64, DataType::Float64},
    {"FLOAT8", DataType::Float64, kNone},
    {"FLOAT64", kNone, DataType::Float64},
    {"TEXT", DataType::String, DataType::String},
    {"CHAR", DataType::String, kNone},
    {"VARCHAR", DataType::String, DataType::String},
    {"STRING", DataType::String, DataType::String},
    {"DECIMAL", DataType::Decimal, DataType::String},
    {"NUMERIC", DataType::Decimal, DataType::String},
    {"BYTEA", DataType::Binary, DataType::Binary},
    {"BYTES", DataType::Binary, DataType::Binary},
    {"BINARY", DataType::Binary, DataType::Binary},
    {"VARBINARY", DataType::Binary, DataType::Binary},
    {"VECTOR", kNone, DataType::Binary},
    {"FLOATVECTOR", kNone, DataType::Binary},
    {"FLOAT_VECTOR", kNone, DataType::Binary},
    {"JSON", DataType::Json, DataType::Json},
    {"TIMESTAMP", DataType::Timestamp, DataType::Timestamp},
    {"DATETIME", DataType::Timestamp, DataType::Timestamp},
    {"DATE", DataType::Date, DataType::Date},
    {"ARRAY", kNone, DataType::Array},
    {"BLOB", DataType::Blob, DataType::Blob},
    {"LONGBLOB", DataType::Blob, DataType::Blob},
    {"LARGEBINARY", DataType::Blob, DataType::Blob},
    {"LARGE_BINARY", DataType::Blob, DataType::Blob},
    {"F16_VECTOR", DataType::Float16Vector, DataType::Float16Vector},
    {"FLOAT16VECTOR", DataType::Float16Vector, DataType::Float16Vector},
    {"FLOAT16_VECTOR", DataType::Float16Vector, DataType::Float16Vector},
    {"F32_VECTOR", DataType::Float32Vector, DataType::Float32Vector},
    {"FLOAT32_VECTOR", DataType::Float32Vector, DataType::Float32Vector},
    {"BF16_VECTOR", DataType::BFloat16Vector, DataType::BFloat16Vector},
    {"BFLOAT16_VECTOR", DataType::BFloat16Vector, DataType::BFloat16Vector},
    {"I8_VECTOR", DataType::Int8Vector, DataType::Int8Vector},
    {"INT8_VECTOR", DataType::Int8Vector, DataType::Int8Vector},
    {"U8_VECTOR", DataType::UInt8Vector, DataType::UInt8Vector},
    {"UINT8_VECTOR", DataType::UInt8Vector, DataType::UInt8Vector},
    {"BIT1_VECTOR", DataType::Bit1Vector, DataType::Bit1Vector},
    {"BINARY1_VECTOR", DataType::Bit1Vector, DataType::Bit1Vector},
    {"TQ2_VECTOR", DataType::TurboQuant2Vector, DataType::TurboQuant2Vector},
    {"TURBOQUANT2_VECTOR", DataType::TurboQuant2Vector, DataType::TurboQuant2Vector},
    {"TQ3_VECTOR", DataType::TurboQuant3Vector, DataType::TurboQuant3Vector},
    {"TURBOQUANT3_VECTOR", DataType::TurboQuant3Vector, DataType::TurboQuant3Vector},
    {"TQ4_VECTOR", DataType::TurboQuant4Vector, DataType::TurboQuant4Vector},
    {"TURBOQUANT4_VECTOR", DataType::TurboQuant4Vector, DataType::TurboQuant4Vector},
};

// The length of the longest words, such as TURBOQUANT2_VECTOR. It also sizes the buffer in
// find_type_word(), so adding a longer word means raising it; otherwise that word is never found.
constexpr size_t kLongestWord = 18;

// Returns a row of the constant table, valid for the life of the program, or null when no row
// matches.
const TypeWord* find_type_word(std::string_view word) {
  // Must come before the copy, which would otherwise run past the end of the buffer.
  if (word.size() > kLongestWord) return nullptr;
  char upper[kLongestWord];
  for (size_t i = 0; i < word.size(); ++i) upper[i] = ascii_upper(word[i]);
  // The buffer is neither initialised nor terminated, so the view is limited to the bytes just
  // written. An empty word gives an empty view, which equals no row.
  const std::string_view u(upper, word.size());
  for (const auto& t : kTypeWords)
    if (t.word == u) return &t;
  return nullptr;
}

}  // namespace

// For example, "numeric" is upper-cased, finds the NUMERIC row and gives Decimal here, while
// column_type_name() gives String from the same row.
std::optional<DataType> cast_type_name(std::string_view word) {
  const TypeWord* t = find_type_word(word);
  return t ? t->cast : std::nullopt;
}

std::optional<DataType> column_type_name(std::string_view word) {
  const TypeWord* t = find_type_word(word);
  // Callers cannot tell an unknown word from one that is valid only in CAST; both come back as
  // nullopt.
  return t ? t->column : std::nullopt;
}

}  // namespace zarn::sql
