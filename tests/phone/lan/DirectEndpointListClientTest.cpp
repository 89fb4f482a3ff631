// The address-list client against the agent's own executable and, for answers the agent never
// gives, a loader that answers in its place.

#include <gtest/gtest.h>

#include "phone/lan/DirectEndpointListClient.h"
#include "phone/lan/DirectEndpointListError.h"
#include "phone/lan/DirectEndpointListRules.h"
#include "phone/lan/DirectLanSnapshotDownloaderError.h"
#include "core/transport/DirectPairedRequestInMemorySequence.h"
#include "support/PairedPhone.h"

namespace kestrova {
namespace direct_endpoint_list_client_test {

// Stands in for the network: it answers each request with the chosen status and no body. The
// counter sits behind a shared pointer because loader() copies both fields into its lambda, so a
// test still reads the count through this struct after the client has used the copy.
struct AnsweringLoader {
  int status = 404;
  std::shared_ptr<int> requests = std::make_shared<int>(0);

  DirectLanDataLoader loader() const {
    return [status = status, requests = requests](const DirectLanURLRequest& request) {
      ++*requests;
      DirectLanLoadedResponse loaded;
      loaded.response.url = request.url;
      loaded.response.statusCode = status;
      loaded.response.headers = {{"Content-Type", "text/plain"}};
      return loaded;
    };
  }
};

TEST(DirectEndpointListClient, FetchesTheAgentsListAndReadsADirect404AsNotOffered) {
  testing::RunningAgent agent;
  ASSERT_TRUE(agent.ready()) << agent.problem();
  const testing::PairedPhone phone(agent);
  ASSERT_TRUE(phone.paired()) << phone.problem();
  const auto sequence = std::make_shared<DirectPairedRequestInMemorySequence>();

  const auto list = DirectEndpointListClient(phone.endpointConfig(), sequence).fetch();
  ASSERT_TRUE(list.has_value());
  EXPECT_FALSE(list->endpoints.empty());
  EXPECT_NO_THROW(DirectEndpointListRules::validate(*list));

  const AnsweringLoader missing;
  EXPECT_EQ(DirectEndpointListClient(phone.endpointConfig(), sequence, missing.loader()).fetch(), std::nullopt);
  EXPECT_EQ(*missing.requests, 1);

  // The same 404 must throw once a relay transport is set, with its status kept, so reading it as
  // "not offered" depends on the route and not on the status alone.
  auto throughRelay = phone.endpointConfig();
  throughRelay.relayTransport = DirectRelayEndpointConfig{"https://relay.example", "tunnel", DeviceID("mac-1"), "token", 2};
  try {
    DirectEndpointListClient(throughRelay, sequence, missing.loader()).fetch();
    ADD_FAILURE() << "a 404 through the relay read as no list";
  } catch (const DirectLanSnapshotDownloaderError& error) {
    EXPECT_EQ(error.statusCode(), 404);
  }

  const AnsweringLoader failing{500};
  EXPECT_THROW(DirectEndpointListClient(phone.endpointConfig(), sequence, failing.loader()).fetch(),
               DirectLanSnapshotDownloaderError);
  EXPECT_EQ(*failing.requests, 1);  // never repeated

  auto unsealed = phone.endpointConfig();
  unsealed.encryptedTransport.reset();
  const AnsweringLoader untouched;
  // The lambda turns the thrown error into a value that can be compared. If nothing is thrown, it
  // returns a different error, so the comparison fails instead of passing silently.
  EXPECT_EQ([&] {
    try {
      DirectEndpointListClient(unsealed, sequence, untouched.loader()).fetch();
    } catch (const DirectEndpointListError& error) {
      return error;
    }
    return DirectEndpointListError::invalidList("nothing thrown");
  }(), DirectEndpointListError::pairedTransportRequired());
  // A count of zero shows that the missing sealed transport is noticed before the loader is
  // called.
  EXPECT_EQ(*untouched.requests, 0);
}

}  // namespace direct_endpoint_list_client_test
}  // namespace kestrova
