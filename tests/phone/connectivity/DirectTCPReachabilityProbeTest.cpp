#include <gtest/gtest.h>

#include <future>

#include "phone/connectivity/DirectTCPReachabilityProbe.h"
#include "RouteListeners.h"

namespace kestrova {
namespace direct_tcp_reachability_probe_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool probe(const std::string& url, double timeout = 5) {
  return DirectTCPReachabilityProbe::racingProbe(url, timeout, std::stop_token());
}

TEST(RacingProbe, AnswersTrueWhenTheHandshakeCompletesWhateverTheListenerSpeaks) {
  testing::StatusAnswerer answerer;
  ASSERT_TRUE(answerer.ok());
  EXPECT_TRUE(probe(answerer.url()));
  // The port is the URL's own, whatever the scheme.
  const std::string port = answerer.url().substr(answerer.url().rfind(':'));
  EXPECT_TRUE(probe("https://127.0.0.1" + port + "/kestrova/v3"));
  EXPECT_TRUE(probe("WSS://127.0.0.1" + port));
  EXPECT_EQ(answerer.requests(), 0);  // nothing is sent
}

TEST(RacingProbe, AnswersFalseAtOnceWithoutAUsableAddress) {
  const std::string refused = testing::refusedURL();
  const char* unusable[] = {"file:///tmp/x", "not a url", "http://127.0.0.1:65536", "http://127.0.0.1:99999999999"};
  const auto start = Clock::now();
  EXPECT_FALSE(probe(refused, 30));
  for (const char* url : unusable) EXPECT_FALSE(probe(url, 30)) << url;
  EXPECT_LT(Clock::now() - start, 5s);  // not the time-out
}

TEST(RacingProbe, WaitsOutAnUnansweredConnectThenAnswersFalse) {
  testing::BlackHoleListener hole;
  if (!hole.ok()) GTEST_SKIP() << "the kernel answered every handshake; no black hole here";
  const auto start = Clock::now();
  EXPECT_FALSE(probe(hole.url(), 0.3));
  EXPECT_GE(Clock::now() - start, 300ms);
  hole.open();
  EXPECT_TRUE(probe(hole.url(), 5));
}

TEST(RacingProbe, AStopEndsTheAttemptAtOnceAndClosesItsSocket) {
  testing::BlackHoleListener hole;
  if (!hole.ok()) GTEST_SKIP() << "the kernel answered every handshake; no black hole here";
  const std::size_t descriptorsBefore = testing::openDescriptorCount();

  std::stop_source alreadyStopped;
  alreadyStopped.request_stop();
  EXPECT_FALSE(DirectTCPReachabilityProbe::racingProbe(hole.url(), 30, alreadyStopped.get_token()));

  std::stop_source stop;
  auto answer = std::async(std::launch::async, [&] { return DirectTCPReachabilityProbe::racingProbe(hole.url(), 30, stop.get_token()); });
  EXPECT_EQ(answer.wait_for(200ms), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(answer.get());
  EXPECT_EQ(testing::openDescriptorCount(), descriptorsBefore);
}

}  // namespace direct_tcp_reachability_probe_test
}  // namespace kestrova
