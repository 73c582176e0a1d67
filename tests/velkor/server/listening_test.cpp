#include <gtest/gtest.h>

#include <grpcpp/generic/async_generic_service.h>

#include <string>

#include "fake_hosts.h"
#include "process.h"
#include "velkor/server/recovery.h"
#include "velkor/utils/logger.h"

namespace {

// A server that cannot listen says why in gRPC's words, the system's reason among them.
TEST(ListeningServer, APortThatIsTakenFailsTheStartWithGrpcsReason) {
  velkor::hookGrpcLog();
  const int port = testlib::freePort();
  const int holder = testlib::listenOn("127.0.0.1", static_cast<uint16_t>(port));
  // gRPC wants a service before it binds.
  grpc::CallbackGenericService nothing;
  velkor::ListeningServer server(
      "127.0.0.1", port,
      [&nothing](const std::string& at) {
        velkor::ListeningServer::Built b;
        grpc::ServerBuilder builder;
        builder.RegisterCallbackGenericService(&nothing);
        builder.AddListeningPort(at, grpc::InsecureServerCredentials(), &b.boundPort);
        builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
        b.server = builder.BuildAndStart();
        return b;
      },
      velkor::DebugLogger());
  auto started = server.start();
  ::close(holder);
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().message().find("Address already in use"), std::string::npos)
      << started.error().message();
}

}  // namespace
