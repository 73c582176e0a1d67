#include "velkor/rpc/codec.h"

#include <google/protobuf/message_lite.h>
#include <google/protobuf/stubs/logging.h>

namespace velkor {
namespace {

// Set by protobuf's log handler when the message being parsed or serialised on this thread holds a
// string that is not valid UTF-8.
thread_local bool utf8Fault = false;

void protobufLog(google::protobuf::LogLevel, const char*, int, const std::string& message) {
  if (message.find("UTF-8") != std::string::npos) utf8Fault = true;
}

}  // namespace

void installProtobufLogHandler() { google::protobuf::SetLogHandler(&protobufLog); }

common::Status parseMessage(std::string_view bytes, google::protobuf::MessageLite& m) {
  utf8Fault = false;
  bool parsed = m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  bool badText = utf8Fault;
  utf8Fault = false;
  if (parsed && !badText) return common::okStatus();
  return common::Error::msg(badText ? "string field contains invalid UTF-8"
                                    : "proto: cannot parse invalid wire-format data");
}

common::Status serializeMessage(const google::protobuf::MessageLite& m, std::string& out) {
  utf8Fault = false;
  bool done = m.SerializeToString(&out);
  bool badText = utf8Fault;
  utf8Fault = false;
  if (done && !badText) return common::okStatus();
  return common::Error::msg(done ? "string field contains invalid UTF-8" : "proto: cannot serialize message");
}

}  // namespace velkor
