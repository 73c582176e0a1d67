#pragma once
// The SOAP envelopes of one WQL query over WS-Enumeration: the requests the client writes and
// the replies it reads (rows, enumeration context, end of sequence, faults).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"
#include "wmifacts/metrics/wmi.h"

namespace wsman {

inline constexpr size_t kMaxEnvelopeSize = 512000;
inline constexpr int kMaxElements = 32000;
inline constexpr std::string_view kOperationTimeout = "PT20S";

// The header fields every request carries.
struct RequestHeader {
  std::string to;         // the endpoint URL
  std::string messageId;  // "uuid:..."
};

std::string enumerateRequest(const RequestHeader& h, std::string_view wql);
std::string pullRequest(const RequestHeader& h, std::string_view context);
std::string releaseRequest(const RequestHeader& h, std::string_view context);

// A fresh "uuid:" message identifier (random, version 4).
common::Result<std::string> newMessageId();

// One item of an enumeration: its properties by element name, in document order, with the
// value the COM client would hand the row mapping.
struct Item {
  std::vector<std::pair<std::string, wmifacts::WmiValue>> properties;
};

// An item as the row the mapping reads.
class ItemRow : public wmifacts::WmiRow {
 public:
  explicit ItemRow(const Item& item) : item_(item) {}
  common::Result<std::optional<wmifacts::WmiValue>> property(std::string_view name) override;
  // WS-Management writes no element for an empty array, as for a property the class lacks.
  bool dropsEmptyArrays() const override { return true; }

 private:
  const Item& item_;
};

struct EnumerationPage {
  std::vector<Item> items;
  std::string context;  // empty when the reply carries none
  bool endOfSequence = false;
};

// What a reply was, when it was not the page asked for.
enum class ReplyError {
  kNotEnvelope,  // not XML, not SOAP 1.2, a DTD, or not the expected response
  kFault,        // a SOAP fault: the message is its reason
};
struct ReplyFailure {
  ReplyError kind;
  std::string message;
};

// Reads the reply to an Enumerate or a Pull. The parser loads no DTD, expands no entity and
// reaches no network; its depth is bounded.
std::variant<EnumerationPage, ReplyFailure> readEnumerationReply(std::string_view xml);
// Reads the reply to a Release: nothing, or a failure.
std::optional<ReplyFailure> readReleaseReply(std::string_view xml);

// ISO 8601 date and time (as WS-Management writes CIM datetimes) to WMI's 25-character form,
// yyyymmddHHMMSS.ffffff+UUU: the fraction cut or padded to six digits, the offset in minutes.
// Another text comes back unchanged, for the time parser to refuse.
std::string isoToWmiTime(std::string_view iso);

// A fault's reason as it is shown: white space runs become one blank, at most 200 characters.
std::string faultText(std::string_view raw);

}  // namespace wsman
