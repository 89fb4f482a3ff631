/*
 * Checks how the provider engine creates files and folders: whether contents travel inside the
 * create request or through an upload, which names are refused before anything is sent, and what
 * is left in the cache folder and in the item's state. The tests call the engine and then compare
 * the requests recorded by the transport with what the index and the sessions hold. A last test
 * covers the base version derived from a record.
 */
#include <gtest/gtest.h>

#include "core/v3/V3CreateRequest.h"
#include "core/v3/V3Error.h"
#include "core/v3/V3UploadStartRequest.h"
#include "phone/v3client/V3EngineError.h"
#include "EngineWritesFixture.h"

namespace kestrova {
namespace v3_provider_engine_creates_test {

struct EngineCreates : v3clienttest::EngineWrites {
  // Small enough that a test crosses the limit with about a thousand bytes.
  static constexpr std::int64_t inlineLimit = 1'000;
  // Built in SetUp rather than here, because the index must have its lowered limit first.
  std::unique_ptr<V3ProviderEngine> engine;

  void SetUp() override {
    // The present limits are read, changed in one field and written back, so the others keep their
    // values.
    auto limits = index->limits();
    limits.inlineCreateMaxBytes = inlineLimit;
    index->setLimits(limits);
    engine = makeEngine();
    listAll(*engine, root);
  }
};

TEST_F(EngineCreates, ContentsUpToTheInlineLimitTravelInTheCreateAndOneByteMoreIsUploaded) {
  struct Case {
    const char* name;
    std::size_t size;
    bool uploaded;
  };
  // 1000 bytes still fit into the create; 1001 go to the upload.
  const Case cases[] = {{"at-limit", inlineLimit, false}, {"above-limit", inlineLimit + 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases add to the same record of requests, so the checks compare growth and not totals.
    const auto starts = sent(V3Route::uploadStart);
    const auto creates = sent(V3Route::create);
    const auto item = engine->create(root, c.name, V3ItemKind::file, std::optional(patterned(c.size)));
    EXPECT_EQ(item.record.name, c.name);
    EXPECT_EQ(item.record.parentID, std::optional(root));
    // Exactly one of the two routes may grow: an uploaded file must not also be sent as a create.
    EXPECT_EQ(sent(V3Route::uploadStart), starts + (c.uploaded ? 1 : 0));
    EXPECT_EQ(sent(V3Route::create), creates + (c.uploaded ? 0 : 1));
    EXPECT_TRUE(index->contains(item.record.itemID));
  }
  const auto start = transport->requests<V3UploadStartRequest>(V3Route::uploadStart).back();
  // Fields not named here keep their defaults, so the comparison also fails if the engine fills in
  // anything else.
  EXPECT_EQ(start, (V3UploadStartRequest{.parentID = root, .name = "above-limit", .size = inlineLimit + 1}));
  // The key is built from parent and name. It has to match the one the engine saves under, since
  // loading an unknown key would come back empty as well.
  EXPECT_FALSE(sessions->load("create:" + root.rawValue() + "/above-limit"));  // committed
}

TEST_F(EngineCreates, FilesAlwaysCarryContentsAndContainersNever) {
  // The typed empty optional selects the overload taking bytes; the next call selects the one
  // taking a path.
  engine->create(root, "empty", V3ItemKind::file, std::optional<Bytes>());
  engine->create(root, "from-no-file", V3ItemKind::file, std::optional<std::filesystem::path>(), {});
  engine->create(root, "Folder", V3ItemKind::folder, std::optional(bytesOf("ignored")));
  engine->create(root, "Bundle.pkg", V3ItemKind::package, std::optional(bytesOf("ignored")));
  const auto requests = transport->requests<V3CreateRequest>(V3Route::create);
  ASSERT_EQ(requests.size(), 4u);
  // Present but empty, as opposed to the absent contents of the folder and the package. The
  // request must keep the two apart.
  EXPECT_EQ(requests[0].contents, std::optional(Bytes{}));
  EXPECT_EQ(requests[1].contents, std::optional(Bytes{}));
  EXPECT_EQ(requests[2].contents, std::nullopt);
  EXPECT_EQ(requests[3].contents, std::nullopt);
}

TEST_F(EngineCreates, ARefusedNameIsAnsweredLocallyAndSendsNothing) {
  // Created before the requests are counted, because this create does send one.
  const ItemID subfolder = engine->create(root, "Sub", V3ItemKind::folder, std::optional<Bytes>()).record.itemID;
  struct Case {
    ItemID parent;
    std::string name;
    V3ItemKind kind;
    std::string detail;
  };
  const Case cases[] = {
      {root, "a/b", V3ItemKind::file, "forbiddenCharacter"},  // the root item itself: not stored
      {subfolder, "", V3ItemKind::folder, "empty"},
      {subfolder, ".hidden", V3ItemKind::file, "hidden"},
      {root, "node_modules", V3ItemKind::folder, "excluded"},
  };
  const auto requestsBefore = transport->routes().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      engine->create(c.parent, c.name, c.kind, std::optional<Bytes>());
      ADD_FAILURE() << "accepted";
    } catch (const V3Error& error) {
      // The whole error is compared: the code, the absence of an item and the detail naming the
      // broken rule.
      EXPECT_EQ(error, V3Error(V3ErrorCode::nameInvalid, std::nullopt, c.detail));
    }
  }
  EXPECT_EQ(transport->routes().size(), requestsBefore);
  // A parent the store does not hold and that is no root item gets no local check: the agent decides.
  EXPECT_EQ(engine->nameProblem("a/b", V3ItemKind::file, ItemID("unknown-parent")), std::nullopt);
}

TEST_F(EngineCreates, AFileCreatedFromAFileIsCachedAndMarkedMaterialized) {
  // 3000 bytes, three times the limit, so the contents take the upload route.
  const Bytes contents = patterned(inlineLimit * 3);
  const auto item = engine->create(root, "big.bin", V3ItemKind::file, std::optional(writeFile("source", contents)), {});
  // The cached file is named after the item ID and keeps the extension of big.bin. The path kept
  // in the item is relative to the cache folder.
  const std::string relative = "contents/" + item.record.itemID.rawValue() + ".bin";
  EXPECT_EQ(item.cachedContentPath, std::optional(relative));
  EXPECT_EQ(item.syncState, SyncState::materialized);
  EXPECT_EQ(readFile(cache() / relative), contents);
  // Only the cached copy is left in the folder: no temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cache() / "contents"), {}), 1);
}

TEST_F(EngineCreates, WithoutACacheFolderTheStateIsSetAndTheEarlierCachedPathKept) {
  // The setup leaves the cache folder out but shares the fixture's store, transport and clock. The
  // clock is passed as a plain pointer and must outlive the engine.
  V3ProviderEngine::Setup setup;
  setup.store = store;
  setup.client = V3Client(transport, "ios-test");
  setup.clock = &clock;
  V3ProviderEngine uncached(std::move(setup));
  uncached.ensureHello(true);
  const auto item = uncached.create(root, "f", V3ItemKind::file, std::optional(writeFile("source", patterned(10))), {});
  EXPECT_EQ(item.syncState, SyncState::materialized);
  EXPECT_EQ(item.cachedContentPath, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(cache()));
}

TEST_F(EngineCreates, BaseVersionIsTheHashOrAFilesWeakTag) {
  // The variants below are copies of this record with one field changed, so a different result
  // comes from that field alone.
  const V3ItemRecord file{.itemID = ItemID("f"), .parentID = root, .rootID = RootID("r"), .name = "f",
                          .kind = V3ItemKind::file, .size = 12, .modifiedAt = 1'700'000'000};
  V3ItemRecord hashed = file;
  hashed.contentHash = std::string(64, 'a');
  V3ItemRecord emptyHash = file;
  emptyHash.contentHash = "";
  V3ItemRecord folderRecord = file;
  folderRecord.kind = V3ItemKind::folder;
  EXPECT_EQ(V3ProviderEngine::baseVersion(hashed), hashed.contentHash);
  // Without a hash a file's tag is made of size and modification time: 12 and 1700000000 give
  // weak-v1:12:1700000000. An empty hash counts as none, and a folder without a hash gets no
  // version.
  EXPECT_EQ(V3ProviderEngine::baseVersion(file), std::optional<std::string>("weak-v1:12:1700000000"));
  EXPECT_EQ(V3ProviderEngine::baseVersion(emptyHash), std::optional<std::string>("weak-v1:12:1700000000"));
  EXPECT_EQ(V3ProviderEngine::baseVersion(folderRecord), std::nullopt);
}

}  // namespace v3_provider_engine_creates_test
}  // namespace kestrova
