#include "velkor/rpc/health.h"

#include <grpcpp/health_check_service_interface.h>

namespace velkor {

void enableHealth() { grpc::EnableDefaultHealthCheckService(true); }

void markServing(grpc::Server& server) {
  if (auto* health = server.GetHealthCheckService()) {
    health->SetServingStatus("", true);
    health->SetServingStatus("server.Velkor", true);
  }
}

void markStopping(grpc::Server& server) {
  // Shutdown sets every name NOT_SERVING and keeps it so.
  if (auto* health = server.GetHealthCheckService()) health->Shutdown();
}

}  // namespace velkor
