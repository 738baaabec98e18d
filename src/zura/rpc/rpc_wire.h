// The RPC frame layout, shared by every encoder and decoder of frames.
//
// A frame is one event on a mesh channel: a 32-byte prefix, then a payload
// by kind. All integers are little-endian except the u32 credit counts of
// the two grant frames, which are big-endian.
//
//   0 kind u8 | 1 flags u8 (0) | 2 reserved u16 (0) | 4 origin u64
//   12 call_id u64 | 20 checksum u32 (0, never checked) | 24 route u64
//   32 payload
//
// The first 24 bytes have the layout of the 24-byte event header; frames a
// server sends are built without the route, which is spliced in at 24 once
// the reply channel is known.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zura/transport/zav_header.h"

namespace zav::zura {

inline constexpr size_t kRpcHeaderSize = 24;
inline constexpr size_t kRpcPrefixSize = 32;

namespace rpc_offset {
inline constexpr size_t kKind = 0;
inline constexpr size_t kFlags = 1;
inline constexpr size_t kReserved = 2;
inline constexpr size_t kOrigin = 4;
inline constexpr size_t kCallId = 12;
inline constexpr size_t kChecksum = 20;
inline constexpr size_t kRoute = 24;
inline constexpr size_t kPayload = 32;
static_assert(kChecksum + 4 == kRpcHeaderSize && kRoute + 8 == kPayload);
}  // namespace rpc_offset

// Frame kinds. 0x13 is unused; receivers ignore every other value.
inline constexpr uint8_t RPC_KIND_REQUEST = 0x10;
inline constexpr uint8_t RPC_KIND_RESPONSE = 0x11;
inline constexpr uint8_t RPC_KIND_CANCEL = 0x12;
inline constexpr uint8_t RPC_KIND_STREAM_GRANT = 0x14;
inline constexpr uint8_t RPC_KIND_REQUEST_CHUNK = 0x15;
inline constexpr uint8_t RPC_KIND_REQUEST_GRANT = 0x16;

inline constexpr size_t kCancelFrameSize = kRpcPrefixSize;
inline constexpr size_t kStreamGrantFrameSize = kRpcPrefixSize + 4;
inline constexpr size_t kRequestGrantFrameSize = kRpcPrefixSize + 8 + 4;
static_assert(kStreamGrantFrameSize == 36 && kRequestGrantFrameSize == 44);

// Request flags (and, for 0x20, request-chunk flags).
inline constexpr uint16_t FLAG_RPC_STREAMING_RESPONSE = 0x02;
inline constexpr uint16_t FLAG_RPC_TRACE_CONTEXT = 0x04;
inline constexpr uint16_t FLAG_RPC_CLIENT_STREAMING_REQUEST = 0x10;
inline constexpr uint16_t REQUEST_END = 0x20;

// Bounds of the payloads. Beyond them the receiver refuses; beyond the
// widths of the length fields (u8 count and name, u16 value) there is no
// wire form at all.
inline constexpr size_t kMaxServiceLen = 255;
inline constexpr size_t kMaxHeaders = 32;
inline constexpr size_t kMaxHeaderNameLen = 64;
inline constexpr size_t kMaxHeaderValueLen = 4096;
inline constexpr size_t kMaxBodyLen = 4 * 1024 * 1024;
static_assert(kMaxBodyLen == 4194304);

// The largest event a packet carries: the packet payload less the event's
// own length prefix. A frame above it would travel alone in a packet every
// receiver refuses, so no frame larger than this is ever handed to the mesh.
inline constexpr size_t kMaxRpcFrameSize = kMaxPayload - kFrameLenSize;
static_assert(kMaxRpcFrameSize == 8104);

// Reserved header names.
inline constexpr std::string_view kTraceParentHeader = "traceparent";
inline constexpr std::string_view kTraceStateHeader = "tracestate";
inline constexpr std::string_view kStreamingHeader = "zrpc-streaming";
inline constexpr std::string_view kStreamWindowInitialHeader = "zrpc-stream-window-initial";
inline constexpr std::string_view kRequestWindowInitialHeader = "zrpc-request-window-initial";
inline constexpr std::string_view kOrgAdmissionHeader = "zav-org-admission";
static_assert(kOrgAdmissionHeader.size() == 17 && kStreamingHeader.size() == 14);

inline constexpr std::string_view kStreamingContinue = "continue";
inline constexpr std::string_view kStreamingEnd = "end";

}  // namespace zav::zura
