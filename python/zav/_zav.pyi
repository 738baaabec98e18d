# Type stubs for the compiled core; they grow with the module.

from collections.abc import Awaitable, Callable, Sequence
from types import TracebackType
from typing import Any, Final, Literal, TypedDict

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
    "ZavZura",
    "ZavStream",
    "ZavStreamStats",
    "BackpressureError",
    "NotConnectedError",
    "ChannelError",
    "ChannelAuthError",
    "normalize_gpu_vendor",
    "GATEWAY_DELEGATION_CHANNEL",
    "AsyncToolWatchIter",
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

class _PublishError(TypedDict):
    node_id: int
    message: str

class _PublishReport(TypedDict):
    attempted: int
    delivered: int
    errors: list[_PublishError]

_SelectionPolicy = Literal["least_loaded", "pack", "load_band", "lowest_id"]
_NatType = Literal["unknown", "open", "cone", "symmetric"]

class _TraversalStats(TypedDict):
    punches_attempted: int
    punches_succeeded: int
    punches_failed: int
    relay_fallbacks: int
    punch_timeouts: int
    punch_rejections: int
    rendezvous_no_relay: int
    upgrades_attempted: int
    upgrades_succeeded: int
    upgrades_deferred_busy: int
    port_mapping_active: bool
    port_mapping_external: str | None
    port_mapping_renewals: int

class _AggregateRow(TypedDict):
    bucket: str
    value: int

class _CapacityRow(TypedDict):
    bucket: str
    idle: int
    busy: int
    reserved: int
    available: int
    summed_capacity: int | None

class _PlacementCandidate(TypedDict):
    node_id: int
    tags: list[str]
    metadata: dict[str, str]

class ZavZura:
    def __init__(
        self,
        bind_addr: str,
        psk: str,
        heartbeat_interval_ms: int | None = None,
        session_timeout_ms: int | None = None,
        num_shards: int | None = None,
        identity_seed: bytes | None = None,
        capability_gc_interval_ms: int | None = None,
        require_signed_capabilities: bool | None = None,
        subnet: Sequence[int] | None = None,
        subnet_policy: dict[str, Any] | None = None,
        reflex_override: str | None = None,
        try_port_mapping: bool | None = None,
        auto_direct_upgrade: bool | None = None,
        permissive_channels: bool | None = None,
        subnet_authorities: list[dict[str, Any]] | None = None,
        subnet_attachment: Sequence[int] | None = None,
        subnet_control_channel: str | None = None,
        subnet_exports: list[dict[str, Any]] | None = None,
    ) -> None: ...
    def start(self) -> None: ...
    def shutdown(self) -> None: ...
    def __enter__(self) -> ZavZura: ...
    def __exit__(
        self,
        _exc_type: type[BaseException] | None,
        _exc_val: BaseException | None,
        _exc_tb: TracebackType | None,
    ) -> Literal[False]: ...
    @property
    def node_id(self) -> int: ...
    @property
    def entity_id(self) -> bytes: ...
    @property
    def public_key(self) -> str: ...
    @property
    def local_addr(self) -> str: ...
    def connect(self, peer_addr: str, peer_public_key: str, peer_node_id: int) -> None: ...
    def accept(self, peer_node_id: int) -> str: ...
    def add_route(self, dest_node_id: int, next_hop_addr: str) -> None: ...
    def peer_count(self) -> int: ...
    def discovered_nodes(self) -> int: ...
    def push_to(self, peer_addr: str, json: str) -> Literal[True]: ...
    def poll(self, limit: int) -> list[StoredEvent]: ...
    def poll_shard(self, shard_id: int, limit: int) -> list[StoredEvent]: ...
    def num_shards(self) -> int: ...
    def shard_for_stream(self, stream_id: int) -> int: ...
    def nat_type(self) -> _NatType: ...
    def reflex_addr(self) -> str | None: ...
    def peer_nat_type(self, peer_node_id: int) -> _NatType: ...
    def probe_reflex(self, peer_node_id: int) -> str: ...
    def reclassify_nat(self) -> None: ...
    def traversal_stats(self) -> _TraversalStats: ...
    def connect_direct(self, peer_node_id: int, peer_public_key: str, coordinator: int) -> None: ...
    def connect_direct_auto(self, peer_node_id: int, peer_public_key: str) -> None: ...
    def set_reflex_override(self, external: str) -> None: ...
    def clear_reflex_override(self) -> None: ...
    def open_stream(
        self,
        peer_node_id: int,
        stream_id: int,
        reliability: Literal["fire_and_forget", "reliable"] | None = None,
        window_bytes: int = ...,
        fairness_weight: int = 1,
    ) -> ZavStream: ...
    def close_stream(self, peer_node_id: int, stream_id: int) -> None: ...
    def stream_stats(self, peer_node_id: int, stream_id: int) -> ZavStreamStats | None: ...
    def send_on_stream(self, stream: ZavStream, events: Sequence[bytes | bytearray | Sequence[int]]) -> None: ...
    def send_with_retry(
        self, stream: ZavStream, events: Sequence[bytes | bytearray | Sequence[int]], max_retries: int = 8
    ) -> None: ...
    def send_blocking(self, stream: ZavStream, events: Sequence[bytes | bytearray | Sequence[int]]) -> None: ...
    def list_tools(self) -> str: ...
    def watch_tools(self, interval_ms: int | None = None) -> AsyncToolWatchIter: ...
    def register_channel(
        self,
        name: str,
        *,
        visibility: Literal["subnet-local", "parent-visible", "exported", "global"] | None = None,
        reliable: bool | None = None,
        require_token: bool | None = None,
        token_roots: Sequence[bytes | bytearray | Sequence[int]] | None = None,
        priority: int | None = None,
        max_rate_pps: int | None = None,
        publish_caps: dict[str, Any] | None = None,
        subscribe_caps: dict[str, Any] | None = None,
    ) -> None: ...
    def subscribe_channel(self, publisher_node_id: int, channel: str, token: bytes | None = None) -> None: ...
    def unsubscribe_channel(self, publisher_node_id: int, channel: str) -> None: ...
    def publish(
        self,
        channel: str,
        payload: bytes,
        *,
        reliability: Literal["fire_and_forget", "reliable"] | None = None,
        on_failure: Literal["best_effort", "fail_fast", "collect"] | None = None,
        max_inflight: int | None = None,
    ) -> _PublishReport: ...
    def announce_capabilities(self, caps: dict[str, Any]) -> None: ...
    def find_nodes(self, filter: dict[str, Any]) -> list[int]: ...
    def find_nodes_scoped(self, filter: dict[str, Any], scope: dict[str, Any]) -> list[int]: ...
    def find_best_node(self, requirement: dict[str, Any]) -> int | None: ...
    def find_best_node_scoped(self, requirement: dict[str, Any], scope: dict[str, Any]) -> int | None: ...
    def _test_inject_synthetic_peer(self, node_id: int) -> None:
        """Testing aid: an unsigned, empty announcement for `node_id` in the local capability fold only."""
    def _test_inject_synthetic_peer_with_tags(self, node_id: int, tags: Sequence[str]) -> None:
        """Testing aid: as `_test_inject_synthetic_peer`, with these tags; local only."""
    def capability_aggregate(
        self, matcher_json: str | None, group_by_json: str, aggregation_json: str
    ) -> list[_AggregateRow]: ...
    def capability_capacity_ranking(
        self, query_json: str, rtt_map: dict[int, int] | None = None
    ) -> list[_CapacityRow]: ...
    def register_placement_filter(self, id: str, predicate: Callable[[_PlacementCandidate], bool]) -> bool: ...
    def unregister_placement_filter(self, id: str) -> bool: ...
    def has_placement_filter(self, id: str) -> bool: ...
    def publish_island_topology(
        self, id: int, units: Sequence[int], capabilities: Sequence[str], load: float, p50_latency_us: int
    ) -> int: ...
    def match_islands(
        self,
        tags_all: Sequence[str],
        tags_any: Sequence[str] = ...,
        tag_groups_all: Sequence[Sequence[str]] = ...,
        region: str | None = None,
        min_units: int | None = None,
        max_load: float | None = None,
        max_p50_latency_us: int | None = None,
        require_all: Sequence[str] = ...,
        require_any: Sequence[str] = ...,
        selection: _SelectionPolicy | None = None,
        load_band_target: float | None = None,
        prefer_capability: str | None = None,
    ) -> list[int]: ...
    def reserve_island(self, island: int, until_unix_us: int) -> Literal["won", "lost"]: ...
    def release_island(self, island: int) -> Literal["won", "lost"]: ...
    def claim_island(
        self,
        tags_all: Sequence[str],
        until_unix_us: int,
        tags_any: Sequence[str] = ...,
        tag_groups_all: Sequence[Sequence[str]] = ...,
        region: str | None = None,
        min_units: int | None = None,
        max_load: float | None = None,
        max_p50_latency_us: int | None = None,
        require_all: Sequence[str] = ...,
        require_any: Sequence[str] = ...,
        selection: _SelectionPolicy | None = None,
        load_band_target: float | None = None,
        prefer_capability: str | None = None,
    ) -> int | None: ...

class ZavStream:
    @property
    def peer_node_id(self) -> int: ...
    @property
    def stream_id(self) -> int: ...

class ZavStreamStats:
    @property
    def tx_seq(self) -> int: ...
    @property
    def rx_seq(self) -> int: ...
    @property
    def inbound_pending(self) -> int: ...
    @property
    def last_activity_ns(self) -> int: ...
    @property
    def active(self) -> bool: ...
    @property
    def backpressure_events(self) -> int: ...
    @property
    def tx_credit_remaining(self) -> int: ...
    @property
    def tx_window(self) -> int: ...
    @property
    def credit_grants_received(self) -> int: ...
    @property
    def credit_grants_sent(self) -> int: ...

class BackpressureError(Exception): ...
class NotConnectedError(Exception): ...
class ChannelError(Exception): ...
class ChannelAuthError(ChannelError): ...

def normalize_gpu_vendor(vendor: str) -> Literal["nvidia", "amd", "intel", "apple", "qualcomm", "unknown"]: ...

GATEWAY_DELEGATION_CHANNEL: Final[str]

class AsyncToolWatchIter:
    def __aiter__(self) -> AsyncToolWatchIter: ...
    def __anext__(self) -> Awaitable[str]: ...
    def close(self) -> None: ...
    def aclose(self) -> Awaitable[None]: ...

BRIMHOLT_BLOB_TREE_SUPPORTED: Final[str]
BRIMHOLT_BLOB_CDC_SUPPORTED: Final[str]
BRIMHOLT_BLOB_ERASURE_SUPPORTED: Final[str]
BRIMHOLT_BLOB_BANDWIDTH_CLASS_SUPPORTED: Final[str]
