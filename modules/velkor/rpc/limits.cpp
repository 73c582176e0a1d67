#include "velkor/rpc/limits.h"

#include <absl/synchronization/mutex.h>
#include <grpcpp/resource_quota.h>

namespace velkor {

void skipLockOrderChecks() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

void applyConnectionLimits(grpc::ServerBuilder& builder, grpc::ResourceQuota& quota) {
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, static_cast<int>(kHandshakeTimeout.count()));
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxStreamsPerConnection);
  // Nothing reads channelz: without it a new connection registers no node under gRPC's global lock.
  builder.AddChannelArgument(GRPC_ARG_ENABLE_CHANNELZ, 0);
  // The builder keeps its own reference to the quota.
  quota.Resize(kServerMemoryQuota);
  builder.SetResourceQuota(quota);
}

}  // namespace velkor
