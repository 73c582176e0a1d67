#include "velkor/localstatus/statuswin.h"

#include <utility>

#include "common/json.h"
#include "velkor/metrics/ownprobe.h"

namespace velkor::localstatus {
namespace {

using common::linuxfacts::LinuxHostFacts;

// Every section null and the failure's message as the one error, as the Windows inventory has it.
LinuxHostFacts failedFacts(const std::string& message) {
  std::string text;
  common::json::appendString(text, message);
  LinuxHostFacts facts;
  facts.errors.push_back(common::Error::withJson(message, std::move(text)));
  return facts;
}

}  // namespace

asio::awaitable<LocalHostInfo> RetrieveOwnHostInfo(std::chrono::steady_clock::duration deadline) {
  LocalHostInfo info;
  auto text = co_await metrics::RetrieveOwnInventory(deadline);
  if (!text) {
    info.LinuxStatus = failedFacts(text.error().message());
    co_return info;
  }
  auto facts = common::linuxfacts::decodeLinuxHostFacts(*text);
  info.LinuxStatus = facts ? std::move(*facts) : failedFacts(facts.error().message());
  co_return info;
}

}  // namespace velkor::localstatus
