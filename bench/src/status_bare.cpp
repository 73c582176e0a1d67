// A bare callback-API gRPC server answering GetServerStatus with a constant: the ceiling that the
// agent's status call is measured against.
#include <grpcpp/grpcpp.h>

#include <iostream>

#include "velkor.grpc.pb.h"

class Bare final : public server::Velkor::CallbackService {
  grpc::ServerUnaryReactor* GetServerStatus(grpc::CallbackServerContext* ctx, const server::ServerStatusArgs*,
                                            server::ServerStatus* rsp) override {
    rsp->set_healthy(true);
    rsp->set_running_routines(3);
    auto* r = ctx->DefaultReactor();
    r->Finish(grpc::Status::OK);
    return r;
  }
};

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: status_bare host:port\n";
    return 2;
  }
  Bare svc;
  grpc::ServerBuilder b;
  b.AddListeningPort(argv[1], grpc::InsecureServerCredentials());
  b.RegisterService(&svc);
  auto s = b.BuildAndStart();
  if (!s) return 1;
  std::cout << "bare server started" << std::endl;
  s->Wait();
}
