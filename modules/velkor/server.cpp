#include "velkor/server.h"

#include <algorithm>

#include "velkor/utils/tasks.h"

namespace velkor {

asio::awaitable<RpcResult<server::ServerStatus>> Server::GetServerStatus(const server::ServerStatusArgs&) {
  server::ServerStatus st;
  st.set_healthy(true);
  st.set_agent_host_info_req(agentHostInfoReq.load());
  st.set_agent_host_metrics_req(agentHostMetricsReq.load());
  st.set_win_host_metrics_req(winHostMetricsReq.load());
  st.set_win_host_info_req(winHostInfoReq.load());
  st.set_network_scans_req(networkScansReq.load());
  st.set_running_routines(static_cast<int32_t>(std::clamp<int64_t>(tasks::live(), 1, INT32_MAX)));
  co_return st;
}

}  // namespace velkor
