// The server's pure pieces: message framing, SCRAM, statement splitting and
// placeholders, undeclared parameter types, bound values as literals, client spellings rewritten for
// the engine, and result rows.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cmath>

#include "server/pg/messages.h"
#include "server/pg/parameter_types.h"
#include "server/pg/parameters.h"
#include "server/pg/result_rows.h"
#include "server/pg/spelling.h"
#include "server/pg/sql_text.h"
#include "server/pg/startup_auth.h"

namespace zarn::server::pg {
namespace {

// Writes a message and reads it back, so the two classes are checked against each other as well as
// against the frame layout.
TEST(PgMessages, WriterFramesAndReaderRefusesShortBodies) {
  std::string out;
  // The body is 9 bytes of text with its terminator, then 2 and 4 bytes of integers, 15 in all.
  // With the type byte and the 4-byte length, the message comes to 20 bytes.
  MessageWriter(out).begin('C').cstring("SELECT 1").int16(-2).int32(7).end();
  ASSERT_EQ(out[0], 'C');
  // The length field counts itself and the body but not the type byte: 19 for this message of 20
  // bytes.
  EXPECT_EQ(get_be32(out.data() + 1), out.size() - 1);
  // Skips the type byte and the length, because the reader works on the body alone. Fields must be
  // read in the order they were written, since the body carries no tags.
  MessageReader r(std::string_view(out).substr(5));
  EXPECT_EQ(*r.cstring(), "SELECT 1");
  EXPECT_EQ(*r.int16(), -2);
  EXPECT_EQ(*r.int32(), 7);
  // The body is used up by now, so a further read has to report an error rather than run past the
  // end.
  EXPECT_FALSE(r.int16().ok());
  // The explicit length leaves out the literal's own terminator, so the reader sees three bytes
  // with no zero to stop at.
  EXPECT_FALSE(MessageReader(std::string_view("abc", 3)).cstring().ok());
}

// A startup packet has no type byte. Its kind comes from the leading 32-bit code, and for a real
// startup that code is the version, major in the high 16 bits and minor in the low 16: 196610 is 3
// * 65536 + 2.
TEST(PgStartup, RequestKinds) {
  // Builds the packet without its length field, so parse_startup is handed the bytes that start at
  // the code.
  auto packet = [](uint32_t code, std::string rest) {
    std::string s;
    put_be32(s, code);
    return s + rest;
  };
  EXPECT_EQ(parse_startup(packet(80877103, ""))->kind, StartupRequest::Kind::EncryptionRequest);
  std::string cancel;
  // The body of a cancel request is the process id followed by the secret key, in that order.
  put_be32(cancel, 42);
  put_be32(cancel, 0xDEADBEEF);
  auto c = parse_startup(packet(80877102, cancel));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->kind, StartupRequest::Kind::Cancel);
  EXPECT_EQ(c->process_id, 42);
  // The length is given because the string holds zero bytes, and the plain constructor would stop
  // at the first. Names and values alternate, each ending in a zero, and one more zero closes the
  // list: 5 + 4 + 9 + 2 + 1 = 21.
  auto s = parse_startup(packet(196608, std::string("user\0bob\0database\0d\0\0", 21)));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->params.at("user"), "bob");
  EXPECT_EQ(s->params.at("database"), "d");
  EXPECT_FALSE(parse_startup(packet(131072, "")).ok());        // protocol 2
  EXPECT_FALSE(parse_startup(packet(262144, "")).ok());        // protocol 4
  // 3.2 with a protocol option: a startup, the version and option noted.
  auto newer = parse_startup(packet(196610, std::string("user\0bob\0_pq_.x\0on\0\0", 20)));
  ASSERT_TRUE(newer.ok());
  EXPECT_EQ(newer->minor_version, 2);
  // Only the option's name is listed here. It must not show up among the ordinary parameters as
  // well, which the size of 1 below confirms.
  EXPECT_EQ(newer->protocol_options, std::vector<std::string>{"_pq_.x"});
  EXPECT_EQ(newer->params.size(), 1u);
  EXPECT_FALSE(parse_startup(packet(196608, std::string("user\0bob", 8))).ok());  // unterminated
}

// The exchange published with the SCRAM-SHA-256 mechanism's definition
// (user "user", password "pencil").
TEST(PgScram, PublishedExchangeAndWrongProof) {
  // The constructor takes the salt as raw bytes, hence the decoding. Passing the server nonce in
  // makes the exchange repeatable, so the replies can be compared with fixed text.
  ScramServer server("pencil", *base64_decode("W22ZaJ0SNY7soEsUEjb6gQ=="), "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0");
  auto first = server.first("n,,n=user,r=rOprNGfwEbeRWgbNEkqO");
  ASSERT_TRUE(first.ok());
  // The agreed nonce is the client's part followed by the server's, and the salt goes out in
  // base64 again.
  EXPECT_EQ(*first, "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096");
  // Kept apart from the proof because the wrong-password case below sends the same text.
  const std::string final_without_proof = "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";
  auto fin = server.final(final_without_proof + ",p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=");
  ASSERT_TRUE(fin.ok()) << fin.error().message;
  EXPECT_EQ(*fin, "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=");

  ScramServer wrong("pencil2", *base64_decode("W22ZaJ0SNY7soEsUEjb6gQ=="), "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0");
  // The first step does not involve the password, so it succeeds even here; only the proof in the
  // final message can show the mismatch.
  ASSERT_TRUE(wrong.first("n,,n=user,r=rOprNGfwEbeRWgbNEkqO").ok());
  EXPECT_FALSE(wrong.final(final_without_proof + ",p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=").ok());
  // A nonce other than the one agreed, and channel binding, are refused.
  ScramServer other("pencil", "salt", "xyz");
  ASSERT_TRUE(other.first("n,,n=,r=abc").ok());
  EXPECT_FALSE(other.final("c=biws,r=abcXXX,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=").ok());
  // A header starting with "p=" asks for channel binding and is refused at the first message,
  // before any proof is exchanged.
  EXPECT_FALSE(ScramServer("p", "s", "n").first("p=tls-server-end-point,,n=,r=abc").ok());
}

// The cases also fix what happens to the pieces: outer blanks are trimmed, comments attached to a
// statement stay with it, and pieces that are empty or hold only a comment are dropped. A quote
// left open runs to the end of the text, so the semicolon inside it does not split.
TEST(PgSqlText, SplitsOnlyOutsideQuotesAndComments) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"SELECT 1; SELECT 2", {"SELECT 1", "SELECT 2"}},
      {"SELECT 'a;b'; SELECT \"x;y\" FROM t", {"SELECT 'a;b'", "SELECT \"x;y\" FROM t"}},
      {"SELECT 'it''s;'", {"SELECT 'it''s;'"}},
      {"SELECT 1 -- a; b\n; SELECT `q;`", {"SELECT 1 -- a; b", "SELECT `q;`"}},
      {"/* ; */ SELECT 1;;  ; -- only a comment", {"/* ; */ SELECT 1"}},
      {"SELECT 'open; still open", {"SELECT 'open; still open"}},
      {" ; ", {}},
  };
  for (const auto& [text, want] : cases) {
    std::vector<std::string> got;
    // The pieces are views, copied into strings here so the list can be compared with the expected
    // one.
    for (std::string_view p : split_statements(text)) got.emplace_back(p);
    EXPECT_EQ(got, want) << text;
  }
}

// An empty optional means there was nothing to rewrite. A replaced function that stands alone in a
// select list gets its old name as alias, because a bare literal would otherwise lose the column
// name the client expects; one with its own AS, or inside a larger expression, gets none. The ::
// casts become CAST on literals and replaced calls, while a cast on a column, as in a::text, stays
// as it is.
TEST(PgSpelling, SessionFunctionsCastsAndKeywordNames) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"SELECT current_database(), current_user, current_schema",
       "SELECT 'zarndb' AS \"current_database\", 'zarn' AS \"current_user\", 'public' AS \"current_schema\""},
      {"SELECT pg_catalog.version() AS v FROM t", "SELECT 'PostgreSQL 15.0 (ZarnDB)' AS v FROM t"},
      {"select x from t where u = session_user", "select x from t where u = 'zarn'"},
      {"SELECT current_setting('server_version_num')::int + 1",
       "SELECT CAST('150000' AS int) + 1"},
      {"SELECT current_setting('no_such')", "SELECT '' AS \"current_setting\""},
      {"SELECT set_config('search_path', 'a''b', false)", "SELECT 'a''b' AS \"set_config\""},
      {"SELECT 'x'::VARCHAR, 2.5::numeric(10, 2), NULL::text", "SELECT CAST('x' AS VARCHAR), CAST(2.5 AS numeric(10, 2)), CAST(NULL AS text)"},
      {"SELECT * FROM information_schema.columns WHERE table_name = 'columns'",
       "SELECT * FROM information_schema.\"columns\" WHERE table_name = 'columns'"},
      // Inside quotes and comments, after a qualifier other than pg_catalog,
      // and with the wrong parentheses, nothing changes.
      {"SELECT 'current_user', \"version\" FROM t -- version()\n", std::nullopt},
      {"SELECT t.current_user, x.version() FROM t", std::nullopt},
      // Only a call alone in a select list is named; arguments are not items.
      {"SELECT a FROM (SELECT version(), coalesce(b, current_user) AS c) AS s",
       "SELECT a FROM (SELECT 'PostgreSQL 15.0 (ZarnDB)' AS \"version\", coalesce(b, 'zarn') AS c) AS s"},
      {"SELECT f(current_schema, 1) FROM t WHERE x IN (SELECT current_user)",
       "SELECT f('public', 1) FROM t WHERE x IN (SELECT 'zarn' AS \"current_user\")"},
      {"SELECT current_user() FROM t", std::nullopt},
      {"SELECT a::text FROM t", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(engine_spelling(text), want) << text;
  // In this mode the cast on a literal is removed instead of being turned into CAST, so the VALUES
  // list is left with plain literals.
  EXPECT_EQ(engine_spelling("INSERT INTO t VALUES (3::BIGINT, 'it''s'::VARCHAR, NULL::TEXT)", LiteralCasts::Dropped),
            "INSERT INTO t VALUES (3, 'it''s', NULL)");
}

// The digits are read as one number, so $10 is 10 and not 1 followed by a zero. In a$4 the dollar
// sign belongs to the identifier. A number too large for 32 bits is reported as index 0, the same
// as $0, rather than wrapping round to some valid position.
TEST(PgSqlText, PlaceholdersOnlyInCode) {
  const std::string sql = "SELECT $1, '$2', \"$3\", a$4, $10 /* $5 */ -- $6\n, $0, $99999999999";
  std::vector<uint32_t> got;
  for (const Placeholder& p : find_placeholders(sql)) got.push_back(p.index);
  EXPECT_EQ(got, (std::vector<uint32_t>{1, 10, 0, 0}));
}

TEST(PgParameterTypes, ComparedColumnsGiveUndeclaredParametersTheirType) {
  // Records each table name the callback is asked for, so the last check can show that no lookup
  // took place.
  std::vector<std::string> asked;
  const FieldsOf fields = [&](const std::string& table) {
    asked.push_back(table);
    // Matches the bare name only, so the query on public.t below also shows that the schema is
    // stripped before the callback is asked.
    if (table == "t")
      return arrow::FieldVector{arrow::field("id", arrow::int64()), arrow::field("score", arrow::float64()),
                                arrow::field("ok", arrow::boolean()), arrow::field("name", arrow::utf8())};
    // Gives id a different type than it has in t, which makes an unqualified id in a join of the
    // two ambiguous.
    if (table == "u") return arrow::FieldVector{arrow::field("id", arrow::utf8())};
    return arrow::FieldVector{};
  };
  using V = std::vector<int32_t>;
  // Covers a placeholder on either side of the operator and a qualified column. A text column such
  // as name leaves its parameter at 0, undeclared.
  EXPECT_EQ(inferred_parameter_types("SELECT * FROM t WHERE id = $1 AND $2 < t.score AND ok <> $3 AND name = $4",
                                     {}, 4, fields),
            (V{kOidInt8, kOidFloat8, kOidBool, 0}));
  // Declared types stay; unknown (705) is undeclared.
  EXPECT_EQ(inferred_parameter_types("SELECT * FROM public.t WHERE id = $1 AND id = $2", {kOidInt4, kOidUnknown}, 2,
                                     fields),
            (V{kOidInt4, kOidInt8}));
  // Strings and comments are no context; a value's own place is not a comparison.
  EXPECT_EQ(inferred_parameter_types("SELECT $1, 'id = ' || $2 FROM t -- id = $3\n", {}, 3, fields), (V{0, 0, 0}));
  // A column of two kinds in two tables gives none.
  EXPECT_EQ(inferred_parameter_types("SELECT * FROM t JOIN u ON true WHERE id = $1", {}, 1, fields), (V{0}));
  // No placeholder with a context: no table is asked about.
  asked.clear();
  EXPECT_EQ(inferred_parameter_types("INSERT INTO t VALUES ($1, $2)", {}, 2, fields), (V{0, 0}));
  // The list was cleared just before, so a name in it now could only come from the INSERT.
  EXPECT_TRUE(asked.empty());
}

TEST(PgParameters, ValuesBecomeLiteralsOfTheirType) {
  struct Case {
    std::optional<std::string> bytes;
    bool binary;
    int32_t oid;
    std::string literal;   // empty: an error with `code`
    std::string code;
  };
  // Gives the low n bytes of v with the highest first, the order used for binary values. For
  // example, -5 in 4 bytes becomes ff ff ff fb.
  auto be = [](uint64_t v, int n) {
    std::string s;
    for (int i = n - 1; i >= 0; --i) s.push_back(char(v >> (8 * i)));
    return s;
  };
  // Numeric text is checked against its type before it goes into the SQL unquoted: "5 OR 1=1" is
  // an error for an int4, but becomes a harmlessly quoted string when the type is undeclared.
  // Binary values must have the exact width, so 2 bytes for an int4 give 22P03, where malformed
  // text gives 22P02. The strings with zero bytes carry their length for the same reason as in the
  // startup test. In the numeric case the digits mean 1 * 10000 + 2345 + 6780 / 10000, cut to
  // three decimals.
  const std::vector<Case> cases = {
      {std::nullopt, false, kOidInt4, "NULL", ""},
      {"42", false, kOidInt4, "42", ""},
      {"-7", false, kOidInt8, "-7", ""},
      {"5 OR 1=1", false, kOidInt4, "", "22P02"},
      {"1; DROP TABLE t", false, kOidInt8, "", "22P02"},
      {"1.5e3", false, kOidFloat8, "1.5e3", ""},
      {"NaN", false, kOidFloat8, "CAST('NaN' AS DOUBLE)", ""},
      {"-Infinity", false, kOidFloat8, "CAST('-Infinity' AS DOUBLE)", ""},
      {"1e", false, kOidFloat8, "", "22P02"},
      {"t", false, kOidBool, "TRUE", ""},
      {"off", false, kOidBool, "FALSE", ""},
      {"maybe", false, kOidBool, "", "22P02"},
      {"it's", false, 0, "'it''s'", ""},
      {"5 OR 1=1", false, 0, "'5 OR 1=1'", ""},
      {"2024-01-02", false, kOidDate, "'2024-01-02'", ""},
      {"2024-01-02'); DROP", false, kOidDate, "", "22P02"},
      {std::string("\xff", 1), false, 0, "", "22021"},
      {be(uint64_t(-5), 4), true, kOidInt4, "-5", ""},
      {be(0x3FF8000000000000ull, 8), true, kOidFloat8, "1.5", ""},
      {be(0x7FF8000000000000ull, 8), true, kOidFloat8, "CAST('NaN' AS DOUBLE)", ""},
      {be(1, 2), true, kOidInt4, "", "22P03"},
      {be(0, 4), true, kOidDate, "'2000-01-01'", ""},
      {std::string("x'y"), true, kOidText, "'x''y'", ""},
      {std::string("\x00\x01", 2), true, kOidBytea, "", "0A000"},
      // numeric -12345.678: 3 digits (1, 2345, 6780), weight 1, negative, scale 3.
      {std::string("\0\3\0\1\x40\0\0\3\0\1\x09\x29\x1a\x7c", 14), true, kOidNumeric, "-12345.678", ""},
      {std::string("\0\0\0\0\0\0\0\2", 8), true, kOidNumeric, "0.00", ""},
      {std::string("\0\0\0\0\xc0\0\0\0", 8), true, kOidNumeric, "CAST('NaN' AS DOUBLE)", ""},
      {std::string("\0\1\0\0", 4), true, kOidNumeric, "", "22P03"},
  };
  for (const Case& c : cases) {
    Substituted s = literal_for(BoundValue{c.bytes, c.binary, c.oid}, 1);
    // An empty expected literal marks an error case. That works as a marker because even an empty
    // string value would have to be written with its quotes.
    if (c.literal.empty()) {
      ASSERT_TRUE(s.error.has_value()) << c.literal << " oid " << c.oid;
      EXPECT_EQ(s.error->sqlstate, c.code);
    } else {
      ASSERT_FALSE(s.error.has_value()) << s.error->message;
      EXPECT_EQ(s.sql, c.literal);
    }
  }
  // A negative number after '-' cannot turn into a comment.
  Substituted sub = substitute_parameters("SELECT 1-$1, '$1'", {BoundValue{"-5", false, kOidInt4}});
  // The literal is put in with a space on each side, which accounts for the one before the comma.
  // The quoted '$1' is text and stays untouched.
  EXPECT_EQ(sub.sql, "SELECT 1- -5 , '$1'");
  // One value is bound but the text asks for the second, so this is an error and not a NULL.
  EXPECT_EQ(substitute_parameters("SELECT $2", {BoundValue{"1", false, 0}}).error->sqlstate, "08P01");
}

// Fields of the one DataRow of a one-row batch.
std::vector<std::optional<std::string>> row_fields(const std::shared_ptr<arrow::Array>& a, int16_t format,
                                                   int32_t* oid = nullptr) {
  // The array becomes the only column of a batch, named "c". The result has one entry per array
  // element, and an empty optional stands for a null.
  auto batch = arrow::RecordBatch::Make(arrow::schema({arrow::field("c", a->type())}), a->length(), {a});
  // The format code applies to the single column: 0 asks for text and 1 for binary.
  RowEncoder enc(batch, {format});
  std::string desc;
  enc.write_description(desc);
  // The first 7 bytes are the type byte, the 4-byte length and the 2-byte field count. The name
  // takes 2 more, so a longer column name would shift the offset read here.
  if (oid) {
    // name "c\0", table oid, attnum, then the type oid.
    *oid = int32_t(get_be32(desc.data() + 7 + 2 + 4 + 2));
  }
  std::vector<std::optional<std::string>> out;
  for (int64_t i = 0; i < enc.num_rows(); ++i) {
    std::string row;
    enc.write_row(row, i);
    // After the same 7 bytes comes the field's own length, and its data starts at byte 11.
    const uint32_t len = get_be32(row.data() + 7);
    // A length of -1, all bits set, marks a null and no data follows it. Testing for that value
    // keeps a null apart from a field of length zero.
    out.push_back(len == 0xFFFFFFFFu ? std::nullopt : std::optional<std::string>(row.substr(11, len)));
  }
  return out;
}

// Callers name both the builder and the value type, because T cannot be deduced from a braced
// list. The data type is passed in as well, since for timestamps the unit is part of the type and
// not of the builder.
template <class Builder, class T>
std::shared_ptr<arrow::Array> array_of(std::shared_ptr<arrow::DataType> type, std::vector<std::optional<T>> values) {
  Builder b(type, arrow::default_memory_pool());
  for (auto& v : values) {
    if (v) (void)b.Append(*v);
    else (void)b.AppendNull();
  }
  return *b.Finish();
}

// Unsigned columns are announced as the next wider signed type, because the protocol's integer
// types are signed: 65535 does not fit in an int2, nor 4000000000 in an int4. The type oid and the
// byte width have to agree, or a client would misread the value.
TEST(PgResultRows, BinaryValuesCarryTheAnnouncedTypesBytes) {
  int32_t oid = 0;
  auto u16 = array_of<arrow::UInt16Builder, uint16_t>(arrow::uint16(), {65535});
  EXPECT_EQ(row_fields(u16, 1, &oid)[0], std::string("\0\0\xff\xff", 4));
  EXPECT_EQ(oid, kOidInt4);
  auto u32 = array_of<arrow::UInt32Builder, uint32_t>(arrow::uint32(), {4000000000u});
  EXPECT_EQ(row_fields(u32, 1, &oid)[0], std::string("\0\0\0\0\xee\x6b\x28\x00", 8));
  EXPECT_EQ(oid, kOidInt8);
  auto u64 = array_of<arrow::UInt64Builder, uint64_t>(arrow::uint64(), {18446744073709551615ull});
  EXPECT_EQ(row_fields(u64, 0, &oid)[0], "18446744073709551615");
  // The largest uint64 exceeds the int8 range, so the column is announced as numeric.
  EXPECT_EQ(oid, kOidNumeric);
  // numeric 1844 6744 0737 0955 1615: 5 base-10000 digits, weight 4.
  EXPECT_EQ(row_fields(u64, 1)[0], std::string("\0\5\0\4\0\0\0\0\x07\x34\x1a\x58\x02\xe1\x03\xbb\x06\x4f", 18));
  auto small64 = array_of<arrow::UInt64Builder, uint64_t>(arrow::uint64(), {5});
  EXPECT_EQ(row_fields(small64, 1, &oid)[0], std::string("\0\0\0\0\0\0\0\5", 8));
  // The same Arrow type as above, but the value 5 fits, so int8 is announced. The choice therefore
  // depends on the values and not on the column type alone.
  EXPECT_EQ(oid, kOidInt8);
  // Arrow counts days from 1970 and the binary date format from 2000-01-01, which is day 10957.
  // Day 10958 is thus 2000-01-02 in text and 1 in binary.
  auto date = array_of<arrow::Date32Builder, int32_t>(arrow::date32(), {10958, std::nullopt});
  EXPECT_EQ(row_fields(date, 0, &oid), (std::vector<std::optional<std::string>>{"2000-01-02", std::nullopt}));
  EXPECT_EQ(row_fields(date, 1)[0], std::string("\0\0\0\1", 4));
  // One millisecond after the start of 2000. Binary timestamps count microseconds from that
  // moment, so the expected value is 1000, or 0x03e8.
  auto ts = array_of<arrow::TimestampBuilder, int64_t>(arrow::timestamp(arrow::TimeUnit::MILLI),
                                                       {946684800001ll});
  EXPECT_EQ(row_fields(ts, 0, &oid)[0], "2000-01-01 00:00:00.001");
  EXPECT_EQ(oid, kOidTimestamp);
  EXPECT_EQ(row_fields(ts, 1)[0], std::string("\0\0\0\0\0\0\x03\xe8", 8));
}

TEST(PgResultRows, TextForms) {
  // Binary data is shown as hex after a \x prefix, and an empty value still shows the prefix, so
  // it cannot be taken for a null.
  auto bin = array_of<arrow::BinaryBuilder, std::string>(arrow::binary(), {std::string("\x00\xab\x10", 3), ""});
  EXPECT_EQ(row_fields(bin, 0), (std::vector<std::optional<std::string>>{"\\x00ab10", "\\x"}));
  auto dbl = array_of<arrow::DoubleBuilder, double>(arrow::float64(), {0.1, 1.0, NAN, -INFINITY});
  EXPECT_EQ(row_fields(dbl, 0), (std::vector<std::optional<std::string>>{"0.1", "1", "NaN", "-Infinity"}));
  // A float has to be printed at its own precision; widened to double first, 0.1f would come out
  // as 0.10000000149011612.
  auto flt = array_of<arrow::FloatBuilder, float>(arrow::float32(), {0.1f});
  EXPECT_EQ(row_fields(flt, 0)[0], "0.1");
  auto i8 = array_of<arrow::Int8Builder, int8_t>(arrow::int8(), {-5});
  EXPECT_EQ(row_fields(i8, 0)[0], "-5");
  // There is no one-byte integer type to announce, so the value is sign-extended to two bytes.
  EXPECT_EQ(row_fields(i8, 1)[0], std::string("\xff\xfb", 2));
  auto b = array_of<arrow::BooleanBuilder, bool>(arrow::boolean(), {true, false});
  EXPECT_EQ(row_fields(b, 0), (std::vector<std::optional<std::string>>{"t", "f"}));
  // Binary booleans are one byte, 1 or 0, unlike the letters of the text form. The explicit length
  // is needed for false, whose only byte is zero.
  EXPECT_EQ(row_fields(b, 1), (std::vector<std::optional<std::string>>{std::string("\1"), std::string("\0", 1)}));
}

}  // namespace
}  // namespace zarn::server::pg
