#pragma once
// Protobuf messages to and from bytes, with protobuf's complaints about text fields that are not
// UTF-8 (which it reports only through its log) turned into failures.

#include <string>
#include <string_view>

#include <google/protobuf/message_lite.h>

#include "common/error.h"

namespace velkor {

// Must run once before any message is parsed: protobuf's own log lines are silenced and turned into
// the decoder's error text.
void installProtobufLogHandler();

// Fails with why the bytes are not the message: "string field contains invalid UTF-8" or
// "proto: cannot parse invalid wire-format data".
common::Status parseMessage(std::string_view bytes, google::protobuf::MessageLite& m);
// Fails with why the message cannot be written: "string field contains invalid UTF-8" or
// "proto: cannot serialize message".
common::Status serializeMessage(const google::protobuf::MessageLite& m, std::string& out);

}  // namespace velkor
