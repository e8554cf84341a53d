// Result rows for clients: the type each Arrow column is announced as
// (RowDescription) and the bytes of each value (DataRow) in the text or the
// binary format. Binary values always carry the bytes of the announced type:
// uint16 travels as int4, uint32 as int8, uint64 as int8 when every value of
// the column fits and as numeric otherwise; dates and timestamps count from
// 2000-01-01 as clients expect. Text bytea is "\x" and hexadecimal digits.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace arrow {
class Array;
class RecordBatch;
}  // namespace arrow

namespace zarn::server::pg {

inline constexpr int32_t kOidBool = 16, kOidBytea = 17, kOidInt8 = 20, kOidInt2 = 21, kOidInt4 = 23,
                         kOidText = 25, kOidOid = 26, kOidFloat4 = 700, kOidFloat8 = 701, kOidUnknown = 705,
                         kOidVarchar = 1043, kOidDate = 1082, kOidTimestamp = 1114, kOidTimestampTz = 1184,
                         kOidNumeric = 1700;

class RowEncoder {
 public:
  // `formats` as a Bind message gives them: none (all text), one code for
  // all columns, or one per column.
  RowEncoder(std::shared_ptr<arrow::RecordBatch> batch, const std::vector<int16_t>& formats);

  void write_description(std::string& out) const;
  void write_row(std::string& out, int64_t row) const;
  int64_t num_rows() const;

 private:
  struct Column {
    int32_t oid = kOidVarchar;
    bool binary = false;
  };
  void write_value(std::string& out, const arrow::Array& array, int64_t row, const Column& col) const;

  std::shared_ptr<arrow::RecordBatch> batch_;
  std::vector<Column> columns_;
};

// Text forms shared with parameter checks.
std::string float_text(double v, bool single);
std::string date_text(int32_t days_since_epoch);
std::string timestamp_text(int64_t micros_since_epoch);

}  // namespace zarn::server::pg
