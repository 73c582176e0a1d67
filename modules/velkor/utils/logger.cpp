#include "velkor/utils/logger.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <vector>

namespace velkor {
namespace {
// Loggers of different sets share the standard streams: one lock keeps every line whole.
std::mutex writeLock;
std::atomic<LineSink> lineSink{nullptr};
}  // namespace

void setLineSink(LineSink sink) { lineSink.store(sink); }

std::string Logger::line(std::string_view message, const std::tm& t) const {
  char stamp[64];  // room for any int in every field
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  std::string out = prefix_;
  out += stamp;
  out += message;
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

void Logger::Print(std::string_view message) {
  if (LineSink sink = lineSink.load()) {
    std::lock_guard l(writeLock);
    sink(prefix_, message);
    return;
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string text = line(message, local);
  std::lock_guard l(writeLock);
  out_->write(text.data(), static_cast<std::streamsize>(text.size()));
  out_->flush();
}

void Logger::Printf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::vector<char> buf(n > 0 ? n + 1 : 1);
  std::vsnprintf(buf.data(), buf.size(), format, ap);
  va_end(ap);
  Print(std::string_view(buf.data(), n > 0 ? n : 0));
}

std::shared_ptr<LoggersT> InitLoggers(std::ostream& traceHandle, std::ostream& infoHandle,
                                      std::ostream& warningHandle, std::ostream& errorHandle) {
  return std::shared_ptr<LoggersT>(new LoggersT{
      {&traceHandle, "TRACE: "}, {&infoHandle, "INFO: "}, {&warningHandle, "WARN: "}, {&errorHandle, "ERROR: "}});
}

std::shared_ptr<LoggersT> DebugLogger() { return InitLoggers(std::cout, std::cout, std::cout, std::cerr); }

}  // namespace velkor
