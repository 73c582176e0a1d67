#include <gtest/gtest.h>

#include <grpcpp/generic/async_generic_service.h>

#include <string>

#include "fake_hosts.h"
#include "process.h"
#include "velkor/rpc/listening.h"
#include "velkor/utils/logger.h"

namespace {

// A server that cannot listen says why, the system's reason among the words.
TEST(ListeningServer, APortThatIsTakenFailsTheStartWithTheSystemsReason) {
  velkor::hookGrpcLog();
  const int port = testlib::freePort();
  const int holder = testlib::listenOn("127.0.0.1", static_cast<uint16_t>(port));
  grpc::CallbackGenericService nothing;
  velkor::ListeningServer server(
      "127.0.0.1", port, grpc::InsecureServerCredentials(),
      [&nothing](grpc::ServerBuilder& builder) {
        builder.RegisterCallbackGenericService(&nothing);
        return std::unique_ptr<velkor::Registration>();
      },
      velkor::DebugLogger());
  auto started = server.start();
  ::close(holder);
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().message().find("Address already in use"), std::string::npos)
      << started.error().message();
}

}  // namespace
