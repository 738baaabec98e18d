// The RPC peer: the echo service of echo.proto on a gRPC server the
// benchmark starts on a free loopback port, and a client that drives it at
// a given concurrency. Kept apart from the generated code so a benchmark
// file includes no gRPC header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zav::bench {

class GrpcEcho {
 public:
  // Server and client; `error` says why when `ok()` is false.
  explicit GrpcEcho(std::string& error);
  ~GrpcEcho();
  GrpcEcho(const GrpcEcho&) = delete;
  GrpcEcho& operator=(const GrpcEcho&) = delete;

  [[nodiscard]] bool ok() const;
  // `calls` unary echoes of `body`, at most `concurrency` in flight; the
  // latency of each (ns) is appended to `latencies`. The count that
  // succeeded.
  size_t unary(const std::string& body, size_t calls, size_t concurrency, std::vector<int64_t>& latencies);
  // One server-streaming call of `count` chunks of `size` bytes; the
  // chunks that arrived.
  size_t server_stream(uint32_t count, uint32_t size);
  // One duplex call: `count` chunks of `size` bytes written while their
  // echoes are read; the echoes that arrived.
  size_t duplex(uint32_t count, uint32_t size);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

#if !ZAV_BENCH_GRPC
// Without gRPC the peer never starts; its rows skip before calling it.
struct GrpcEcho::Impl {};
inline GrpcEcho::GrpcEcho(std::string& error) { error = "gRPC not built"; }
inline GrpcEcho::~GrpcEcho() = default;
inline bool GrpcEcho::ok() const { return false; }
inline size_t GrpcEcho::unary(const std::string&, size_t, size_t, std::vector<int64_t>&) { return 0; }
inline size_t GrpcEcho::server_stream(uint32_t, uint32_t) { return 0; }
inline size_t GrpcEcho::duplex(uint32_t, uint32_t) { return 0; }
#endif

}  // namespace zav::bench
