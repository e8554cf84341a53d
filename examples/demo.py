"""A first session with ZarnDB: open a directory, store rows and columns, read
them back, change and delete rows, change columns, and reopen the database in a
new process."""

import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import pyarrow as pa

import zarndb._core as core
from zarndb._core import ZarnStorage

print(f"ZarnDB {core.__version__}")

with tempfile.TemporaryDirectory() as tmp:
    db_path = str(Path(tmp) / "shop")
    db = ZarnStorage(db_path, durability="safe")
    db.create_table("products", {"name": "string", "price": "float64", "stock": "int64",
                                 "embedding": "float32_vector"})

    one = db.store({"name": "kettle", "price": 24.5, "stock": 3, "embedding": [0.1, 0.2, 0.3]})
    more = db.store_batch([
        {"name": "teapot", "price": 18.0, "stock": 7, "embedding": np.array([0.3, 0.1, 0.0])},
        {"name": "mug", "price": 4.25, "stock": 40, "embedding": [0.0, 0.5, 0.5]},
    ])
    cols = db.store_columnar({"name": ["cup", "saucer"], "price": [3.0, 2.5], "stock": [12, None],
                              "embedding": [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0]]})
    print("stored ids:", one, more, cols)
    print("row", one, "->", {k: v for k, v in db.retrieve(one).items() if k != "embedding"})
    print("names of", more, "->", db.retrieve_many(more)["columns_dict"]["name"])
    print("projected:", db.retrieve_projected_row(cols[0], ["name", "price"]))

    db.replace(more[0], {"name": "teapot", "price": 16.0, "stock": 6, "embedding": [0.3, 0.1, 0.0]})
    db.update_numeric_by_id_inplace(more[1], "stock", 39)
    db.delete(cols[1])
    db.add_column("colour", "text")
    db.rename_column("stock", "in_stock")
    print("fields:", db.list_fields(), "rows:", db.row_count())

    # SQL sees every row at once, whether it sits in memory, in the row log
    # or behind pending changes.
    top = db.execute("SELECT name, price * 2 AS doubled FROM products WHERE price > 3 ORDER BY price DESC LIMIT 3")
    print("SQL:", top["columns_dict"])
    print("cheap:", [r["name"] for r in db.query("price < 5 AND in_stock IS NOT NULL")])
    print("by id:", db.execute_pk(f"SELECT name, price FROM products WHERE _id = {more[1]}"))
    batch = pa.ipc.open_stream(db._execute_arrow_ipc("SELECT name FROM products")).read_all()
    print("as Arrow:", batch.column("name").to_pylist())
    try:
        db.delete_where("price < 3; DROP TABLE products")
    except OSError as e:
        print("refused:", str(e).split(" (near")[0])
    print("deleted", db.delete_where("price < 4"), "rows; left:",
          db.execute("SELECT COUNT(*) FROM products")["columns_dict"]["COUNT(*)"][0])
    db.flush()
    db.close()

    reader = f"""
from zarndb._core import ZarnStorage
db = ZarnStorage({db_path!r})
db.use_table("products")
cols = db.retrieve_many(list(range(1, 10)))["columns_dict"]
print("reopened in a new process:", list(zip(cols["name"], cols["price"], cols["in_stock"])))
"""
    subprocess.run([sys.executable, "-c", reader], check=True)

    mem = ZarnStorage("zarndb_memory:demo")
    mem.create_table("scratch")
    ids = mem.store_batch([{"k": i, "label": f"item {i}"} for i in range(3)])
    print("in memory:", mem.retrieve_many(ids)["columns_dict"], "tables:", mem.list_tables())
