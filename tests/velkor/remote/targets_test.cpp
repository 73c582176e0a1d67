// What a module may be asked for, how a target reaches the probe, and the durations of the file.
#include <gtest/gtest.h>

#include "velkor/remote/probe.h"
#include "velkor/remote/targets.h"

namespace {

using velkor::remote::AllowedTargets;
using velkor::remote::parseTarget;

TEST(AllowedTargets, NamesAsWrittenAndRangesOfTheirOwnFamily) {
  AllowedTargets allowed;
  for (const char* e : {"*.corp.example", "FileServer.corp.example.", "10.20.0.0/16", "192.0.2.7", "fd00::/8"})
    ASSERT_TRUE(allowed.add(e)) << e;
  struct Case {
    const char* target;
    bool allowed;
  } cases[] = {
      {"fileserver.corp.example", true},
      {"FILESERVER.CORP.EXAMPLE.", true},
      {"a.b.corp.example", true},
      {"corp.example", false},  // the suffix itself
      {"xcorp.example", false},
      {"corp.example.evil", false},
      {"10.20.255.1", true},
      {"10.21.0.1", false},
      {"192.0.2.7", true},
      {"192.0.2.8", false},
      {"::ffff:10.20.0.5", false},  // the IPv6 form of an allowed IPv4 address
      {"[::ffff:192.0.2.7]", false},
      {"fd12::1", true},
      {"[fd12::1]", true},
      {"fe80::1", false},
      {"other.example", false},
  };
  for (const auto& c : cases) {
    auto t = parseTarget(c.target);
    ASSERT_TRUE(t) << c.target;
    EXPECT_EQ(allowed.allows(*t), c.allowed) << c.target;
  }
}

TEST(AllowedTargets, WhatIsNoTargetOrNoEntry) {
  for (const char* t : {"", "a b", "http://host", "host:5985", "host/x", "-host", "a..b", "[10.0.0.1]", "1.2.3.256",
                        "[fe80::1", "user@host"})
    EXPECT_FALSE(parseTarget(t)) << t;
  AllowedTargets allowed;
  for (const char* e : {"10.0.0.0/33", "*.", "a b", "*"}) EXPECT_FALSE(allowed.add(e)) << e;
}

TEST(TransportAddress, TheTargetInTheForm) {
  struct Case {
    const char* form;
    const char* target;
    const char* address;
  } cases[] = {
      {"https://{target}:5986", "winhost", "https://winhost:5986"},
      {"https://{target}:5986", "fd00::1", "https://[fd00::1]:5986"},
      {"https://{target}:5986", "[fd00::1]", "https://[fd00::1]:5986"},
      {"https://[{target}]:5986", "fd00::1", "https://[fd00::1]:5986"},
      {"{target}", "fd00::1", "fd00::1"},
      {"{target}", "10.0.0.1", "10.0.0.1"},
      {"{target}:5985", "WinHost.", "winhost:5985"},
  };
  for (const auto& c : cases) {
    auto t = parseTarget(c.target);
    ASSERT_TRUE(t) << c.target;
    EXPECT_EQ(velkor::remote::transportAddress(c.form, *t), c.address) << c.form << " " << c.target;
  }
}

TEST(GoDuration, Forms) {
  using std::chrono::nanoseconds;
  struct Case {
    const char* text;
    int64_t ns;  // -1: refused
  } cases[] = {
      {"10s", 10'000'000'000},
      {"1m30s", 90'000'000'000},
      {"1.5s", 1'500'000'000},
      {"250ms", 250'000'000},
      {"1h", 3'600'000'000'000},
      {"2us", 2000},
      {"0", 0},
      {"10", -1},
      {"", -1},
      {"s", -1},
      {"-1s", -1},
      {"1.2.3s", -1},
      {"10 s", -1},
      {"5d", -1},
  };
  for (const auto& c : cases) {
    auto d = velkor::remote::parseGoDuration(c.text);
    if (c.ns < 0) {
      EXPECT_FALSE(d) << c.text;
    } else {
      ASSERT_TRUE(d) << c.text;
      EXPECT_EQ(d->count(), c.ns) << c.text;
    }
  }
}

TEST(RequestDeadline, TheScrapersLessHalfASecondCappedByTheModules) {
  using namespace std::chrono_literals;
  using velkor::remote::requestDeadline;
  EXPECT_EQ(requestDeadline(10s, 0), 10s);
  EXPECT_EQ(requestDeadline(10s, 5), 4500ms);
  EXPECT_EQ(requestDeadline(2s, 15), 2s);
  EXPECT_GT(requestDeadline(10s, 0.4), 0s);
}

}  // namespace
