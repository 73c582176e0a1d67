// On Windows gRPC listens itself: gRPC 1.51 takes a connection accepted outside it only on POSIX.

#include "velkor/rpc/listening.h"

namespace velkor {

struct Listener::State {
  int port = 0;
};

Listener::Listener(std::unique_ptr<State> state) : state_(std::move(state)) {}
Listener::~Listener() = default;

common::Result<std::unique_ptr<Listener>> Listener::open(const std::string& host, int port,
                                                         grpc::ServerBuilder& builder,
                                                         std::shared_ptr<grpc::ServerCredentials> creds,
                                                         std::shared_ptr<LoggersT>) {
  auto state = std::make_unique<State>();
  builder.AddListeningPort(host + ":" + std::to_string(port), std::move(creds), &state->port);
  // A second agent must not share our port silently.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  return std::unique_ptr<Listener>(new Listener(std::move(state)));
}

int Listener::port() const { return state_->port; }
void Listener::start() {}
void Listener::stop() {}

}  // namespace velkor
