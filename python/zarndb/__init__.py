"""ZarnDB: an embedded columnar database engine."""

# Arrow compute first: its RE2 must be bound before the module brings its own.
import pyarrow.compute  # noqa: F401

from zarndb._core import ZarnStorage, __version__, start_flight_server, start_pg_server  # noqa: F401
