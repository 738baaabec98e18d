#include "peers/grpc_peer.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <thread>

#include "echo.grpc.pb.h"
#include "peers/child_process.h"

namespace zav::bench {

namespace {

int64_t mono_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class EchoService final : public zavbench::Echo::Service {
  grpc::Status Unary(grpc::ServerContext*, const zavbench::Body* req, zavbench::Body* resp) override {
    resp->set_data(req->data());
    return grpc::Status::OK;
  }
  grpc::Status ServerStream(grpc::ServerContext*, const zavbench::StreamAsk* ask,
                            grpc::ServerWriter<zavbench::Body>* out) override {
    zavbench::Body b;
    b.set_data(std::string(ask->size(), 'x'));
    for (uint32_t i = 0; i < ask->count(); ++i) {
      if (!out->Write(b)) break;
    }
    return grpc::Status::OK;
  }
  grpc::Status Duplex(grpc::ServerContext*, grpc::ServerReaderWriter<zavbench::Body, zavbench::Body>* io) override {
    zavbench::Body b;
    while (io->Read(&b)) {
      if (!io->Write(b)) break;
    }
    return grpc::Status::OK;
  }
};

// One asynchronous unary call in flight.
struct Pending {
  grpc::ClientContext ctx;
  zavbench::Body resp;
  grpc::Status status;
  std::unique_ptr<grpc::ClientAsyncResponseReader<zavbench::Body>> rpc;
  int64_t started = 0;
};

}  // namespace

struct GrpcEcho::Impl {
  EchoService service;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<zavbench::Echo::Stub> stub;
  grpc::CompletionQueue cq;
};

GrpcEcho::GrpcEcho(std::string& error) : impl_(std::make_unique<Impl>()) {
  const uint16_t port = free_loopback_port();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  grpc::ServerBuilder b;
  b.AddListeningPort(addr, grpc::InsecureServerCredentials());
  b.RegisterService(&impl_->service);
  impl_->server = b.BuildAndStart();
  if (!impl_->server) {
    error = "gRPC server did not start on " + addr;
    return;
  }
  auto channel = grpc::CreateChannel(addr, grpc::InsecureChannelCredentials());
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5))) {
    error = "gRPC client did not connect to " + addr;
    impl_->server.reset();
    return;
  }
  impl_->stub = zavbench::Echo::NewStub(channel);
}

GrpcEcho::~GrpcEcho() {
  if (impl_->server) impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  impl_->cq.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (impl_->cq.Next(&tag, &ok)) delete static_cast<Pending*>(tag);
}

bool GrpcEcho::ok() const { return impl_->server && impl_->stub; }

size_t GrpcEcho::unary(const std::string& body, size_t calls, size_t concurrency, std::vector<int64_t>& latencies) {
  zavbench::Body req;
  req.set_data(body);
  if (concurrency <= 1) {
    size_t ok = 0;
    for (size_t i = 0; i < calls; ++i) {
      grpc::ClientContext ctx;
      zavbench::Body resp;
      const int64_t t0 = mono_ns();
      if (impl_->stub->Unary(&ctx, req, &resp).ok() && resp.data().size() == body.size()) ++ok;
      latencies.push_back(mono_ns() - t0);
    }
    return ok;
  }
  size_t started = 0, done = 0, ok = 0;
  auto start_one = [&] {
    auto* p = new Pending;
    p->ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    p->started = mono_ns();
    p->rpc = impl_->stub->PrepareAsyncUnary(&p->ctx, req, &impl_->cq);
    p->rpc->StartCall();
    p->rpc->Finish(&p->resp, &p->status, p);
    ++started;
  };
  while (started < calls && started < concurrency) start_one();
  while (done < calls) {
    void* tag = nullptr;
    bool got = false;
    if (!impl_->cq.Next(&tag, &got)) break;
    auto* p = static_cast<Pending*>(tag);
    latencies.push_back(mono_ns() - p->started);
    if (got && p->status.ok() && p->resp.data().size() == body.size()) ++ok;
    delete p;
    ++done;
    if (started < calls) start_one();
  }
  return ok;
}

size_t GrpcEcho::server_stream(uint32_t count, uint32_t size) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  zavbench::StreamAsk ask;
  ask.set_count(count);
  ask.set_size(size);
  auto reader = impl_->stub->ServerStream(&ctx, ask);
  zavbench::Body b;
  size_t n = 0;
  while (reader->Read(&b)) ++n;
  (void)reader->Finish();
  return n;
}

size_t GrpcEcho::duplex(uint32_t count, uint32_t size) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  auto io = impl_->stub->Duplex(&ctx);
  std::thread writer([&] {
    zavbench::Body b;
    b.set_data(std::string(size, 'x'));
    for (uint32_t i = 0; i < count; ++i) {
      if (!io->Write(b)) break;
    }
    io->WritesDone();
  });
  zavbench::Body b;
  size_t n = 0;
  while (n < count && io->Read(&b)) ++n;
  writer.join();
  (void)io->Finish();
  return n;
}

}  // namespace zav::bench
