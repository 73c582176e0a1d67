#pragma once
// gRPC's standard health service, grpc.health.v1.Health, for "" and "server.Velkor".

#include <grpcpp/server.h>

namespace velkor {

// Before the server is built: gRPC adds its health service to servers started from then on.
void enableHealth();
// Both names SERVING (any other name is NOT_FOUND).
void markServing(grpc::Server& server);
// The first step of a stop: both names NOT_SERVING, sent to every open Watch.
void markStopping(grpc::Server& server);

}  // namespace velkor
