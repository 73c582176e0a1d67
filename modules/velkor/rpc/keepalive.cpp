#include "velkor/rpc/keepalive.h"

namespace velkor {

void applyKeepalive(grpc::ServerBuilder& builder, const Keepalive& k) {
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(k.pingAfterQuiet.count()));
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(k.answerWithin.count()));
  // A connection with no call open is pinged too, and may ping us at the same pace as a busy one
  // (gRPC's default would allow an idle client one ping in two hours).
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // A stream whose scan sends nothing for long must still be pinged: no cap on pings without data.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                             static_cast<int>(k.minClientPing.count()));
}

}  // namespace velkor
