// The WMI row mapping and the two time forms. A row of arbitrary property values (from the input)
// fills a record or gives an error; a record that fills goes through the inventory's encoder and
// decoder unchanged. WMI and RFC 3339 texts parse to a time that prints and reads back, or fail.
//
// Input: one selector byte; 0-7 map a row into one of the eight query records, 8 parses the rest
// as a WMI time, 9 as an RFC 3339 time. A row reads its values from the rest, one per property:
// a kind byte, then the value (texts as a length byte and the bytes).
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "common/hostinfo.h"
#include "common/text.h"
#include "common/wintime.h"
#include "wmifacts/metrics/wmi.h"

namespace {

using wmifacts::WmiValue;

using fuzz::check;

class Cursor {
 public:
  Cursor(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool empty() const { return n_ == 0; }
  uint8_t u8() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  int64_t i64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{u8()} << (8 * i);
    return static_cast<int64_t>(v);
  }
  std::string text() {
    size_t len = std::min<size_t>(u8(), n_);
    std::string s(reinterpret_cast<const char*>(p_), len);
    p_ += len;
    n_ -= len;
    return s;
  }

 private:
  const uint8_t* p_;
  size_t n_;
};

// A row whose properties come from the input in the order they are asked for.
class FuzzRow : public wmifacts::WmiRow {
 public:
  explicit FuzzRow(Cursor& c) : c_(c) {}
  common::Result<std::optional<WmiValue>> property(std::string_view) override {
    if (c_.empty()) return std::optional<WmiValue>(std::monostate{});
    switch (c_.u8() % 8) {
      case 0: return std::optional<WmiValue>();
      case 1: return std::optional<WmiValue>(std::monostate{});
      case 2: return std::optional<WmiValue>(c_.text());
      case 3: {
        static constexpr int widths[] = {8, 16, 32, 64};
        const uint8_t shape = c_.u8();
        wmifacts::WmiInt i{c_.i64(), widths[shape % 4], (shape & 4) != 0};
        // What the COM client hands over: the value fits its width.
        if (i.bits < 64) {
          const int unused = 64 - i.bits;
          const uint64_t low = static_cast<uint64_t>(i.value) << unused;
          i.value = i.isUnsigned ? static_cast<int64_t>(low >> unused) : static_cast<int64_t>(low) >> unused;
        }
        return std::optional<WmiValue>(i);
      }
      case 4: return std::optional<WmiValue>(WmiValue((c_.u8() & 1) != 0));
      case 5: {
        std::vector<std::string> list(c_.u8() % 5);
        for (auto& s : list) s = c_.text();
        return std::optional<WmiValue>(std::move(list));
      }
      case 6: return std::optional<WmiValue>(wmifacts::WmiOther{"real"});
      default: return common::Error::msg("COM error 0x80041010");
    }
  }

 private:
  Cursor& c_;
};

template <class R>
bool textsValid(const R& rec) {
  bool ok = true;
  for (const auto& f : R::fields()) {
    std::visit(
        [&](auto member) {
          const auto& v = rec.*member;
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) ok = ok && common::validUtf8(v);
          if constexpr (std::is_same_v<V, common::TextList>)
            if (v)
              for (const auto& s : *v) ok = ok && common::validUtf8(s);
        },
        f.member);
  }
  return ok;
}

void place(common::HostInfo& h, const common::QueryOsResult& r) { h.os = r; }
void place(common::HostInfo& h, const common::QueryBiosResult& r) { h.bios = r; }
void place(common::HostInfo& h, const common::QueryComputerResult& r) { h.computer = r; }
void place(common::HostInfo& h, const common::QueryProcessorResult& r) { h.processors = {{r}}; }
void place(common::HostInfo& h, const common::QueryShareResult& r) { h.shares = {{r}}; }
void place(common::HostInfo& h, const common::QueryLogicalDiskResult& r) { h.logicalDisks = {{r}}; }
void place(common::HostInfo& h, const common::QueryDiskDriveResult& r) { h.diskDrives = {{r}}; }
void place(common::HostInfo& h, const common::QueryDiskPartitionsResult& r) { h.diskPartitions = {{r}}; }

template <class R>
void row(Cursor& c) {
  FuzzRow r(c);
  R rec;
  std::optional<common::Error> mismatch;
  auto st = wmifacts::mapRow(r, rec, mismatch);
  if (!st) {
    check(!st.error().message().empty(), "a failed row says why");
    return;
  }
  if (mismatch) check(!mismatch->message().empty(), "a mismatch says why");

  common::HostInfo info;
  place(info, rec);
  const std::string first = common::encodeHostInfo(info);
  auto back = common::decodeHostInfo(first);
  check(back.ok(), "the encoder's document decodes");
  const std::string second = common::encodeHostInfo(*back);
  // Invalid UTF-8 is written as U+FFFD, so only valid texts come back byte for byte.
  if (textsValid(rec)) check(second == first, "a record survives encoding and decoding");
  auto again = common::decodeHostInfo(second);
  check(again.ok() && common::encodeHostInfo(*again) == second, "a decoded record encodes stably");
}

void time(const common::Result<common::DateTime>& t) {
  if (!t) {
    const std::string& m = t.error().message();
    check(m.starts_with("parsing time ") || m.starts_with("strconv.Atoi: parsing "), "a time error names the text");
    return;
  }
  check(t->month >= 1 && t->month <= 12 && t->day >= 1 && t->day <= 31 && t->hour <= 23 && t->minute <= 59 &&
            t->second <= 59 && t->nanos >= 0 && t->nanos < 1000000000,
        "a parsed time is in range");
  const std::string printed = common::formatRfc3339(*t);
  auto back = common::parseRfc3339(printed);
  check(back.ok() && *back == *t, "a printed time reads back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Cursor c(data + 1, size - 1);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 10) {
    case 0: row<common::QueryOsResult>(c); break;
    case 1: row<common::QueryBiosResult>(c); break;
    case 2: row<common::QueryComputerResult>(c); break;
    case 3: row<common::QueryProcessorResult>(c); break;
    case 4: row<common::QueryShareResult>(c); break;
    case 5: row<common::QueryLogicalDiskResult>(c); break;
    case 6: row<common::QueryDiskDriveResult>(c); break;
    case 7: row<common::QueryDiskPartitionsResult>(c); break;
    case 8: time(common::parseWmiTime(rest)); break;
    default: time(common::parseRfc3339(rest)); break;
  }
  return 0;
}
