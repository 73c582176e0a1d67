#include "velkor/localstatus/statuswin.h"

namespace velkor::localstatus {

asio::awaitable<LocalHostInfo> RetrieveOwnHostInfo(std::chrono::steady_clock::duration deadline) {
  LocalHostInfo info;
  info.WinStatus = co_await RetrieveLocalHostInfos(deadline);
  co_return info;
}

}  // namespace velkor::localstatus
