"""A raw client of the PostgreSQL frontend/backend protocol (version 3), for
tests that send what no driver sends: messages are built by hand and the
server's answers come back as (type, body) pairs."""

import socket
import struct

PROTOCOL_3_0 = 3 << 16


def message(kind, body=b""):
    return kind + struct.pack("!I", len(body) + 4) + body


def cstr(text):
    return text.encode() + b"\0"


def startup_packet(version=PROTOCOL_3_0, **params):
    body = struct.pack("!I", version) + b"".join(cstr(k) + cstr(v) for k, v in params.items()) + b"\0"
    return struct.pack("!I", len(body) + 4) + body


def query(sql):
    return message(b"Q", cstr(sql))


def parse(sql, name="", types=()):
    return message(b"P", cstr(name) + cstr(sql) + struct.pack("!h", len(types)) +
                   b"".join(struct.pack("!I", t) for t in types))


def bind(values=(), portal="", statement="", param_formats=(), result_formats=(), lengths=None):
    """`values`: bytes or None (NULL); `lengths` overrides the length words."""
    body = cstr(portal) + cstr(statement)
    body += struct.pack("!h", len(param_formats)) + b"".join(struct.pack("!h", f) for f in param_formats)
    body += struct.pack("!h", len(values))
    for i, v in enumerate(values):
        length = lengths[i] if lengths is not None else (-1 if v is None else len(v))
        body += struct.pack("!i", length) + (v or b"")
    body += struct.pack("!h", len(result_formats)) + b"".join(struct.pack("!h", f) for f in result_formats)
    return message(b"B", body)


def describe_portal(name=""):
    return message(b"D", b"P" + cstr(name))


def describe_statement(name=""):
    return message(b"D", b"S" + cstr(name))


def execute(portal="", max_rows=0):
    return message(b"E", cstr(portal) + struct.pack("!i", max_rows))


def sync():
    return message(b"S")


def error_fields(body):
    """An ErrorResponse body as {field code: text}, e.g. {"C": "08P01", "M": ...}."""
    fields = {}
    for part in body.split(b"\0"):
        if part:
            fields[chr(part[0])] = part[1:].decode()
    return fields


def data_row(body):
    (n,) = struct.unpack_from("!h", body)
    values, at = [], 2
    for _ in range(n):
        (length,) = struct.unpack_from("!i", body, at)
        at += 4
        if length < 0:
            values.append(None)
        else:
            values.append(body[at:at + length])
            at += length
    return values


class WireClient:
    def __init__(self, port, startup=True, timeout=30, **params):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.pending = b""
        self.opening = []
        if startup:
            self.sock.sendall(startup_packet(**{"user": "zarn", "database": "zarn", **params}))
            self.opening = self.until_ready()

    def send(self, *messages):
        self.sock.sendall(b"".join(messages))

    def _take(self, n):
        while len(self.pending) < n:
            got = self.sock.recv(65536)
            if not got:
                raise EOFError("the server closed the connection")
            self.pending += got
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def read(self):
        head = self._take(5)
        (length,) = struct.unpack("!I", head[1:])
        return head[:1].decode(), self._take(length - 4)

    def until_ready(self):
        """Messages up to and including ReadyForQuery (or a FATAL error)."""
        got = []
        while True:
            kind, body = self.read()
            got.append((kind, body))
            if kind == "Z" or (kind == "E" and error_fields(body).get("S") == "FATAL"):
                return got

    def closed_by_server(self):
        """True once the server has closed the connection (within the timeout)."""
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True

    def reset(self):
        """Closes with a reset rather than an orderly end."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def kinds(messages):
    return "".join(kind for kind, _ in messages)
