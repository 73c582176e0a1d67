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
  // A compressed request would be inflated whole before any size check (a few MiB of gzip become
  // gigabytes): only identity is accepted, and a request in any other encoding is refused with
  // UNIMPLEMENTED before its message is read.
  for (int a = GRPC_COMPRESS_NONE + 1; a < GRPC_COMPRESS_ALGORITHMS_COUNT; ++a)
    builder.SetCompressionAlgorithmSupportStatus(static_cast<grpc_compression_algorithm>(a), false);
  // The builder keeps its own reference to the quota.
  quota.Resize(kServerMemoryQuota);
  builder.SetResourceQuota(quota);
}

}  // namespace velkor
