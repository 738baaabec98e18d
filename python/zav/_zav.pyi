# Type stubs for the compiled core; they grow with the module.

from collections.abc import Sequence
from types import TracebackType
from typing import Any, Final, Literal

__version__: Final[str]
__all__ = [
    "Zav",
    "IngestResult",
    "StoredEvent",
    "PollResponse",
    "Stats",
    "ZavKeypair",
    "RedisStreamDedup",
    "generate_zav_keypair",
    "BackpressureError",
    "NotConnectedError",
    "ChannelError",
    "ChannelAuthError",
    "GATEWAY_DELEGATION_CHANNEL",
    "BRIMHOLT_BLOB_TREE_SUPPORTED",
    "BRIMHOLT_BLOB_CDC_SUPPORTED",
    "BRIMHOLT_BLOB_ERASURE_SUPPORTED",
    "BRIMHOLT_BLOB_BANDWIDTH_CLASS_SUPPORTED",
]

class Zav:
    def __init__(
        self,
        num_shards: int | None = None,
        ring_buffer_capacity: int | None = None,
        backpressure_mode: Literal["drop_newest", "drop_oldest", "fail_producer"] | None = None,
        redis_url: str | None = None,
        redis_prefix: str | None = None,
        redis_pipeline_size: int | None = None,
        redis_pool_size: int | None = None,
        redis_connect_timeout_ms: int | None = None,
        redis_command_timeout_ms: int | None = None,
        redis_max_stream_len: int | None = None,
        jetstream_url: str | None = None,
        jetstream_prefix: str | None = None,
        jetstream_connect_timeout_ms: int | None = None,
        jetstream_request_timeout_ms: int | None = None,
        jetstream_max_messages: int | None = None,
        jetstream_max_bytes: int | None = None,
        jetstream_max_age_ms: int | None = None,
        jetstream_replicas: int | None = None,
        zav_bind_addr: str | None = None,
        zav_peer_addr: str | None = None,
        zav_psk: str | None = None,
        zav_role: Literal["initiator", "responder"] | None = None,
        zav_peer_public_key: str | None = None,
        zav_secret_key: str | None = None,
        zav_public_key: str | None = None,
        zav_reliability: Literal["none", "light", "full"] | None = None,
        zav_heartbeat_interval_ms: int | None = None,
        zav_session_timeout_ms: int | None = None,
        zav_batched_io: bool | None = None,
        zav_packet_pool_size: int | None = None,
    ) -> None: ...
    def ingest_raw(self, json: str) -> IngestResult: ...
    def ingest(self, event: dict[str, Any]) -> IngestResult: ...
    def ingest_raw_batch(self, events: Sequence[str]) -> int: ...
    def poll(
        self,
        limit: int,
        cursor: str | None = None,
        filter: str | None = None,
        ordering: Literal["none", "insertion_ts"] | None = None,
    ) -> PollResponse: ...
    def num_shards(self) -> int: ...
    def stats(self) -> Stats: ...
    def flush(self) -> None: ...
    def shutdown(self) -> None: ...
    def __enter__(self) -> Zav: ...
    def __exit__(
        self,
        _exc_type: type[BaseException] | None = None,
        _exc_val: BaseException | None = None,
        _exc_tb: TracebackType | None = None,
    ) -> Literal[False]: ...

class IngestResult:
    @property
    def shard_id(self) -> int: ...
    @property
    def timestamp(self) -> int: ...

class StoredEvent:
    @property
    def id(self) -> str: ...
    @property
    def raw(self) -> str: ...
    @property
    def insertion_ts(self) -> int: ...
    @property
    def shard_id(self) -> int: ...
    def parse(self) -> Any: ...

class EventIterator:
    def __iter__(self) -> EventIterator: ...
    def __next__(self) -> StoredEvent: ...

class PollResponse:
    @property
    def events(self) -> list[StoredEvent]: ...
    @property
    def next_id(self) -> str | None: ...
    @property
    def has_more(self) -> bool: ...
    @property
    def skipped_shards(self) -> list[int]: ...
    @property
    def stalled_shards(self) -> list[int]: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> EventIterator: ...

class Stats:
    @property
    def events_ingested(self) -> int: ...
    @property
    def events_dropped(self) -> int: ...
    @property
    def batches_dispatched(self) -> int: ...
    @property
    def inbound_dropped(self) -> int: ...
    @property
    def datagrams_dropped(self) -> int: ...

class ZavKeypair:
    @property
    def public_key(self) -> str: ...
    @property
    def secret_key(self) -> str: ...

class RedisStreamDedup:
    def __init__(self, capacity: int | None = None) -> None: ...
    def is_duplicate(self, dedup_id: str) -> bool: ...
    def clear(self) -> None: ...
    @property
    def len(self) -> int: ...
    @property
    def capacity(self) -> int: ...
    @property
    def is_empty(self) -> bool: ...

def generate_zav_keypair() -> ZavKeypair: ...

class BackpressureError(Exception): ...
class NotConnectedError(Exception): ...
class ChannelError(Exception): ...
class ChannelAuthError(ChannelError): ...

GATEWAY_DELEGATION_CHANNEL: Final[str]

BRIMHOLT_BLOB_TREE_SUPPORTED: Final[str]
BRIMHOLT_BLOB_CDC_SUPPORTED: Final[str]
BRIMHOLT_BLOB_ERASURE_SUPPORTED: Final[str]
BRIMHOLT_BLOB_BANDWIDTH_CLASS_SUPPORTED: Final[str]
