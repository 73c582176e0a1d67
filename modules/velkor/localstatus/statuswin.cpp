#include "velkor/localstatus/statuswin.h"

#include <utility>

#include "common/json.h"
#include "velkor/metrics/winmetrics.h"

namespace velkor::localstatus {
namespace {

common::HostInfo failedInventory(std::string message) {
  common::HostInfo info;
  info.errors.push_back(std::move(message));
  return info;
}

}  // namespace

asio::awaitable<common::HostInfo> RetrieveLocalHostInfos() {
  std::string name(metrics::kHostInfoMetric), none;
  auto text = co_await metrics::RetrieveMetric(name, none, none, none);
  if (!text) co_return failedInventory(text.error().message());
  auto info = common::decodeHostInfo(*text);
  if (!info) co_return failedInventory(info.error().message());
  co_return std::move(*info);
}

std::string encodeLocalHostInfo(const LocalHostInfo& info) {
  common::json::Writer w;
  w.beginObject()
      .key("WinStatus")
      .raw(common::encodeHostInfo(info.WinStatus))
      .key("LinuxStatus")
      .null()
      .key("OsxStatus")
      .null()
      .endObject();
  return w.take();
}

}  // namespace velkor::localstatus
