#include "phone/lan/DirectLanContentAnswerChecks.h"

#include <gtest/gtest.h>

#include <fstream>
#include <system_error>

#include "phone/lan/DirectLanContentDownloadRestart.h"
#include "phone/lan/DirectLanSnapshotDownloaderError.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace direct_lan_content_answer_checks_test {

// What a call threw, as the message the user would see ("" for nothing, "restart" for the signal).
template <class Call>
std::string outcome(Call call) {
  try {
    call();
    return "";
  } catch (const DirectLanContentDownloadRestart&) {
    return "restart";
  } catch (const DirectLanSnapshotDownloaderError& error) {
    return error.what();
  }
}

TEST(DirectLanContentAnswerChecks, ValidatesTheContentRangeOfA206) {
  struct Case {
    std::optional<std::string> header;
    std::int64_t expectedStart;
    std::int64_t expectedSize;
    bool passes;
  };
  const Case cases[] = {
      {"bytes 0-4/100", 0, 100, true},  // the body's length is compared elsewhere
      {"bytes 0-99/*", 0, 100, true},
      {"bytes 0-99/250", 0, 0, true},
      {"bytes 5-4/100", 5, 100, true},  // the grammar, not the range's order, is checked here
      {"bytes 1-99/100", 0, 100, false},
      {"bytes 0-99/250", 0, 100, false},
      {"bytes 0-99/100 ", 0, 100, false},
      {"Bytes 0-99/100", 0, 100, false},
      {"bytes=0-99/100", 0, 100, false},
      {"bytes -5/100", 0, 100, false},
      {"bytes 0-99/99999999999999999999", 0, 100, false},
      {std::nullopt, 0, 100, false},
  };
  for (const auto& c : cases) {
    const auto thrown = outcome([&] { DirectLanContentAnswerChecks::validateContentRange(c.header, c.expectedStart, c.expectedSize); });
    const std::string expected =
        c.passes ? "" : DirectLanSnapshotDownloaderError::invalidContentRange(c.header.value_or("")).what();
    EXPECT_EQ(thrown, expected) << c.header.value_or("(none)");
  }
}

TEST(DirectLanContentAnswerChecks, MapsAFailedStatus) {
  DirectLanEndpointConfig direct;
  direct.baseURL = "https://mac.test:8443";
  DirectLanEndpointConfig relayed = direct;
  relayed.relayTransport = DirectRelayEndpointConfig{"https://relay.test", "t1", DeviceID("mac-1"), std::nullopt, 2};
  const std::string url = "https://mac.test:8443/kestrova/v1/files/a/content";

  struct Case {
    const char* name;
    int status;
    bool ranged;
    bool throughRelay;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string expected;
  };
  const std::string path = "/kestrova/v1/files/a/content";
  const Case cases[] = {
      {"206", 206, true, false, {}, ""},
      {"200", 200, false, true, {}, ""},
      {"416 to a ranged request", 416, true, false, {}, "restart"},
      {"416 without Range", 416, false, false, {}, DirectLanSnapshotDownloaderError::invalidHTTPStatus(416, path).what()},
      {"429 direct", 429, true, false, {}, DirectLanSnapshotDownloaderError::invalidHTTPStatus(429, path).what()},
      {"429 relay with counts", 429, true, true,
       {{"X-Kestrova-Relay-Relayed-Bytes", "700"}, {"X-Kestrova-Relay-Byte-Limit", "900"}},
       DirectLanSnapshotDownloaderError::relayQuotaExceeded(path, 700, 900).what()},
      {"429 relay without counts", 429, true, true, {}, DirectLanSnapshotDownloaderError::relayQuotaExceeded(path, {}, {}).what()},
      {"429 relay, bad count", 429, false, true, {{"X-Kestrova-Relay-Relayed-Bytes", "many"}},
       DirectLanSnapshotDownloaderError::relayQuotaExceeded(path, {}, {}).what()},
      {"304", 304, false, false, {}, DirectLanSnapshotDownloaderError::invalidHTTPStatus(304, path).what()},
      {"500", 500, true, true, {}, DirectLanSnapshotDownloaderError::invalidHTTPStatus(500, path).what()},
  };
  for (const auto& c : cases) {
    DirectLanURLRequest request{url};
    if (c.ranged) request.setValue("Range", "bytes=10-");
    const DirectLanHTTPResponse response{url, c.status, c.headers};
    EXPECT_EQ(outcome([&] {
                DirectLanContentAnswerChecks::throwForFailedContentStatus(response, request, "files/a/content",
                                                                          c.throughRelay ? relayed : direct);
              }),
              c.expected)
        << c.name;
  }
  DirectLanURLRequest noURL;
  EXPECT_EQ(outcome([&] {
              DirectLanContentAnswerChecks::throwForFailedContentStatus(DirectLanHTTPResponse{"", 404, {}}, noURL,
                                                                        "files/b/content", direct);
            }),
            DirectLanSnapshotDownloaderError::invalidHTTPStatus(404, "files/b/content").what());
}

TEST(DirectLanContentAnswerChecks, ReadsAndRemovesPartialFiles) {
  testing::TemporaryFolder folder;
  const auto partial = folder.write("a.bin.part", "12345");
  const auto metadata = folder.write("a.bin.part.meta", "{}");
  EXPECT_EQ(DirectLanContentAnswerChecks::fileSize(partial), 5);
  EXPECT_THROW(DirectLanContentAnswerChecks::fileSize(folder / "missing"), std::system_error);
  DirectLanContentAnswerChecks::removePartial(partial, metadata);
  EXPECT_FALSE(std::filesystem::exists(partial));
  EXPECT_FALSE(std::filesystem::exists(metadata));
  DirectLanContentAnswerChecks::removePartial(partial, metadata);  // nothing left: nothing happens
}

}  // namespace direct_lan_content_answer_checks_test
}  // namespace kestrova
