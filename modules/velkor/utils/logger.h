#pragma once
// Line loggers: "<PREFIX>yyyy/mm/dd hh:mm:ss message\n", each line reaching its stream in one write.

#include <cstdarg>
#include <ctime>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace velkor {

class Logger {
 public:
  Logger(std::ostream* out, std::string prefix) : out_(out), prefix_(std::move(prefix)) {}

  void Print(std::string_view message);
  void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // The line as written at the given local time (for tests).
  std::string line(std::string_view message, const std::tm& local) const;

 private:
  std::ostream* out_;  // not owned
  std::string prefix_;
};

struct LoggersT {
  Logger Trace;
  Logger Info;
  Logger Warning;
  Logger Error;
};

std::shared_ptr<LoggersT> InitLoggers(std::ostream& traceHandle, std::ostream& infoHandle,
                                      std::ostream& warningHandle, std::ostream& errorHandle);
// A new set over standard output (Trace, Info, Warning) and standard error (Error).
std::shared_ptr<LoggersT> DebugLogger();

// Where every logger's lines go in place of its stream, as its prefix and the message (a service
// has no console; its lines go to the system's log, which stamps them itself). Null: the streams.
using LineSink = void (*)(std::string_view prefix, std::string_view message);
void setLineSink(LineSink sink);

}  // namespace velkor
