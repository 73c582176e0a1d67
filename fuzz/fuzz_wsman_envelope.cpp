// The reader of WS-Management replies: any bytes give a page or a failure, never a crash, and a
// page's items answer the row mapping's questions.
#include <cstdint>
#include <string_view>

#include "check.h"
#include "wmifacts/wsman/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view xml(reinterpret_cast<const char*>(data), size);
  auto r = wsman::readEnumerationReply(xml);
  if (auto* page = std::get_if<wsman::EnumerationPage>(&r)) {
    for (const auto& item : page->items) {
      wsman::ItemRow row(item);
      for (const auto& [name, value] : item.properties) {
        auto v = row.property(name);
        fuzz::check(v && v->has_value(), "a property of the item is found by its name");
      }
    }
  } else {
    const auto& f = std::get<wsman::ReplyFailure>(r);
    fuzz::check(!f.message.empty(), "a failure says why");
    fuzz::check(f.message.size() <= 800, "a fault's reason is cut");
  }
  (void)wsman::readReleaseReply(xml);
  // The datetime conversion of any text.
  std::string t = wsman::isoToWmiTime(xml.substr(0, 64));
  fuzz::check(t.size() == 25 || t == xml.substr(0, 64), "a converted datetime has the WMI form");
  return 0;
}
