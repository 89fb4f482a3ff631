// A paired phone against the real agent process: KestrovaAgent --run with HTTPS on 127.0.0.1, the
// folder index over a served tree, the phone's signed and sealed envelope-2 requests over TLS with
// the agent's certificate pinned, and its answers opened and their signatures checked as the phone
// does.

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "support/SpawnedAgentTest.h"
#include "core/v3/AgentItemIndex.h"
#include "platform/files/WholeFile.h"
#include "support/Eventually.h"

namespace kestrova {
namespace v3_over_lan_end_to_end_test {

namespace fs = std::filesystem;

constexpr int kServedFileCount = 2500;

// The served tree: Served/big/ with kServedFileCount small files, and Served/notes.txt.
class ServedAgent : public testing::SpawnedAgentTest {
 protected:
  void prepareServedTree() override {
    for (int index = 0; index < kServedFileCount; ++index) {
      char name[32];
      std::snprintf(name, sizeof name, "f%04d.txt", index);
      home_.write(fs::path("Served") / "big" / name, name);
      servedNames_.insert(name);
    }
    home_.write("Served/notes.txt", "notes");
  }

  std::set<std::string> servedNames_;
};

TEST_F(ServedAgent, PairedPhonePagesSearchesAndFollowsChangesOverHTTPS) {
  std::optional<V3HelloResponse> ready;
  ASSERT_TRUE(testing::eventually(
      [&] {
        try {
          ready = hello();
          return ready->index.state == V3IndexState::ready && ready->roots.size() == 1;
        } catch (const std::exception&) {
          return false;
        }
      },
      std::chrono::seconds(120)))
      << agentLog();
  EXPECT_EQ(ready->protocolVersion, 1);

  const auto big = childNamed(ready->roots[0].rootItemID, "big");
  ASSERT_TRUE(big.has_value());
  std::vector<std::size_t> pageSizes;
  std::optional<V3Cursor> firstNextCursor;
  const auto children = listAll(big->itemID, &pageSizes, &firstNextCursor);
  std::set<std::string> names;
  std::set<std::string> ids;
  for (const auto& child : children) {
    names.insert(child.name);
    ids.insert(child.itemID.rawValue());
  }
  EXPECT_EQ(children.size(), static_cast<std::size_t>(kServedFileCount));  // each child once
  EXPECT_EQ(ids.size(), children.size());
  EXPECT_EQ(names, servedNames_);
  EXPECT_GE(pageSizes.size(), 3u);
  for (const auto size : pageSizes) EXPECT_LE(size, 1000u);

  const auto items = call<V3ItemsResponse>(V3Route::items, V3ItemsRequest{{children[0].itemID, children[1].itemID}, true});
  std::set<std::string> itemIDs;
  for (const auto& item : items.items) itemIDs.insert(item.itemID.rawValue());
  EXPECT_TRUE(itemIDs.contains(children[0].itemID.rawValue()));
  EXPECT_TRUE(itemIDs.contains(big->itemID.rawValue()));  // an ancestor

  const auto hits = call<V3SearchResponse>(V3Route::search, V3SearchRequest{"f0042", std::nullopt, 10, std::nullopt});
  ASSERT_EQ(hits.hits.size(), 1u);
  EXPECT_EQ(hits.hits[0].item.name, "f0042.txt");

  // Bad input changes nothing: neither the registry nor the index.
  const auto registryBefore = WholeFile::read(registryFile_);
  const auto anchorBefore = hello().anchor;
  const auto unsealed = send(request(V3Route::list, textOf(V3Protocol::encode(V3ListRequest{big->itemID, std::nullopt, 5})), false));
  EXPECT_EQ(unsealed.status, 426);
  EXPECT_EQ(unsealed.body, "upgrade required");
  const auto once = request(V3Route::hello, textOf(V3Protocol::encode(V3HelloRequest{1, "again"})));
  EXPECT_EQ(send(once).status, 200);
  const auto replayed = send(once);
  EXPECT_EQ(replayed.status, 401);
  EXPECT_EQ(replayed.body, "replayed request");
  ASSERT_TRUE(firstNextCursor.has_value());
  std::string tampered = firstNextCursor->rawValue();
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  const auto tamperedCursor = V3Cursor::fromRawValue(tampered);
  ASSERT_TRUE(tamperedCursor.has_value());  // still of a cursor's form: only the agent can tell
  try {
    call<V3ListResponse>(V3Route::list, V3ListRequest{big->itemID, tamperedCursor, 1000});
    ADD_FAILURE() << "a tampered cursor was accepted";
  } catch (const V3Error& error) {
    EXPECT_EQ(error.code, V3ErrorCode::cursorInvalid);
  }
  EXPECT_EQ(WholeFile::read(registryFile_), registryBefore);
  EXPECT_EQ(hello().anchor, anchorBefore);
  EXPECT_EQ(listAll(big->itemID).size(), static_cast<std::size_t>(kServedFileCount));

  // A file created on disk reaches the phone through the change feed, and its folder revalidates as
  // changed.
  home_.write("Served/big/created-later.txt", "new");
  std::optional<V3Change> created;
  ASSERT_TRUE(testing::eventually(
      [&] {
        const auto feed = call<V3ChangesResponse>(V3Route::changes, V3ChangesRequest{anchorBefore, 100});
        for (const auto& change : feed.changes) {
          if (change.item && change.item->name == "created-later.txt") created = change;
        }
        return created.has_value();
      },
      std::chrono::seconds(60)))
      << agentLog();
  EXPECT_EQ(created->op, V3ChangeOp::created);
  EXPECT_EQ(created->item->parentID, big->itemID);

  ASSERT_TRUE(big->folderVersion.has_value());
  const auto revalidated =
      call<V3RevalidateResponse>(V3Route::revalidate, V3RevalidateRequest{{V3FolderVersionClaim{big->itemID, *big->folderVersion}}});
  ASSERT_EQ(revalidated.changed.size(), 1u);
  EXPECT_EQ(revalidated.changed[0].folderID, big->itemID);
  EXPECT_NE(revalidated.changed[0].version, *big->folderVersion);
  EXPECT_TRUE(agent_->running()) << agentLog();
}

}  // namespace v3_over_lan_end_to_end_test
}  // namespace kestrova
