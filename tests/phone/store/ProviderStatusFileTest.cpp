/*
 * Checks how the provider status is kept as one JSON file per container folder, and how the status
 * record changes in memory. The fixture gives each test an empty temporary home and a container
 * path below it that does not exist yet, so update must cope with a missing folder. File tests run
 * update with a change function, then compare what it returned with what read finds on disk. The
 * record tests need no file: they call recordCompleted and refresh directly. The last test goes
 * through the sink and reads the result back with the same read function.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "phone/store/ProviderStatusFile.h"
#include "phone/store/ProviderStatusFileSink.h"
#include "phone/store/ProviderStoreTestSupport.h"
#include "platform/files/WholeFile.h"
#include "platform/json/JsonError.h"

namespace kestrova {
namespace provider_status_file_test {

namespace fs = std::filesystem;

// A fixed time keeps the expected JSON exact. The file counts seconds from the start of 2001
// rather than 1970, so 1,750,000,000 is written as 1,750,000,000 - 978,307,200 = 771,692,800.
const Date kNow{std::chrono::seconds(1'750'000'000)};

Uuid numbered(int number) {
  char text[40];
  // The number is padded to twelve digits, so 7 ends in 000000000007 and the text has the 36
  // characters a UUID needs; value() relies on that shape.
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", number);
  return Uuid::fromString(text).value();
}

std::vector<Uuid> numberedList(std::initializer_list<int> numbers) {
  std::vector<Uuid> ids;
  for (const int number : numbers) ids.push_back(numbered(number));
  return ids;
}

struct StatusFile : ::testing::Test {
  testing::TemporaryFolder home;
  fs::path container = home.path() / "group.test";
};

TEST_F(StatusFile, UpdateStartsFreshStampsTheGivenDateAndWritesSortedCompactJson) {
  EXPECT_FALSE(ProviderStatusFile::read(container).has_value());

  const auto written = ProviderStatusFile::update(container, kNow, [](ProviderStatus& status) {
    // This date is meant to be lost: update stamps its own date after the change has run, so the
    // expected status below holds kNow and not 5 seconds.
    status.updatedAt = Date(std::chrono::seconds(5));
    status.lastPullError = "HTTP 503 / relay";
    status.routeKind = "lan";
  });

  EXPECT_EQ(written, (ProviderStatus{.updatedAt = kNow, .lastPullError = "HTTP 503 / relay", .routeKind = "lan"}));
  EXPECT_EQ(ProviderStatusFile::read(container), written);
  EXPECT_EQ(ProviderStatusFile::url(container), container / "provider-status.json");
  EXPECT_EQ(fs::status(ProviderStatusFile::url(container)).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  // The exact text pins the format: keys in alphabetical order, no spaces, the slash escaped, and
  // the unset server anchor left out rather than written as null.
  EXPECT_EQ(WholeFile::read(ProviderStatusFile::url(container)),
            R"({"completedRequestIDs":[],"knownItemCount":0,"lastPullError":"HTTP 503 \/ relay",)"
            R"("listedFolderCount":0,"needsRepair":false,"routeKind":"lan","updatedAt":771692800})");

  // The next update starts from what is stored.
  const auto next = ProviderStatusFile::update(container, kNow + std::chrono::seconds(1),
                                               [](ProviderStatus& status) { status.needsRepair = true; });
  EXPECT_EQ(next.routeKind, "lan");
  EXPECT_TRUE(next.needsRepair);
}

TEST_F(StatusFile, ADamagedFileFailsToReadAndIsReplacedByTheNextUpdate) {
  // An output stream creates a file but not its folder, so the container must exist before the
  // damage is written.
  fs::create_directories(container);
  // The first text is not JSON at all. The second is valid JSON but lacks the other required keys,
  // and it must fail just the same instead of being filled with defaults.
  for (const char* damage : {"{not json", R"({"updatedAt":1})"}) {
    // The stream is a temporary that closes at the end of the statement, so the damage is on disk
    // before read looks at it.
    std::ofstream(ProviderStatusFile::url(container)) << damage;
    EXPECT_THROW(ProviderStatusFile::read(container), JsonError) << damage;
    const auto written = ProviderStatusFile::update(container, kNow, [](ProviderStatus&) {});
    EXPECT_EQ(written, ProviderStatus{.updatedAt = kNow}) << damage;
    EXPECT_EQ(ProviderStatusFile::read(container), written) << damage;
  }
}

TEST_F(StatusFile, AFailingChangeWritesNothing) {
  ProviderStatusFile::update(container, kNow, [](ProviderStatus& status) { status.knownItemCount = 3; });
  // The count is set to 99 before the throw, so a 3 read back afterwards shows that the changed
  // status never reached the file.
  EXPECT_THROW(ProviderStatusFile::update(container, kNow, [](ProviderStatus& status) {
    status.knownItemCount = 99;
    throw std::runtime_error("no");
  }),
               std::runtime_error);
  EXPECT_EQ(ProviderStatusFile::read(container)->knownItemCount, 3);
}

TEST(ProviderStatusRecord, RecordingCompletedRequestsMovesRepeatsToTheNewestEndAndKeepsTheLimit) {
  // A completed ID is first taken out of the old list and then appended. With 1, 2, 3 stored and
  // 4, 1 completed, 2, 3 remain and the result is 2, 3, 4, 1. The limit then cuts from the front,
  // where the oldest are, and a limit of zero or less leaves nothing.
  const struct {
    const char* label;
    std::vector<Uuid> before;
    std::vector<Uuid> completed;
    std::int64_t limit;
    std::vector<Uuid> after;
  } cases[] = {
      {"repeat moves to the end", numberedList({1, 2, 3}), numberedList({2}), 64, numberedList({1, 3, 2})},
      {"several, in their order", numberedList({1, 2, 3}), numberedList({4, 1}), 64, numberedList({2, 3, 4, 1})},
      {"oldest dropped", numberedList({1, 2, 3}), numberedList({4}), 3, numberedList({2, 3, 4})},
      {"limit 0 empties", numberedList({1, 2}), numberedList({3}), 0, {}},
      {"negative limit empties", numberedList({1, 2}), numberedList({3}), -5, {}},
  };
  for (const auto& c : cases) {
    ProviderStatus status{.completedRequestIDs = c.before};
    status.recordCompleted(c.completed, c.limit);
    EXPECT_EQ(status.completedRequestIDs, c.after) << c.label;
  }

  // Fills the list exactly to the limit of 64, so that adding number 65 must push out number 1 and
  // leave 2 at the front.
  ProviderStatus full;
  for (int number = 1; number <= 64; ++number) full.completedRequestIDs.push_back(numbered(number));
  full.recordCompleted({numbered(65)}, ProviderStatusFile::completedRequestIDLimit);
  EXPECT_EQ(full.completedRequestIDs.size(), 64u);
  EXPECT_EQ(full.completedRequestIDs.front(), numbered(2));
  EXPECT_EQ(full.completedRequestIDs.back(), numbered(65));
}

TEST(ProviderStatusRecord, RefreshCopiesTheIndexCountsAndAnchor) {
  auto index = SQLiteProviderLocalIndex::inMemory(0);
  index->upsertKnown({testing::folderRecord("F", "root", "F"), testing::fileRecord("a", "F", "a")});
  index->beginListing(ItemID("F"));

  // Starting from stale values shows that refresh overwrites them: 9 becomes 2 for the folder and
  // the file, and the old anchor is cleared because the index has none yet.
  ProviderStatus status{.serverAnchor = "old:1", .knownItemCount = 9, .listedFolderCount = 9};
  status.refresh(*index);
  EXPECT_EQ(status.knownItemCount, 2);
  EXPECT_EQ(status.listedFolderCount, 0);  // a listing only begun is not listed
  EXPECT_EQ(status.serverAnchor, std::nullopt);

  index->apply(V3ChangesResponse{.anchor = V3Anchor("e1", 12)});
  status.refresh(*index);
  EXPECT_EQ(status.serverAnchor, "e1:12");
}

TEST_F(StatusFile, TheSinkWritesTheFileOfItsContainer) {
  ProviderStatusFileSink sink(container);
  // The sink is given a finished status and no separate date, so the updatedAt set here must come
  // back unchanged.
  const ProviderStatus status{.updatedAt = kNow, .knownItemCount = 4, .completedRequestIDs = numberedList({7})};
  sink.write(status);
  EXPECT_EQ(ProviderStatusFile::read(container), status);
}

}  // namespace provider_status_file_test
}  // namespace kestrova
