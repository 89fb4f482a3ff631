#include <gtest/gtest.h>

#include <csignal>

#include "support/TestExitCode.h"

int main(int argc, char** argv) {
  // As in the agent: a peer closing a socket must surface as EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return kestrova::testing::exitCode(RUN_ALL_TESTS());
}
