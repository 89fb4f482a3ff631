// A served folder deleted and made again with other files while the agent runs, seen by a paired
// phone's V3 client: while the folder is missing the agent answers that the root is unavailable (not
// a 404, which a phone takes for an agent too old for V3), and once it is back the listing shows the
// new files only.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/transport/DirectPairedRequestInMemorySequence.h"
#include "core/v3/V3Error.h"
#include "phone/connectivity/ManualNetworkPathSource.h"
#include "phone/v3client/V3Client.h"
#include "phone/v3client/V3KeepAliveTransport.h"
#include "phone/v3client/V3NetworkHTTPExecutor.h"
#include "phone/v3client/V3TransportError.h"
#include "support/PairedPhone.h"
#include "support/RunningAgent.h"

namespace kestrova {
namespace v3_root_return_with_agent_test {

namespace fs = std::filesystem;

class V3RootReturnWithAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = std::make_unique<testing::RunningAgent>([](const testing::TemporaryFolder& home) {
      home.write("Served/old-a.txt", "a");
      home.write("Served/old-b.txt", "b");
      // No heartbeat comes while the test runs: only the agent's look for the folder can find it back.
      return std::vector<std::string>{"--heartbeat-interval", "3600"};
    });
    ASSERT_TRUE(agent_->ready()) << agent_->problem();
    phone_ = std::make_unique<testing::PairedPhone>(*agent_);
    ASSERT_TRUE(phone_->paired()) << phone_->problem();
    path_.set(true, "wifi-1", false, false);
    manager_ = std::make_unique<OriginRouteManager>(std::make_shared<OriginRouteCache>(), path_,
                                                    [](const std::string&, double, std::stop_token) { return true; });
    transport_ = std::make_shared<V3KeepAliveTransport>(
        V3RoutePlanner(std::make_shared<V3StaticRouteSource>(std::vector<V3RouteCandidate>{
                           V3RouteCandidate{V3RouteKind::lan, phone_->endpointConfig()}}),
                       *manager_),
        std::make_shared<V3NetworkHTTPExecutor>(*pool_), std::make_shared<DirectPairedRequestInMemorySequence>());
    client_ = std::make_unique<V3Client>(transport_);
  }

  // The names in the served root once the index is ready, or nothing while hello fails.
  std::optional<std::set<std::string>> rootNames(std::string& problem) {
    try {
      const auto hello = client_->hello();
      if (hello.index.state != V3IndexState::ready || hello.roots.empty()) return std::nullopt;
      std::set<std::string> names;
      for (const auto& child : client_->list(hello.roots[0].rootItemID, std::nullopt, 1000).items) names.insert(child.name);
      return names;
    } catch (const std::exception& error) {
      problem = error.what();
      return std::nullopt;
    }
  }

  bool eventuallyLists(const std::set<std::string>& expected, std::chrono::seconds limit) {
    std::string problem;
    std::optional<std::set<std::string>> names;
    const bool listed = testing::eventually(
        [&] {
          names = rootNames(problem);
          if (names == expected) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          return false;
        },
        limit);
    if (!listed) {
      std::string seen;
      for (const auto& name : names.value_or(std::set<std::string>{})) seen += name + " ";
      ADD_FAILURE() << "listed: " << seen << " last problem: " << problem << "\n" << agent_->log();
    }
    return listed;
  }

  std::unique_ptr<testing::RunningAgent> agent_;
  std::unique_ptr<testing::PairedPhone> phone_;
  ManualNetworkPathSource path_;
  std::unique_ptr<OriginRouteManager> manager_;
  std::shared_ptr<DirectLanKeepAlivePool> pool_ = DirectLanKeepAlivePool::make();
  std::shared_ptr<V3KeepAliveTransport> transport_;
  std::unique_ptr<V3Client> client_;
};

TEST_F(V3RootReturnWithAgentTest, AMissingRootIsUnavailableAndARecreatedOneListsOnlyItsNewFiles) {
  ASSERT_TRUE(eventuallyLists({"old-a.txt", "old-b.txt"}, std::chrono::seconds(60)));
  const fs::path served = agent_->home() / "Served";
  fs::remove_all(served);

  std::optional<V3ErrorCode> missingAnswer;
  std::string otherAnswer;
  testing::eventually(
      [&] {
        try {
          client_->hello();
        } catch (const V3Error& error) {
          missingAnswer = error.code;
          return true;
        } catch (const std::exception& error) {
          otherAnswer = error.what();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return false;
      },
      std::chrono::seconds(30));
  ASSERT_EQ(missingAnswer, V3ErrorCode::rootUnavailable) << otherAnswer << "\n" << agent_->log();

  fs::create_directories(served);
  agent_->home().write("Served/new-c.txt", "c");
  // Long before the next heartbeat: the folder's return is looked for, not waited for.
  EXPECT_TRUE(eventuallyLists({"new-c.txt"}, std::chrono::seconds(120)));
}

}  // namespace v3_root_return_with_agent_test
}  // namespace kestrova
