/*
 * Follows a provider request from a JSON file in a container folder to a handler call.
 * ProviderRequestFiles writes, names and lists the files, ProviderRequestInbox::drain passes them
 * to a handler, and a ledger of processed ids keeps a request that is dropped again from being
 * handled again. The fixture gives a test its own folder and ledger, so nothing carries over
 * between tests. Most tests plant files, drain, and then compare the drain result with the file
 * names left on disk, since a request counts as finished once its file is gone.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "phone/store/ProcessRequestLedger.h"
#include "phone/store/ProviderRequestFileInbox.h"
#include "phone/store/ProviderRequestFiles.h"
#include "phone/store/ProviderRequestInbox.h"
#include "phone/store/ProviderStoreTestSupport.h"
#include "platform/files/WholeFile.h"

namespace kestrova {
namespace provider_request_inbox_test {

namespace fs = std::filesystem;

// Unwraps the parsed value without a check, so callers must pass well-formed UUID text.
Uuid uuid(std::string_view text) { return Uuid::fromString(text).value(); }

// The milliseconds end up as the leading digits of the file name, so they also decide the
// request's place in the drain order.
ProviderRequest requestAt(std::int64_t milliseconds, std::string_view id,
                          ProviderRequestKind kind = ProviderRequestKind::pull) {
  return ProviderRequest{.id = uuid(id), .kind = kind, .createdAt = Date(std::chrono::milliseconds(milliseconds))};
}

// Directory iteration has no defined order, so the names are sorted before they are compared. The
// iterator throws if the folder does not exist, so a file must have been written first.
std::vector<std::string> fileNames(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<Uuid> idsOf(const std::vector<ProviderRequest>& requests) {
  std::vector<Uuid> ids;
  for (const auto& request : requests) ids.push_back(request.id);
  return ids;
}

const Date kMarkedAt{std::chrono::seconds(1'750'000'000)};

struct RequestFolder : ::testing::Test {
  // Members initialise in declaration order, and container and then folder are built from the ones
  // before them, so the order of these lines matters.
  testing::TemporaryFolder home;
  fs::path container = home.path() / "group.test";
  fs::path folder = ProviderRequestFiles::directory(container);
  ProcessRequestLedger ledger;

  // Goes around ProviderRequestFiles to plant names and contents that a normal write would not
  // produce. The stream is a temporary, so the file is flushed and closed before the call returns.
  void writeRaw(const std::string& name, const std::string& contents) {
    fs::create_directories(folder);
    std::ofstream(folder / name) << contents;
  }

  // Repeated calls share the fixture's ledger, so a later drain sees the marks of an earlier one.
  // The default limit of 10 is above the seven files that the fullest test here writes.
  ProviderRequestDrainResult drain(const ProviderRequestHandler& handle, std::int64_t limit = 10) {
    return ProviderRequestInbox::drain(container, ledger, limit, [] { return kMarkedAt; }, handle);
  }
};

TEST_F(RequestFolder, AWrittenRequestIsNamedByItsMillisecondsAndReadsBackWhole) {
  const auto request = requestAt(1500, "9b2e7c4a-1d3f-4a5b-9c8d-7e6f5a4b3c2d", ProviderRequestKind::revalidateAll);
  const auto file = ProviderRequestFiles::write(container, request);

  // 1500 is padded with zeros to 13 digits, which makes sorting by name the same as sorting by
  // time. The UUID was given in lower case and is written in upper case.
  EXPECT_EQ(file, folder / "0000000001500-9B2E7C4A-1D3F-4A5B-9C8D-7E6F5A4B3C2D.json");
  EXPECT_EQ(fileNames(folder), (std::vector<std::string>{file.filename().string()}));  // no temporary file left
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
  const auto pending = ProviderRequestFiles::pending(container, 10);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].file, file);
  // The name holds only the time and the id, so the kind must come back from the contents. The
  // test uses revalidateAll because a lost kind could pass unnoticed if it were the helper's
  // default.
  EXPECT_EQ(pending[0].request, request);
}

// Leaving aside leading hyphens, an accepted name is 13 digits, a hyphen, 36 UUID characters and
// .json, 55 characters in all. The UUID may be in either case, the extension may not.
TEST(ProviderRequestFileName, OnlyThirteenDigitsAHyphenAUuidAndLowerCaseJsonPass) {
  const struct {
    const char* name;
    bool passes;
  } cases[] = {
      {"0000000001500-9B2E7C4A-1D3F-4A5B-9C8D-7E6F5A4B3C2D.json", true},
      {"0000000001500-9b2e7c4a-1d3f-4a5b-9c8d-7e6f5a4b3c2d.json", true},    // lower-case UUID
      {"--0000000001500-9B2E7C4A-1D3F-4A5B-9C8D-7E6F5A4B3C2D.json", true},  // leading hyphens skipped
      {"000000001500-9B2E7C4A-1D3F-4A5B-9C8D-7E6F5A4B3C2D.json", false},    // 12 digits
      {"00000000001500-9B2E7C4A-1D3F-4A5B-9C8D-7E6F5A4B3C2D.json", false},  // 14 digits
      {"00000000015a0-9B2E7C4A-1D3F-4A5B-9C8D-7E6F5A4B3C2D.json", false},   // a letter
      {"000000000150\xd9\xa0-9B2E7C4A-1D3F-4A5B-9C8D-7E6F5A4B3C2D.json", false},  // an Arabic-Indic digit
      {"0000000001500-9B2E7C4A-1D3F-4A5B-9C8D-7E6F5A4B3C2D.JSON", false},
      {"0000000001500-9B2E7C4A-1D3F-4A5B-9C8D-7E6F5A4B3C2.json", false},    // 35-character UUID
      {"0000000001500-9B2E7C4A1-D3F-4A5B-9C8D-7E6F5A4B3C2D.json", false},   // misplaced hyphen
      {"0000000001500-9B2E7C4A-1D3F-4A5B-9C8D-7E6F5A4B3C2D.json.tmp", false},
      {".0000000001500-9B2E7C4A-1D3F-4A5B-9C8D-7E6F5A4B3C2D.json.0F1E", false},  // a temporary file
      {"0000000001500-", false},
      {"0000000001500", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ProviderRequestFiles::isRequestFileName(c.name), c.passes) << c.name;
}

TEST_F(RequestFolder, DrainsInNameOrderAndStopsAtTheFirstFailingHandler) {
  const auto a = requestAt(1000, "00000000-0000-4000-8000-00000000000a");
  const auto b = requestAt(1000, "00000000-0000-4000-8000-00000000000b");  // same millisecond: by UUID
  const auto c = requestAt(2000, "00000000-0000-4000-8000-00000000000c");
  // Written in the reverse of the expected order, so a drain that followed creation order would
  // fail the test.
  for (const auto& request : {c, b, a}) ProviderRequestFiles::write(container, request);

  std::vector<Uuid> seen;
  const auto failing = [&](const ProviderRequest& request) {
    // The id is recorded before the throw, so seen includes the failing request while
    // first.handled does not.
    seen.push_back(request.id);
    if (request.id == b.id) throw std::runtime_error("handler failed");
  };
  const auto first = drain(failing);

  EXPECT_EQ(seen, (std::vector<Uuid>{a.id, b.id}));
  EXPECT_EQ(idsOf(first.handled), (std::vector<Uuid>{a.id}));
  EXPECT_EQ(first.failedRequestID, b.id);
  // Must stop the test here, because rethrowing a null exception_ptr is undefined behaviour.
  ASSERT_TRUE(first.failure);
  EXPECT_THROW(std::rethrow_exception(first.failure), std::runtime_error);
  // The file of a is gone because its handler succeeded; b stays because it failed, and c because
  // the drain never reached it.
  EXPECT_EQ(fileNames(folder), (std::vector<std::string>{b.fileName(), c.fileName()}));
  EXPECT_TRUE(ledger.hasProcessedRequest(a.id));
  EXPECT_FALSE(ledger.hasProcessedRequest(b.id));

  // However often it fails, the failing request stays in front of every later one.
  seen.clear();
  EXPECT_EQ(drain(failing).failedRequestID, b.id);
  EXPECT_EQ(seen, (std::vector<Uuid>{b.id}));

  const auto last = drain([&](const ProviderRequest&) {});
  EXPECT_EQ(idsOf(last.handled), (std::vector<Uuid>{b.id, c.id}));
  EXPECT_FALSE(last.failedRequestID.has_value());
  EXPECT_TRUE(fileNames(folder).empty());
}

TEST_F(RequestFolder, MalformedAndAlreadyProcessedFilesAreDeletedUnhandledAndOthersLeftAlone) {
  const auto done = requestAt(3000, "00000000-0000-4000-8000-0000000000d0");
  const auto fresh = requestAt(4000, "00000000-0000-4000-8000-0000000000f0");
  ledger.markRequestProcessed(done.id, kMarkedAt);
  ProviderRequestFiles::write(container, done);
  ProviderRequestFiles::write(container, fresh);
  // Both names are valid, so the files are opened and judged by their contents: one is JSON
  // without the fields of a request, the other is not JSON. Together they give the malformed count
  // of 2.
  writeRaw("0000000001000-00000000-0000-4000-8000-000000000001.json", "{}");
  writeRaw("0000000002000-00000000-0000-4000-8000-000000000002.json", "not json");
  // Listed in sorted order, because the list is compared directly with fileNames at the end. The
  // contents equal those of a discarded file, so only the names keep these files from being
  // deleted.
  const std::vector<std::string> ignored = {"0000000001000-00000000-0000-4000-8000-000000000004.JSON",
                                            "000000001000-00000000-0000-4000-8000-000000000003.json", "notes.txt"};
  for (const auto& name : ignored) writeRaw(name, "{}");

  std::vector<Uuid> handled;
  const auto result = drain([&](const ProviderRequest& request) { handled.push_back(request.id); });

  EXPECT_EQ(result.discardedMalformedCount, 2);
  EXPECT_EQ(result.skippedDuplicateIDs, (std::vector<Uuid>{done.id}));
  EXPECT_EQ(handled, (std::vector<Uuid>{fresh.id}));
  EXPECT_EQ(idsOf(result.handled), handled);
  EXPECT_EQ(fileNames(folder), ignored);
}

TEST_F(RequestFolder, ALimitBoundsTheDrainAndAMissingFolderIsEmpty) {
  EXPECT_TRUE(ProviderRequestFiles::pending(container, 10).empty());
  EXPECT_TRUE(drain([](const ProviderRequest&) {}).handled.empty());

  for (int index = 1; index <= 3; ++index) {
    ProviderRequestFiles::write(container, requestAt(index, "00000000-0000-4000-8000-00000000000" + std::to_string(index)));
  }
  // Zero and a negative limit act alike: no handler call, no discard and no duplicate check.
  for (const std::int64_t limit : {0, -1}) {
    int calls = 0;
    const auto result = drain([&](const ProviderRequest&) { ++calls; }, limit);
    EXPECT_EQ(calls, 0) << limit;
    EXPECT_TRUE(result.handled.empty() && result.skippedDuplicateIDs.empty() && result.discardedMalformedCount == 0)
        << limit;
  }
  EXPECT_EQ(drain([](const ProviderRequest&) {}, 2).handled.size(), 2u);
  EXPECT_EQ(fileNames(folder).size(), 1u);
}

TEST_F(RequestFolder, AFailingLedgerFailsTheDrainAndTheRequestComesBack) {
  // Reports each request as new, so the handler runs, and then fails at the mark that follows it.
  struct RefusingLedger final : ProviderRequestLedger {
    bool hasProcessedRequest(const Uuid&) const override { return false; }
    void markRequestProcessed(const Uuid&, Date) override { throw std::runtime_error("ledger full"); }
  } refusing;
  const auto request = requestAt(10, "00000000-0000-4000-8000-000000000001");
  ProviderRequestFiles::write(container, request);
  int calls = 0;
  const auto count = [&](const ProviderRequest&) { ++calls; };

  // A handler's error is returned in the result, but a ledger's error leaves drain as an
  // exception. The file is kept, so the next drain calls the handler again and calls reaches 2: a
  // handler can see one request twice.
  EXPECT_THROW(ProviderRequestInbox::drain(container, refusing, 10, [] { return kMarkedAt; }, count), std::runtime_error);
  EXPECT_EQ(drain(count).handled.size(), 1u);
  EXPECT_EQ(calls, 2);
}

TEST_F(RequestFolder, TheFileInboxUsesTheStoresLedgerOrItsOwn) {
  ProviderRequestFileInbox inbox(container, 10);
  auto store = SQLiteProviderLocalIndex::inMemory(0);
  const auto first = requestAt(10, "00000000-0000-4000-8000-000000000001");
  ProviderRequestFiles::write(container, first);
  EXPECT_EQ(inbox.drain(store.get(), [](const ProviderRequest&) {}).handled.size(), 1u);
  EXPECT_TRUE(store->hasProcessedRequest(first.id));

  // The same request dropped again: the store remembers it, the inbox's own ledger does not.
  ProviderRequestFiles::write(container, first);
  EXPECT_EQ(inbox.drain(store.get(), [](const ProviderRequest&) {}).skippedDuplicateIDs, (std::vector<Uuid>{first.id}));
  ProviderRequestFiles::write(container, first);
  // Without a store the inbox falls back to its own ledger, which has not seen this id, so the
  // request is handled once more. That ledger lives as long as the inbox object, which is why the
  // next drain skips the same request.
  EXPECT_EQ(inbox.drain(nullptr, [](const ProviderRequest&) {}).handled.size(), 1u);
  ProviderRequestFiles::write(container, first);
  EXPECT_EQ(inbox.drain(nullptr, [](const ProviderRequest&) {}).skippedDuplicateIDs.size(), 1u);
}

}  // namespace provider_request_inbox_test
}  // namespace kestrova
