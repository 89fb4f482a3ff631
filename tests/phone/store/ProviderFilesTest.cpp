/*
 * Checks the JSON files for provider requests and provider status: their names, the exact bytes
 * written and the input that is refused. Both types pass through providerFileFormat() in the
 * encoded() and decoded() helpers. The two fixture tests compare an encoding with a stored file
 * byte for byte, decode that file back, and then try short inline texts with absent, null and
 * unknown members. Dates are stored as seconds since 2001, hence since2001().
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "phone/store/ProviderFileFormat.h"
#include "phone/store/ProviderRequest.h"
#include "phone/store/ProviderStatus.h"
#include "platform/json/Json.h"

namespace kestrova {
namespace provider_files_test {

const std::string fixtureDir = std::string(KESTROVA_FIXTURES_DIR) + "/v3";

// Binary mode keeps line ends as they are on disk, which the byte comparison needs. A file that
// cannot be opened yields an empty string, so the failure shows up in the comparison.
std::string fixture(const std::string& name) {
  std::ifstream file(fixtureDir + "/" + name, std::ios::binary);
  std::stringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

Uuid uuid(std::string_view text) { return Uuid::fromString(text).value(); }

Date since2001(double seconds) { return dates::fromSecondsSince2001(seconds).value(); }

template <class T>
std::string encoded(const T& value) {
  return Json::encode(value, providerFileFormat());
}

template <class T>
T decoded(std::string_view text) {
  return Json::decode<T>(text, providerFileFormat());
}

// The identifier is given in lower case, while the expected file names and JSON carry it in upper
// case.
ProviderRequest pullRequest(Date createdAt) {
  return ProviderRequest{.id = uuid("9b2e7c4a-1d3f-4a5b-9c8d-7e6f5a4b3c2d"), .kind = ProviderRequestKind::pull,
                         .createdAt = createdAt};
}

TEST(ProviderRequest, FileNameIsThirteenDigitMillisecondsThenTheUpperCaseIdentifier) {
  using std::chrono::microseconds;
  // Microseconds are cut to whole milliseconds: 12'345'600 gives 12345. Times before 1970 all
  // become zero. Padding to thirteen digits makes text order follow time order, and a time that
  // needs fourteen digits is not shortened.
  const struct {
    Date createdAt;
    const char* prefix;
  } cases[] = {
      {Date(microseconds(-1)), "0000000000000"},            // before 1970
      {Date(microseconds(-5'000'000'000)), "0000000000000"},
      {Date(microseconds(0)), "0000000000000"},
      {Date(microseconds(999'999)), "0000000000999"},       // floor, not round
      {Date(microseconds(12'345'600)), "0000000012345"},
      {dates::parseISO8601("2001-09-09T01:46:40Z").value(), "1000000000000"},
      {dates::parseISO8601("2286-11-20T17:46:39Z").value(), "9999999999000"},
      {dates::parseISO8601("2286-11-20T17:46:40Z").value(), "10000000000000"},  // kept whole
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pullRequest(c.createdAt).fileName(), std::string(c.prefix) + "-9B2E7C4A-1D3F-4A5B-9C8D-7E6F5A4B3C2D.json")
        << c.prefix;
  }
  EXPECT_EQ(ProviderRequest::directoryName, "provider-requests");
  EXPECT_EQ(ProviderStatus::fileName, "provider-status.json");
}

TEST(ProviderRequest, MatchesTheFixtureAndLeavesOutAbsentReveal) {
  V3ItemRecord file{.itemID = ItemID("item-a"), .parentID = ItemID("item-d"), .rootID = RootID("r1"), .name = "Notes.txt",
                    .kind = V3ItemKind::file, .size = 5, .modifiedAt = 1718300000, .generation = 2, .seq = 8};
  // The folder sets childCount and folderVersion but no size, and the file the reverse, so the
  // fixture covers both shapes of a record.
  V3ItemRecord folder{.itemID = ItemID("item-d"), .parentID = ItemID("item-root"), .rootID = RootID("r1"), .name = "Docs",
                      .kind = V3ItemKind::folder, .modifiedAt = 1718300000, .generation = 1, .seq = 8, .childCount = 1,
                      .folderVersion = V3FolderVersion("ep", 8)};
  const ProviderRequest reveal{.id = uuid("9B2E7C4A-1D3F-4A5B-9C8D-7E6F5A4B3C2D"), .kind = ProviderRequestKind::reveal,
                               .createdAt = since2001(740000000.25),
                               .reveal = V3SearchHit{file, {ItemID("item-d"), ItemID("item-root")}},
                               .revealAncestors = std::vector<V3ItemRecord>{folder}};
  const std::string bytes = fixture("provider-request-reveal.json");
  EXPECT_EQ(encoded(reveal), bytes);
  EXPECT_EQ(decoded<ProviderRequest>(bytes), reveal);
  // 2001 began 978307200 seconds after 1970, so 740000000.25 becomes 1718307200.25 seconds, or
  // 1718307200250 milliseconds.
  EXPECT_EQ(reveal.fileName(), "1718307200250-9B2E7C4A-1D3F-4A5B-9C8D-7E6F5A4B3C2D.json");

  // Half a second before 2001 keeps its sign and fraction. The unset reveal members are left out,
  // not written as null.
  const ProviderRequest pull = pullRequest(since2001(-0.5));
  EXPECT_EQ(encoded(pull), R"({"createdAt":-0.5,"id":"9B2E7C4A-1D3F-4A5B-9C8D-7E6F5A4B3C2D","kind":"pull"})");
  // Reading is more lenient than writing: a lower-case identifier, explicit nulls and an unknown
  // member still give the same request.
  EXPECT_EQ(decoded<ProviderRequest>(R"({"createdAt":-0.5,"id":"9b2e7c4a-1d3f-4a5b-9c8d-7e6f5a4b3c2d","kind":"pull",)"
                                     R"("reveal":null,"revealAncestors":null,"extra":1})"),
            pull);

  // In turn: a kind in the wrong case, an unknown kind, an identifier without hyphens, a date
  // given as text, and no date at all.
  const char* const refused[] = {
      R"({"createdAt":0,"id":"9B2E7C4A-1D3F-4A5B-9C8D-7E6F5A4B3C2D","kind":"Pull"})",
      R"({"createdAt":0,"id":"9B2E7C4A-1D3F-4A5B-9C8D-7E6F5A4B3C2D","kind":"sync"})",
      R"({"createdAt":0,"id":"9B2E7C4A1D3F4A5B9C8D7E6F5A4B3C2D","kind":"pull"})",
      R"({"createdAt":"2024-01-01T00:00:00Z","id":"9B2E7C4A-1D3F-4A5B-9C8D-7E6F5A4B3C2D","kind":"pull"})",
      R"({"id":"9B2E7C4A-1D3F-4A5B-9C8D-7E6F5A4B3C2D","kind":"pull"})",
  };
  for (const char* text : refused) EXPECT_THROW(decoded<ProviderRequest>(text), JsonError) << text;
}

TEST(ProviderStatus, MatchesTheFixtureAndWritesOnlyPresentOptionals) {
  // The fractions .5 and .75 are exact in binary, so rounding cannot disturb the byte comparison.
  // The slash in lastPullError ties the fixture to the way the writer treats slashes.
  const ProviderStatus full{
      .updatedAt = since2001(737000000.5),
      .lastPullAt = since2001(736999999.75),
      .lastPullError = "HTTP 503 / relay",
      .serverAnchor = "ep:41",
      .knownItemCount = 12,
      .listedFolderCount = 3,
      .routeKind = "lan",
      .originIndex = V3IndexStatus{V3IndexState::ready, 12, 3},
      .completedRequestIDs = {uuid("6F1C2A9E-3B4D-4E5F-8A7B-0C1D2E3F4A5B"), uuid("00000000-0000-4000-8000-00000000000a")},
      .needsRepair = false,
  };
  const std::string bytes = fixture("provider-status.json");
  EXPECT_EQ(encoded(full), bytes);
  EXPECT_EQ(decoded<ProviderStatus>(bytes), full);

  // Zero counts, an empty list and the flag are still written, because only absent optionals are
  // dropped. The whole second is written as 1, without a decimal point.
  const ProviderStatus minimal{.updatedAt = since2001(1), .knownItemCount = 0, .listedFolderCount = 0,
                               .completedRequestIDs = {}, .needsRepair = true};
  EXPECT_EQ(encoded(minimal),
            R"({"completedRequestIDs":[],"knownItemCount":0,"listedFolderCount":0,"needsRepair":true,"updatedAt":1})");
  EXPECT_EQ(decoded<ProviderStatus>(R"({"completedRequestIDs":[],"knownItemCount":0,"listedFolderCount":0,)"
                                    R"("needsRepair":true,"updatedAt":1,"routeKind":null,"originIndex":null,"x":"y"})"),
            minimal);

  // These are the five members the minimal status writes. Each round takes one of them out of the
  // otherwise valid fixture, so a refusal can be put down to that member alone.
  for (const char* key : {"updatedAt", "knownItemCount", "listedFolderCount", "completedRequestIDs", "needsRepair"}) {
    const JsonValue parsed = JsonParser::parse(bytes);
    JsonValue::Object members;
    for (const auto& member : parsed.asObject()) {
      if (member.key != key) members.push_back(member);
    }
    const std::string without = JsonWriter::write(JsonValue::object(std::move(members)), providerFileFormat());
    EXPECT_THROW(decoded<ProviderStatus>(without), JsonError) << key;
  }
}

}  // namespace provider_files_test
}  // namespace kestrova
