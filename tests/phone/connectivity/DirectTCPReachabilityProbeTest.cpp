/*
 * Exercises the TCP reachability probe against real local sockets: a listener that answers, a port
 * that refuses and a listener that leaves the handshake hanging. The probe says true once a
 * connection is established and false on refusal, time-out, stop or an unusable URL. Where name
 * lookup matters, racingProbeWithResolver takes the lookup as a function, so the tests choose the
 * addresses and their delay. Time limits are set far apart, so a slow machine is not mistaken for
 * a probe that waited out its time-out.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <future>
#include <memory>
#include <thread>

#include "phone/connectivity/DirectTCPReachabilityProbe.h"
#include "RouteListeners.h"

namespace kestrova {
namespace direct_tcp_reachability_probe_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The default stop token has no stop source behind it, so these probes end by an answer or by the
// time-out.
bool probe(const std::string& url, double timeout = 5) {
  return DirectTCPReachabilityProbe::racingProbe(url, timeout, std::stop_token());
}

TEST(RacingProbe, AnswersTrueWhenTheHandshakeCompletesWhateverTheListenerSpeaks) {
  testing::StatusAnswerer answerer;
  ASSERT_TRUE(answerer.ok());
  EXPECT_TRUE(probe(answerer.url()));
  // The port is the URL's own, whatever the scheme.
  const std::string port = answerer.url().substr(answerer.url().rfind(':'));
  // The port string includes its colon, as in ":8080", and is appended directly to the host.
  EXPECT_TRUE(probe("https://127.0.0.1" + port + "/kestrova/v3"));
  EXPECT_TRUE(probe("WSS://127.0.0.1" + port));
  EXPECT_EQ(answerer.requests(), 0);  // nothing is sent
}

TEST(RacingProbe, AnswersFalseAtOnceWithoutAUsableAddress) {
  const std::string refused = testing::refusedURL();
  // 65536 is one past the highest port, and 99999999999 does not even fit in 32 bits; neither may
  // be cut down to some valid port.
  const char* unusable[] = {"file:///tmp/x", "not a url", "http://127.0.0.1:65536", "http://127.0.0.1:99999999999"};
  // With a time-out of a minute, a probe that waited for it would pass the ceiling by far.
  const auto start = Clock::now();
  EXPECT_FALSE(probe(refused, 60));
  for (const char* url : unusable) EXPECT_FALSE(probe(url, 60)) << url;
  EXPECT_LT(Clock::now() - start, 20s) << "a probe waited for its time-out";
}

TEST(RacingProbe, WaitsOutAnUnansweredConnectThenAnswersFalse) {
  testing::BlackHoleListener hole;
  // The test needs a connect that gets no answer, which the listener cannot bring about on each
  // system, so it skips instead of failing.
  if (!hole.ok()) GTEST_SKIP() << "the kernel answered every handshake; no black hole here";
  const auto start = Clock::now();
  EXPECT_FALSE(probe(hole.url(), 0.3));
  // The lower bound shows that the probe used its full 0.3 seconds and did not give up early.
  EXPECT_GE(Clock::now() - start, 300ms);
  hole.open();
  // The same URL now connects, so the earlier false came from the silence and not from the
  // address.
  EXPECT_TRUE(probe(hole.url(), 5));
}

TEST(RacingProbe, AStopEndsTheAttemptAtOnceAndClosesItsSocket) {
  testing::BlackHoleListener hole;
  if (!hole.ok()) GTEST_SKIP() << "the kernel answered every handshake; no black hole here";
  // Counted after the listener exists, so that its own descriptors are part of the baseline.
  const std::size_t descriptorsBefore = testing::openDescriptorCount();

  std::stop_source alreadyStopped;
  alreadyStopped.request_stop();
  // A stop requested before the call must also give false, without a later signal to wake the
  // probe.
  EXPECT_FALSE(DirectTCPReachabilityProbe::racingProbe(hole.url(), 30, alreadyStopped.get_token()));

  std::stop_source stop;
  // Runs on another thread, as the call blocks. Its 180 seconds exceed the 60 allowed below, so a
  // probe that ignored the stop cannot pass by timing out.
  auto answer = std::async(std::launch::async, [&] { return DirectTCPReachabilityProbe::racingProbe(hole.url(), 180, stop.get_token()); });
  // Still pending after 200 ms, which shows that the stop meets an attempt under way.
  EXPECT_EQ(answer.wait_for(200ms), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(answer.wait_for(60s), std::future_status::ready) << "the stop waited for the connect's time-out";
  EXPECT_FALSE(answer.get());
  // Equal counts mean that the socket was closed by the time the probe returned.
  EXPECT_EQ(testing::openDescriptorCount(), descriptorsBefore);
}

// A colon marks the text as IPv6. The text has to be a numeric address, and length must match the
// family's structure, since it tells how much of storage is in use.
DirectTCPReachabilityProbe::Address addressOf(const char* text, std::uint16_t port) {
  DirectTCPReachabilityProbe::Address address;
  if (std::string_view(text).find(':') != std::string_view::npos) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, text, &v6->sin6_addr);
    address.length = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    ::inet_pton(AF_INET, text, &v4->sin_addr);
    address.length = sizeof(sockaddr_in);
  }
  return address;
}

std::uint16_t portOfURL(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// A name the system cannot resolve, so only the test's own lookup answers for it.
const std::string namedURL = "https://studio.kestrova-test.invalid:8443/kestrova/v3";

// A computer reachable over IPv4 is reachable, whatever the first address its name resolves to.
TEST(RacingProbe, TriesEveryAddressTheNameResolvesTo) {
  testing::StatusAnswerer answerer;
  ASSERT_TRUE(answerer.ok());
  const auto reachable = addressOf("127.0.0.1", portOfURL(answerer.url()));
  // Same host as the reachable address but with a refusing port, so the order of the attempts is
  // what differs.
  const auto refused = addressOf("127.0.0.1", portOfURL(testing::refusedURL()));
  testing::BlackHoleListener hole;

  struct Case {
    const char* name;
    std::vector<DirectTCPReachabilityProbe::Address> addresses;
    bool reachable;
  };
  std::vector<Case> cases{
      {"refused, then reachable", {refused, reachable}, true},
      {"IPv6 without a listener, then IPv4", {addressOf("::1", portOfURL(testing::refusedURL())), reachable}, true},
      {"only refused", {refused, refused}, false},
      {"resolves to nothing", {}, false},
  };
  // Added only when the silent listener works here, so the other cases run regardless.
  if (hole.ok()) {
    cases.push_back({"unanswered, then reachable", {addressOf("127.0.0.1", portOfURL(hole.url())), reachable}, true});
  }
  for (const auto& c : cases) {
    // Shared with the lookup, which therefore owns what it reads even if it outlives this pass of
    // the loop.
    const auto addresses = std::make_shared<const std::vector<DirectTCPReachabilityProbe::Address>>(c.addresses);
    const auto start = Clock::now();
    // The lookup ignores the name and port it is given; connections go to the ports stored in the
    // addresses, not to 8443.
    EXPECT_EQ(DirectTCPReachabilityProbe::racingProbeWithResolver(
                  namedURL, 60, std::stop_token(), [addresses](const std::string&, std::uint16_t) { return *addresses; }),
              c.reachable)
        << c.name;
    EXPECT_LT(Clock::now() - start, 20s) << c.name << ": the next address waited for the minute's time-out";
  }
}

TEST(RacingProbe, AStopIsNotHeldUpByASlowLookup) {
  // Shared ownership lets a lookup that the probe has abandoned go on using the future after this
  // test returns.
  const auto release = std::make_shared<std::promise<void>>();
  const auto released = std::make_shared<std::shared_future<void>>(release->get_future().share());
  // A name server that does not answer: the lookup ends only once the test releases it, after the
  // probes have answered (or after three minutes, should they hang on it).
  const auto slowLookup = [released](const std::string&, std::uint16_t) {
    released->wait_for(180s);
    return std::vector<DirectTCPReachabilityProbe::Address>{};
  };
  std::stop_source stop;
  auto answer = std::async(std::launch::async, [&] {
    return DirectTCPReachabilityProbe::racingProbeWithResolver(namedURL, 600, stop.get_token(), slowLookup);
  });
  // Confirms that the probe is held in the lookup before the stop arrives.
  EXPECT_EQ(answer.wait_for(200ms), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(answer.wait_for(60s), std::future_status::ready) << "the stop waited for the lookup";
  EXPECT_FALSE(answer.get());

  // The time-out bounds a lookup as it bounds a connect.
  auto timedOut = std::async(std::launch::async, [&] {
    // Nobody stops this one: its 0.3 seconds must end it while the lookup is still blocked.
    return DirectTCPReachabilityProbe::racingProbeWithResolver(namedURL, 0.3, std::stop_token(), slowLookup);
  });
  ASSERT_EQ(timedOut.wait_for(60s), std::future_status::ready) << "the time-out waited for the lookup";
  EXPECT_FALSE(timedOut.get());
  release->set_value();  // the abandoned lookups end; their answers go nowhere
}

// Alternation keeps one unreachable family from holding back the other. The ports serve as labels
// for the input positions.
TEST(RacingProbe, AddressesAlternateBetweenFamiliesFromTheFirstOnesFamily) {
  const auto order = [](const std::vector<DirectTCPReachabilityProbe::Address>& addresses) {
    std::vector<std::uint16_t> ports;
    for (const auto& address : DirectTCPReachabilityProbe::interleavedByFamily(addresses)) {
      // Reading through sockaddr_in works for IPv6 entries too, because the port lies at the same
      // offset in both structures.
      ports.push_back(ntohs(reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_port));
    }
    return ports;
  };
  // Ports 1 and 2 are IPv6, 3 and 4 IPv4. Starting with IPv6 and taking turns gives 1, 3, 2, 4,
  // with the order inside each family kept.
  EXPECT_EQ(order({addressOf("::1", 1), addressOf("::2", 2), addressOf("10.0.0.1", 3), addressOf("10.0.0.2", 4)}),
            (std::vector<std::uint16_t>{1, 3, 2, 4}));
  // Here IPv4 comes first and runs out after port 1, so the remaining IPv6 entries follow in
  // order.
  EXPECT_EQ(order({addressOf("10.0.0.1", 1), addressOf("::1", 2), addressOf("::2", 3)}),
            (std::vector<std::uint16_t>{1, 2, 3}));
  EXPECT_TRUE(order({}).empty());
}

}  // namespace direct_tcp_reachability_probe_test
}  // namespace kestrova
