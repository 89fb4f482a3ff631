#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
  // As in the agent: a peer closing a socket must surface as EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
