"""A stand-in aggregator node for the client tests: it serves "fold.query"
and "aggregator.registry" through ZuraRpc and writes its answers itself,
byte by byte, from the wire layouts of the two services. It shares no code
with the library's codecs, so a fault on either side shows as a mismatch.

Each service answers from a script (a queue of reply bodies, or of
callables given the request body) and, once the script is empty, with a
default answer. Every request is counted and kept."""

import threading


def leb(n):
    out = bytearray()
    while True:
        b, n = n & 0x7F, n >> 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def read_leb(buf, i):
    n = shift = 0
    while True:
        b = buf[i]
        i += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return n, i


def text(s):
    raw = s.encode()
    return leb(len(raw)) + raw


def seq(items):
    return leb(len(items)) + b"".join(items)


def opt(value, enc):
    return b"\x00" if value is None else b"\x01" + enc(value)


# ---- fold.query ----

def summary(subnet, kind, generation, buckets):
    return leb(subnet) + leb(kind) + leb(generation) + seq([text(n) + leb(c) for n, c in buckets])


def summaries(items):
    """A successful answer: items are (subnet, kind, generation, [(name, count)])."""
    return leb(0) + seq([summary(*s) for s in items])


def unknown_kind(kind):
    return leb(1) + leb(0) + leb(kind)


def fold_server_decode(message):
    return leb(1) + leb(1) + text(message)


def fold_request(body):
    """(kind, summarize_now) of a request body."""
    kind, i = read_leb(body, 0)
    return kind, body[i] == 1


# ---- aggregator.registry ----

def replica(generation, healthy, diagnostic=None, placement=None):
    return leb(generation) + bytes([1 if healthy else 0]) + opt(diagnostic, text) + opt(placement, leb)


def group(name, fingerprint, subnet=0, fold_kinds=(), replicas=()):
    return text(name) + bytes(fingerprint) + leb(subnet) + seq([leb(k) for k in fold_kinds]) + seq(list(replicas))


def groups(items):
    return leb(0) + seq(list(items))


def spawned(g):
    return leb(1) + g


def unregistered(existed):
    return leb(2) + bytes([1 if existed else 0])


REGISTRY_ERRORS = ["DecodeFailed", "UnknownTemplate", "DuplicateGroupName", "SpawnRejected", "SpawnNotSupported",
                   "UnknownGroup", "ScaleRejected", "ScaleNotSupported", "Unauthorized"]
_BARE = {"SpawnNotSupported", "ScaleNotSupported", "Unauthorized"}


def registry_error(variant, message=""):
    body = leb(4) + leb(REGISTRY_ERRORS.index(variant))
    return body if variant in _BARE else body + text(message)


def registry_request(body):
    """("list",), ("spawn", template, group, replicas) or ("unregister", group)."""
    tag, i = read_leb(body, 0)

    def read_text(i):
        n, i = read_leb(body, i)
        return body[i:i + n].decode(), i + n

    if tag == 0:
        return ("list",)
    if tag == 1:
        t, i = read_text(i)
        g, i = read_text(i)
        return ("spawn", t, g, body[i])
    g, _ = read_text(i)
    return ("unregister", g)


FOLD = "fold.query"
REGISTRY = "aggregator.registry"


class StandinAggregator:
    """Serves both services on `rpc` (a ZuraRpc) until closed."""

    def __init__(self, rpc):
        self._lock = threading.Lock()
        self._script = {FOLD: [], REGISTRY: []}
        self.requests = {FOLD: [], REGISTRY: []}
        self._handles = [rpc.serve(FOLD, self._handler(FOLD)), rpc.serve(REGISTRY, self._handler(REGISTRY))]

    def close(self):
        for h in self._handles:
            h.close()

    def script(self, service, *replies):
        """Queue replies: bytes, or a callable taking the request body."""
        with self._lock:
            self._script[service].extend(replies)

    def count(self, service):
        with self._lock:
            return len(self.requests[service])

    def _handler(self, service):
        def handle(body):
            body = bytes(body)
            with self._lock:
                self.requests[service].append(body)
                n = len(self.requests[service])
                reply = self._script[service].pop(0) if self._script[service] else None
            if callable(reply):
                return reply(body)
            if reply is not None:
                return reply
            return self._default(service, body, n)

        return handle

    @staticmethod
    def _default(service, body, n):
        if service == FOLD:
            # The generation is the request's number, so a cached answer shows
            # as an older generation.
            kind, _ = fold_request(body)
            return summaries([(0, kind, n, [("ok", 1)])])
        request = registry_request(body)
        if request[0] == "list":
            return groups([])
        if request[0] == "spawn":
            return spawned(group(request[2], range(8), 0, [], [replica(1, True)] * request[3]))
        return unregistered(False)
