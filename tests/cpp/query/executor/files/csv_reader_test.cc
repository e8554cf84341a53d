// The CSV reader: dialects read by detection and by explicit options, the
// line and field rules, widening, bad lines, and pieces cut at record ends.
#include <gtest/gtest.h>

#include <random>

#include "query/executor/files/csv/csv_reader.h"
#include "query/executor/files/csv/csv_records.h"
#include "query/executor/files/file_options.h"
#include "query/executor/files/describe_batch.h"

namespace zarn::query::files {
namespace {

using Batch = std::shared_ptr<arrow::RecordBatch>;

// Picks the dialect from the text and options, then parses with it. EXPECT is used because ASSERT
// cannot return from a function with a result; a failed parse gives null, which callers must check
// before use.
Batch read(std::string_view text, const CopyOptions& options) {
  auto dialect = csv_dialect(text, options);
  EXPECT_TRUE(dialect.ok()) << dialect.error().message;
  auto b = parse_csv_text(text, *dialect, "t.csv");
  EXPECT_TRUE(b.ok()) << b.error().message;
  return b.ok() ? *b : nullptr;
}

struct DialectCase {
  const char* name;
  std::string text;
  CopyOptions options;
  std::string expected;
};

TEST(CsvReader, DialectsReadAsExpected) {
  // An unquoted empty cell is NULL in an integer column but empty text in a string column, as in
  // "|1,2,", and a quoted "null" is text. "x|y|z,w" is split at the pipe, which occurs twice
  // against one comma. When two delimiter options are given, the first in the list decides, and
  // "||" splits at a single pipe. A header left blank is named after its zero-based position,
  // hence col_2.
  const DialectCase cases[] = {
      {"comma", "a,b,c\n1,2.5,x\n3,4,y\n", {}, "a:int64 b:double c:string |1,2.5,x|3,4,y"},
      {"semicolon detected", "a;b\n1;2\n", {{"delimiter", "auto"}}, "a:int64 b:int64 |1,2"},
      {"tab detected", "a\tb\r\n1\t2\r\n", {{"sep", "AUTO"}}, "a:int64 b:int64 |1,2"},
      {"pipe detected", "x|y|z,w\n1|2|3\n", {{"delimiter", "auto"}}, "x:int64 y:int64 z,w:int64 |1,2,3"},
      {"explicit pipe", "a|b\n1|2\n", {{"delim", "||"}}, "a:int64 b:int64 |1,2"},
      {"first delimiter option wins", "a;b\n1;2\n", {{"sep", ";"}, {"delimiter", ","}}, "a:int64 b:int64 |1,2"},
      {"quoted delimiter and doubled quotes", "a,b\n\"x,y\",\"He said \"\"hi\"\"\"\n", {},
       "a:string b:string |x,y,He said \"hi\""},
      {"quoted line feed", "a,b\n\"two\nlines\",1\n", {}, "a:string b:int64 |two\nlines,1"},
      {"no header", "1,2\n3,4\n", {{"header", "false"}}, "f0:int64 f1:int64 |1,2|3,4"},
      {"header FALSE", "1,2\n", {{"header", "FALSE"}}, "f0:int64 f1:int64 |1,2"},
      {"header no keeps it", "a\n1\n", {{"header", "no"}}, "a:int64 |1"},
      {"null markers", "a,b,c\n,null,\"null\"\n1,2,\n", {}, "a:int64 b:int64 c:string |NULL,NULL,null|1,2,"},
      {"CRLF and blank lines", "a,b\r\n1,2\r\n\r\n\n3,4", {}, "a:int64 b:int64 |1,2|3,4"},
      {"CR line ends", "a,b\r1,2\r\r3,4", {}, "a:int64 b:int64 |1,2|3,4"},
      {"CR line ends, CR in quotes", "a,b\r\"x\ry\",1\r\"q\"\"\r\",2\r", {},
       "a:string b:int64 |x\ry,1|q\"\r,2"},
      {"CR line ends, semicolon detected", "a;b\r1;2\r", {{"delimiter", "auto"}}, "a:int64 b:int64 |1,2"},
      {"byte-order mark", "\xEF\xBB\xBFid,v\n1,x\n", {}, "id:int64 v:string |1,x"},
      {"empty file", "", {}, ""},
      {"header only", "a,b", {}, "a:int64 b:int64 "},
      {"header names trimmed", "a, b ,,\"c\"\n1,2,3,4\n", {}, "a:int64 b:int64 col_2:int64 c:int64 |1,2,3,4"},
      {"signs and floats", "i,f\n+7,1e3\n-2,-inf\n", {}, "i:int64 f:double |7,1000|-2,-inf"},
      {"lone minus is text", "a\n-\n", {}, "a:string |-"},
  };
  for (const auto& c : cases) {
    Batch b = read(c.text, c.options);
    ASSERT_TRUE(b) << c.name;
    EXPECT_EQ(describe(b), c.expected) << c.name;
  }
}

TEST(CsvReader, LateValuesWidenTheirColumnInsteadOfBeingDropped) {
  std::string text = "n,m\n";
  for (int i = 0; i < 150; ++i) text += std::to_string(i) + "," + std::to_string(i) + "\n";
  text += "2.5,word\n";
  Batch b = read(text, {});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->schema()->field(0)->type()->id(), arrow::Type::DOUBLE);
  EXPECT_EQ(b->schema()->field(1)->type()->id(), arrow::Type::STRING);
  EXPECT_EQ(b->num_rows(), 151);
  EXPECT_EQ(b->column(1)->GetScalar(150).ValueOrDie()->ToString(), "word");
}

TEST(CsvReader, ProjectedReadsMatchFullReads) {
  std::string text = "a,b,c\n";
  for (int i = 0; i < 150; ++i) text += std::to_string(i) + ",t" + std::to_string(i) + "," + std::to_string(i) + "\n";
  // The fraction in the last row makes column a a double, so a projected read has to widen just as
  // the full read does for the comparisons below to hold.
  text += "1.5,x,2\n";
  auto d = csv_dialect(text, {});
  auto full = parse_csv_text(text, *d, "p.csv");
  ASSERT_TRUE(full.ok());
  // Columns come back in the order asked for, c before a, and "_id", which the header lacks, adds
  // none.
  auto projected = parse_csv_text(text, *d, "p.csv", std::nullopt, std::vector<std::string>{"_id", "c", "a"});
  ASSERT_TRUE(projected.ok());
  ASSERT_EQ((*projected)->num_columns(), 2);
  EXPECT_TRUE((*projected)->column(0)->Equals(*(*full)->column(2)));
  EXPECT_TRUE((*projected)->column(1)->Equals(*(*full)->column(0)));
  // With no file column requested, the rows must still be counted.
  auto rows_only = parse_csv_text(text, *d, "p.csv", std::nullopt, std::vector<std::string>{"_id"});
  ASSERT_TRUE(rows_only.ok());
  EXPECT_EQ((*rows_only)->num_rows(), 151);
  // A name that matches no column, other than "_id" above, turns projection off: all three columns
  // are returned and no error is raised.
  auto unknown = parse_csv_text(text, *d, "p.csv", std::nullopt, std::vector<std::string>{"t.a"});
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ((*unknown)->num_columns(), 3);
}

TEST(CsvReader, BadLinesFollowThePolicy) {
  const std::string text = "a,b,c\n1,2,3\n4,5\n6,7,8\n";
  // Turns either outcome into one string, a row count or the message of whichever stage failed, so
  // option errors and parse errors are compared alike.
  auto error = [&](const CopyOptions& options) {
    auto d = csv_dialect(text, options);
    if (!d.ok()) return d.error().message;
    auto b = parse_csv_text(text, *d, "bad.csv");
    return b.ok() ? std::to_string(b.value()->num_rows()) + " rows" : b.error().message;
  };
  // Rows are counted from the header, so "4,5" is row 3. Skipping it leaves two of the three data
  // rows.
  EXPECT_EQ(error({}), "CSV row 3 has 2 fields; expected 3 (file 'bad.csv', line 3)");
  EXPECT_EQ(error({{"on_bad_lines", "skip"}}), "2 rows");
  EXPECT_EQ(error({{"on_bad_lines", "WARN"}}), "2 rows");
  // ignore_errors takes precedence, so the invalid on_bad_lines value beside it is not even
  // reported.
  EXPECT_EQ(error({{"ignore_errors", "TRUE"}, {"on_bad_lines", "bogus"}}), "2 rows");
  EXPECT_EQ(error({{"on_bad_lines", "ignore"}}), "on_bad_lines must be 'error', 'skip', or 'warn'");
  EXPECT_EQ(error({{"on_bad_lines", ""}}), "on_bad_lines must be 'error', 'skip', or 'warn'");

  // Empty text and no options give the default comma dialect, which is then reused for other
  // texts.
  auto d = csv_dialect("", {});
  ASSERT_TRUE(d.ok());
  auto unterminated = parse_csv_text("a,b\n1,2\n3,\"open\n", *d, "q.csv");
  ASSERT_FALSE(unterminated.ok());
  EXPECT_EQ(unterminated.error().message, "unterminated quoted field (file 'q.csv', line 3)");
  // The bytes FF and FE never occur in UTF-8. The error names the column and the line on which the
  // bad cell stands.
  auto bad_utf8 = parse_csv_text("a\nok\n\xff\xfe\n", *d, "u.csv");
  ASSERT_FALSE(bad_utf8.ok());
  EXPECT_EQ(bad_utf8.error().message, "invalid UTF-8 in column 'a' (file 'u.csv', line 3)");
}

TEST(CsvReader, LimitStopsEarly) {
  auto d = csv_dialect("", {});
  // The limit counts data rows and not the header, so 3 keeps the values 1 to 3.
  auto b = parse_csv_text("a\n1\n2\n3\n4\n", *d, "l.csv", 3);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ((*b)->num_rows(), 3);
  // A limit of zero still reads the header, so the result has its column but no rows.
  auto none = parse_csv_text("a\n1\n", *d, "l.csv", 0);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ((*none)->num_rows(), 0);
  EXPECT_EQ((*none)->num_columns(), 1);
}

TEST(CsvRecords, PiecesStartAtRecordStarts) {
  // A fixed seed gives the same text on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  // The cells hide commas, line feeds and doubled quotes inside quotes, so many line feeds do not
  // end a record. The modulus 7 below must equal the number of cells.
  const char* cells[] = {"x", "\"a,b\"", "\"two\nlines\"", "\"q\"\"\n\"", "", "12", "\"\""};
  std::string text;
  for (int r = 0; r < 400; ++r) {
    for (int c = 0; c < 3; ++c) text += std::string(c ? "," : "") + cells[rng() % 7];
    text += (r % 5 == 0) ? "\r\n" : "\n";
  }
  std::vector<size_t> starts;
  CsvRecordReader reader(',');
  std::vector<CsvField> fields;
  bool unterminated = false;
  // Each read returns the position of the next record, so the positions passed in are exactly the
  // record starts. A step to a wrong place would show up as a record without three fields.
  for (size_t pos = 0; pos < text.size();) {
    starts.push_back(pos);
    pos = reader.read(text, pos, fields, unterminated);
    ASSERT_EQ(fields.size(), 3u);
  }
  // The end of the text is a valid last offset too.
  starts.push_back(text.size());
  // Cutting by quote parity relies on this: without stray quotes, a line feed after an even number
  // of quotes ends a record.
  EXPECT_FALSE(reader.met_stray_quote());
  for (CutBy cut : {CutBy::QuoteParity, CutBy::Walk})
    for (size_t chunks : {2, 3, 7, 16}) {
      auto offsets = record_chunk_offsets(text, chunks, ',', cut);
      // Offsets are the edges of the pieces, so n pieces have n + 1 of them; fewer are allowed
      // when cuts fall together.
      EXPECT_LE(offsets.size(), chunks + 1);
      // The binary search needs sorted starts, which holds because positions were added in rising
      // order.
      for (size_t o : offsets) EXPECT_TRUE(std::binary_search(starts.begin(), starts.end(), o)) << o;
    }
}

TEST(CsvRecords, StrayQuotesAreNoticedAndReadAlike) {
  // A quote inside an unquoted field and text after a closing quote are
  // text; the quick cut cannot be trusted after them.
  CsvRecordReader reader(',');
  std::vector<CsvField> fields;
  bool unterminated = false;
  // In the first field the quote comes after other text and is kept. In the second, the quotes
  // around x are removed and the y behind them is appended, giving "xy".
  reader.read("5\" tall,\"x\"y,z\n", 0, fields, unterminated);
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].text, "5\" tall");
  EXPECT_EQ(fields[1].text, "xy");
  EXPECT_TRUE(reader.met_stray_quote());

  std::string text = "a,b\n";
  for (int i = 0; i < 50; ++i) text += "1,\"multi\nline\"\n";
  // The single stray quote flips the parity for everything after it, so the line feeds inside the
  // following quoted cells would look like record ends. The right count is 50 + 1 + 50 rows.
  text += "2,he said 6\" \n";
  for (int i = 0; i < 50; ++i) text += "3,\"x,\nz\"\n";
  auto d = csv_dialect(text, {});
  auto b = parse_csv_text(text, *d, "s.csv");
  ASSERT_TRUE(b.ok()) << b.error().message;
  EXPECT_EQ((*b)->num_rows(), 101);
}

TEST(CsvOptions, DelimiterAndHeaderRules) {
  // One comma against one semicolon is a tie, which the comma wins. Only the first line is
  // examined, so the text that starts with a line feed also falls back to the comma.
  EXPECT_EQ(sniff_csv_delimiter("a,b;c\n"), ',');
  EXPECT_EQ(sniff_csv_delimiter("a\tb\r\n"), '\t');
  EXPECT_EQ(sniff_csv_delimiter("\na;b;c"), ',');
  EXPECT_EQ(sniff_csv_delimiter("abc"), ',');
  // Only the exact word asks for detection: "autos" is taken as its first character. An empty
  // option means the comma, and a two-byte character is refused.
  EXPECT_EQ(*resolve_csv_delimiter("a;b", std::string_view("autos")), 'a');
  EXPECT_EQ(*resolve_csv_delimiter("a;b", std::string_view("")), ',');
  EXPECT_FALSE(resolve_csv_delimiter("", std::string_view("\xc2\xa7")).ok());
  // The first header entry decides. "0" switches the header off, whereas "off" is not recognised
  // and leaves it on.
  EXPECT_FALSE(header_flag({{"header", "0"}, {"header", "true"}}));
  EXPECT_TRUE(header_flag({{"header", "off"}}));
  EXPECT_EQ(count_csv_fields("a,\"b,c\",d", ','), 3u);
  // Doubled quotes stay inside the quoted field, so its comma does not split it. An empty line
  // counts as one field.
  EXPECT_EQ(count_csv_fields("a,\"\"\"b,c\"\"\",d", ','), 3u);
  EXPECT_EQ(count_csv_fields("", ','), 1u);
}

}  // namespace
}  // namespace zarn::query::files
