/*
 * Exercises the maintenance cycle of AgentUPnPPortMapper: when passes run, how failures back off,
 * and what the status, log lines and published endpoints then say. RouterScript plays a router
 * that remembers its mapping, and Mapper wires it to a mapper with a fake clock and a queue run by
 * hand. A test calls request(), which queues maintenance, drains the queue and returns the number
 * of gateway searches, then reads current() or the collected lines. Between requests it steers the
 * next pass by changing the router, the LAN list or the clock.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "UPnPTestNetwork.h"
#include "agent/setup/AgentUPnPPortMapper.h"

namespace kestrova {
namespace agent_u_pn_p_port_mapper_test {

using namespace kestrova::testing;
using Response = AgentUPnPNetwork::Response;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kLocation = "http://192.168.1.1:5000/rootDesc.xml";

// A router with one WAN IP service that keeps the mapping it is given.
struct RouterScript {
  // Read at each query, so a test may change it after install().
  std::string externalIP = "203.0.113.7";
  std::optional<std::map<std::string, std::string>> entry;  // the mapping it holds
  // Makes AddPortMapping fail with 718 and leaves the held entry as it was.
  bool refuseAdds = false;

  // Called again to bring the gateway back after a test has cleared the locations; the held entry
  // survives that. The handler keeps a pointer to this object, which must therefore stay in place
  // while the network can call it.
  void install(ScriptedUPnPNetwork& network) {
    network.locations = {kLocation};
    network.descriptions[kLocation] = ScriptedUPnPNetwork::xml(200, descriptionWith({{kWANIP, "/ctl"}}));
    network.soapHandler = [this](const std::string& action, const ScriptedUPnPNetwork::Arguments& arguments) {
      if (action == "GetExternalIPAddress") return ScriptedUPnPNetwork::answer(200, {{"NewExternalIPAddress", externalIP}});
      if (action == "GetSpecificPortMappingEntry") {
        if (!entry) return ScriptedUPnPNetwork::answer(500, {{"errorCode", "714"}});
        // Hands back the stored fields, so a test that edits entry changes what the next lookup
        // sees.
        return ScriptedUPnPNetwork::answer(200, {entry->begin(), entry->end()});
      }
      if (action == "AddPortMapping") {
        if (refuseAdds) return ScriptedUPnPNetwork::answer(500, {{"errorCode", "718"}});
        // Stores what was asked for, so the following pass finds a matching entry and has nothing
        // to change.
        entry = {{"NewInternalClient", arguments.at("NewInternalClient")},
                 {"NewInternalPort", arguments.at("NewInternalPort")},
                 {"NewEnabled", "1"},
                 {"NewLeaseDuration", arguments.at("NewLeaseDuration")}};
        return ScriptedUPnPNetwork::answer(200, {});
      }
      // Any action not handled above is taken as DeletePortMapping, so a replacement empties the
      // entry before its add.
      entry.reset();
      return ScriptedUPnPNetwork::answer(200, {});
    };
  }
};

// The callbacks given to the mapper capture this, so a Mapper must not be moved once built. The
// members they use are declared before mapper and so are destroyed after it.
struct Mapper {
  std::shared_ptr<ScriptedUPnPNetwork> network = std::make_shared<ScriptedUPnPNetwork>();
  FakeClock clock;
  std::vector<std::string> lan{"192.168.1.20"};
  std::function<void()> duringLANQuery;  // runs inside each query of the LAN addresses
  std::vector<std::string> lines;
  // Not owned: the queue is handed to the mapper, so this pointer is good while the mapper lives.
  HandRunQueue* queue = nullptr;
  std::unique_ptr<AgentUPnPPortMapper> mapper;
  RouterScript router;

  explicit Mapper(std::uint16_t externalPort = 8443) {
    auto ownQueue = std::make_unique<HandRunQueue>();
    // Taken before the move below, which leaves ownQueue empty.
    queue = ownQueue.get();
    AgentUPnPPortMapper::Configuration configuration{externalPort, 8443, 3, 5,
                                                     [this] {
                                                       // exchange empties the hook before calling it, so it
                                                       // runs once; the LAN query of a pass that the hook
                                                       // itself requested does not trigger it again.
                                                       if (duringLANQuery) std::exchange(duringLANQuery, nullptr)();
                                                       return lan;
                                                     },
                                                     [](const std::string&, const std::vector<std::string>& addresses) {
                                                       // Picks the first address whatever the control URL,
                                                       // so results do not depend on the routes of the
                                                       // machine running the tests.
                                                       return addresses.empty() ? std::nullopt
                                                                                : std::optional(addresses.front());
                                                     }};
    mapper = std::make_unique<AgentUPnPPortMapper>(
        configuration, network, clock, [this](const std::string& line) { lines.push_back(line); }, std::move(ownQueue));
    router.install(*network);
  }

  // One request and the passes it queued; how many searches they made.
  int request(const std::string& trigger, bool force) {
    // Counting searches shows whether a pass reached the network: a request that is not due gives
    // 0, and so does a pass that stops for want of a LAN address.
    const int before = network->searches;
    mapper->requestMaintenance(trigger, force);
    // Passes requested by hooks while this runs are drained too, so their searches are counted.
    queue->runAll();
    return network->searches - before;
  }

  void advance(int seconds) { clock.advance(std::chrono::seconds(seconds)); }
};

// Without failures a positive lease is checked at half its length, held between 60 and 300 s: 400
// gives 200, 100 gives 60 rather than 50, and 3600 gives 300. No lease, 0 or a negative one gives
// 300. From the first failure on, the count picks 60, 120, 300, 600 and then 3600 s.
TEST(AgentUPnPPortMapper, IntervalFollowsFailuresAndLease) {
  struct Case {
    std::int64_t failures;
    std::optional<std::int64_t> lease;
    double seconds;
  };
  const Case cases[] = {
      {0, std::nullopt, 300}, {0, 0, 300},     {0, 3600, 300}, {0, 100, 60},  {0, 400, 200},
      {0, 1, 60},             {0, -5, 300},    {1, 3600, 60},  {2, 0, 120},   {3, 0, 300},
      {4, 0, 600},            {5, 0, 3600},    {6, 0, 3600},   {1000, 0, 3600},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AgentUPnPPortMapper::checkIntervalFor(c.failures, c.lease), c.seconds)
        << c.failures << " failures, lease " << c.lease.value_or(-1);
  }
}

TEST(AgentUPnPPortMapper, HealthyMappingIsLookedAtEveryFiveMinutes) {
  Mapper m;
  // The router holds no entry yet, so this pass adds one. Its lease of 0 puts the next check 300 s
  // later.
  EXPECT_EQ(m.request("start", true), 1);
  auto status = m.mapper->current();
  EXPECT_EQ(status.lastResult, AgentUPnPResult::added);
  EXPECT_EQ(status.lastTrigger, "start");
  EXPECT_EQ(status.lastCheckedAt, m.clock.now());
  EXPECT_EQ(status.leaseSeconds, 0);
  EXPECT_EQ(status.internalClient, "192.168.1.20");
  EXPECT_EQ(status.controlURL, "http://192.168.1.1:5000/ctl");
  EXPECT_EQ(status.externalIP, "203.0.113.7");

  m.advance(299);
  EXPECT_EQ(m.request("hourly", false), 0);
  m.advance(1);
  EXPECT_EQ(m.request("hourly", false), 1);
  EXPECT_EQ(m.mapper->current().lastResult, AgentUPnPResult::ok);
  EXPECT_EQ(m.mapper->current().lastTrigger, "hourly");

  // The clock set back, or the mapped LAN address gone, makes the next tick look at once.
  m.clock.setWallClock(m.clock.now() - std::chrono::seconds(10));
  // The last check now lies 10 s in the future, which counts as due. This pass records the earlier
  // time, so 5 s later nothing is due.
  EXPECT_EQ(m.request("hourly", false), 1);
  m.advance(5);
  EXPECT_EQ(m.request("hourly", false), 0);
  m.lan = {"192.168.1.21"};
  EXPECT_EQ(m.request("hourly", false), 1);
  EXPECT_EQ(m.mapper->current().lastResult, AgentUPnPResult::replaced);
  EXPECT_EQ(m.mapper->current().internalClient, "192.168.1.21");
}

TEST(AgentUPnPPortMapper, FailuresBackOffAndRetryUnderTheirOwnTrigger) {
  Mapper m;
  m.network->locations.clear();  // nobody answers
  EXPECT_EQ(m.request("start", true), 1);
  // Each pass fails and raises the count, so the waits follow the back-off steps; 3600 is repeated
  // to show the cap.
  for (const int wait : {60, 120, 300, 600, 3600, 3600}) {
    m.advance(wait - 1);
    EXPECT_EQ(m.request("hourly", false), 0) << wait;
    m.advance(1);
    EXPECT_EQ(m.request("hourly", false), 1) << wait;
    // A due pass after a failure records "retry" in place of the caller's "hourly".
    EXPECT_EQ(m.mapper->current().lastTrigger, "retry");
  }
  // A forced request keeps its trigger whatever the count; a success ends the back-off.
  m.router.install(*m.network);
  // Seven failures precede this request and no time has passed since the last one: force skips the
  // interval.
  EXPECT_EQ(m.request("network-change", true), 1);
  EXPECT_EQ(m.mapper->current().lastTrigger, "network-change");
  // Failure count 0 and lease 0 give the healthy interval again.
  EXPECT_EQ(m.mapper->checkInterval(), 300);
}

TEST(AgentUPnPPortMapper, ForcedRequestsDuringAPassCollapseIntoOneMorePass) {
  Mapper m;
  int passes = 0;
  m.network->duringDiscover = [&] {
    // Limits the requests to the first pass. Forcing again from each pass would queue another one
    // without end.
    if (passes++ > 0) return;
    m.mapper->requestMaintenance("network-change", true);
    m.mapper->requestMaintenance("hourly", false);
    m.mapper->requestMaintenance("later", true);
    m.mapper->requestMaintenance("hourly", false);
  };
  // The first pass plus one for both forced requests. The last forced trigger wins, and the
  // unforced request after it does not replace it.
  EXPECT_EQ(m.request("start", true), 2);
  EXPECT_EQ(m.mapper->current().lastTrigger, "later");

  // Unforced requests during a pass cause none.
  passes = 0;
  m.network->duringDiscover = [&] {
    if (passes++ == 0) m.mapper->requestMaintenance("hourly", false);
  };
  EXPECT_EQ(m.request("start", true), 1);
  // After the passes the mapper is idle again: the next forced request runs.
  EXPECT_EQ(m.request("network-change", true), 1);

  // A forced request that arrives while an unforced one is finding out it is not due is not lost.
  m.advance(10);
  // Ten seconds into a 300 s interval the hourly request is not due, so the one search expected
  // belongs to the forced request. Having moved the clock, the test can tell from lastCheckedAt
  // that a new check took place.
  m.duringLANQuery = [&] { m.mapper->requestMaintenance("network-change", true); };
  m.network->duringDiscover = nullptr;
  EXPECT_EQ(m.request("hourly", false), 1);
  EXPECT_EQ(m.mapper->current().lastTrigger, "network-change");
  EXPECT_EQ(m.mapper->current().lastCheckedAt, m.clock.now());
}

TEST(AgentUPnPPortMapper, LogsFiveFailuresInARowThenOnlyNewMessages) {
  Mapper m;
  m.network->locations.clear();
  // Forced, so the back-off does not hold them up. Seven equal failures give five lines.
  for (int pass = 0; pass < 7; ++pass) m.request("start", true);
  const std::string message = "no UPnP gateway answered SSDP M-SEARCH";
  EXPECT_THAT(m.lines, ElementsAre("upnp (start) failed (1 in a row, next try in 60s): " + message,
                                   "upnp (start) failed (2 in a row, next try in 120s): " + message,
                                   "upnp (start) failed (3 in a row, next try in 300s): " + message,
                                   "upnp (start) failed (4 in a row, next try in 600s): " + message,
                                   "upnp (start) failed (5 in a row, next try in 3600s): " + message));
  m.lines.clear();
  // Brings a different message, which is written although the count is past five and shows 8. The
  // ninth failure repeats it and stays silent.
  m.lan.clear();
  m.request("start", true);
  m.request("start", true);
  EXPECT_THAT(m.lines, ElementsAre("upnp (start) failed (8 in a row, next try in 3600s): this computer has no private LAN "
                                   "IPv4 address to map to"));

  // A success clears the memory: the same failure counts from one again.
  m.lines.clear();
  m.lan = {"192.168.1.20"};
  m.router.install(*m.network);
  m.request("start", true);
  m.network->locations.clear();
  m.request("start", true);
  EXPECT_THAT(m.lines, ElementsAre("upnp (start): added TCP 8443 -> 192.168.1.20:8443 lease 0s external 203.0.113.7",
                                   "upnp (start) failed (1 in a row, next try in 60s): " + message));
}

TEST(AgentUPnPPortMapper, WritesAChangeLineOnlyWhenTheRouterChanged) {
  // The external port differs from the internal 8443, so mixing up the two would show in the line.
  Mapper m(9443);
  // The pass still succeeds with this text; the line says unknown and the status holds no address.
  m.router.externalIP = "not an address";
  m.request("start", true);
  m.request("network-change", true);  // kept as it is: no line
  // Edits the entry that the first pass stored, so that pass must have succeeded. With 1000 s left
  // the mapping is renewed, and the lease is 0 again.
  m.router.entry->at("NewLeaseDuration") = "1000";
  m.request("network-change", true);
  EXPECT_THAT(m.lines, ElementsAre("upnp (start): added TCP 9443 -> 192.168.1.20:8443 lease 0s external unknown",
                                   "upnp (network-change): renewed TCP 9443 -> 192.168.1.20:8443 lease 0s external unknown"));
  EXPECT_EQ(m.mapper->current().externalPort, 9443);
  EXPECT_EQ(m.mapper->current().internalPort, 8443);
  EXPECT_EQ(m.mapper->current().externalIP, std::nullopt);
}

TEST(AgentUPnPPortMapper, AFailedPassKeepsWhatItDidNotReach) {
  Mapper m;
  m.router.refuseAdds = false;
  m.request("start", true);
  const auto before = m.mapper->current();
  // The router has lost the mapping and refuses a new one, so the pass gets through discovery and
  // lookup and fails at the add.
  m.router.entry.reset();
  m.router.refuseAdds = true;
  m.advance(1);
  m.request("network-change", true);
  auto after = m.mapper->current();
  EXPECT_EQ(after.lastResult, AgentUPnPResult::error);
  EXPECT_EQ(after.lastError, "AddPortMapping refused (error 718)");
  EXPECT_EQ(after.lastCheckedAt, m.clock.now());
  // Puts back the four fields that a failed pass changes. The whole comparison then shows that the
  // lease, client, control URL, external address and ports were kept.
  after.lastResult = before.lastResult;
  after.lastError.reset();
  after.lastCheckedAt = before.lastCheckedAt;
  after.lastTrigger = before.lastTrigger;
  EXPECT_EQ(after, before);

  // Without a LAN address nothing goes out at all.
  m.lan.clear();
  EXPECT_EQ(m.request("network-change", true), 0);
  EXPECT_EQ(m.mapper->current().lastError, "this computer has no private LAN IPv4 address to map to");
}

TEST(AgentUPnPPortMapper, PublishesOnlyAPublicAddressOfAHealthyMapping) {
  struct Case {
    const char* externalIP;
    bool failLater;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"203.0.113.7", false, {"https://203.0.113.7:8443"}},
      {"100.64.12.1", false, {}},   // carrier-grade NAT
      {"100.127.255.254", false, {}},
      {"192.168.0.1", false, {}},
      {"10.1.2.3", false, {}},
      {"172.20.0.1", false, {}},
      {"203.0.113.7", true, {}},  // the address is still recorded, but the last pass failed
  };
  for (const auto& c : cases) {
    Mapper m;
    EXPECT_THAT(m.mapper->publicEndpoints(), IsEmpty());
    m.router.externalIP = c.externalIP;
    m.request("start", true);
    if (c.failLater) {
      // The second pass fails in discovery, so the address from the first one stays in the status.
      // That alone must not be enough to publish it.
      m.network->locations.clear();
      m.request("start", true);
      EXPECT_EQ(m.mapper->current().externalIP, c.externalIP);
    }
    EXPECT_EQ(m.mapper->publicEndpoints(), c.expected) << c.externalIP;
  }
}

// The external port falls back to the HTTPS port when none is given. Without an HTTPS port the
// result is null, even with an external port of 9000.
TEST(AgentUPnPPortMapper, IsMadeOnlyWhenSwitchedOnWithHTTPS) {
  const auto network = std::make_shared<ScriptedUPnPNetwork>();
  EXPECT_EQ(AgentUPnPPortMapper::make(false, std::nullopt, 8443, network, nullptr), nullptr);
  EXPECT_EQ(AgentUPnPPortMapper::make(true, 9000, std::nullopt, network, nullptr), nullptr);
  const auto same = AgentUPnPPortMapper::make(true, std::nullopt, 8443, network, nullptr);
  // ASSERT ends the test here on null, as the lines below dereference the pointer.
  ASSERT_NE(same, nullptr);
  // Before the first pass the status holds the switch and the two ports, with the other fields at
  // their defaults.
  AgentUPnPStatus initial;
  initial.enabled = true;
  initial.externalPort = 8443;
  initial.internalPort = 8443;
  EXPECT_EQ(same->current(), initial);
  const auto other = AgentUPnPPortMapper::make(true, 9000, 8443, network, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->current().externalPort, 9000);
  EXPECT_EQ(other->current().internalPort, 8443);
}

TEST(AgentUPnPPortMapper, DefaultInternalClientPrefersTheRouteTowardTheRouter) {
  // Toward 127.0.0.1 the system sends from 127.0.0.1.
  EXPECT_EQ(AgentUPnPPortMapper::defaultInternalClient("http://127.0.0.1:5000/ctl", {"10.0.0.2", "127.0.0.1"}),
            "127.0.0.1");
  // The sending address is not among the candidates, so the first candidate is used.
  EXPECT_EQ(AgentUPnPPortMapper::defaultInternalClient("http://127.0.0.1:5000/ctl", {"10.0.0.2"}), "10.0.0.2");
  // The .invalid domain is reserved and does not resolve, so there is no route to go by and the
  // first candidate is used.
  EXPECT_EQ(AgentUPnPPortMapper::defaultInternalClient("http://router.invalid/ctl", {"10.0.0.3"}), "10.0.0.3");
  EXPECT_EQ(AgentUPnPPortMapper::defaultInternalClient("http://127.0.0.1/ctl", {}), std::nullopt);
}

}  // namespace agent_u_pn_p_port_mapper_test
}  // namespace kestrova
