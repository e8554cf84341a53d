"""ZarnDB: an embedded columnar database engine."""

from zarndb._core import __version__  # noqa: F401
