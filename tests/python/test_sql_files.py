"""Files in and out through SQL: COPY TO and COPY FROM in CSV, JSON and
Parquet with round trips over every column kind, files and table functions
in FROM, temporary tables, and the refusals that keep the database's own
files and a failed import's table untouched."""

import contextlib
import decimal
import json
import os
import re
import stat
import threading

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from zarndb._core import ZarnStorage

KINDS_DDL = ("CREATE TABLE {} (b BOOLEAN, i BIGINT, f DOUBLE, s TEXT, bin BINARY, d DATE, ts TIMESTAMP, "
             "v FLOAT32_VECTOR)")
ROWS = ("(true, 1, 1.5, 'plain', NULL, '2024-01-02', '2024-01-02 03:04:05', '[1, 2, 3]'), "
        "(false, -7, -0.25, 'a,b \"quoted\"\nline', NULL, '1969-12-31', '1970-01-01 00:00:00.123456', '[0.5, 0, -1]'), "
        "(NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
        "(true, 9007199254740993, 1e300, 'null', NULL, '2000-02-29', '2038-01-19 03:14:08', '[4, 5, 6]')")


@pytest.fixture
def db(tmp_path):
    db = ZarnStorage(str(tmp_path / "db"))
    db.execute(KINDS_DDL.format("k"))
    db.execute(f"INSERT INTO k VALUES {ROWS}")
    # Binary values through the row API: SQL has no byte literal.
    db.use_table("k")
    db.store({"s": "bytes", "bin": b"\x00\xff\\x", "i": 5})
    db.store({"s": "utf8 bytes", "bin": b"abc", "i": 6})
    return db


def query_rows(db, sql):
    res = db.execute(sql)
    if "rows" in res:
        return res["rows"]
    cols = list(res["columns_dict"].values())
    return [list(r) for r in zip(*cols)]


def rows_of(db, table):
    res = db.execute(f"SELECT * FROM {table}")["columns_dict"]
    names = [n for n in res if n != "_id"]
    return sorted((tuple(res[n][i] for n in names) for i in range(len(res[names[0]]))), key=repr)


@pytest.mark.parametrize("fmt,ext", [("CSV", "csv"), ("TSV", "tsv"), ("JSON", "json"), ("NDJSON", "ndjson"),
                                     ("PARQUET", "parquet")])
@pytest.mark.parametrize("target", ["same schema", "created by the import"])
def test_round_trip_of_every_column_kind(db, tmp_path, fmt, ext, target):
    out = str(tmp_path / f"k.{ext}")
    assert db.execute(f"COPY k TO '{out}' WITH (FORMAT {fmt})")["rows"] == [[6]]
    if target == "same schema":
        db.execute(KINDS_DDL.format("k2"))
    opts = f" WITH (FORMAT {fmt})" if fmt != "PARQUET" else ""
    assert db.execute(f"COPY k2 FROM '{out}'{opts}")["rows"] == [[6]]
    if target == "same schema" or fmt == "PARQUET":
        assert rows_of(db, "k2") == rows_of(db, "k")
    else:
        # Text formats carry no types: the created table holds the texts.
        assert len(rows_of(db, "k2")) == 6


def test_parquet_export_has_arrow_types_and_imports_back(db, tmp_path):
    out = str(tmp_path / "k.parquet")
    db.execute(f"COPY k TO '{out}'")
    t = pq.read_table(out)
    assert t.schema.names == ["_id", "b", "i", "f", "s", "bin", "d", "ts", "v"]
    types = dict(zip(t.schema.names, t.schema.types))
    assert types["d"] == pa.date32()
    assert types["ts"] == pa.timestamp("us")
    assert types["v"] == pa.list_(pa.field("item", pa.float32(), nullable=False), 3)
    assert types["bin"] == pa.binary()
    assert t.column("i").to_pylist()[3] == 9007199254740993
    assert b"ARROW:schema" in pq.ParquetFile(out).metadata.metadata


def test_pyarrow_written_parquet_imports(db, tmp_path):
    path = str(tmp_path / "pa.parquet")
    table = pa.table({
        "id": pa.array([1, 2, 3], pa.int32()),
        "name": ["x", None, "z"],
        "score": pa.array([1.5, 2.5, None], pa.float32()),
        "day": pa.array([0, 19000, None], pa.date32()),
        "blob": pa.array([b"\x00\xff", b"", None], pa.binary()),
    })
    pq.write_table(table, path, row_group_size=2)
    assert db.execute(f"COPY p FROM '{path}'")["rows"] == [[3]]
    res = db.execute("SELECT id, name, score, blob FROM p ORDER BY id")["columns_dict"]
    assert res["id"] == [1, 2, 3] and res["name"] == ["x", None, "z"]
    assert res["score"] == [1.5, 2.5, None]
    assert res["blob"] == [b"\x00\xff", b"", None]
    assert query_rows(db, f"SELECT COUNT(*) FROM READ_PARQUET('{path}') WHERE id >= 2") == [[2]]


def test_crafted_parquet_field_names_are_data_not_sql(db, tmp_path):
    path = str(tmp_path / "evil.parquet")
    pq.write_table(pa.table({"a INTEGER); DROP TABLE k; --": [1], "with space": ["x"]}), path)
    assert db.execute(f"COPY evil FROM '{path}'")["rows"] == [[1]]
    assert rows_of(db, "evil") == [("x", 1)] or rows_of(db, "evil") == [(1, "x")]
    assert len(rows_of(db, "k")) == 6


def test_export_replaces_the_destination_only_when_complete(db, tmp_path):
    out = tmp_path / "keep.csv"
    out.write_text("old\n")
    with pytest.raises(RuntimeError, match="Unsupported COPY TO format: XML"):
        db.execute(f"COPY k TO '{out}' WITH (FORMAT XML)")
    with pytest.raises(RuntimeError, match="does not exist"):
        db.execute(f"COPY nope TO '{out}'")
    assert out.read_text() == "old\n"
    db.execute(f"COPY k TO '{out}'  WITH (FORMAT CSV)")
    assert out.read_text().startswith("_id,b,i,f,s,bin,d,ts,v\n")
    assert not [n for n in os.listdir(tmp_path) if "part" in n]
    with pytest.raises(RuntimeError, match="Cannot create"):
        db.execute(f"COPY k TO '{tmp_path}/missing/dir/x.parquet'")


def test_export_refuses_the_database_files(db, tmp_path):
    db.execute("SELECT * FROM k")
    dbdir = next(p.parent for p in tmp_path.rglob("k.zarn"))
    for name in ["k.zarn", "k.zarn.delta", ".zarn_tables", "other.zarn"]:
        with pytest.raises(RuntimeError, match="would overwrite the database file"):
            db.execute(f"COPY k TO '{dbdir / name}' WITH (FORMAT CSV)")
    assert len(rows_of(db, "k")) == 6


def test_failed_import_stores_nothing(tmp_path):
    db = ZarnStorage(str(tmp_path / "db"))
    db.execute("CREATE TABLE u (id INT PRIMARY KEY, name TEXT NOT NULL, score DOUBLE DEFAULT 2.5)")
    cases = {
        "dup.csv": "id,name\n1,a\n2,b\n1,c\n",
        "nulls.csv": "id,name\n1,a\n2,null\n",
        "types.csv": "id,name\n1,a\nx,b\n",
        "ragged.csv": "id,name\n1,a\n2\n",
        "unterminated.csv": "id,name\n1,\"a\n",
    }
    for name, text in cases.items():
        (tmp_path / name).write_text(text)
        with pytest.raises(RuntimeError):
            db.execute(f"COPY u FROM '{tmp_path / name}'")
        assert query_rows(db, "SELECT COUNT(*) FROM u") == [[0]], name
    # A missing table is not left behind by a failed import either.
    (tmp_path / "bad.json").write_text("[1, 2]")
    with pytest.raises(RuntimeError, match="Expected array of objects"):
        db.execute(f"COPY newt FROM '{tmp_path / 'bad.json'}'")
    assert "newt" not in db.list_tables()
    # Defaults fill the columns the file lacks; constraints hold.
    (tmp_path / "ok.csv").write_text("id,name\n1,a\n2,b\n")
    assert db.execute(f"COPY u FROM '{tmp_path / 'ok.csv'}'")["rows"] == [[2]]
    assert db.execute("SELECT score FROM u")["columns_dict"]["score"] == [2.5, 2.5]
    with pytest.raises(RuntimeError, match="PRIMARY KEY"):
        db.execute(f"COPY u FROM '{tmp_path / 'ok.csv'}'")


def test_bad_lines_policy_on_import(tmp_path, capfd):
    db = ZarnStorage(str(tmp_path / "db"))
    (tmp_path / "r.csv").write_text("a,b\n1,2\n3\n4,5\n")
    with pytest.raises(RuntimeError, match=r"CSV row 3 has 1 fields; expected 2 \(file '.*r.csv', line 3\)"):
        db.execute(f"COPY r FROM '{tmp_path / 'r.csv'}'")
    assert db.execute(f"COPY r FROM '{tmp_path / 'r.csv'}' WITH (on_bad_lines 'warn')")["rows"] == [[2]]
    assert "ZarnDB CSV warning: skipped row 3 with 1 fields; expected 2" in capfd.readouterr().err


DIALECTS = [
    ("comma.csv", "a,b\n1,x\n2,y\n", "", {"a": [1, 2], "b": ["x", "y"]}),
    ("semi.txt", "a;b\n1;x\n2;y\n", None, {"a": [1, 2], "b": ["x", "y"]}),
    ("tabs.tsv", "a\tb\r\n1\tx\r\n2\ty\r\n", None, {"a": [1, 2], "b": ["x", "y"]}),
    ("pipe.csv", "a|b\n1|x\n2|y\n", ", delimiter='auto'", {"a": [1, 2], "b": ["x", "y"]}),
    ("pipe2.csv", "a|b\n1|x\n2|y\n", ", delimiter='|'", {"a": [1, 2], "b": ["x", "y"]}),
    ("nohead.csv", "1,x\n2,y\n", ", header=false", {"f0": [1, 2], "f1": ["x", "y"]}),
    ("quoted.csv", 'a,b\n1,"x,1"\n2,"y ""2"""\n', "", {"a": [1, 2], "b": ["x,1", 'y "2"']}),
    ("bom.csv", "\ufeffa,b\n1,x\n2,y\n", "", {"a": [1, 2], "b": ["x", "y"]}),
    ("nulls.csv", "a,b\n,x\nnull,null\n", "", {"a": [None, None], "b": ["x", None]}),
]


@pytest.mark.parametrize("name,text,options,expected", DIALECTS)
def test_csv_dialects_in_from_and_read_csv(tmp_path, name, text, options, expected):
    db = ZarnStorage(str(tmp_path / "db"))
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    queries = [f"SELECT * FROM '{path}'"] if options is None or options == "" else []
    if options is not None:
        queries.append(f"SELECT * FROM READ_CSV('{path}'{options})")
    for q in queries:
        assert db.execute(q)["columns_dict"] == expected, q


def test_files_in_from(tmp_path):
    db = ZarnStorage(str(tmp_path / "db"))
    csv = tmp_path / "Data.CSV"
    csv.write_text("x,y\n" + "".join(f"{i},{i * 1.5}\n" for i in range(100)))
    assert query_rows(db, f"SELECT SUM(x), COUNT(*) FROM '{csv}' WHERE y > 30") == [[sum(range(21, 100)), 79]]
    assert query_rows(db, f"SELECT x FROM '{csv}' ORDER BY x DESC LIMIT 2") == [[99], [98]]
    assert query_rows(db, f"SELECT x FROM '{csv}' LIMIT 3") == [[0], [1], [2]]
    nd = tmp_path / "e.ndjson"
    nd.write_text("".join(json.dumps({"k": i, "tag": f"t{i % 3}"}) + "\n" for i in range(10)))
    assert query_rows(db, f"SELECT COUNT(*) FROM '{nd}' WHERE tag = 't1'") == [[3]]
    assert query_rows(db, f"SELECT COUNT(*) FROM READ_JSON('{nd}')") == [[10]]
    pqf = tmp_path / "p.parquet"
    pq.write_table(pa.table({"n": list(range(50)), "f": [float(i) for i in range(50)]}), str(pqf), row_group_size=7)
    assert query_rows(db, f"SELECT COUNT(*) FROM '{pqf}'") == [[50]]
    assert query_rows(db, f"SELECT SUM(n) FROM read_parquet('{pqf}') WHERE n = 7") == [[7]]
    assert query_rows(db, f"SELECT n FROM '{pqf}' WHERE f > 45.5") == [[46], [47], [48], [49]]
    with pytest.raises(RuntimeError, match="Unsupported file format for"):
        db.execute(f"SELECT * FROM '{tmp_path}/x.xml'")
    with pytest.raises(RuntimeError):
        db.execute(f"SELECT * FROM read_xml('{csv}')")
    with pytest.raises(RuntimeError, match="Cannot open CSV file"):
        db.execute(f"SELECT * FROM '{tmp_path}/none.csv'")


def test_temp_tables(tmp_path):
    db = ZarnStorage(str(tmp_path / "db"))
    (tmp_path / "t.CSV").write_text("a,b\n1,x\n2,y\n")
    (tmp_path / "j.jsonl").write_text('{"a": 1}\n{"a": 2}\n')
    pq.write_table(pa.table({"a": [5, 6, 7]}), str(tmp_path / "p.parquet"))
    db.register_temp_table("tc", str(tmp_path / "t.CSV"))
    db.register_temp_table("tj", str(tmp_path / "j.jsonl"))
    db.register_temp_table("tp", str(tmp_path / "p.parquet"))
    assert query_rows(db, "SELECT SUM(a) FROM tc") == [[3]]
    assert query_rows(db, "SELECT SUM(a) FROM tj") == [[3]]
    assert query_rows(db, "SELECT SUM(a) FROM tp") == [[18]]
    assert db.list_tables() == []
    with pytest.raises(ValueError, match="Temp table 'tc' already exists. Use drop_temp_table\\(\\) first."):
        db.register_temp_table("tc", str(tmp_path / "t.CSV"))
    db.drop_temp_table("tc")
    (tmp_path / "other.csv").write_text("c,d\n7,8\n")
    db.register_temp_table("tc", str(tmp_path / "other.csv"))
    assert query_rows(db, "SELECT c, d FROM tc") == [[7, 8]]
    (tmp_path / "bad.csv").write_text("a,b\n1\n")
    with pytest.raises(IOError, match="Failed to register temp table"):
        db.register_temp_table("bad", str(tmp_path / "bad.csv"))
    db.register_temp_table("bad", str(tmp_path / "bad.csv"), on_bad_lines="skip")


AGGREGATE_QUERIES = [
    "SELECT COUNT(*) FROM {src}",
    "SELECT COUNT(*), SUM(x), AVG(x), MIN(x), MAX(x) FROM {src}",
    "SELECT SUM(y), AVG(y), MIN(y), MAX(y), COUNT(y) AS n FROM {src} WHERE x > 10 AND x <= 900",
    "SELECT COUNT(1), SUM(x) FROM {src} WHERE y >= 0.5",
    "SELECT MIN(y), MAX(y) FROM {src} WHERE x = 77",
    "SELECT SUM(x), AVG(y) FROM {src} WHERE x > 5000",
    "SELECT COUNT(*), SUM(x) FROM {src} WHERE (x < 100) AND y != 0.25 LIMIT 5",
]

FILES = {
    "plain": "x,y,s\n" + "".join(f"{i},{(i * 7919 % 1000) / 1000},t{i % 9}\n" for i in range(1000)),
    "gaps": "x,y\n" + "".join(f"{'' if i % 7 == 0 else i},{'null' if i % 5 == 0 else i * 0.1}\r\n"
                                 for i in range(500)) + "\n\n",
    "nan and zeros": "x,y\n1,0.0\n2,-0.0\n3,nan\n4,-inf\n5,1e308\n6,1e308\n",
    "widens late": "x,y\n" + "".join(f"{i},{i}\n" for i in range(300)) + "1.5,word\n",
    "quoted": 'x,y\n1,"2.5"\n3,4\n',
    "overflow": "x,y\n9223372036854775807,1\n1,1\n-5,1\n",
}


@pytest.mark.parametrize("name", FILES)
def test_csv_aggregates_agree_with_the_imported_table(tmp_path, name):
    db = ZarnStorage(str(tmp_path / "db"))
    path = tmp_path / f"{name.replace(' ', '_')}.csv"
    path.write_text(FILES[name])
    db.execute(f"COPY t FROM '{path}'")

    def run(q):
        try:
            return ("ok", db.execute(q).get("columns_dict"))
        except RuntimeError as e:
            return ("error", str(e).split(":")[0])

    for q in AGGREGATE_QUERIES:
        general = run(q.format(src="t"))
        for src in (f"'{path}'", f"READ_CSV('{path}')"):
            got = run(q.format(src=src))
            assert repr(got) == repr(general), (q, src)


def test_csv_aggregates_under_the_skip_policy(tmp_path):
    db = ZarnStorage(str(tmp_path / "db"))
    path = tmp_path / "ragged.csv"
    path.write_text("x,y\n1,2\n3\n4,5\n6,7,8\n")
    q = f"SELECT COUNT(*), SUM(x) FROM READ_CSV('{path}', on_bad_lines='skip')"
    assert query_rows(db, q) == [[2, 5]]
    with pytest.raises(RuntimeError, match="CSV row 3 has 1 fields"):
        db.execute(f"SELECT COUNT(*), SUM(x) FROM READ_CSV('{path}')")


# Values the filter must judge as numbers: a float within the equality
# tolerance, a fraction, blanks, a word, null, a quoted number and a NaN.
FILTERED_CSV = ("x,s\n5,a\n5.0000000000001,b\n5.1,c\n,d\nword,e\nnull,f\n\"7\",g\n-3,h\n12,i\nnan,j\n"
                "9,k")


@pytest.mark.parametrize("option, kept", [
    ("x>5", "bcgik"), ("x >= 5", "abcgik"), ("x<5", "h"), ("x<=5", "ah"), ("x=5", "ab"), ("x==5", "ab"),
    ("x!=5", "cghik"), ("x > 5.05", "cgik"), ("s > 1", ""),
])
def test_the_csv_filter_option_keeps_only_the_rows_that_pass(tmp_path, option, kept):
    db = ZarnStorage(str(tmp_path / "db"))
    path = tmp_path / "f.csv"
    path.write_text(FILTERED_CSV)
    want = sorted(kept)
    got = db.execute(f"SELECT s FROM READ_CSV('{path}', filter='{option}')")["columns_dict"]["s"]
    assert sorted(got) == want
    # The same rows through COPY FROM, through the count and through a
    # limit that the dropped rows must not use up.
    assert db.execute(f"COPY t FROM '{path}' WITH (FORMAT CSV, FILTER '{option}')")["rows"] == [[len(want)]]
    if want:
        assert sorted(query_rows(db, "SELECT s FROM t")) == [[k] for k in want]
    assert query_rows(db, f"SELECT COUNT(*) FROM READ_CSV('{path}', filter='{option}')") == [[len(want)]]
    limited = db.execute(f"SELECT s FROM READ_CSV('{path}', filter='{option}') LIMIT 2")["columns_dict"]["s"]
    assert len(limited) == min(2, len(want)) and set(limited) <= set(want)


def test_the_csv_filter_drops_rows_before_they_are_parsed(tmp_path):
    # A dropped row neither widens its column nor fails the read.
    db = ZarnStorage(str(tmp_path / "db"))
    path = tmp_path / "w.csv"
    path.write_text("x,y\n" + "".join(f"{i},{i}\n" for i in range(150)) + "-1,word\n")
    got = db.execute(f"SELECT y FROM READ_CSV('{path}', filter='x >= 0')")
    assert got["columns_dict"]["y"] == list(range(150))
    with pytest.raises(RuntimeError, match="filter column 'z' not found"):
        db.execute(f"SELECT * FROM READ_CSV('{path}', filter='z > 1')")
    with pytest.raises(RuntimeError, match="filter must be a column, a comparison and a number"):
        db.execute(f"SELECT * FROM READ_CSV('{path}', filter='x > ''a''')")


@pytest.mark.parametrize("statement, message", [
    ("SELECT * FROM READ_CSV('{csv}', fliter='x > 1')",
     "Unknown option 'fliter' for CSV; accepted: header, delimiter, delim, sep, on_bad_lines, ignore_errors, filter"),
    ("SELECT COUNT(*) FROM READ_CSV('{csv}', headers='false')", "Unknown option 'headers' for CSV"),
    ("SELECT x, COUNT(*) FROM READ_CSV('{csv}', quote='x') GROUP BY x", "Unknown option 'quote' for CSV"),
    ("COPY t FROM '{csv}' WITH (FORMAT CSV, ESCAPE 'x')", "Unknown option 'escape' for CSV"),
    ("SELECT * FROM READ_JSON('{json}', filter='x > 1')", "Unknown option 'filter' for READ_JSON; accepted: none"),
    ("COPY t FROM '{json}' WITH (FORMAT JSON, header false)",
     "Unknown option 'header' for COPY FROM JSON; accepted: none"),
    ("SELECT * FROM READ_PARQUET('{parquet}', header='false')",
     "Unknown option 'header' for READ_PARQUET; accepted: filter"),
    ("COPY t FROM '{parquet}' WITH (FORMAT PARQUET, batch_size 3)", "Unknown option 'batch_size' for COPY FROM PARQUET"),
    ("COPY k TO '{out}.csv' WITH (FORMAT CSV, filter 'x > 1')",
     "Unknown option 'filter' for COPY TO CSV; accepted: header, delimiter, delim, sep"),
    ("COPY k TO '{out}.json' WITH (FORMAT JSON, header true)",
     "Unknown option 'header' for COPY TO JSON; accepted: none"),
    ("COPY k TO '{out}.parquet' WITH (FORMAT PARQUET, compression 'zstd')",
     "Unknown option 'compression' for COPY TO PARQUET; accepted: none"),
])
def test_an_option_no_reader_or_writer_knows_is_refused_by_name(tmp_path, statement, message):
    db = ZarnStorage(str(tmp_path / "db"))
    db.execute("CREATE TABLE k (x BIGINT)")
    db.execute("INSERT INTO k VALUES (1), (2)")
    files = {"csv": tmp_path / "f.csv", "json": tmp_path / "f.ndjson", "parquet": tmp_path / "f.parquet",
             "out": tmp_path / "out"}
    files["csv"].write_text("x\n1\n2\n")
    files["json"].write_text('{"x": 1}\n{"x": 2}\n')
    pq.write_table(pa.table({"x": [1, 2]}), str(files["parquet"]))
    for switch in ("on", "off"):
        db.execute(f"SET VARIABLE zarn_file_routes = '{switch}'")
        with pytest.raises(RuntimeError, match=re.escape(message)):
            db.execute(statement.format(**files))
    assert "t" not in db.list_tables()
    assert not any(p.name.startswith("out") for p in tmp_path.iterdir())


GROUP_QUERIES = [
    "SELECT k, COUNT(*), SUM(v), AVG(f), MIN(f), MAX(v), COUNT(s) FROM {src} GROUP BY k",
    "SELECT s, COUNT(*) AS n, SUM(f), AVG(v) FROM {src} GROUP BY s ORDER BY n DESC, s LIMIT 4",
    "SELECT s AS name, SUM(v) FROM {src} WHERE v > 2 AND f <= 40 GROUP BY s HAVING SUM(v) > 5",
    "SELECT COUNT(*), MAX(f) FROM {src} GROUP BY k ORDER BY 1, 2",
    "SELECT COUNT(DISTINCT s), COUNT(DISTINCT k) AS keys FROM {src}",
]

GROUP_FILES = {
    # NULL keys (empty or null in a number column, null in a text one), the
    # empty text as a key, texts that read alike as numbers, NaN among floats.
    "keys": "k,s,v,f\n1,a,10,0.5\n2,b,,1.5\n1,,5,\n,a,7,2.25\n3,null,1,0.1\n2,b,3,nan\n07,item7,4,1\n"
            "7,item007,9,-0.0\nnull,\"a\",2,0.0\n",
    "many": "k,s,v,f\n" + "".join(f"{i % 37},g{i % 101},{i},{(i * 7919 % 1000) / 7}\n" for i in range(20000)),
    "float keys": "k,s,v,f\n1.5,a,1,1\n2.5,b,2,2\n",
    "widens late": "k,s,v,f\n" + "".join(f"{i % 3},a,{i},{i}\n" for i in range(300)) + "1,a,1.5,1\n",
    "ragged": "k,s,v,f\n1,a,1,1\n2,b\n",
    # Thousands of distinct keys and texts (sets that grow many times), the
    # smallest integer, and the empty text beside NULL.
    "wide distinct": "k,s,v,f\n-9223372036854775808,\"\",1,1\n,null,2,2\n" +
                     "".join(f"{i * 7919 % 6007},t{i % 3001},{i},{i}\n" for i in range(12000)),
}


@pytest.mark.parametrize("name", GROUP_FILES)
def test_csv_groups_and_distinct_counts_agree_with_the_imported_table(tmp_path, name):
    db = ZarnStorage(str(tmp_path / "db"))
    path = tmp_path / "g.csv"
    path.write_text(GROUP_FILES[name])

    def run(q):
        try:
            cols = db.execute(q).get("columns_dict")
            return ("ok", {k: ["NaN" if v != v else v for v in vs] for k, vs in cols.items()})
        except RuntimeError as e:
            return ("error", str(e).split(":")[0])

    imported = name != "ragged"
    if imported:
        db.execute(f"COPY t FROM '{path}'")
    for q in GROUP_QUERIES:
        for src in (f"'{path}'", f"READ_CSV('{path}')"):
            got = run(q.format(src=src))
            db.execute("SET VARIABLE zarn_file_routes = 'off'")
            general = run(q.format(src=src))
            db.execute("SET VARIABLE zarn_file_routes = 'on'")
            assert got == general, (q, src)
            if imported:
                assert got == run(q.format(src="t")), (q, src)
    if not imported:
        return
    # The fold answers the plain files; the others are left to the reader.
    plan = db.execute("EXPLAIN ANALYZE " + GROUP_QUERIES[0].format(src=f"'{path}'"))["columns_dict"]["plan"][0]
    assert ("csv group fold" in plan) == (name in ("keys", "many", "wide distinct")), plan


def test_grouped_queries_over_files_read_only_their_columns(tmp_path):
    db = ZarnStorage(str(tmp_path / "db"))
    path = tmp_path / "g.csv"
    path.write_text(FILES["plain"] + "1001,0.5,\xe9t\n")
    db.execute(f"COPY t FROM '{path}'")
    pqf = tmp_path / "g.parquet"
    db.execute(f"COPY t TO '{pqf}'")
    queries = [
        "SELECT s, COUNT(*), SUM(x), MAX(y) FROM {src} GROUP BY s ORDER BY s",
        "SELECT COUNT(DISTINCT s), COUNT(*) FROM {src} WHERE x > 500",
        "SELECT s, AVG(y) AS a FROM {src} GROUP BY s HAVING COUNT(*) > 100 ORDER BY a DESC LIMIT 3",
        "SELECT DISTINCT s FROM {src} ORDER BY s",
    ]
    for q in queries:
        general = db.execute(q.format(src="t"))
        for src in (f"'{path}'", f"READ_CSV('{path}')", f"READ_PARQUET('{pqf}')"):
            assert db.execute(q.format(src=src)) == general, (q, src)
    # A column left out of the read must still be valid text.
    bad = tmp_path / "bad.csv"
    bad.write_bytes(b"x,s\n1,a\n2,\xff\n")
    with pytest.raises(RuntimeError, match="invalid UTF-8 in column 's'"):
        db.execute(f"SELECT SUM(x) FROM READ_CSV('{bad}') GROUP BY x")


def test_compressed_csv_and_in_memory_databases(tmp_path):
    import gzip

    db = ZarnStorage(f"zarndb_memory:{tmp_path.name}/db", drop_if_exists=True)
    gz = tmp_path / "a.csv.gz"
    gz.write_bytes(gzip.compress(b"a,b\n1,x\n2,y\n"))
    assert query_rows(db, f"SELECT SUM(a) FROM '{gz}'") == [[3]]
    db.execute("CREATE TABLE m (a INT NOT NULL, b TEXT)")
    assert db.execute(f"COPY m FROM '{gz}' WITH (FORMAT CSV)")["rows"] == [[2]]
    out = tmp_path / "m.parquet"
    db.execute(f"COPY m TO '{out}'")
    assert pq.read_table(str(out)).column("a").to_pylist() == [1, 2]


def test_export_options(tmp_path):
    db = ZarnStorage(str(tmp_path / "db"))
    db.execute("CREATE TABLE e (id INT, name TEXT)")
    out = tmp_path / "e.csv"
    db.execute(f"COPY e TO '{out}' WITH (FORMAT CSV)")
    assert out.read_text() == "_id,id,name\n"
    db.execute("INSERT INTO e VALUES (1, 'a,b'), (2, 'tab\there'), (3, NULL), (4, 'cr\r')")
    db.execute(f"COPY e TO '{out}' WITH (FORMAT TSV, HEADER false)")
    assert out.read_bytes().decode() == '1\t1\ta,b\n2\t2\t"tab\there"\n3\t3\tnull\n4\t4\t"cr\r"\n'
    db.execute(f"COPY e TO '{out}' WITH (FORMAT CSV, DELIMITER ';', HEADER 'no')")
    assert out.read_text().splitlines()[:2] == ["_id;id;name", "1;1;a,b"]
    js = tmp_path / "e.json"
    db.execute(f"COPY e TO '{js}' WITH (FORMAT JSON)")
    assert js.read_text().splitlines()[2] == '{"_id":3,"id":3,"name":null}'


def test_truncated_and_foreign_files_fail_cleanly(tmp_path):
    db = ZarnStorage(str(tmp_path / "db"))
    good = tmp_path / "good.parquet"
    pq.write_table(pa.table({"a": list(range(1000))}), str(good))
    data = good.read_bytes()
    cases = {
        "cut.parquet": data[: len(data) // 2],
        "no_footer.parquet": data[:-8],
        "text.parquet": b"not parquet at all",
        "empty.parquet": b"",
    }
    for name, content in cases.items():
        path = tmp_path / name
        path.write_bytes(content)
        with pytest.raises(RuntimeError, match=name):
            db.execute(f"COPY t FROM '{path}'")
        with pytest.raises(RuntimeError, match=name):
            db.execute(f"SELECT * FROM '{path}'")
    assert "t" not in db.list_tables()
    (tmp_path / "bad.ndjson").write_text('{"a": 1}\n{"a": \n{"a": 3}\n')
    with pytest.raises(RuntimeError, match="bad.ndjson"):
        db.execute(f"COPY t FROM '{tmp_path / 'bad.ndjson'}'")


def test_parquet_row_filters_agree_with_the_where_clause(tmp_path):
    db = ZarnStorage(str(tmp_path / "db"))
    path = tmp_path / "n.parquet"
    pq.write_table(pa.table({"f": [1.0, float("nan"), -0.0, 0.0, None, 5.5],
                             "i": pa.array([1, 2, 3, None, 9007199254740993, -4])}), str(path))
    for where in ["f > 0", "f != 1", "f = 0", "f < 10", "f >= -0.0", "i = 9007199254740993", "i != 3",
                  "i < 0", "9007199254740992 < i", "i > 2.5"]:
        # The parenthesised WHERE is not pushed into the read: the general road.
        pushed, plain = (f"SELECT COUNT(*) FROM (SELECT * FROM '{path}' WHERE {w}) s" for w in (where, f"({where})"))
        try:
            expected = db.execute(plain)
        except RuntimeError as e:
            with pytest.raises(RuntimeError, match=str(e)):
                db.execute(pushed)
            continue
        assert db.execute(pushed) == expected, where


def test_the_parquet_filter_option_narrows_the_read(tmp_path):
    db = ZarnStorage(str(tmp_path / "db"))
    path = tmp_path / "o.parquet"
    pq.write_table(pa.table({"f": [0.5, None, float("nan"), 7.25, -1.0], "i": pa.array([1, 2, 3, None, 5], pa.int32()),
                             "s": ["a", "b", "c", "d", "e"]}), str(path))
    for option, where in [("f > 0.5", "f > 0.5"), ("i<=2", "i <= 2"), (" f != 7.25 ", "f != 7.25"),
                          ("i = 5", "i = 5"), ("f>=-1", "f >= -1")]:
        want = db.execute(f"SELECT s FROM '{path}' WHERE {where} ORDER BY s")["columns_dict"]
        got = db.execute(f"SELECT s FROM READ_PARQUET('{path}', filter='{option}') ORDER BY s")["columns_dict"]
        assert got == want, option
        count = db.execute(f"SELECT COUNT(*) FROM READ_PARQUET('{path}', filter='{option}')")["columns_dict"]
        assert count["COUNT(*)"] == [len(want["s"])], option
    db.execute(f"COPY t FROM '{path}' WITH (FILTER 'i >= 2')")
    assert db.execute("SELECT s FROM t ORDER BY s")["columns_dict"]["s"] == ["b", "c", "e"]
    # The option's text is read, never spliced: anything but "column op number" is refused.
    for option, message in [("f > 1; DROP TABLE t", "filter must be"), ("s = 'a'", "filter must be"),
                            ("nope > 1", "filter column 'nope' not found"), ("s > 2", "is not a number column"),
                            ("f >", "filter must be"), ("f", "filter must be")]:
        with pytest.raises(RuntimeError, match=message):
            db.execute(f"SELECT * FROM READ_PARQUET('{path}', filter='{option.replace(chr(39), chr(39) * 2)}')")
    assert db.execute("SELECT COUNT(*) FROM t")["columns_dict"]["COUNT(*)"] == [3]


@pytest.mark.parametrize("kind", [pa.int8(), pa.int32(), pa.int64(), pa.uint16(), pa.uint64()])
@pytest.mark.parametrize("option, kept", [("i > 2.5", "cd"), ("i <= 2.5", "ab"), ("i < -0.5", ""),
                                          ("i = 2.0000000000001", "b"), ("i != 2.0000000000001", "acd"),
                                          ("i = 2.5", ""), ("i != 2.5", "abcd"), ("i >= 0.5", "abcd")])
def test_the_parquet_filter_compares_integer_columns_with_a_fraction_as_doubles(tmp_path, kind, option, kept):
    db = ZarnStorage(str(tmp_path / "db"))
    path = tmp_path / "i.parquet"
    pq.write_table(pa.table({"i": pa.array([1, 2, 3, None, 20], kind), "s": ["a", "b", "c", "n", "d"]}), str(path))
    got = db.execute(f"SELECT s FROM READ_PARQUET('{path}', filter='{option}')")["columns_dict"]["s"]
    assert sorted(got) == sorted(kept)
    assert db.execute(f"COPY t FROM '{path}' WITH (FILTER '{option}')")["rows"] == [[len(kept)]]


def test_filtered_parquet_counts_agree_with_the_general_road(tmp_path):
    # Several row groups, NaN, -0.0, NULLs, integers beyond 2^53, a text
    # column and an unsigned one (left to the reader).
    db = ZarnStorage(str(tmp_path / "db"))
    path = tmp_path / "c.parquet"
    n = 5000
    pq.write_table(pa.table({
        "f": [None if k % 97 == 0 else float("nan") if k % 89 == 0 else -0.0 if k % 83 == 0 else k / 8
              for k in range(n)],
        "i": pa.array([None if k % 31 == 0 else 9007199254740990 + k % 7 if k % 5 == 0 else k - 100
                       for k in range(n)], pa.int64()),
        "h": pa.array([k % 300 - 150 for k in range(n)], pa.int16()),
        "s": [f"t{k}" for k in range(n)],
        "u": pa.array(range(n), pa.uint32()),
    }), str(path), row_group_size=700)
    queries = [f"SELECT COUNT(*) FROM {{src}} WHERE {w}" for w in [
        "f > 100", "f = 0", "f != 3", "f <= 0.5", "i >= 9007199254740993", "i < 0", "-50 < h", "h = 0", "i > 2.5",
        "u > 10", "s = 't5'"]] + ["SELECT COUNT(*) AS n FROM {src} WHERE f > 100"]
    for q in queries:
        for src in (f"'{path}'", f"READ_PARQUET('{path}')"):
            got = db.execute(q.format(src=src))
            db.execute("SET VARIABLE zarn_file_routes = 'off'")
            general = db.execute(q.format(src=src))
            db.execute("SET VARIABLE zarn_file_routes = 'on'")
            assert got == general, q


NDJSON_FILES = {
    # Files the count answers: blank lines, CRLF, a key missing from some
    # lines, null, -0, exponents, strings and booleans in other keys, an
    # escaped text, integers and fractions together.
    "plain": "".join(f'{{"p": {k % 23}, "s": "t{k}", "b": {str(k % 2 == 0).lower()}}}\n' for k in range(3000)),
    "mixed": '{"p":1,"s":"a\\"p\\":99","é":"ü"}\n\n  \r\n{"q":12}\r\n{"p":null}\n{"p":-0}\n{"p":1e3, "o":"\\u00e9"}\n'
             '{ "p" : 12.5 , "s" : "x" }\n{"p":-0.0}\n{"p":9007199254740992}\n{}\n',
    "integers": '{"p":10}\n{"p":11}\n{"p":-3}\n{"p":0}\n',
    # Seventeen digits and more, read to the same doubles as the reader's.
    "long fractions": "".join(f'{{"p": {k / 7 + 10 ** (k % 5 - 2)!r}}}\n' for k in range(400)) +
                      '{"p": 12.4999999999999999999999}\n{"p": 2.50000000000000000001}\n',
    # Fractions within a unit in the last place of the literals 2.5 and
    # 12.5, or spelled otherwise but equal to them.
    "near the literal": '{"p":2.5000000000000001}\n{"p":2.4999999999999998}\n{"p":2.4999999999999996}\n'
                        '{"p":12.500000000000002}\n{"p":12.499999999999998}\n{"p":12.5000000000000000001}\n'
                        '{"p":25e-1}\n{"p":0.25e1}\n{"p":1250000000000000000e-17}\n{"p":-0.0}\n{"p":0.0}\n',
    # Files left to the reader (its error or its own reading).
    "duplicate key": '{"p":1,"p":50}\n{"p":12}\n',
    "number then text": '{"p":1}\n{"p":"x"}\n',
    "texts": '{"p":"12"}\n{"p":"x"}\n',
    "nested same key": '{"p":1,"o":{"p":50}}\n{"p":12,"o":{"p":1}}\n',
    "nested conflict": '{"o":{"a":1}}\n{"o":{"a":"x"}}\n',
    "two objects on a line": '{"p":1} {"p":20}\n{"p":30}\n',
    "bad value": '{"p":1}\n{"p":tru}\n',
    "NaN": '{"p":NaN}\n{"p":50}\n',
    "too big": '{"p":1e400}\n{"p":1}\n',
    "leading zero": '{"p":01}\n{"p":1}\n',
    "escaped key": '{"\\u0070":12}\n{"p":1}\n',
    "beyond 2^53": '{"p":9007199254740993}\n{"p":1}\n{"p":-9007199254740993}\n',
    "not UTF-8": b'{"p":1}\n{"p":20, "s":"\xc3\xa9\xff"}\n',
    "control in text": '{"s":"a\tb"}\n{"s":"c"}\n',
    "one object": '{"0":{"p":1},"1":{"p":20}}\n',
    "array": '[{"p":1},\n{"p":20}]\n',
    "all null": '{"p":null}\n{"p":null}\n',
    "no such key": '{"q":1}\n{"q":20}\n',
}

NDJSON_QUERIES = ["SELECT COUNT(*) FROM {src}", "SELECT COUNT(*) AS n FROM {src} LIMIT 3"] + [
    f"SELECT COUNT(*) FROM {{src}} WHERE {w}" for w in [
        "p > 10", "10 < p", "p = 0", "p != 12.5", "p <= -0.0", "p >= 1000", "p > 2.5", "p = 9007199254740992",
        "p < 9007199254740993", "t.p > 10"]]


@pytest.mark.parametrize("name", NDJSON_FILES)
def test_ndjson_counts_agree_with_the_general_road(tmp_path, name):
    db = ZarnStorage(str(tmp_path / "db"))
    text = NDJSON_FILES[name]

    def run(q):
        try:
            return ("ok", db.execute(q)["columns_dict"])
        except RuntimeError as e:
            return ("error", str(e))

    for ext in ("ndjson", "jsonl", "json"):
        path = tmp_path / f"c.{ext}"
        path.write_bytes(text if isinstance(text, bytes) else text.encode())
        for q in NDJSON_QUERIES:
            for src in (f"'{path}'", f"READ_JSON('{path}')", f"READ_JSON('{path}') t"):
                if "t.p" in q and not src.endswith(" t"):
                    continue
                got = run(q.format(src=src))
                db.execute("SET VARIABLE zarn_file_routes = 'off'")
                general = run(q.format(src=src))
                db.execute("SET VARIABLE zarn_file_routes = 'on'")
                assert got == general, (q, src)
    # The count answers the plain files; the others are left to the reader.
    counted = ("plain", "mixed", "integers", "long fractions", "near the literal")
    for q, expected in [(NDJSON_QUERIES[0], name in counted + ("texts", "all null", "no such key", "beyond 2^53")),
                        (NDJSON_QUERIES[2], name in counted)]:
        try:
            plan = db.execute("EXPLAIN ANALYZE " + q.format(src=f"'{path}'"))["columns_dict"]["plan"][0]
        except RuntimeError:
            plan = "the reader's error"
        assert ("ndjson line count" in plan) == expected, plan


def _rows(n, start=0):
    return "".join(f'{{"id":{k},"x":{(k * 7919 % 1000) / 997!r},"s":"r{k}"}}\n' for k in range(start, start + n))


# Files of a few megabytes, read in many pieces: lines far longer than a
# piece, pieces that end inside a line, and a fault only the last piece holds.
NDJSON_LARGE_FILES = {
    "long lines": _rows(20_000) + '{"id":-1,"x":0.75,"s":"' + "w" * 300_000 + '"}\n' + _rows(20_000, 20_000)
                  + '{"id":-2,"x":0.25,"s":"' + "é" * 200_000 + '"}',
    "malformed last line": _rows(60_000) + '{"id":1,"x":0.9\n',
    "text in a number key last": _rows(60_000) + '{"id":1,"x":"0.9"}\n',
    "bad UTF-8 last": _rows(60_000) + '{"id":1,"x":0.9,"s":"\udcff"}\n',
}


@pytest.mark.parametrize("name", NDJSON_LARGE_FILES)
def test_ndjson_count_over_many_pieces_agrees_with_the_general_road(tmp_path, name):
    db = ZarnStorage(str(tmp_path / "db"))
    path = tmp_path / "big.ndjson"
    path.write_bytes(NDJSON_LARGE_FILES[name].encode("utf-8", "surrogateescape"))
    for q in (f"SELECT COUNT(*) FROM '{path}'", f"SELECT COUNT(*) FROM '{path}' WHERE x > 0.5"):
        answers = []
        for switch in ("on", "off"):
            db.execute(f"SET VARIABLE zarn_file_routes = '{switch}'")
            try:
                answers.append(("ok", db.execute(q)["columns_dict"]))
            except RuntimeError as e:
                answers.append(("error", str(e)))
        db.execute("SET VARIABLE zarn_file_routes = 'on'")
        assert answers[0] == answers[1], q
        if name == "long lines":
            assert "ndjson line count" in db.execute("EXPLAIN ANALYZE " + q)["columns_dict"]["plan"][0]
        else:
            assert answers[0][0] == "error" or name == "text in a number key last"


def test_ndjson_count_fails_as_the_reader_does_on_paths_it_cannot_read(tmp_path):
    db = ZarnStorage(str(tmp_path / "db"))
    (tmp_path / "dir.ndjson").mkdir()
    for path, message in [(tmp_path / "absent.ndjson", "Cannot open JSON file"), (tmp_path / "dir.ndjson", "directory")]:
        errors = []
        for switch in ("on", "off"):
            db.execute(f"SET VARIABLE zarn_file_routes = '{switch}'")
            with pytest.raises(RuntimeError, match=message) as e:
                db.execute(f"SELECT COUNT(*) FROM READ_JSON('{path}') WHERE p > 1")
            errors.append(str(e.value))
        assert errors[0] == errors[1]


# ---- files the engine must not write, and files no reader may wait on -------


def engine_root(tmp_path):
    """A root with two databases, their tables, side files, indexes, a
    full-text index and a view."""
    root = tmp_path / "root"
    s = ZarnStorage(str(root / "db"))
    s.execute("CREATE TABLE t (k INT, s TEXT)")
    s.execute("INSERT INTO t VALUES (1, 'alpha'), (2, 'beta')")
    s.execute("CREATE INDEX tk ON t (k)")
    s.execute("CREATE FTS INDEX ON t (s)")
    s.execute("CREATE VIEW v AS SELECT k FROM t")
    s.execute("UPDATE t SET s = 'gamma' WHERE k = 2")
    s.use_database_("other")
    s.execute("CREATE TABLE o (k INT)")
    s.execute("INSERT INTO o VALUES (7)")
    return s, root


def test_export_refuses_the_files_of_every_database_under_the_root(tmp_path):
    s, root = engine_root(tmp_path)
    present = sorted(p for p in root.rglob("*") if p.is_file())
    before = {p: p.read_bytes() for p in present}
    assert any(p.name == "t.zarn" for p in present) and any(p.parent.name == "indexes" for p in present)
    # Side files not there yet are the engine's as well.
    absent = [root / n for n in ("t.zarn.wal", "t.zarn.deltastore", "t.zarn.inplace", "t.zarn.lock", "t.zarn.stats",
                                 "new.zarn", ".zarn_tables", "fts_config.json")]
    absent += [root / "other" / "t.zarn", root / "indexes" / "x.btidx", root / "fts_indexes" / "x.zfts.wal"]
    link = tmp_path / "link.csv"
    link.symlink_to(root / "t.zarn")
    dir_link = tmp_path / "dblink"
    dir_link.symlink_to(root)
    for target in present + absent + [link, dir_link / "t.zarn", root / "other" / ".." / "t.zarn"]:
        with pytest.raises(RuntimeError, match="would overwrite the database file"):
            s.execute(f"COPY o TO '{target}' WITH (FORMAT CSV)")
    assert {p: p.read_bytes() for p in present} == before
    assert link.is_symlink()
    s.use_database_("default")
    assert query_rows(s, "SELECT k, s FROM t ORDER BY k") == [[1, "alpha"], [2, "gamma"]]
    # A file of the user's beside the databases is written.
    s.use_database_("other")
    s.execute(f"COPY o TO '{root / 'export.csv'}' WITH (FORMAT CSV)")
    assert (root / "export.csv").read_text() == "_id,k\n1,7\n"


def special_file(tmp_path, kind):
    path = tmp_path / f"special_{kind}"
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "directory":
        path.mkdir()
    elif kind == "socket":
        import socket
        sock = socket.socket(socket.AF_UNIX)
        sock.bind(str(path))
        return path, sock
    elif kind == "device":
        try:
            os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        except PermissionError:
            pytest.skip("creating a device node needs privileges")
    return path, None


def file_kind(path):
    mode = os.lstat(path).st_mode
    for name, test in (("fifo", stat.S_ISFIFO), ("directory", stat.S_ISDIR), ("socket", stat.S_ISSOCK),
                       ("device", stat.S_ISCHR), ("link", stat.S_ISLNK), ("file", stat.S_ISREG)):
        if test(mode):
            return name


@pytest.mark.parametrize("kind", ["fifo", "directory", "socket", "device"])
@pytest.mark.parametrize("fmt", ["CSV", "JSON", "PARQUET"])
@pytest.mark.parametrize("through_link", [False, True])
def test_export_writes_only_regular_files(db, tmp_path, kind, fmt, through_link):
    path, keep = special_file(tmp_path, kind)
    target = path
    if through_link:
        target = tmp_path / "to_special"
        target.symlink_to(path)
    listed = sorted(os.listdir(tmp_path))
    with pytest.raises(RuntimeError, match=f"it is a {'FIFO' if kind == 'fifo' else kind}, not a regular file"):
        db.execute(f"COPY k TO '{target}' WITH (FORMAT {fmt})")
    assert file_kind(path) == kind
    assert sorted(os.listdir(tmp_path)) == listed
    if keep:
        keep.close()


def test_export_through_a_link_replaces_the_file_it_names(db, tmp_path):
    (tmp_path / "real").mkdir()
    real = tmp_path / "real" / "out.csv"
    real.write_text("old\n")
    link = tmp_path / "out.csv"
    link.symlink_to(real)
    dangling = tmp_path / "new.csv"
    dangling.symlink_to(tmp_path / "real" / "fresh.csv")
    for path in (link, dangling):
        assert db.execute(f"COPY k TO '{path}' WITH (FORMAT CSV)")["rows"] == [[6]]
        assert path.is_symlink()
    assert real.read_text().startswith("_id,b,i,f,s,bin,d,ts,v\n")
    assert (tmp_path / "real" / "fresh.csv").read_text() == real.read_text()
    assert sorted(os.listdir(tmp_path / "real")) == ["fresh.csv", "out.csv"]
    with pytest.raises(RuntimeError, match="Cannot write CSV file '': the path is empty"):
        db.execute("COPY k TO '' WITH (FORMAT CSV)")


@contextlib.contextmanager
def fifo_with_a_writer(path):
    """A FIFO whose writer, if a reader ever opens it, closes at once: a
    reader then sees an empty file instead of waiting forever."""
    os.mkfifo(path)

    def write():
        try:
            os.close(os.open(path, os.O_WRONLY))
        except OSError:
            pass

    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    try:
        yield path
    finally:
        # Lets the writer's open return when no reader came.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        writer.join()
        os.close(fd)


FIFO_READS = [
    ("f.csv", "COPY t FROM '{}'"),
    ("f.csv", "SELECT * FROM '{}'"),
    ("f.csv", "SELECT COUNT(*) FROM READ_CSV('{}')"),
    ("f.csv", "SELECT * FROM READ_CSV('{}', delimiter='auto')"),
    ("f.csv.gz", "SELECT * FROM '{}'"),
    ("f.ndjson", "COPY t FROM '{}'"),
    ("f.json", "SELECT COUNT(*) FROM READ_JSON('{}')"),
    ("f.parquet", "COPY t FROM '{}'"),
    ("f.parquet", "SELECT COUNT(*) FROM READ_PARQUET('{}')"),
    ("f.parquet", "SELECT * FROM '{}'"),
]


@pytest.mark.parametrize("name,sql", FIFO_READS)
def test_readers_refuse_files_that_are_not_regular(tmp_path, name, sql):
    db = ZarnStorage(str(tmp_path / "db"))
    with fifo_with_a_writer(tmp_path / name) as path:
        with pytest.raises(RuntimeError, match="it is a FIFO, not a regular file"):
            db.execute(sql.format(path))
    (tmp_path / "d.csv").mkdir()
    with pytest.raises(RuntimeError, match="it is a directory, not a regular file"):
        db.execute(sql.format(tmp_path / "d.csv"))
    assert "t" not in db.list_tables()


def nested_json(depth):
    return "[" * depth + "]" * depth


DEEP_JSON = [
    ("deep.json", nested_json(100_000)),
    ("deep_rows.json", '[{"a": ' + nested_json(100_000) + "}]"),
    ("deep.ndjson", '{"a": 1}\n' + '{"a": ' + '{"b": ' * 100_000 + "1" + "}" * 100_000 + "}\n"),
    ("deep_string_free.ndjson", '{"a": "' + "[" * 100_000 + '"}\n' + '{"a": ' + nested_json(600) + "}\n"),
]


@pytest.mark.parametrize("name,text", DEEP_JSON)
def test_deeply_nested_json_files_are_refused(tmp_path, name, text):
    db = ZarnStorage(str(tmp_path / "db"))
    path = tmp_path / name
    path.write_text(text)
    for sql in (f"SELECT * FROM '{path}'", f"SELECT COUNT(*) FROM READ_JSON('{path}')", f"COPY t FROM '{path}'"):
        with pytest.raises(RuntimeError, match="JSON nested deeper than 512 levels"):
            db.execute(sql)
    assert "t" not in db.list_tables()


def test_json_nested_within_the_limit_reads(tmp_path):
    db = ZarnStorage(str(tmp_path / "db"))
    path = tmp_path / "ok.ndjson"
    inner = nested_json(400)
    # Brackets inside strings are text, not nesting; nested values are kept
    # as their JSON text.
    path.write_text(json.dumps({"a": 1, "s": "[" * 5000}) + "\n" + '{"a": 2, "n": ' + inner + "}\n")
    assert db.execute(f"COPY t FROM '{path}'")["rows"] == [[2]]
    assert query_rows(db, "SELECT a, s, n FROM t ORDER BY a") == [[1, "[" * 5000, None], [2, None, inner]]
    # Text given to the JSON functions through SQL is judged the same way.
    deep = nested_json(100_000)
    got = db.execute(f"SELECT json_valid('{deep}') AS v, json_set('{deep}', '$[0]', 1) AS s, "
                     f"json_set('{nested_json(3)}', '$[0]', 1) AS t")["columns_dict"]
    assert got == {"v": [1], "s": [None], "t": ["[1]"]}


NDJSON_SHAPES = {
    "kinds": ['{"a": 1, "b": "x", "c": true, "n": null}', '{"a": 2.5, "d": -7}', "",
              '{"b": "y", "c": false, "e": null, "a": 3}\r', '{}', '{"f": "late", "d": 9223372036854775807}'],
    "nested": ['{"a": 1}', '{"a": 2, "o": {"x": 1}}', '{"a": 3}', '{"a": 4}'],
    "list": ['{"a": 1}', '{"a": 2}', '{"l": [1, 2]}', '{"a": 4}'],
    "times": ['{"t": "x"}', '{"t": "2024-01-02 03:04:05"}', '{"t": "2024-01-03"}', '{"t": null}'],
    "kind change": ['{"a": 1}', '{"a": "one"}', '{"a": 3}', '{"a": 4}'],
    "repeated key": ['{"a": 1, "a": 2}', '{"a": 3}', '{"a": 4}', '{"a": 5}'],
    "big unsigned": ['{"a": 1}', '{"a": 18446744073709551615}', '{"a": 3}', '{"a": 4}'],
    "not objects": ['{"a": 1}', '{"a": 2} {"a": 3}', '{"a": 4}', '{"a": 5}'],
    # New keys far past the reader's first block.
    "blocks": [json.dumps({"k": i, "pad": "p" * 200}) for i in range(8000)] +
              [json.dumps({"k": 8000 + i, f"late{i}": i * 0.5}) for i in range(3)],
}


@pytest.mark.parametrize("shape", list(NDJSON_SHAPES))
def test_the_first_rows_of_newline_delimited_json_are_the_whole_reads(tmp_path, shape):
    db = ZarnStorage(str(tmp_path / "db"))
    path = tmp_path / "h.ndjson"
    path.write_text("\n".join(NDJSON_SHAPES[shape]) + "\n")
    for sql in [f"SELECT * FROM '{path}' LIMIT 3", f"SELECT * FROM READ_JSON('{path}') LIMIT 2 OFFSET 1",
                f"SELECT * FROM '{path}' LIMIT 1"]:
        answers = []
        for switch in ("on", "off"):
            db.execute(f"SET VARIABLE zarn_file_routes = '{switch}'")
            try:
                got = db.execute(sql)["columns_dict"]
                answers.append((list(got), repr(got)))
            except RuntimeError as e:
                answers.append(("error", str(e)))
        assert answers[0] == answers[1], sql


def test_the_first_rows_of_a_file_of_many_keys(tmp_path):
    # Each line names keys of its own: the whole read holds keys x lines
    # cells, the first rows only keys x 3.
    db = ZarnStorage(str(tmp_path / "db"))
    path = tmp_path / "w.ndjson"
    keys = 20_000
    path.write_text("".join(json.dumps({f"k{i}": i, f"s{i % 3}": "v"}) + "\n" for i in range(keys)))
    got = db.execute(f"SELECT * FROM '{path}' LIMIT 3")["columns_dict"]
    assert list(got)[:5] == ["k0", "s0", "k1", "s1", "k2"] and len(got) == keys + 3
    assert got["k1"] == [None, 1, None] and got["s2"] == [None, None, "v"] and got[f"k{keys - 1}"] == [None] * 3


@pytest.mark.parametrize("name,content,line", [
    ("bad.ndjson", b'{"a": "ok"}\n{"a": "\xff\xfe"}\n', 2),
    ("bad_key.ndjson", b'{"a": 1}\n{"a": 2}\n{"\xc3(": 3}\n', 3),
    ("bad.json", b'[{"a": "ok"},\n {"a": "\xed\xa0\x80"}]', 2),
])
def test_json_with_invalid_utf8_is_refused_as_csv_is(tmp_path, name, content, line):
    db = ZarnStorage(str(tmp_path / "db"))
    db.execute("CREATE TABLE t (a TEXT)")
    path = tmp_path / name
    path.write_bytes(content)
    for sql in (f"COPY t FROM '{path}'", f"COPY n FROM '{path}'", f"SELECT * FROM '{path}'"):
        with pytest.raises(RuntimeError, match=rf"invalid UTF-8 \(file '.*{name}', line {line}\)"):
            db.execute(sql)
    assert query_rows(db, "SELECT COUNT(*) FROM t") == [[0]]
    assert "n" not in db.list_tables()


CR_CSV = [
    ("cr.csv", "a,b\r1,x\r2,y\r", [[1, "x"], [2, "y"]]),
    ("cr_no_last.csv", "a,b\r1,x\r2,y", [[1, "x"], [2, "y"]]),
    ("cr_quoted.csv", 'a,b\r1,"x\ry"\r2,"q,""\r"""\r', [[1, "x\ry"], [2, 'q,"\r"']]),
    ("cr_blank.csv", "a,b\r\r1,x\r\r2,y\r\r", [[1, "x"], [2, "y"]]),
    ("cr_semicolon.csv", "a;b\r1;x\r2;y\r", [[1, "x"], [2, "y"]]),
    ("crlf.csv", "a,b\r\n1,x\r\n2,y\r\n", [[1, "x"], [2, "y"]]),
]


@pytest.mark.parametrize("name,text,rows", CR_CSV)
def test_csv_lines_ended_by_carriage_returns(tmp_path, name, text, rows):
    db = ZarnStorage(str(tmp_path / "db"))
    path = tmp_path / name
    path.write_bytes(text.encode())
    options = ", delimiter='auto'" if "semicolon" in name else ""
    got = db.execute(f"SELECT * FROM READ_CSV('{path}'{options})")["columns_dict"]
    assert list(got) == ["a", "b"]
    assert [list(r) for r in zip(got["a"], got["b"])] == rows
    assert query_rows(db, f"SELECT COUNT(*), SUM(a) FROM READ_CSV('{path}'{options})") == [[2, 3]]
    with open(path, newline="") as f:
        import csv
        expected = list(csv.reader(f, delimiter=";" if "semicolon" in name else ","))
    assert [[int(a), b] for a, b in (r for r in expected[1:] if r)] == rows
    copy_options = ", DELIMITER ';'" if "semicolon" in name else ""
    assert db.execute(f"COPY t FROM '{path}' WITH (FORMAT CSV{copy_options})")["rows"] == [[2]]
    assert query_rows(db, "SELECT a, b FROM t ORDER BY a") == rows


def test_parquet_columns_import_by_their_kinds_never_as_null(tmp_path):
    seconds = [0, 1_700_000_000, -86_400, None]
    scaled = lambda factor, extra: [None if s is None else s * factor + extra for s in seconds]
    table = pa.table({
        # Each timestamp unit beside the same instants in microseconds.
        "ts_s": pa.array(scaled(1, 0), pa.timestamp("s")),
        "ref_s": pa.array(scaled(10**6, 0), pa.timestamp("us")),
        "ts_ms": pa.array(scaled(1000, 123), pa.timestamp("ms")),
        "ref_ms": pa.array(scaled(10**6, 123_000), pa.timestamp("us")),
        "ts_ns": pa.array(scaled(10**9, 123_456_000), pa.timestamp("ns")),
        "ts_ns_tz": pa.array(scaled(10**9, 123_456_000), pa.timestamp("ns", tz="UTC")),
        "ref_ns": pa.array(scaled(10**6, 123_456), pa.timestamp("us")),
        "d64": pa.array([0, 19000 * 86_400_000, -86_400_000, None], pa.date64()),
        "d32": pa.array([0, 19000, -1, None], pa.date32()),
        "half": pa.array([1.5, -2.0, 0.25, None], pa.float16()),
        "fixed": pa.array([b"ab", b"\x00\xff", b"zz", None], pa.binary(2)),
        # Kinds no column holds: their exact text.
        "dec": pa.array([decimal.Decimal("1.23"), decimal.Decimal("-99999999.99"), decimal.Decimal("0.00"), None],
                        pa.decimal128(10, 2)),
        "t64": pa.array([0, 45_296_789_000, 86_399_999_999, None], pa.time64("us")),
        "dur": pa.array([90, 0, -5, None], pa.duration("ms")),
        "st": pa.array([{"x": 1, "y": "a"}, {"x": None, "y": "b"}, {"x": 3, "y": None}, None],
                       pa.struct([("x", pa.int64()), ("y", pa.string())])),
        "mp": pa.array([[("k", 1)], [], [("a", 2), ("b", None)], None], pa.map_(pa.string(), pa.int64())),
        "words": pa.array([["a", "b"], [], [None], None], pa.list_(pa.string())),
    })
    path = tmp_path / "kinds.parquet"
    pq.write_table(table, str(path))
    db = ZarnStorage(str(tmp_path / "db"))
    expected_text = {
        "dec": ["1.23", "-99999999.99", "0.00", None],
        "t64": ["00:00:00.000000", "12:34:56.789000", "23:59:59.999999", None],
        "dur": ["90 ms", "0 ms", "-5 ms", None],
        "st": ['{"x":1,"y":"a"}', '{"x":null,"y":"b"}', '{"x":3,"y":null}', None],
        "mp": ['[{"key":"k","value":1}]', "[]", '[{"key":"a","value":2},{"key":"b","value":null}]', None],
        "words": ['["a","b"]', "[]", "[null]", None],
    }
    assert db.execute(f"COPY p FROM '{path}'")["rows"] == [[4]]
    for source in ("p", f"'{path}'"):
        got = db.execute(f"SELECT * FROM {source} ORDER BY _id" if source == "p" else f"SELECT * FROM {source}")
        cols = got["columns_dict"]
        for unit in ("s", "ms", "ns"):
            assert cols[f"ts_{unit}"] == cols[f"ref_{unit}"], (source, unit)
        assert cols["ts_ns_tz"] == cols["ref_ns"]
        assert cols["ref_s"][1] != cols["ref_s"][0]
        assert cols["d64"] == cols["d32"]
        assert cols["half"] == [1.5, -2.0, 0.25, None]
        assert cols["fixed"] == [b"ab", b"\x00\xff", b"zz", None]
        for name, texts in expected_text.items():
            if name == "words" and source == "p":
                continue  # a list of texts in a text column keeps the list's text form
            assert cols[name] == texts, (source, name)


@pytest.mark.parametrize("column,array,reason", [
    ("ns", pa.array([1_000_000_000, 1_000_000_001], pa.timestamp("ns")), "would lose data"),
    ("far", pa.array([2**62], pa.timestamp("ms")), "out of bounds"),
])
def test_parquet_columns_no_kind_holds_exactly_are_refused(tmp_path, column, array, reason):
    path = tmp_path / "refused.parquet"
    pq.write_table(pa.table({"keep": pa.array([1] * len(array)), column: array}), str(path), coerce_timestamps=None)
    db = ZarnStorage(str(tmp_path / "db"))
    for sql in (f"COPY p FROM '{path}'", f"SELECT * FROM '{path}'", f"SELECT {column} FROM READ_PARQUET('{path}')"):
        with pytest.raises(RuntimeError, match=rf"Parquet column '{column}' .* cannot be imported exactly: .*{reason}"):
            db.execute(sql)
    assert "p" not in db.list_tables()


def test_filtered_parquet_import_keeps_every_kind_in_file_order(tmp_path):
    # Many row groups read side by side and more stored rows than one row
    # group of the table holds, NULLs in every column, a text column of few
    # values (stored as a dictionary) and one of distinct values.
    import datetime

    import pyarrow.compute as pc
    n = 300_000
    nulls = [k % 13 == 0 for k in range(n)]
    table = pa.table({
        "id": pa.array(range(n), pa.int64()),
        "x": pa.array([(k * 7919 % 1000) / 1000 for k in range(n)], pa.float64(), mask=nulls),
        "i": pa.array([k % 50_000 - 25_000 for k in range(n)], pa.int32(), mask=[k % 17 == 0 for k in range(n)]),
        "s": pa.array([f"c{k % 40}" for k in range(n)], mask=[k % 11 == 0 for k in range(n)]),
        "w": pa.array([f"w{k}" for k in range(n)], mask=[k % 19 == 0 for k in range(n)]),
        "b": pa.array([k % 3 == 0 for k in range(n)], mask=[k % 7 == 0 for k in range(n)]),
        "d": pa.array([datetime.date(2020, 1, 1) + datetime.timedelta(days=k % 900) for k in range(n)],
                      mask=[k % 23 == 0 for k in range(n)]),
        "bin": pa.array([bytes([k % 256, 7]) for k in range(n)], pa.binary(), mask=[k % 29 == 0 for k in range(n)]),
    })
    path = tmp_path / "many.parquet"
    pq.write_table(table, str(path), row_group_size=7_000)
    db = ZarnStorage(str(tmp_path / "db"))
    cases = [("x > 0.5", lambda t: t.filter(pc.greater(t["x"], 0.5))),
             ("i <= 100", lambda t: t.filter(pc.less_equal(t["i"], 100))),
             ("x > 5", lambda t: t.slice(0, 0))]
    for k, (option, keep) in enumerate(cases):
        want = keep(table)
        got = db.execute(f"COPY f{k} FROM '{path}' WITH (FILTER '{option}')")["rows"]
        assert got == [[want.num_rows]], option
        if want.num_rows == 0:
            continue
        # The same rows written as one row group: the single-reader road.
        ref = tmp_path / f"ref{k}.parquet"
        pq.write_table(want, str(ref))
        db.execute(f"COPY r{k} FROM '{ref}'")
        cols = ", ".join(table.column_names)
        stored = db.execute(f"SELECT {cols} FROM f{k} ORDER BY _id")["columns_dict"]
        assert stored == db.execute(f"SELECT {cols} FROM r{k} ORDER BY _id")["columns_dict"], option
        for name in ("id", "x", "i", "s", "w"):
            assert stored[name] == want[name].to_pylist(), (option, name)
    # A second import appends behind the stored rows, in order.
    db.execute(f"COPY f0 FROM '{path}' WITH (FILTER 'x > 0.5')")
    want = cases[0][1](table)["id"].to_pylist()
    del db
    reopened = ZarnStorage(str(tmp_path / "db"))
    assert reopened.execute("SELECT id FROM f0 ORDER BY _id")["columns_dict"]["id"] == want + want


FILTERED_KINDS = {"id": "BIGINT", "x": "DOUBLE", "i8": "BIGINT", "u": "BIGINT", "f4": "DOUBLE", "s": "TEXT",
                  "w": "TEXT", "b": "BOOLEAN", "d": "DATE", "ts": "TIMESTAMP", "bin": "BINARY", "dec": "TEXT",
                  "vec": "FLOAT32_VECTOR"}


@pytest.fixture(params=["every kind", "kinds stored as read"])
def filtered_source(tmp_path, request):
    """A Parquet file of several row groups holding every column kind (or
    only those a table takes as the reader gives them), NULLs in some row
    groups only, and filter columns x and i8."""
    import datetime
    n = 20_000
    def mask(m, start=0):
        return [k >= start and k % m == 0 for k in range(n)]
    table = pa.table({
        "id": pa.array(range(n), pa.int64()),
        "x": pa.array([(k * 7919 % 1000) / 1000 for k in range(n)], pa.float64(), mask=mask(13, 5000)),
        "i8": pa.array([k % 100 - 50 for k in range(n)], pa.int8(), mask=mask(17)),
        "u": pa.array([k * 3 for k in range(n)], pa.uint32()),
        "f4": pa.array([k / 4 for k in range(n)], pa.float32(), mask=mask(19)),
        "s": pa.array([f"c{k % 40}" for k in range(n)], mask=mask(11, 12_000)),
        "w": pa.array([f"w{k}" * (k % 3) for k in range(n)]),
        "b": pa.array([k % 3 == 0 for k in range(n)], mask=mask(7)),
        "d": pa.array([datetime.date(2020, 1, 1) + datetime.timedelta(days=k % 900) for k in range(n)],
                      mask=mask(23)),
        "ts": pa.array([datetime.datetime(2021, 5, 1) + datetime.timedelta(seconds=k) for k in range(n)],
                       pa.timestamp("ms"), mask=mask(29)),
        "bin": pa.array([bytes([k % 256, 7]) for k in range(n)], pa.binary(), mask=mask(31)),
        "dec": pa.array([decimal.Decimal(k) / 100 for k in range(n)], pa.decimal128(10, 2)),
        "vec": pa.array([[float(k), 1.0] for k in range(n)], pa.list_(pa.float32(), 2)),
    })
    if request.param != "every kind":
        table = table.select(["id", "x", "i8", "s", "w", "b"]).set_column(2, "i8", table["i8"].cast(pa.int64()))
    path = tmp_path / "kinds.parquet"
    pq.write_table(table, str(path), row_group_size=3_000)
    return path, table


@pytest.mark.parametrize("option, where", [("x > 0.5", "x > 0.5"), ("i8 <= -10", "i8 <= -10"),
                                           ("x >= 0", "x >= 0"), ("x > 5", "x > 5")])
def test_a_filtered_parquet_import_stores_what_the_general_road_keeps(tmp_path, filtered_source, option, where):
    path, table = filtered_source
    db = ZarnStorage(str(tmp_path / "db"))
    cols = ", ".join(table.column_names)
    want = db.execute(f"SELECT {cols} FROM '{path}' WHERE {where}")["columns_dict"]
    got = db.execute(f"COPY f FROM '{path}' WITH (FILTER '{option}')")["rows"]
    assert got == [[len(want["id"])]]
    if not want["id"]:
        assert "f" not in db.list_tables()
        return
    assert db.execute(f"SELECT {cols} FROM f ORDER BY _id")["columns_dict"] == want
    # The rows written through the INSERT road (a CHECK constraint sends them
    # there) are the same rows.
    ddl = ", ".join(f"{c} {FILTERED_KINDS[c]}" + (" CHECK (id >= 0)" if c == "id" else "") for c in table.column_names)
    db.execute(f"CREATE TABLE r ({ddl})")
    db.execute(f"COPY r FROM '{path}' WITH (FILTER '{option}')")
    assert db.execute(f"SELECT {cols} FROM r ORDER BY _id")["columns_dict"] == want
    # Appended behind stored rows (one more row group of the table), and
    # read again after a reopen.
    db.execute(f"COPY f FROM '{path}' WITH (FILTER '{option}')")
    del db
    db = ZarnStorage(str(tmp_path / "db"))
    twice = db.execute(f"SELECT {cols} FROM f ORDER BY _id")["columns_dict"]
    assert twice == {k: v + v for k, v in want.items()}


def test_a_filtered_parquet_import_into_other_columns_takes_the_insert_road(tmp_path, filtered_source):
    path, table = filtered_source
    db = ZarnStorage(str(tmp_path / "db"))
    # Text and float columns for the file's integers, an integer column for
    # its floats: each value converted by the INSERT road's rule or refused.
    kinds = dict(FILTERED_KINDS, id="TEXT", i8="DOUBLE")
    db.execute(f"CREATE TABLE t ({', '.join(f'{c} {kinds[c]}' for c in table.column_names)})")
    db.execute(f"COPY t FROM '{path}' WITH (FILTER 'i8 = 3')")
    want = db.execute(f"SELECT id, i8 FROM '{path}' WHERE i8 = 3")["columns_dict"]
    got = db.execute("SELECT id, i8 FROM t ORDER BY _id")["columns_dict"]
    assert got == {"id": [str(v) for v in want["id"]], "i8": [float(v) for v in want["i8"]]}
    db.execute("CREATE TABLE n (id BIGINT, x BIGINT)")
    with pytest.raises(RuntimeError):
        db.execute(f"COPY n FROM '{path}' WITH (FILTER 'x > 0.5')")
    assert db.execute("SELECT COUNT(*) FROM n")["columns_dict"]["COUNT(*)"] == [0]


@pytest.mark.parametrize("option, message", [("nope > 1", "filter column 'nope' not found"),
                                             ("s > 1", "is not a number column"),
                                             ("x > 'a'", "filter must be")])
def test_a_filtered_parquet_import_refuses_a_bad_filter_and_stores_nothing(tmp_path, filtered_source, option,
                                                                           message):
    path, _ = filtered_source
    db = ZarnStorage(str(tmp_path / "db"))
    with pytest.raises(RuntimeError, match=message):
        db.execute(f"COPY f FROM '{path}' WITH (FILTER '{option.replace(chr(39), chr(39) * 2)}')")
    assert "f" not in db.list_tables()


@pytest.mark.parametrize("statistics", [True, False], ids=["with statistics", "without statistics"])
def test_parquet_counts_that_statistics_decide_agree_with_the_general_road(tmp_path, statistics):
    # Sorted values make row groups that every row passes, that none passes
    # and mixed ones; a group of NULLs alone, NULLs and NaN in others, one
    # value per group, and small pages so that a group is read in stretches.
    n, group = 6000, 1000
    f = [None if k // group == 4 or (k // group == 2 and k % 11 == 0) else
         float("nan") if k // group == 2 and k % 7 == 0 else k / 10 for k in range(n)]
    i = [None if k // group == 5 or (k // group == 1 and k % 13 == 0) else k - 3000 for k in range(n)]
    table = pa.table({
        "f": pa.array(f, pa.float64()),
        "i": pa.array(i, pa.int64()),
        "h": pa.array([k // 10 - 300 for k in range(n)], pa.int16()),
        "j": pa.array([k // group for k in range(n)], pa.int32()),
        "s": [f"t{k}" for k in range(n)],
    })
    path = tmp_path / "sorted.parquet"
    pq.write_table(table, str(path), row_group_size=group, data_page_size=512, write_statistics=statistics)
    db = ZarnStorage(str(tmp_path / "db"))
    wheres = ["f > 250", "f < 100", "f >= 599.9", "f = 0", "f != 300", "f <= -1", "f > 150", "i > 0", "i < -2500",
              "i = 5", "i != 5", "i >= -2000", "i >= 0", "h >= 0", "h > 300", "h < 250", "j = 2", "j != 2",
              "j < 3", "j >= 0", "j > 5", "i > 2999", "i <= 2999", "i < 3000"]
    for where in wheres:
        q = f"SELECT COUNT(*) FROM READ_PARQUET('{path}') WHERE {where}"
        got = db.execute(q)["columns_dict"]
        plan = db.execute("EXPLAIN ANALYZE " + q)["columns_dict"]["plan"][0]
        db.execute("SET VARIABLE zarn_file_routes = 'off'")
        general = db.execute(q)["columns_dict"]
        db.execute("SET VARIABLE zarn_file_routes = 'on'")
        assert got == general, where
        # A negative literal is an expression the route leaves to the reader.
        assert ("parquet filtered count" in plan) == ("-" not in where), (where, plan)


@pytest.mark.parametrize("writer", [{}, {"use_dictionary": False}, {"dictionary_pagesize_limit": 256}],
                         ids=["dictionary pages", "plain pages", "dictionary given up"])
def test_a_filtered_parquet_import_of_text_equals_the_import_then_filtered(tmp_path, writer):
    # Text of few and of many values, NULLs, empty texts and several bytes a
    # character, in pages of every encoding a writer picks for text, and a
    # column the file itself keeps as a dictionary of 8-bit codes.
    n = 30_000
    table = pa.table({
        "k": pa.array(range(n), pa.int64()),
        "x": pa.array([(k * 7919 % 1000) / 1000 for k in range(n)], mask=[k % 17 == 0 for k in range(n)]),
        "few": pa.array([["é", "", "plain", "日本語"][k % 4] for k in range(n)], mask=[k % 9 == 0 for k in range(n)]),
        "many": pa.array([f"row-{k}-" + "z" * (k % 5) for k in range(n)], mask=[k % 13 == 0 for k in range(n)]),
        "empty": pa.array([None if k % 2 else "" for k in range(n)], pa.string()),
        "cat": pa.DictionaryArray.from_arrays(pa.array([k % 3 for k in range(n)], pa.int8()),
                                              pa.array(["red", "green", "blue"])),
    })
    path = tmp_path / "text.parquet"
    pq.write_table(table, str(path), row_group_size=4000, **writer)
    db = ZarnStorage(str(tmp_path / "db"))
    db.execute(f"COPY whole FROM '{path}'")
    cols = ", ".join(table.column_names)
    for k, option in enumerate(["x > 0.5", "x >= 0", "k < 10", "x > 5"]):
        want = db.execute(f"SELECT {cols} FROM whole WHERE {option} ORDER BY _id")["columns_dict"]
        got = db.execute(f"COPY f{k} FROM '{path}' WITH (FILTER '{option}')")["rows"]
        assert got == [[len(want["k"])]], option
        if not want["k"]:
            assert f"f{k}" not in db.list_tables()
            continue
        assert db.execute(f"SELECT {cols} FROM f{k} ORDER BY _id")["columns_dict"] == want, option
        wanted = set(want["k"])
        kept = [r for r in table.to_pylist() if r["k"] in wanted]
        assert want["many"] == [r["many"] for r in kept] and want["few"] == [r["few"] for r in kept], option


def test_damaged_parquet_pages_fail_every_parallel_read_cleanly(tmp_path):
    # The footer reads, but the first pages of the filter column are garbage
    # (in a row group the filter keeps): the count, the import with and
    # without the filter option and the general read each fail with the file
    # named, and no table is left.
    n = 20_000
    path = tmp_path / "damaged.parquet"
    pq.write_table(pa.table({"x": [k / n for k in range(n)], "s": [f"t{k % 50}" for k in range(n)]}), str(path),
                   row_group_size=2_500)
    data = bytearray(path.read_bytes())
    data[4:260] = bytes((k * 37 + 11) % 256 for k in range(256))
    path.write_bytes(bytes(data))
    db = ZarnStorage(str(tmp_path / "db"))
    for q in [f"SELECT COUNT(*) FROM READ_PARQUET('{path}') WHERE x >= 0",
              f"COPY t FROM '{path}' WITH (FILTER 'x >= 0')", f"COPY t FROM '{path}'",
              f"SELECT * FROM '{path}' WHERE x >= 0"]:
        with pytest.raises(RuntimeError, match="damaged.parquet"):
            db.execute(q)
    assert "t" not in db.list_tables()
