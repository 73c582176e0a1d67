// A bare callback-API gRPC server answering GetServerStatus with a constant: the ceiling that the
// agent's status call is measured against. It answers inline on gRPC's thread, as the agent does,
// and takes the two process settings that make gRPC 1.51 faster, as the agent does: Abseil's lock
// order checks off (Debian builds them in) and no channelz. Nothing else of the agent's: no limits,
// no other services. Given a certificate and its key, it serves TLS with the agent's own credentials.
#include <grpcpp/grpcpp.h>

#include <iostream>

#include "velkor.grpc.pb.h"
#include "velkor/rpc/limits.h"
#include "velkor/rpc/tls.h"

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
  if (argc != 2 && argc != 4) {
    std::cerr << "usage: status_bare host:port [cert.pem key.pem]\n";
    return 2;
  }
  velkor::TlsFiles tls;
  if (argc == 4) {
    tls.cert = argv[2];
    tls.key = argv[3];
  }
  velkor::skipLockOrderChecks();
  Bare svc;
  grpc::ServerBuilder b;
  b.AddChannelArgument(GRPC_ARG_ENABLE_CHANNELZ, 0);
  b.AddListeningPort(argv[1], velkor::serverCredentials(tls));
  b.RegisterService(&svc);
  auto s = b.BuildAndStart();
  if (!s) return 1;
  std::cout << "bare server started" << std::endl;
  s->Wait();
}
