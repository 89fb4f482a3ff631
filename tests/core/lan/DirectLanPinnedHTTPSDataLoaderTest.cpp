#include "core/lan/DirectLanPinnedHTTPSDataLoader.h"

#include <gtest/gtest.h>

#include "platform/net/URLError.h"
#include "support/SpawnedAgent.h"

namespace kestrova {
namespace {

TEST(DirectLanPinnedHTTPSDataLoader, RefusesWhatItCannotPinBeforeSendingAnything) {
  const DirectLanServerTrustPolicy pinned{std::string(64, 'a')};
  struct Case {
    std::string url;
    URLErrorCode code;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/kestrova/v2/pair", URLErrorCode::unsupportedURL},  // a body in clear: never
      {"not a url", URLErrorCode::badURL},
      {"https://127.0.0.1:" + std::to_string(testing::freeLoopbackPort()) + "/", URLErrorCode::cannotConnectToHost},
  };
  for (const auto& c : cases) {
    DirectLanURLRequest request;
    request.url = c.url;
    request.timeoutInterval = 5;
    try {
      DirectLanPinnedHTTPSDataLoader::responseData(request, Bytes{}, pinned);
      ADD_FAILURE() << c.url << " was loaded";
    } catch (const URLError& error) {
      EXPECT_EQ(error.code(), c.code) << c.url << ": " << error.what();
    }
  }
}

}  // namespace
}  // namespace kestrova
