#pragma once
// gRPC's server reflection (v1alpha, the version Debian's gRPC ships), describing server.Velkor
// from the schema compiled into the agent, so that tools can list and call its methods.

#include <grpcpp/resource_quota.h>

namespace velkor {

// Reflection is a synchronous service: each open reflection stream holds a thread of gRPC's
// synchronous pool while it lives. The pool is capped at this many threads; a stream beyond them
// waits for a free thread or is refused RESOURCE_EXHAUSTED.
inline constexpr int kSyncThreads = 8;

// Before the server is built: gRPC adds the reflection service to servers built from then on.
void enableReflection();
// Caps the synchronous pool of a server built with this quota.
void capSyncPool(grpc::ResourceQuota& quota);

}  // namespace velkor
