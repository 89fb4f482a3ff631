// The engine's item-mutation transport against a scripted computer on 127.0.0.1: a plain pairing
// stored in a test app group, the real route executor (its probe answering at once) and the real
// mutation client, so what travels is what the phone sends and what comes back is what the engine
// sorts.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "phone/connectivity/ManualNetworkPathSource.h"
#include "phone/lan/DirectLanAppGroupConfigKeys.h"
#include "core/files/DirectLanDeletedItemResult.h"
#include "core/files/DirectLanFileResultFormat.h"
#include "core/files/DirectLanMovedItemResult.h"
#include "phone/lan/DirectLanMutationClientError.h"
#include "phone/v3client/DirectLanV3ItemMutations.h"
#include "phone/v3client/V3MutationFailure.h"
#include "platform/json/Json.h"
#include "platform/keystore/FileKeyStore.h"
#include "platform/net/URLError.h"
#include "support/SpawnedAgent.h"
#include "support/StubHTTPServer.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace direct_lan_v3_item_mutations_test {

using Keys = DirectLanAppGroupConfigKeys;
using Answer = testing::StubHTTPServer::Answer;

// The seq is fixed, so an effect built for the answer equals the one the test expects back.
V3MutationEffect effectOn(const std::string& itemID, V3ChangeOp op) {
  return V3MutationEffect{.op = op, .itemID = ItemID(itemID), .seq = 41};
}

// Encodes the result type in the shared file result format instead of spelling out JSON by hand.
// The parent and name are fixed whatever the move asked for; the first test moves to another
// folder and still gets these, as it only looks at the requests. Without an effect the call is
// expected to give nullopt.
std::string movedBody(const std::string& itemID, std::optional<V3MutationEffect> effect) {
  return Json::encode(DirectLanMovedItemResult{.itemID = ItemID(itemID),
                                               .parentID = ItemID("folder-2"),
                                               .name = "renamed.txt",
                                               .updatedAt = dates::fromWholeSeconds(1'800'000'000),
                                               .effect = std::move(effect)},
                      directLanFileResultFormat());
}

std::string deletedBody(const std::string& itemID, std::optional<V3MutationEffect> effect) {
  return Json::encode(DirectLanDeletedItemResult{.itemID = ItemID(itemID),
                                                 .deletedAt = dates::fromWholeSeconds(1'800'000'000),
                                                 .disposition = std::string(DirectLanDeletedItemResult::trashedDisposition),
                                                 .effect = std::move(effect)},
                      directLanFileResultFormat());
}

// Members are built from top to bottom and rely on it: the folders and the key store need the
// temporary folder, and the defaults need both the scope and the folders.
class DirectLanV3ItemMutationsTest : public ::testing::Test {
 protected:
  testing::TemporaryFolder folder;
  UserDefaultsFolders folders{folder / "config", folder / "data"};
  std::shared_ptr<KeyStore> keyStore = std::make_shared<FileKeyStore>(folder / "keys");
  OriginScope scope{"origin-mac", "group.com.norrit.tovrel"};
  std::shared_ptr<UserDefaults> defaults = scope.defaults(folders);
  ManualNetworkPathSource pathSource;
  std::shared_ptr<DirectRouteBackgroundQueue> background = std::make_shared<DirectRouteBackgroundQueue>();
  // Looked up anew for each request, so a test can change the answers while the server runs. It
  // must be set before the first request, since calling an empty std::function throws.
  std::function<Answer(const testing::StubHTTPServer::Request&)> answer;
  // Declared after the function its handler calls, and therefore destroyed before it.
  testing::StubHTTPServer computer{[this](const testing::StubHTTPServer::Request& request) { return answer(request); }};

  // Stores the pairing under the same scope and folders that mutations() reads its configuration
  // from; the token comes back in the tests as the header "Bearer secret".
  void SetUp() override {
    pathSource.set(true, "wifi-1", false, false);
    defaults->setString(Keys::endpointURL, computer.url(""));
    defaults->setString(Keys::bearerToken, "secret");
  }
  // Finishes queued work while the fixture's members still exist; they are destroyed only after
  // TearDown.
  void TearDown() override { background->drain(); }

  // A transport of its own for every call, so no route outcome is remembered from an earlier case.
  DirectLanV3ItemMutations mutations() {
    DirectLanAppGroupRouteExecutor::Options options;
    // A new cache each time forgets earlier routes, and the probe returns true without touching
    // the network, so no probe appears among the computer's requests.
    options.manager = std::make_shared<OriginRouteManager>(std::make_shared<OriginRouteCache>(), pathSource,
                                                           [](const std::string&, double, std::stop_token) { return true; });
    // Shared by the transports of a test, so one drain in TearDown covers them together.
    options.background = background;
    options.endpointListRefresher = std::make_shared<DirectEndpointListRefresher>();
    options.credentialsRefresher = std::make_shared<DirectRelayCredentialsRefresher>();
    return DirectLanV3ItemMutations(DirectLanAppGroupConfigReader::forScope(scope, keyStore, folders), options);
  }
};

TEST_F(DirectLanV3ItemMutationsTest, SendsEachItemAsOneEncodedSegmentAndAMoveAsItsTwoMembers) {
  struct Case {
    std::string itemID;
    std::string path;  // as it reaches the computer
  };
  // Left as they are, "/" would split the identifier into two path segments, "?" would start a
  // query and "#" a fragment. The last case shows that letters, digits, "-" and "_" are not
  // encoded.
  const Case cases[] = {
      {"docs/a.txt", "/kestrova/v1/items/docs%2Fa.txt"},
      {"what?now", "/kestrova/v1/items/what%3Fnow"},
      {"take#2", "/kestrova/v1/items/take%232"},
      {"Plain-item_09", "/kestrova/v1/items/Plain-item_09"},
  };
  for (const auto& c : cases) {
    // Captures the current case by reference, which holds because both calls return before the
    // loop moves on and the next round replaces the function.
    answer = [&](const testing::StubHTTPServer::Request& request) {
      return Answer{.body = request.method == "PATCH" ? movedBody(c.itemID, std::nullopt) : deletedBody(c.itemID, std::nullopt)};
    };
    // The server keeps the requests of earlier cases, so this case's own begin at this index: 0
    // for the first, 2 for the second.
    const auto before = computer.requests().size();
    // The parent stays, only the name changes: both members travel all the same.
    mutations().move(ItemID(c.itemID), ItemID("folder/1"), "new name?.txt");
    mutations().deleteItem(ItemID(c.itemID));

    const auto sent = computer.requests();
    // Has to stop the test on a mismatch, because the lines below index two entries past the
    // earlier ones.
    ASSERT_EQ(sent.size(), before + 2) << c.itemID;
    const auto& move = sent[before];
    EXPECT_EQ(move.method, "PATCH") << c.itemID;
    EXPECT_EQ(move.target, c.path);
    EXPECT_EQ(move.headers.at("authorization"), "Bearer secret") << c.itemID;
    const auto body = nlohmann::json::parse(move.body);
    // Comparing the whole set catches an extra member as well as a missing one, whatever their
    // order.
    std::set<std::string> members;
    for (const auto& member : body.items()) members.insert(member.key());
    EXPECT_EQ(members, (std::set<std::string>{"parentID", "name"})) << move.body;
    // In the body the identifier and the name travel as plain text; percent-encoding belongs to
    // the path alone. A missing member would read as "" and fail here.
    EXPECT_EQ(body.value("parentID", ""), "folder/1");
    EXPECT_EQ(body.value("name", ""), "new name?.txt");

    const auto& removal = sent[before + 1];
    EXPECT_EQ(removal.method, "DELETE") << c.itemID;
    EXPECT_EQ(removal.target, c.path);
    EXPECT_EQ(removal.body, "") << c.itemID;
  }
}

// Runs a move and a delete for each row. Rows without a failure compare the returned effect; the
// others check both how the engine sorts the exception and which exception it was, since several
// causes can be sorted alike.
TEST_F(DirectLanV3ItemMutationsTest, GivesTheAnswersEffectAndPassesFailuresForTheEngineToSort) {
  const std::string itemID = "docs/a.txt";
  const V3MutationEffect movedEffect = effectOn(itemID, V3ChangeOp::moved);
  const V3MutationEffect deletedEffect = effectOn(itemID, V3ChangeOp::deleted);
  // JSON reads "\/" as "/", so the identifier is the "docs/a.txt" the calls are made for.
  const std::string conflictBody =
      R"({"status":"conflict","itemID":"docs\/a.txt","baseContentHash":"old","currentContentHash":"new","reason":"changed on the computer"})";
  struct Case {
    const char* name;
    Answer moveAnswer;
    Answer deleteAnswer;
    bool unreachable = false;  // nothing listens at the stored address
    // Left empty in a row that succeeds, it means the answer carried no effect and the call must
    // return nullopt.
    std::optional<V3MutationEffect> moveEffect{};
    std::optional<V3MutationEffect> deleteEffect{};
    std::optional<V3MutationFailure> failure{};  // both calls fail so
    // Must be set whenever failure is: it is called for each expected failure, and an empty
    // function would throw out of the handler.
    std::function<bool(const std::exception_ptr&)> failedAs{};
  };
  // Builds a check that rethrows the stored exception to learn its type; another type gives false
  // instead of escaping. The status is captured by value because the check outlives this call.
  const auto httpStatus = [](int status) {
    return [status](const std::exception_ptr& error) {
      try {
        std::rethrow_exception(error);
      } catch (const DirectLanMutationClientError& caught) {
        return caught.errorCase() == DirectLanMutationClientError::Case::invalidHTTPStatus && caught.statusCode() == status;
      } catch (...) {
        return false;
      }
    };
  };
  const auto mutationCase = [](DirectLanMutationClientError::Case expected) {
    return [expected](const std::exception_ptr& error) {
      try {
        std::rethrow_exception(error);
      } catch (const DirectLanMutationClientError& caught) {
        return caught.errorCase() == expected;
      } catch (...) {
        return false;
      }
    };
  };
  // With no connection there is no answer to judge, so the network's URLError is expected as it
  // is, not turned into a mutation client error.
  const auto cannotConnect = [](const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const URLError& caught) {
      return caught.code() == URLErrorCode::cannotConnectToHost;
    } catch (...) {
      return false;
    }
  };
  // A 409 with a conflict body is expected as the client's own conflict case, while 404, 403, 429
  // and 503 keep their status and are told apart by classifyMutationFailure. The unreadable row
  // uses cut-off JSON for the move and an array for the delete; both count as an invalid response.
  const Case cases[] = {
      {"effects", {.body = movedBody(itemID, movedEffect)}, {.body = deletedBody(itemID, deletedEffect)}, false,
       movedEffect, deletedEffect},
      {"no effects", {.body = movedBody(itemID, std::nullopt)}, {.body = deletedBody(itemID, std::nullopt)}},
      {"gone", {.status = 404, .body = "{}"}, {.status = 404, .body = "{}"}, false, {}, {},
       V3MutationFailure::alreadyGone, httpStatus(404)},
      {"conflict", {.status = 409, .body = conflictBody}, {.status = 409, .body = conflictBody}, false, {}, {},
       V3MutationFailure::conflict, mutationCase(DirectLanMutationClientError::Case::conflict)},
      {"forbidden", {.status = 403, .body = "{}"}, {.status = 403, .body = "{}"}, false, {}, {},
       V3MutationFailure::refused, httpStatus(403)},
      {"rate limited", {.status = 429, .body = "{}"}, {.status = 429, .body = "{}"}, false, {}, {},
       V3MutationFailure::transient, httpStatus(429)},
      // A server error moves the executor on to the next route; with none left the last answer
      // comes back, and the engine takes the computer for out of reach.
      {"server error", {.status = 503, .body = "{}"}, {.status = 503, .body = "{}"}, false, {}, {},
       V3MutationFailure::offline, httpStatus(503)},
      {"unreadable answer", {.body = "{\"status\":"}, {.body = "[]"}, false, {}, {}, V3MutationFailure::transient,
       mutationCase(DirectLanMutationClientError::Case::invalidResponse)},
      {"nothing listening", {}, {}, true, {}, {}, V3MutationFailure::offline, cannotConnect},
  };
  for (const auto& c : cases) {
    answer = [&](const testing::StubHTTPServer::Request& request) {
      return request.method == "PATCH" ? c.moveAnswer : c.deleteAnswer;
    };
    // Written for each row, so the unreachable address does not linger, and before the calls
    // below, which build their transports from the stored settings only when invoked.
    defaults->setString(Keys::endpointURL, c.unreachable ? "http://127.0.0.1:" + std::to_string(testing::freeLoopbackPort())
                                                         : computer.url(""));
    const auto before = computer.requests().size();
    // Wrapped in functions so that building the transport and calling it both happen inside the
    // try block below.
    const std::function<std::optional<V3MutationEffect>()> calls[] = {
        [&] { return mutations().move(ItemID(itemID), ItemID("folder-2"), "renamed.txt"); },
        [&] { return mutations().deleteItem(ItemID(itemID)); },
    };
    // Same order as the calls: index 0 is the move, 1 the delete.
    const std::optional<V3MutationEffect> expectedEffects[] = {c.moveEffect, c.deleteEffect};
    for (int call = 0; call < 2; ++call) {
      const char* which = call == 0 ? " move" : " delete";
      try {
        const auto effect = calls[call]();
        EXPECT_FALSE(c.failure) << c.name << which << " did not fail";
        EXPECT_EQ(effect, expectedEffects[call]) << c.name << which;
      } catch (...) {
        const auto error = std::current_exception();
        // Stops the test when a row that should succeed throws, naming the row; going on would
        // dereference an empty failure.
        ASSERT_TRUE(c.failure) << c.name << which << " failed";
        EXPECT_EQ(classifyMutationFailure(error), *c.failure) << c.name << which;
        EXPECT_TRUE(c.failedAs(error)) << c.name << which;
      }
    }
    // One request a call: the transport itself never tries again.
    EXPECT_EQ(computer.requests().size() - before, c.unreachable ? 0u : 2u) << c.name;
  }
}

}  // namespace direct_lan_v3_item_mutations_test
}  // namespace kestrova
