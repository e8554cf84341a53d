"""ZarnDB: an embedded columnar database engine."""

from zarndb._core import ZarnStorage, __version__  # noqa: F401
