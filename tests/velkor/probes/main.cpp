#include <gtest/gtest.h>
#include <signal.h>

#include "bridge_child.h"

int main(int argc, char** argv) {
  // As in the agent: a probe may leave before reading what is written to it.
  ::signal(SIGPIPE, SIG_IGN);
  if (int code = bridgetest::runChildMode(argc, argv); code >= 0) return code;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
