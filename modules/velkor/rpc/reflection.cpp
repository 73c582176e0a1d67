#include "velkor/rpc/reflection.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>

namespace velkor {

void enableReflection() { grpc::reflection::InitProtoReflectionServerBuilderPlugin(); }

void capSyncPool(grpc::ResourceQuota& quota) { quota.SetMaxThreads(kSyncThreads); }

}  // namespace velkor
