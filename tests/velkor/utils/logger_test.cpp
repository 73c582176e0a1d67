#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "velkor/utils/logger.h"

namespace {

TEST(Logger, LineHasPrefixDateTimeMessageAndOneNewline) {
  std::ostringstream out;
  auto log = velkor::InitLoggers(out, out, out, out);
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 4;
  t.tm_mday = 1;
  t.tm_hour = 9;
  t.tm_min = 7;
  t.tm_sec = 3;
  EXPECT_EQ(log->Info.line("velkor server started", t), "INFO: 2024/05/01 09:07:03 velkor server started\n");
  EXPECT_EQ(log->Error.line("ends with newline\n", t), "ERROR: 2024/05/01 09:07:03 ends with newline\n");
  EXPECT_EQ(log->Trace.line("x", t).substr(0, 7), "TRACE: ");
  EXPECT_EQ(log->Warning.line("x", t).substr(0, 6), "WARN: ");
}

TEST(Logger, WritesToItsOwnStreamWithTheCurrentTime) {
  std::ostringstream trace, info, warn, err;
  auto log = velkor::InitLoggers(trace, info, warn, err);
  log->Error.Printf("failed to listen: %s", "boom");
  log->Info.Print("hello");
  EXPECT_TRUE(
      std::regex_match(err.str(), std::regex(R"(ERROR: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d failed to listen: boom\n)")))
      << err.str();
  EXPECT_TRUE(std::regex_match(info.str(), std::regex(R"(INFO: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d hello\n)")))
      << info.str();
  EXPECT_EQ(trace.str(), "");
  EXPECT_EQ(warn.str(), "");
}

TEST(Logger, ConcurrentLinesNeverMix) {
  std::ostringstream out;
  auto log = velkor::InitLoggers(out, out, out, out);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      for (int j = 0; j < 200; ++j) (i % 2 ? log->Info : log->Warning).Print(std::string(50, char('a' + i)));
    });
  }
  for (auto& t : ts) t.join();
  std::istringstream lines(out.str());
  std::string line;
  int n = 0;
  std::regex shape(R"((INFO|WARN): \d{4}/\d\d/\d\d \d\d:\d\d:\d\d ([a-h])\2{49})");
  while (std::getline(lines, line)) {
    ++n;
    ASSERT_TRUE(std::regex_match(line, shape)) << line;
  }
  EXPECT_EQ(n, 1600);
}

}  // namespace
