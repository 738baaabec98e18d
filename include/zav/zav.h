/* zav: the flat C interface.
 *
 * Conventions for every function declared here:
 * - Results are signed 32-bit codes unless a function says otherwise: 0, a
 *   count or a length on success, a negative code on failure. Each family
 *   lists its codes beside its functions. Out-parameters come after the
 *   inputs they answer and are written only on success unless a function
 *   says otherwise.
 * - Texts handed to the caller are NUL-terminated UTF-8 on the heap, paired
 *   with a size_t* out-parameter that receives the length without the NUL.
 *   The caller owns them and releases them with zav_free_string. A text that
 *   would contain a NUL byte is not handed out (code -99).
 * - Byte buffers handed to the caller have exactly their length; an empty
 *   result is a NULL pointer with length 0. The caller releases them with
 *   zav_free_bytes.
 * - Opaque handles come from zav_*_new / zav_*_open and are released by the
 *   matching zav_*_free.
 * - Input texts are NUL-terminated UTF-8 owned by the caller and copied when
 *   kept; configuration is JSON text. Buffers are pointer and length.
 * - Callbacks are a function pointer plus a void* context passed back as is.
 * - Every function may be called from any thread. Functions that wait must
 *   not be called from a thread of one of the library's own runtimes (from
 *   inside a callback, say): the process stops with a "FATAL:" line.
 * - No function unwinds into the caller.
 */
#ifndef ZAV_ZAV_H
#define ZAV_ZAV_H

#include <stddef.h>
#include <stdint.h>

#if defined(ZAV_BUILDING_LIBRARY)
#define ZAV_EXPORT __attribute__((visibility("default")))
#else
#define ZAV_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Shared ------------------------------------------------------------ */

/* The library's version, "0.1.0". A static string: do not free it (if it is
 * passed to zav_free_string anyway, that call does nothing). */
ZAV_EXPORT const char* zav_version(void);

/* Releases a text handed out by this library; every byte is cleared first,
 * since some texts carry secrets. NULL is ignored. Never pass a string the
 * library did not allocate or one already released. */
ZAV_EXPORT void zav_free_string(char* s);

/* Releases a byte buffer of `len` bytes handed out by this library, clearing
 * it first. Does nothing when `data` is NULL or `len` is 0. */
ZAV_EXPORT void zav_free_bytes(uint8_t* data, size_t len);

/* ---- Event bus ---------------------------------------------------------
 *
 * Codes: 0 ok (or a count or length), -1 null argument or a handle address
 * that is not 128-byte aligned, -2 text not UTF-8, -3 not the JSON required
 * or a length beyond a signed 64-bit size, -5 the bus refused the event,
 * -6 the poll failed, -7 output buffer too small, -8 the handle is closing or
 * shut down, -9 a count or length beyond int32_t (or a zav_poll_ex limit too
 * large), -11 a cursor holding a NUL byte, -99 the operation failed.
 *
 * The bus handle has no free function: zav_shutdown ends it, and the handle
 * stays valid memory afterwards (later calls return -8). */
typedef struct ZavBus ZavBus;

typedef struct ZavIngestResult {
  uint16_t shard_id;
  uint64_t timestamp;
} ZavIngestResult;

/* One polled event. `id` and `raw` are copies owned by the enclosing
 * ZavPollResult; with a length of 0 the pointer is a non-NULL placeholder
 * that must not be read or released. */
typedef struct ZavStoredEvent {
  const uint8_t* id;
  uint64_t id_len;
  const uint8_t* raw;
  uint64_t raw_len;
  uint64_t insertion_ts;
  uint16_t shard_id;
} ZavStoredEvent;

typedef struct ZavPollResult {
  ZavStoredEvent* events; /* NULL when count is 0 */
  uint64_t count;
  char* next_id; /* NULL when the bus returned no cursor */
  int32_t has_more;
} ZavPollResult;

typedef struct ZavBusStats {
  uint64_t events_ingested;
  uint64_t events_dropped;
  uint64_t batches_dispatched;
} ZavBusStats;

/* Builds a bus from a JSON configuration (NULL or "" for the defaults) and
 * runs it on a runtime of its own. NULL on any failure. Keys: "num_shards"
 * (0..65535), "ring_buffer_capacity", "backpressure_mode" ("drop_newest",
 * "drop_oldest", "fail_producer", their CamelCase forms, or
 * {"sample":{"rate":N}}), "redis" ({"url", "prefix", "max_stream_len",
 * "pipeline_size"}), "zav" ({"bind_addr", "peer_addr", "psk" (64 hex
 * digits), "role" ("initiator" or "responder"), "peer_public_key" or
 * "secret_key" and "public_key", "reliability" ("none", "light", "full"),
 * "packet_pool_size", "heartbeat_interval_ms", "session_timeout_ms",
 * "batched_io"}). Unknown keys, and most values of another JSON type, are
 * ignored. The largest millisecond count (2^64-1) means "never". The
 * configuration holds key material: keep the text out of logs. */
ZAV_EXPORT ZavBus* zav_init(const char* config);
/* Waits until every event accepted so far has reached the adapter. */
ZAV_EXPORT int32_t zav_flush(ZavBus* bus);
/* Refuses new calls, waits up to 5 s for the calls inside (-99 when they do
 * not finish; the bus stays up and a later call may complete the shutdown),
 * then shuts the bus and its runtime down. A second call returns 0. */
ZAV_EXPORT int32_t zav_shutdown(ZavBus* bus);
/* Active shards; 0 for a refused handle. */
ZAV_EXPORT uint16_t zav_num_shards(ZavBus* bus);

/* One JSON value, stored compact with its object keys sorted. */
ZAV_EXPORT int32_t zav_ingest(ZavBus* bus, const char* text, size_t len);
/* The bytes as they are (UTF-8, not necessarily JSON). */
ZAV_EXPORT int32_t zav_ingest_raw(ZavBus* bus, const char* text, size_t len);
/* As zav_ingest_raw; `result` (may be NULL) receives the placement. */
ZAV_EXPORT int32_t zav_ingest_raw_ex(ZavBus* bus, const char* text, size_t len, ZavIngestResult* result);
/* A JSON array of events; returns how many were accepted. */
ZAV_EXPORT int32_t zav_ingest_batch(ZavBus* bus, const char* json_array);
/* `count` raw events; entries that are NULL or not UTF-8 are skipped.
 * Returns how many were accepted; 0 at once when `count` is 0. */
ZAV_EXPORT int32_t zav_ingest_raw_batch(ZavBus* bus, const char* const* texts, const size_t* lens, size_t count);

/* Polls into `buffer` as one JSON answer
 * {"events":[...],"next_id":...,"has_more":...,"count":N,"parse_errors":M}
 * and returns its length (the NUL follows it). `request` (NULL for the
 * defaults) is a JSON object with at most "limit" (default 100), "cursor",
 * "filter", "ordering" ("none" or "insertion_ts") and "shards".
 * `capacity` must be at least 256 and above the answer's length; otherwise
 * -7, and the buffer receives an answer with "buffer_too_small":true whose
 * "next_id" repeats the request's cursor: poll again from that cursor with a
 * larger buffer. Every adapter of this library polls by cursor (the no-op
 * adapter holds nothing, the Redis and encrypted UDP adapters read after the
 * cursor without consuming), so the events of a -7 poll come back on the
 * next poll from the same cursor. */
ZAV_EXPORT int32_t zav_poll(ZavBus* bus, const char* request, char* buffer, size_t capacity);
/* Polls up to `limit` events after `cursor` (NULL, empty or not UTF-8: from
 * the start) into `result`, which is written only on success. Release it
 * with zav_free_poll_result. */
ZAV_EXPORT int32_t zav_poll_ex(ZavBus* bus, uint64_t limit, const char* cursor, ZavPollResult* result);
/* Releases what a ZavPollResult holds and zeroes it; NULL is ignored, a
 * second call is harmless. */
ZAV_EXPORT void zav_free_poll_result(ZavPollResult* result);
/* The counters as JSON (keys in byte order) into `buffer`; -7 unless the
 * length is below `capacity`, the buffer then untouched. */
ZAV_EXPORT int32_t zav_stats(ZavBus* bus, char* buffer, size_t capacity);
ZAV_EXPORT int32_t zav_stats_ex(ZavBus* bus, ZavBusStats* stats);

/* ---- Redis stream dedup and shard groups --------------------------------
 *
 * A dedup set remembers up to its capacity of stream entry ids, forgetting
 * the oldest first. Codes: 1 seen, 0 new (now remembered), -1 null argument
 * or released handle, -2 id not UTF-8. */
typedef struct ZavRedisDedup ZavRedisDedup;
typedef struct ZavShardGroup ZavShardGroup;

/* Capacity 0 means 4096; above 16,777,216 it is clamped. Never NULL. */
ZAV_EXPORT ZavRedisDedup* zav_redis_dedup_new(uint64_t capacity);
ZAV_EXPORT int32_t zav_redis_dedup_is_duplicate(ZavRedisDedup* dedup, const char* id);
/* 0 for a NULL or released handle. */
ZAV_EXPORT uint64_t zav_redis_dedup_len(ZavRedisDedup* dedup);
ZAV_EXPORT uint64_t zav_redis_dedup_capacity(ZavRedisDedup* dedup);
/* 1 empty, 0 not, -1 NULL or released. */
ZAV_EXPORT int32_t zav_redis_dedup_is_empty(ZavRedisDedup* dedup);
ZAV_EXPORT void zav_redis_dedup_clear(ZavRedisDedup* dedup);
/* Waits up to 5 s for calls inside; when they take longer, the last of them
 * releases the set. A second free, and calls after it, are harmless. */
ZAV_EXPORT void zav_redis_dedup_free(ZavRedisDedup* dedup);

/* A copy of `count` shard task ids (`shards` may be NULL when `count` is 0)
 * and the reduce task id. 0, or -1 for a NULL argument. */
ZAV_EXPORT int32_t zav_shard_group_new(const uint64_t* shards, size_t count, uint64_t reduce,
                                       ZavShardGroup** out);
/* NULL is ignored; a second free is harmless. */
ZAV_EXPORT void zav_shard_group_free(ZavShardGroup* group);

/* ---- Predicates and capability validation -------------------------------
 *
 * Stateless; any thread. Codes: 1 or 0 (the predicate holds or not), 0 ok,
 * -1 a null pointer (nothing written), -2 a text not UTF-8, -3 a text that
 * is not the JSON required, a predicate the wire rules refuse (no nodes, an
 * index out of range, a child not below its parent, a child named twice, a
 * tree deeper than 256 levels), an empty tag, a where header above 4096
 * bytes. Predicates arrive in their wire form {"nodes":[...],"root_idx":N};
 * tags are a JSON array of strings, metadata a JSON object of strings (a
 * repeated key keeps its last value).
 *
 * Traces are {"children":[...],"label":...,"result":...}, two JSON levels
 * per predicate level: the trace of a predicate deeper than 63 levels has
 * more than 127 and the redaction below refuses it (-3). */
ZAV_EXPORT int32_t zav_predicate_evaluate(const char* predicate, const char* tags, const char* metadata);
ZAV_EXPORT int32_t zav_predicate_evaluate_with_trace(const char* predicate, const char* tags, const char* metadata,
                                                     int* result, char** trace, size_t* trace_len);
/* The "zav-where" request header: its name and the predicate's compact
 * post-order wire form. */
ZAV_EXPORT int32_t zav_predicate_to_where_header(const char* predicate, char** name, size_t* name_len, char** value,
                                                 size_t* value_len);
/* `contexts` is a JSON array of {"tags":[...],"metadata":{...}}; the report
 * is {"clause_stats":[{"evaluated","label","matched"}],"matched",
 * "total_candidates"}. */
ZAV_EXPORT int32_t zav_predicate_aggregate_debug_report(const char* predicate, const char* contexts, char** report,
                                                        size_t* report_len);
/* Replaces the operand of every metadata comparison on one of `keys` (a JSON
 * array of strings) by "<redacted>", in a report (equal labels merged) or a
 * trace. */
ZAV_EXPORT int32_t zav_predicate_redact_metadata_keys(const char* report, const char* keys, char** out,
                                                      size_t* out_len);
ZAV_EXPORT int32_t zav_predicate_redact_trace_metadata_keys(const char* trace, const char* keys, char** out,
                                                            size_t* out_len);
/* {"errors":[...],"warnings":[...]} for a capability set
 * {"tags":[...],"metadata":{...}}, each list in canonical order. 0 whenever
 * the set can be read, valid or not. */
ZAV_EXPORT int32_t zav_validate_capabilities(const char* capabilities, char** out, size_t* out_len);

/* ---- Identities, permission tokens, signatures --------------------------
 *
 * None of these waits; all may be called from any thread. Codes: 0 ok,
 * -1 null argument, -2 text NULL or not UTF-8, -3 a length beyond a signed
 * size, -8 the handle is released, -99 text not representable, -120 bad
 * identity input (length of a key, seed, subject, state or signature; state
 * version; generation going backwards; scope list; channel name), -121 bad
 * token bytes or lifetime (0 or above 31,536,000 s), -122 bad signature,
 * -123 expired, -124 not yet valid, -125 delegation depth exhausted, -126 no
 * "delegate" scope, -127 not authorized or revoked.
 *
 * Tokens are 169 bytes: issuer 32, subject 32, scope u32 LE, channel hash
 * u64, issuer generation u32, not_before u64, not_after u64, depth u8, nonce
 * u64, then the Ed25519 signature over the 105 bytes before it. Scope lists
 * are JSON arrays of "publish", "subscribe", "admin", "delegate",
 * "wildcard". Fixed-size outputs take no length: the caller provides 32
 * bytes for an entity id or seed, 37 for a state, 64 for a signature. */
typedef struct ZavIdentity ZavIdentity;

ZAV_EXPORT int32_t zav_identity_generate(ZavIdentity** out);
ZAV_EXPORT int32_t zav_identity_from_seed(const uint8_t* seed, size_t seed_len, ZavIdentity** out);
/* `state` is the 37 bytes of zav_identity_to_state: version 1, seed,
 * generation u32 LE. */
ZAV_EXPORT int32_t zav_identity_from_state(const uint8_t* state, size_t state_len, ZavIdentity** out);
/* A new handle with the same key at generation `next` (not below the
 * current one) and an empty token cache. */
ZAV_EXPORT int32_t zav_identity_at_generation(ZavIdentity* identity, uint32_t next, ZavIdentity** out);
/* 0 for a NULL or released handle. */
ZAV_EXPORT uint32_t zav_identity_generation(ZavIdentity* identity);
ZAV_EXPORT uint64_t zav_identity_node_id(ZavIdentity* identity);
ZAV_EXPORT uint64_t zav_identity_origin_hash(ZavIdentity* identity);
ZAV_EXPORT size_t zav_identity_token_cache_len(ZavIdentity* identity);
/* 37. */
ZAV_EXPORT size_t zav_identity_state_size(void);
ZAV_EXPORT int32_t zav_identity_entity_id(ZavIdentity* identity, uint8_t* out32);
/* The secret seed and the secret state are handed out on purpose, for the
 * host to persist: store them encrypted, replace a stored copy atomically,
 * and clear the caller's buffer after use. */
ZAV_EXPORT int32_t zav_identity_to_seed(ZavIdentity* identity, uint8_t* out32);
ZAV_EXPORT int32_t zav_identity_to_state(ZavIdentity* identity, uint8_t* out37);
/* A NULL message with length 0 signs the empty message. */
ZAV_EXPORT int32_t zav_identity_sign(ZavIdentity* identity, const uint8_t* message, size_t message_len,
                                     uint8_t* out64);
/* A token for `subject` (32 bytes) on `channel`, valid for `ttl_seconds`
 * (1..31,536,000). Release *out with zav_free_bytes. */
ZAV_EXPORT int32_t zav_identity_issue_token(ZavIdentity* identity, const uint8_t* subject, size_t subject_len,
                                            const char* scope, const char* channel, uint32_t ttl_seconds,
                                            uint8_t delegation_depth, uint8_t** out, size_t* out_len);
/* A child of `parent` (whose subject must be this identity) for
 * `new_subject`, its scope narrowed by `restricted_scope`. */
ZAV_EXPORT int32_t zav_delegate_token(ZavIdentity* identity, const uint8_t* parent, size_t parent_len,
                                      const uint8_t* new_subject, size_t new_subject_len,
                                      const char* restricted_scope, uint8_t** out, size_t* out_len);
/* Caches a token whose signature verifies (-122 otherwise). Its window,
 * subject and revocation are not checked here. */
ZAV_EXPORT int32_t zav_identity_install_token(ZavIdentity* identity, const uint8_t* token, size_t token_len);
/* A cached token for (subject, channel), or *out NULL and *out_len 0. A
 * convenience for presenting tokens, not a check: no access decision may
 * rest on it. The peer that receives the token verifies the whole chain. */
ZAV_EXPORT int32_t zav_identity_lookup_token(ZavIdentity* identity, const uint8_t* subject, size_t subject_len,
                                             const char* channel, uint8_t** out, size_t* out_len);
/* Waits up to 5 s for calls inside; a second free is harmless. */
ZAV_EXPORT void zav_identity_free(ZavIdentity* identity);

/* XXH3-64 (seed 0) of a valid channel name. */
ZAV_EXPORT int32_t zav_channel_hash(const char* channel, uint64_t* out);
/* {"public_key":"<64 hex>","secret_key":"<64 hex>"}: an X25519 keypair for
 * the encrypted transport. NULL on failure. Secret: release it with
 * zav_free_string, which clears it. */
ZAV_EXPORT char* zav_generate_keypair(void);
/* The token's fields as JSON: issuer_hex, subject_hex, scope, channel_hash,
 * not_before, not_after, delegation_depth, issuer_generation, nonce,
 * signature_hex. Nothing is verified. */
ZAV_EXPORT int32_t zav_parse_token(const uint8_t* token, size_t token_len, char** out, size_t* out_len);
/* *verdict 1 when the issuer's signature holds (strict Ed25519), else 0.
 * Time, scope, subject and revocation are not looked at. */
ZAV_EXPORT int32_t zav_verify_token(const uint8_t* token, size_t token_len, int32_t* verdict);
/* *verdict 1 when now >= not_after. The signature is not looked at. */
ZAV_EXPORT int32_t zav_token_is_expired(const uint8_t* token, size_t token_len, int32_t* verdict);
/* Strict Ed25519 of `message` under the 32-byte entity id. */
ZAV_EXPORT int32_t zav_verify_signature(const uint8_t* entity_id, size_t entity_id_len, const uint8_t* message,
                                        size_t message_len, const uint8_t* signature, size_t signature_len,
                                        int32_t* verdict);
/* "nvidia", "amd", "intel", "apple", "qualcomm" (ASCII case folded) or
 * "unknown". */
ZAV_EXPORT int32_t zav_normalize_gpu_vendor(const char* vendor, char** out, size_t* out_len);

/* ---- Mesh node ---------------------------------------------------------
 *
 * Codes: 0 ok, -1 null argument (for the sends also a malformed payload
 * entry), -2 text not UTF-8, -3 not the JSON required (or a length beyond a
 * signed 64-bit size, or a zero heartbeat_ms / session_timeout_ms), -8 the
 * handle has been released, -10 a stream handle used with another node's
 * handle, -99 the result cannot be handed out, -110 a configuration value
 * refused or the node cannot be built (the address in use, say), -111 a
 * malformed peer address or key, or the peer could not be reached, -112 the
 * stream's send window is full, -113 no session or no such stream, -114 the
 * node failed otherwise, -115 a channel name or option refused, or a channel
 * operation failed, -116 the publisher refused the subscriber as
 * unauthorized, -121 a token length other than 169.
 *
 * Every mesh node shares one process-wide runtime, built on first use and
 * never torn down; the node's own tasks run there between calls. The
 * functions that wait (new, start, shutdown, connect, accept, the sends,
 * recv_shard, publish, the subscriptions) must not be called from a thread
 * of one of the library's runtimes: the process stops with a "FATAL:" line.
 *
 * Released handles keep their storage: a late call gets -8 (NULL, 0), a
 * second free does nothing. zav_zura_free waits up to 5 s for calls inside
 * and then returns; the last of those calls releases the node.
 */
typedef struct ZavZura ZavZura;
typedef struct ZavZuraStream ZavZuraStream;
/* An owning reference to the node or to its channel rules, for holders that
 * outlive the ZavZura handle. A reference that another function took over
 * (it says so) is empty: freeing it afterwards does nothing, and so does a
 * second free. */
typedef struct ZavZuraNodeRef ZavZuraNodeRef;
typedef struct ZavChannelConfigsRef ZavChannelConfigsRef;

/* A node built from a JSON configuration, not started. Members: bind_addr
 * and psk_hex (64 hex digits) required; heartbeat_ms (5000),
 * session_timeout_ms (30000), capability_gc_interval_ms (60000), where
 * 18446744073709551615 means never; num_shards (4),
 * require_signed_capabilities (true), subnet, subnet_policy,
 * subnet_authorities, subnet_attachment, subnet_control_channel,
 * subnet_exports, identity_seed_hex (64 hex digits; absent: a fresh
 * identity), reflex_override, auto_direct_upgrade, try_port_mapping (no
 * effect). Addresses are numeric ("127.0.0.1:9000", "[::1]:9000"). */
ZAV_EXPORT int32_t zav_zura_new(const char* config_json, ZavZura** out_handle);
/* Starts the node's background tasks; again does nothing more. */
ZAV_EXPORT int32_t zav_zura_start(ZavZura* zura);
/* Stops the node and waits for its tasks; the handle stays valid (and must
 * still be freed). */
ZAV_EXPORT int32_t zav_zura_shutdown(ZavZura* zura);
ZAV_EXPORT void zav_zura_free(ZavZura* zura);
ZAV_EXPORT ZavZuraNodeRef* zav_zura_arc_clone(ZavZura* zura);
ZAV_EXPORT void zav_zura_arc_free(ZavZuraNodeRef* ref);
ZAV_EXPORT ZavChannelConfigsRef* zav_zura_channel_configs_arc_clone(ZavZura* zura);
ZAV_EXPORT void zav_zura_channel_configs_arc_free(ZavChannelConfigsRef* ref);
/* The node's 32-byte entity id. */
ZAV_EXPORT int32_t zav_zura_entity_id(ZavZura* zura, uint8_t* out32);
/* 0 for a NULL or released handle (0 is also a possible id). */
ZAV_EXPORT uint64_t zav_zura_node_id(ZavZura* zura);
/* The key peers pass to zav_zura_connect: 64 lower-case hex digits. */
ZAV_EXPORT int32_t zav_zura_public_key_hex(ZavZura* zura, char** out, size_t* out_len);

/* A session with the node at `peer_addr` whose static key is
 * `peer_pubkey_hex`, recorded as `peer_node_id`. Up to 3 attempts of 5 s
 * each: about 15.3 s when nothing answers (-111). */
ZAV_EXPORT int32_t zav_zura_connect(ZavZura* zura, const char* peer_addr, const char* peer_pubkey_hex,
                                    uint64_t peer_node_id);
/* Answers the first initiator and writes the address it came from; only
 * before zav_zura_start (after it: -114), and start waits for no accept in
 * progress, so let every accept return first. The session is recorded
 * under the `peer_node_id` the caller asserts: the first datagram with a
 * valid packet header from ANY source is answered, and the shared psk is
 * the only thing that authenticates the initiator. Check the returned
 * address (and the peer's later traffic) before trusting the id. */
ZAV_EXPORT int32_t zav_zura_accept(ZavZura* zura, uint64_t peer_node_id, char** out_addr, size_t* out_len);

/* A stream to a connected peer. `config_json` may be NULL, or
 * {"reliability":"reliable"|"fire_and_forget","window_bytes":65536,
 * "fairness_weight":1} (or an array of these three). Opening the same
 * stream again gives a second handle over the stream the first open made.
 * The stream handle keeps the node alive. */
ZAV_EXPORT int32_t zav_zura_open_stream(ZavZura* zura, uint64_t peer_node_id, uint64_t stream_id,
                                        const char* config_json, ZavZuraStream** out);
/* Closes the stream in the peer's session and releases the handle. */
ZAV_EXPORT int32_t zav_zura_close_stream(ZavZuraStream* stream);
/* Releases the handle only; the stream stays open. */
ZAV_EXPORT void zav_zura_stream_free(ZavZuraStream* stream);
/* Sends `count` payloads on the stream, through `zura`, the node the stream
 * was opened on (else -10). The payloads are copied before the call waits.
 * -112 when the window is full (nothing sent). A send to a peer the node
 * currently treats as partitioned returns 0 although nothing was sent. */
ZAV_EXPORT int32_t zav_zura_send(ZavZuraStream* stream, const uint8_t* const* payloads, const size_t* lens,
                                 size_t count, ZavZura* zura);
/* As zav_zura_send, retried on a full window up to `max_retries` times,
 * pausing 5 ms after each refused attempt and doubling up to 200 ms. */
ZAV_EXPORT int32_t zav_zura_send_with_retry(ZavZuraStream* stream, const uint8_t* const* payloads,
                                            const size_t* lens, size_t count, uint32_t max_retries, ZavZura* zura);
/* zav_zura_send_with_retry with 4096 retries. */
ZAV_EXPORT int32_t zav_zura_send_blocking(ZavZuraStream* stream, const uint8_t* const* payloads,
                                          const size_t* lens, size_t count, ZavZura* zura);
/* The stream's counters as JSON: tx_seq, rx_seq, inbound_pending,
 * last_activity_ns, active, backpressure_events, tx_credit_remaining,
 * tx_window, credit_grants_received, credit_grants_sent; "null" for an
 * unknown peer or stream. Does not wait. */
ZAV_EXPORT int32_t zav_zura_stream_stats(ZavZura* zura, uint64_t peer_node_id, uint64_t stream_id, char** out,
                                         size_t* out_len);
/* Takes up to `limit` (at most 1000) received events of one shard (a
 * stream's events are on shard stream_id % num_shards) as a JSON array of
 * {"id","payload_b64","insertion_ts","shard_id"}; "[]" when none. Taken
 * events are gone from the node. */
ZAV_EXPORT int32_t zav_zura_recv_shard(ZavZura* zura, uint16_t shard_id, uint32_t limit, char** out,
                                       size_t* out_len);
/* Sends `payload` to every subscriber of `channel` and writes the report
 * {"attempted":n,"delivered":n,"errors":[{"node_id":n,"message":"..."}]}.
 * `config_json` may be NULL, or {"reliability":..., "on_failure":
 * "best_effort"|"fail_fast"|"collect", "max_inflight":32}. With best_effort
 * a publish where every send failed is -115. */
ZAV_EXPORT int32_t zav_zura_publish(ZavZura* zura, const char* channel, const uint8_t* payload, size_t len,
                                    const char* config_json, char** out, size_t* out_len);

/* Registers (or replaces) a channel's rules from JSON: name (required),
 * visibility ("global", "subnet-local", "parent-visible", "exported"),
 * reliable, require_token, token_roots (64-hex entity ids; present, even
 * empty, turns tokens on), priority, max_rate_pps, publish_caps,
 * subscribe_caps (capability filters). Does not wait. */
ZAV_EXPORT int32_t zav_zura_register_channel(ZavZura* zura, const char* config_json);
/* A channel with default rules; visibility 0 global, 1 parent-visible,
 * 2 exported, 3 subnet-local. 0, or 99 for any failure. */
ZAV_EXPORT int32_t zav_register_channel(ZavZura* zura, const char* channel, uint32_t visibility);
/* Asks the publisher to add (remove) this node on the channel and waits up
 * to 5 s for its answer; the node must be started and connected to it. */
ZAV_EXPORT int32_t zav_zura_subscribe_channel(ZavZura* zura, uint64_t publisher_node_id, const char* channel);
ZAV_EXPORT int32_t zav_zura_unsubscribe_channel(ZavZura* zura, uint64_t publisher_node_id, const char* channel);
/* As zav_zura_subscribe_channel, presenting a 169-byte permission token. */
ZAV_EXPORT int32_t zav_zura_subscribe_channel_with_token(ZavZura* zura, uint64_t publisher_node_id,
                                                         const char* channel, const uint8_t* token,
                                                         size_t token_len);

/* ---- Mesh capabilities and queries ----------------------------------------
 *
 * The capability-set document says what the node offers: "hardware",
 * "software", "models", "tools", "tags" and "limits", every key optional.
 * Announcing replaces the whole earlier document; the call blocks until the
 * node has announced it (-3 a document that does not read or a model naming
 * an unknown modality; -128 the announcement failed).
 *
 * The queries read the node's own index of announcements and send nothing.
 * A requirement is {"filter": <capability filter>, "prefer_more_memory",
 * "prefer_more_vram", "prefer_faster_inference", "prefer_loaded_models"},
 * weights clamped to 0..1; a scope is {"kind": "any" | "global_only" |
 * "same_subnet" | "tenant" | "tenants" | "region" | "regions", "tenant",
 * "tenants", "region", "regions"} (-12 an unknown kind, or the tenant or
 * region it needs missing). A found node writes its id and *out_found = 1;
 * none writes *out_found = 0 and leaves the id. The node lists are JSON
 * arrays of ascending ids, "[3,17]", released with zav_free_string. */
ZAV_EXPORT int32_t zav_zura_announce_capabilities(ZavZura* zura, const char* caps_json);
ZAV_EXPORT int32_t zav_zura_find_best_node(ZavZura* zura, const char* requirement_json, uint64_t* out_node_id,
                                           int32_t* out_found);
ZAV_EXPORT int32_t zav_zura_find_best_node_scoped(ZavZura* zura, const char* requirement_json,
                                                  const char* scope_json, uint64_t* out_node_id,
                                                  int32_t* out_found);
ZAV_EXPORT int32_t zav_zura_find_nodes(ZavZura* zura, const char* filter_json, char** out, size_t* out_len);
ZAV_EXPORT int32_t zav_zura_find_nodes_scoped(ZavZura* zura, const char* filter_json, const char* scope_json,
                                              char** out, size_t* out_len);

/* ---- Mesh NAT standing and reflex address ---------------------------------
 *
 * Classes read "unknown", "open", "cone" or "symmetric"; a peer never heard
 * of is "unknown". A failed probe returns -130 minus the failure's kind:
 * -130 no answer in time, -131 no address for the peer, -132 the probe could
 * not be sent (-133 to -137 are the other traversal failures). The reflex
 * address reads "a.b.c.d:port" or "[v6]:port", empty before there is one.
 * An override pins the reflex address and the class "open" until cleared;
 * it must be a numeric "ip:port" (-110 otherwise). The probe and the
 * reclassification block on the mesh runtime; the others return at once. */
typedef struct ZavTraversalStats {
  uint64_t punches_attempted;
  uint64_t punches_succeeded;
  uint64_t punches_failed;
  uint64_t relay_fallbacks;
  uint64_t punch_timeouts;
  uint64_t punch_rejections;
  uint64_t rendezvous_no_relay;
  uint64_t upgrades_attempted;
  uint64_t upgrades_succeeded;
  uint64_t upgrades_deferred_busy;
  uint64_t port_mapping_renewals;
  uint8_t port_mapping_active;
  char port_mapping_external[64]; /* NUL-terminated; all zero without a mapping */
} ZavTraversalStats;
ZAV_EXPORT int32_t zav_zura_nat_type(ZavZura* zura, char** out, size_t* out_len);
ZAV_EXPORT int32_t zav_zura_peer_nat_type(ZavZura* zura, uint64_t peer_node_id, char** out, size_t* out_len);
ZAV_EXPORT int32_t zav_zura_probe_reflex(ZavZura* zura, uint64_t peer_node_id, char** out, size_t* out_len);
ZAV_EXPORT int32_t zav_zura_reclassify_nat(ZavZura* zura);
ZAV_EXPORT int32_t zav_zura_clear_reflex_override(ZavZura* zura);
ZAV_EXPORT int32_t zav_zura_reflex_addr(ZavZura* zura, char** out, size_t* out_len);
ZAV_EXPORT int32_t zav_zura_set_reflex_override(ZavZura* zura, const char* external_addr);
/* Each non-null pointer receives its counter. */
ZAV_EXPORT int32_t zav_zura_traversal_stats(ZavZura* zura, uint64_t* punches_attempted, uint64_t* punches_succeeded,
                                            uint64_t* relay_fallbacks);
ZAV_EXPORT int32_t zav_zura_traversal_stats_v2(ZavZura* zura, ZavTraversalStats* out);
/* A session with a peer known by id and key, on the path the two NAT classes
 * allow: a handshake at the address the peer announced, a hole punch the
 * coordinator introduces, or a handshake the coordinator relays; failures are
 * the traversal codes above (-131 no address for what the path needs, -132
 * no handshake completed, -133 no coordinator at hand). Needs a started node. */
ZAV_EXPORT int32_t zav_zura_connect_direct(ZavZura* zura, uint64_t peer_node_id, const char* peer_pubkey_hex,
                                           uint64_t coordinator);
ZAV_EXPORT int32_t zav_zura_connect_direct_auto(ZavZura* zura, uint64_t peer_node_id, const char* peer_pubkey_hex);

/* ---- Mesh islands -----------------------------------------------------------
 *
 * Criteria: {"tags_all", "tags_any", "tag_groups_all", "region", "min_units",
 * "max_load", "max_p50_latency_us", "require_all", "require_any",
 * "selection": "least_loaded" | "pack" | "load_band" | "lowest_id",
 * "load_band_target", "prefer_capability"}; a record: {"id" (required),
 * "units", "capabilities", "load", "p50_latency_us"}. Either refused: -140.
 * Match writes the total count and, when `out_ids` is not null, the first
 * min(capacity, count) ids best first. Claim zeroes both outputs first, then
 * reserves the first island it can win until `until_unix_us`. Publish signs
 * this node's record and sends it to its peers; the count is of the sends
 * that went out. Reservation outcomes: 0 won, 1 lost, written on success
 * only. Node failures: -111 connection, -114 any other. */
ZAV_EXPORT int32_t zav_zura_match_islands(ZavZura* zura, const char* criteria_json, uint64_t* out_ids,
                                          size_t capacity, size_t* out_count);
ZAV_EXPORT int32_t zav_zura_claim_island(ZavZura* zura, const char* criteria_json, uint64_t until_unix_us,
                                         int32_t* out_claimed, uint64_t* out_island_id);
ZAV_EXPORT int32_t zav_zura_publish_island_topology(ZavZura* zura, const char* record_json, size_t* out_peer_count);
ZAV_EXPORT int32_t zav_zura_reserve_island(ZavZura* zura, uint64_t island, uint64_t until_unix_us,
                                           int32_t* out_outcome);
ZAV_EXPORT int32_t zav_zura_release_island(ZavZura* zura, uint64_t island, int32_t* out_outcome);

/* ---- Durable log -------------------------------------------------------
 *
 * Codes of the state family (log, tasks, memories, workflow, triggers,
 * database bundle): 0 ok; 1 time-out with nothing delivered; 2 the stream
 * has ended; -1 null argument; -2 text not UTF-8; -3 JSON that does not
 * parse into its record (syntax, wrong type, repeated key, trailing text) or
 * a length beyond a signed 64-bit size; -8 the handle has been freed; -99
 * the output could not be produced; -101 the adapter failed or refused;
 * -102 the bundle failed; -103 the log failed or refused, an invalid channel
 * name, or a rejected log or replication configuration; -104 wrong origin,
 * -105 wait queue full, -106 fold stopped (the waits).
 *
 * A freed handle stays valid to pass: every call gives -8 (counts 0). A free
 * waits up to 5 s for calls inside the handle; the last call to leave then
 * releases it. Closing is not freeing: a closed file still needs its free.
 *
 * zav_pelox_new: a NULL `persistent_dir`, or one that is not UTF-8, makes a
 * memory-only manager; persistent opens on it then give -103. Never NULL.
 *
 * zav_pelox_open_file: `name` is a channel name (else -103); `config_json`
 * is NULL or a PeloxFileConfigJson object with the optional keys
 * "persistent" (bool), "fsync_every_n", "fsync_interval_ms" (not both, not
 * 0), "retention_max_events", "retention_max_bytes", "retention_max_age_ms"
 * (not 0) and "replication": {"factor" (0..255), "heartbeat_ms",
 * "placement" ("standard", "colocation_strict" or "colocation-strict",
 * "pinned"), "pinned_nodes" (required for "pinned"), "leader_pinned",
 * "on_under_capacity" ("withdraw", "evict_oldest" or "evict-oldest"),
 * "replication_budget_fraction"}. A replicated open needs the manager wired
 * to a mesh node, else -103. Reopening an open name returns that file.
 * Waits on the library's runtime.
 *
 * Events are JSON objects {"seq":N,"payload_hex":"..","checksum":N,
 * "is_inline":bool}; zav_pelox_file_read_range returns an array of them for
 * start <= seq < end.
 *
 * zav_pelox_tail_next: the next event from `from_seq` on, waiting up to
 * `timeout_ms` (0: no limit); *out_json and *out_len are cleared first. 0 an
 * event, 1 time-out, 2 the tail ended (file closed; every later call too),
 * -103 the tail fell more than 1024 events behind or started before the
 * oldest retained event (then 2). Waits on the library's runtime. */
typedef struct ZavPelox ZavPelox;
typedef struct ZavPeloxFile ZavPeloxFile;
typedef struct ZavPeloxTail ZavPeloxTail;

ZAV_EXPORT ZavPelox* zav_pelox_new(const char* persistent_dir);
ZAV_EXPORT void zav_pelox_free(ZavPelox* manager);
ZAV_EXPORT int32_t zav_pelox_open_file(ZavPelox* manager, const char* name, const char* config_json,
                                       ZavPeloxFile** out_file);
ZAV_EXPORT int32_t zav_pelox_file_append(ZavPeloxFile* file, const uint8_t* payload, size_t len,
                                         uint64_t* out_seq);
/* Entries retained in memory; 0 for a NULL or freed handle. */
ZAV_EXPORT uint64_t zav_pelox_file_len(ZavPeloxFile* file);
ZAV_EXPORT int32_t zav_pelox_file_sync(ZavPeloxFile* file);
ZAV_EXPORT int32_t zav_pelox_file_close(ZavPeloxFile* file);
ZAV_EXPORT void zav_pelox_file_free(ZavPeloxFile* file);
ZAV_EXPORT int32_t zav_pelox_file_read_range(ZavPeloxFile* file, uint64_t start, uint64_t end, char** out_json,
                                             size_t* out_len);
ZAV_EXPORT int32_t zav_pelox_file_tail(ZavPeloxFile* file, uint64_t from_seq, ZavPeloxTail** out_tail);
ZAV_EXPORT int32_t zav_pelox_tail_next(ZavPeloxTail* tail, uint32_t timeout_ms, char** out_json, size_t* out_len);
ZAV_EXPORT void zav_pelox_tail_free(ZavPeloxTail* tail);

/* ---- Tasks -------------------------------------------------------------
 *
 * Codes as for the log. zav_tasks_adapter_open folds the channel
 * "mirvan/tasks" of `pelox` (persistent when non-zero) before it returns,
 * and waits on the library's runtime. Commands return the event's log seq in
 * *out_seq; they take `now_ns` as given and check nothing about ids or
 * titles; after zav_tasks_adapter_close they give -101 (the handle still
 * needs its free).
 *
 * Filters (NULL: none) are TasksFilterJson objects, or arrays of all eight
 * values in this order: "status" ("pending", "completed"),
 * "title_contains" (case-insensitive), "created_after_ns",
 * "created_before_ns", "updated_after_ns", "updated_before_ns" (inclusive),
 * "order_by" ("id_asc", "id_desc", "created_asc", "created_desc",
 * "updated_asc", "updated_desc"), "limit" (u32). Results are arrays of
 * {"id","title","status","created_ns","updated_ns"}; zav_tasks_list without
 * "order_by" has no set order, a watch then orders by id.
 *
 * A watch delivers whole result sets, only when they change, the newest
 * when several came between two calls: 0 a set, 1 time-out, 2 ended.
 * zav_tasks_wait_for_seq waits until the fold applied `seq` (timeout 0: no
 * limit): 0, 1 time-out, -106 fold stopped. zav_tasks_wait_for_token with
 * timeout 0 answers at once without the runtime (1: not yet applied);
 * otherwise it waits, at most 1024 such waits per adapter (-105 beyond);
 * -104 for an origin not the adapter's. */
typedef struct ZavTasks ZavTasks;
typedef struct ZavTasksWatch ZavTasksWatch;

ZAV_EXPORT int32_t zav_tasks_adapter_open(ZavPelox* pelox, uint64_t origin_hash, int32_t persistent,
                                          ZavTasks** out_handle);
ZAV_EXPORT int32_t zav_tasks_create(ZavTasks* handle, uint64_t id, const char* title, uint64_t now_ns,
                                    uint64_t* out_seq);
ZAV_EXPORT int32_t zav_tasks_rename(ZavTasks* handle, uint64_t id, const char* new_title, uint64_t now_ns,
                                    uint64_t* out_seq);
ZAV_EXPORT int32_t zav_tasks_complete(ZavTasks* handle, uint64_t id, uint64_t now_ns, uint64_t* out_seq);
ZAV_EXPORT int32_t zav_tasks_delete(ZavTasks* handle, uint64_t id, uint64_t* out_seq);
ZAV_EXPORT int32_t zav_tasks_adapter_close(ZavTasks* handle);
ZAV_EXPORT void zav_tasks_adapter_free(ZavTasks* handle);
ZAV_EXPORT int32_t zav_tasks_list(ZavTasks* handle, const char* filter_json, char** out_json, size_t* out_len);
ZAV_EXPORT int32_t zav_tasks_snapshot_and_watch(ZavTasks* handle, const char* filter_json, char** out_json,
                                                size_t* out_len, ZavTasksWatch** out_watch);
ZAV_EXPORT int32_t zav_tasks_watch_next(ZavTasksWatch* watch, uint32_t timeout_ms, char** out_json,
                                        size_t* out_len);
ZAV_EXPORT void zav_tasks_watch_free(ZavTasksWatch* watch);
ZAV_EXPORT int32_t zav_tasks_wait_for_seq(ZavTasks* handle, uint64_t seq, uint32_t timeout_ms);
ZAV_EXPORT int32_t zav_tasks_wait_for_token(ZavTasks* handle, uint64_t origin_hash, uint64_t seq,
                                            uint32_t timeout_ms);

/* ---- Memories ----------------------------------------------------------
 *
 * The twin of the tasks store over the channel "mirvan/memories". Store and
 * retag take one JSON document each, an object or an array of every value
 * in this order, every key required: MemoryStoreInput {"id", "content",
 * "tags" (array of strings), "source", "now_ns"}, MemoryRetagInput {"id",
 * "tags", "now_ns"}; -3 when it does not parse. Filters are
 * MemoriesFilterJson objects, or arrays of all twelve values in order:
 * "source" (exact), "content_contains" (case-insensitive), "tag",
 * "any_tag", "all_tags" (arrays; empty sets no condition), "pinned",
 * "created_after_ns", "created_before_ns", "updated_after_ns",
 * "updated_before_ns", "order_by", "limit". Results are arrays of
 * {"id","content","tags","source","created_ns","updated_ns","pinned"}.
 * Watches and waits behave as the tasks store's. */
typedef struct ZavMemories ZavMemories;
typedef struct ZavMemoriesWatch ZavMemoriesWatch;

ZAV_EXPORT int32_t zav_memories_adapter_open(ZavPelox* pelox, uint64_t origin_hash, int32_t persistent,
                                             ZavMemories** out_handle);
ZAV_EXPORT int32_t zav_memories_store(ZavMemories* handle, const char* input_json, uint64_t* out_seq);
ZAV_EXPORT int32_t zav_memories_retag(ZavMemories* handle, const char* input_json, uint64_t* out_seq);
ZAV_EXPORT int32_t zav_memories_pin(ZavMemories* handle, uint64_t id, uint64_t now_ns, uint64_t* out_seq);
ZAV_EXPORT int32_t zav_memories_unpin(ZavMemories* handle, uint64_t id, uint64_t now_ns, uint64_t* out_seq);
ZAV_EXPORT int32_t zav_memories_delete(ZavMemories* handle, uint64_t id, uint64_t* out_seq);
ZAV_EXPORT int32_t zav_memories_adapter_close(ZavMemories* handle);
ZAV_EXPORT void zav_memories_adapter_free(ZavMemories* handle);
ZAV_EXPORT int32_t zav_memories_list(ZavMemories* handle, const char* filter_json, char** out_json,
                                     size_t* out_len);
ZAV_EXPORT int32_t zav_memories_snapshot_and_watch(ZavMemories* handle, const char* filter_json, char** out_json,
                                                   size_t* out_len, ZavMemoriesWatch** out_watch);
ZAV_EXPORT int32_t zav_memories_watch_next(ZavMemoriesWatch* watch, uint32_t timeout_ms, char** out_json,
                                           size_t* out_len);
ZAV_EXPORT void zav_memories_watch_free(ZavMemoriesWatch* watch);
ZAV_EXPORT int32_t zav_memories_wait_for_seq(ZavMemories* handle, uint64_t seq, uint32_t timeout_ms);
ZAV_EXPORT int32_t zav_memories_wait_for_token(ZavMemories* handle, uint64_t origin_hash, uint64_t seq,
                                               uint32_t timeout_ms);

/* ---- Workflow ----------------------------------------------------------
 *
 * The workflow fold over the channel "mirvan/workflow". Codes: 0, -1 (also
 * a null byte pointer with a nonzero length), -8, -101; the wait also 1 and
 * -106. Statuses: 0 submitted, 1 running, 2 waiting, 3 blocked, 4 done,
 * 5 failed. Commands return the event's log seq; the fold applies it later,
 * so wait with zav_workflow_wait_for_seq before a query must see it.
 *
 * Outputs into caller arrays (snapshot bytes, subtree ids, failed shards)
 * always report the full length or count and copy what fits; a NULL
 * destination asks for the count alone. A snapshot's last seq travels as a
 * value and a presence flag.
 *
 * zav_workflow_try_join kinds: 0 submitted (out_seq: the reduce's submit),
 * 1 already submitted, 2 pending, 3 failed (the failed shards). Two joins
 * made before the fold applied the first one's submit both submit, the
 * second resetting the reduce task: wait for the returned seq before
 * joining again. */
typedef struct ZavWorkflow ZavWorkflow;

ZAV_EXPORT int32_t zav_workflow_adapter_open(ZavPelox* pelox, uint64_t origin_hash, int32_t persistent,
                                             ZavWorkflow** out_handle);
ZAV_EXPORT int32_t zav_workflow_open_from_snapshot(ZavPelox* pelox, uint64_t origin_hash, int32_t persistent,
                                                   const uint8_t* state, size_t state_len, uint64_t last_seq,
                                                   int32_t has_last_seq, ZavWorkflow** out_handle);
ZAV_EXPORT int32_t zav_workflow_snapshot(ZavWorkflow* handle, uint8_t* dest, size_t capacity, size_t* out_len,
                                         uint64_t* out_last_seq, int32_t* out_has_last_seq);
ZAV_EXPORT void zav_workflow_adapter_free(ZavWorkflow* handle);
ZAV_EXPORT int32_t zav_workflow_submit(ZavWorkflow* handle, uint64_t id, uint64_t* out_seq);
ZAV_EXPORT int32_t zav_workflow_start(ZavWorkflow* handle, uint64_t id, uint64_t* out_seq);
ZAV_EXPORT int32_t zav_workflow_wait(ZavWorkflow* handle, uint64_t id, uint64_t* out_seq);
ZAV_EXPORT int32_t zav_workflow_block(ZavWorkflow* handle, uint64_t id, uint64_t* out_seq);
ZAV_EXPORT int32_t zav_workflow_complete(ZavWorkflow* handle, uint64_t id, uint64_t* out_seq);
ZAV_EXPORT int32_t zav_workflow_fail(ZavWorkflow* handle, uint64_t id, uint64_t* out_seq);
ZAV_EXPORT int32_t zav_workflow_advance(ZavWorkflow* handle, uint64_t id, uint64_t* out_seq);
ZAV_EXPORT int32_t zav_workflow_retry(ZavWorkflow* handle, uint64_t id, uint64_t* out_seq);
ZAV_EXPORT int32_t zav_workflow_delete(ZavWorkflow* handle, uint64_t id, uint64_t* out_seq);
ZAV_EXPORT int32_t zav_workflow_request_cancel(ZavWorkflow* handle, uint64_t id, uint64_t* out_seq);
ZAV_EXPORT int32_t zav_workflow_link(ZavWorkflow* handle, uint64_t parent, uint64_t child, uint64_t* out_seq);
/* Unknown ids: *out_found 0, the other outputs untouched. */
ZAV_EXPORT int32_t zav_workflow_get(ZavWorkflow* handle, uint64_t id, int32_t* out_found, uint32_t* out_step,
                                    int32_t* out_status, uint32_t* out_attempts);
ZAV_EXPORT int32_t zav_workflow_is_cancel_requested(ZavWorkflow* handle, uint64_t id, int32_t* out_flag);
/* Six counters in status order. */
ZAV_EXPORT int32_t zav_workflow_status_counts(ZavWorkflow* handle, uint64_t* out_counts);
/* The id first, then its descendants breadth-first. */
ZAV_EXPORT int32_t zav_workflow_subtree(ZavWorkflow* handle, uint64_t id, uint64_t* dest, size_t capacity,
                                        size_t* out_count);
ZAV_EXPORT int32_t zav_workflow_fan_out(ZavWorkflow* handle, ZavShardGroup* group, uint64_t* out_seq);
ZAV_EXPORT int32_t zav_workflow_try_join(ZavWorkflow* handle, ZavShardGroup* group, int32_t* out_kind,
                                         uint64_t* out_seq, uint64_t* failed, size_t failed_capacity,
                                         size_t* out_failed_count);
ZAV_EXPORT int32_t zav_workflow_wait_for_seq(ZavWorkflow* handle, uint64_t seq, uint32_t timeout_ms);

/* ---- Trigger engine ----------------------------------------------------
 *
 * Dependencies between workflow tasks, evaluated against a workflow
 * adapter's folded state; the host carries out the fired actions (kind 0
 * submit, 1 start; any other kind -101). Arming never evaluates. A task
 * change fires the task's satisfied triggers in arming order and drops the
 * after-task and if-result triggers of a task that ended without them; a
 * tick fires every at-tick trigger at or below it, in tick order.
 *
 * The evaluations write the fired actions into the parallel arrays up to
 * `capacity` and the number that fired to *out_count. Only the actions
 * written are disarmed: the rest stay armed and come first at the next
 * evaluation. NULL arrays ask for the count alone and disarm nothing.
 *
 * The engine keeps its workflow adapter alive after the adapter's handle is
 * freed. zav_trigger_engine_new gives -8 for a freed workflow handle; calls
 * on a freed engine give -1 (a second free does nothing). */
typedef struct ZavTriggerEngine ZavTriggerEngine;

ZAV_EXPORT int32_t zav_trigger_engine_new(ZavWorkflow* workflow, ZavTriggerEngine** out_engine);
ZAV_EXPORT void zav_trigger_engine_free(ZavTriggerEngine* engine);
ZAV_EXPORT int32_t zav_trigger_arm_after_task(ZavTriggerEngine* engine, uint64_t task, int32_t action_kind,
                                              uint64_t action_id);
ZAV_EXPORT int32_t zav_trigger_arm_after_terminal(ZavTriggerEngine* engine, uint64_t task, int32_t action_kind,
                                                  uint64_t action_id);
ZAV_EXPORT int32_t zav_trigger_arm_at_tick(ZavTriggerEngine* engine, uint64_t tick, int32_t action_kind,
                                           uint64_t action_id);
ZAV_EXPORT int32_t zav_trigger_arm_if_result(ZavTriggerEngine* engine, uint64_t task, const char* key,
                                             const char* value, int32_t action_kind, uint64_t action_id);
ZAV_EXPORT int32_t zav_trigger_record_result(ZavTriggerEngine* engine, uint64_t task, const char* key,
                                             const char* value);
ZAV_EXPORT int32_t zav_trigger_armed_count(ZavTriggerEngine* engine, size_t* out_count);
ZAV_EXPORT int32_t zav_trigger_on_task_change(ZavTriggerEngine* engine, uint64_t task, uint64_t tick,
                                              int32_t* out_kinds, uint64_t* out_ids, size_t capacity,
                                              size_t* out_count);
ZAV_EXPORT int32_t zav_trigger_on_tick(ZavTriggerEngine* engine, uint64_t now, int32_t* out_kinds, uint64_t* out_ids,
                                       size_t capacity, size_t* out_count);

/* ---- Database bundle ---------------------------------------------------
 *
 * The tasks and memories models of one log manager under one origin and
 * one persistence setting. Configuration ZavDbOpenConfigJson: {"origin_hash"
 * (required), "persistent", "with_tasks", "with_memories"} (booleans,
 * default false), or an array of those values (the booleans may be left off
 * the end). Codes: 0, -1 (also a NULL configuration, or a NULL bundle with
 * a nonzero length), -2, -3, -8, -102 (a model failed, the bundle does not
 * decode, or it does not hold the model asked for). The opens, the
 * snapshot and the accessors clear their outputs first. Bundles from
 * zav_zavdb_snapshot are released with zav_zavdb_free_bundle. Each
 * accessor call hands out a new adapter handle, independent of the bundle
 * handle (it outlives zav_zavdb_free); closing the bundle closes the
 * adapters for every handle. */
typedef struct ZavZavDb ZavZavDb;

ZAV_EXPORT int32_t zav_zavdb_open(ZavPelox* pelox, const char* config_json, ZavZavDb** out);
ZAV_EXPORT int32_t zav_zavdb_open_from_snapshot(ZavPelox* pelox, const char* config_json, const uint8_t* bundle,
                                                size_t bundle_len, ZavZavDb** out);
ZAV_EXPORT int32_t zav_zavdb_snapshot(ZavZavDb* db, uint8_t** out_bytes, size_t* out_len);
ZAV_EXPORT void zav_zavdb_free_bundle(uint8_t* bytes, size_t len);
ZAV_EXPORT int32_t zav_zavdb_tasks(ZavZavDb* db, ZavTasks** out);
ZAV_EXPORT int32_t zav_zavdb_memories(ZavZavDb* db, ZavMemories** out);
ZAV_EXPORT int32_t zav_zavdb_close(ZavZavDb* db);
ZAV_EXPORT void zav_zavdb_free(ZavZavDb* db);

#ifdef __cplusplus
}
#endif

#endif /* ZAV_ZAV_H */
