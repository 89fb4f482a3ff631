#include "agent/files/LanFileOrigins.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "FileRouteFixtures.h"
#include "agent/server/LanFileAPIServerRouteError.h"

namespace kestrova {
namespace lan_file_origins_test {

using testing::IndexedTree;
using testing::ServedSnapshot;

namespace fs = std::filesystem;

// Served/Docs/a.txt, Served/out -> ../outside (a link out), Served/in -> Docs (a link inside).
class SnapshotOrigins : public ::testing::Test {
 protected:
  void SetUp() override {
    served.home.write("Served/Docs/a.txt", "a");
    served.home.folder("outside");
    // The target is relative to the link's own folder, so it leads to the "outside" folder next to
    // Served.
    fs::create_directory_symlink("../outside", served.root / "out");
    fs::create_directory_symlink("Docs", served.root / "in");
    // The disk holds only Docs, its a.txt and the two links; the other items exist as records
    // alone. Several have a sound name themselves but hang below a parent with an empty name, a
    // "..", a link out or no record at all, so the whole chain of parents has to be judged.
    const std::string root = served.rootItemID.rawValue();
    served.add(served.item("docs", root, "Docs", ItemKind::folder))
        .add(served.item("a", "docs", "a.txt", ItemKind::file, 1))
        .add(served.item("out", root, "out", ItemKind::folder))
        .add(served.item("escaped", "out", "x.txt", ItemKind::file))
        .add(served.item("in", root, "in", ItemKind::folder))
        .add(served.item("through", "in", "a.txt", ItemKind::file))
        .add(served.item("empty-name", root, "", ItemKind::folder))
        .add(served.item("below-empty", "empty-name", "b", ItemKind::file))
        .add(served.item("dots", root, "..", ItemKind::folder))
        .add(served.item("below-dots", "dots", "etc", ItemKind::file))
        .add(served.item("slash", root, "a/b", ItemKind::file))
        .add(served.item("orphan", "nowhere", "o.txt", ItemKind::file))
        .add(served.item("loop-1", "loop-2", "l1", ItemKind::folder))
        .add(served.item("loop-2", "loop-1", "l2", ItemKind::folder))
        .add(served.item("not-yet", "docs", "new.txt", ItemKind::file));
    served.save();
  }

  // The id must be in the snapshot, since its record is used unchecked. The snapshot is kept in a
  // local so that the record lasts through the call.
  std::optional<fs::path> originOf(const LanFileOrigins& origins, const std::string& id) {
    const auto snapshot = origins.snapshot();
    return origins.originURL(*snapshot->item(ItemID(id)), *snapshot);
  }

  ServedSnapshot served;
};

// A path is put together from the names up the chain of parents: "a" below "docs" below the root
// gives Docs/a.txt. "not-yet" maps although no such file exists, and "through" keeps the link's
// name in its path, in/a.txt and not Docs/a.txt. The two loop items name each other as parent, so
// the walk upwards has to end without reaching a root.
TEST_F(SnapshotOrigins, ItemsMapBelowTheirServedRootOrNotAtAll) {
  const LanFileOrigins origins(served.originOptions());
  struct Case {
    std::string id;
    std::optional<fs::path> url;
  };
  const Case cases[] = {
      {served.rootItemID.rawValue(), served.root},
      {"a", served.root / "Docs" / "a.txt"},
      {"not-yet", served.root / "Docs" / "new.txt"},
      {"through", served.root / "in" / "a.txt"},
      {"escaped", std::nullopt},
      {"below-empty", std::nullopt},
      {"below-dots", std::nullopt},
      {"slash", std::nullopt},
      {"orphan", std::nullopt},
      {"loop-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(originOf(origins, c.id), c.url) << c.id;

  // A root the agent no longer serves maps nothing, and its relative paths have no root.
  LanFileOriginsOptions options = served.originOptions();
  // The snapshot still lists the root and its items; only the set of served folders has changed.
  options.originRoots = [] { return std::vector<fs::path>{"/elsewhere"}; };
  const LanFileOrigins unserved(options);
  EXPECT_EQ(originOf(unserved, "a"), std::nullopt);
  try {
    unserved.relativePathForURL(served.root / "Docs", served.rootID, unserved.snapshot()->snapshot);
    FAIL() << "no served root";
  } catch (const LanFileAPIServerRouteError& error) {
    EXPECT_EQ(error.status(), 404);
    EXPECT_EQ(error.message(), "root not found");
  }
}

// The root itself is "/", but a path below it has no leading slash. Steps with ".." are worked out
// first, so Docs/../Docs comes back as Docs.
TEST_F(SnapshotOrigins, RelativePathsBelowTheRoot) {
  const LanFileOrigins origins(served.originOptions());
  const auto& snapshot = origins.snapshot()->snapshot;
  EXPECT_EQ(origins.relativePathForURL(served.root, served.rootID, snapshot), "/");
  EXPECT_EQ(origins.relativePathForURL(served.root / "Docs" / "a.txt", served.rootID, snapshot), "Docs/a.txt");
  EXPECT_EQ(origins.relativePathForURL(served.root / "Docs" / ".." / "Docs", served.rootID, snapshot), "Docs");
  // The first path climbs out through "..". The second begins with the same letters as the root,
  // so comparing the paths as plain text would wrongly take Served-longer to be inside Served.
  for (const fs::path& outside : {served.root / ".." / "outside", served.root.parent_path() / "Served-longer"}) {
    try {
      origins.relativePathForURL(outside, served.rootID, snapshot);
      FAIL() << outside;
    } catch (const LanFileAPIServerRouteError& error) {
      EXPECT_EQ(error.status(), 400);
      EXPECT_EQ(error.message(), "path escapes selected root");
    }
  }
  // The root counts as its own descendant. The path to judge comes first, the root second.
  EXPECT_TRUE(LanFileOrigins::isDescendant(served.root, served.root));
  EXPECT_FALSE(LanFileOrigins::isDescendant(served.root.parent_path() / "Served-longer", served.root));
}

// Runs each listed code through indexedFile and expects a fixed status and message. Codes may
// share an answer: notFound and notAFolder are both a 404, and an index that is unavailable or has
// failed internally is a 503.
TEST(LanFileOriginsIndex, IndexErrorsBecomeRouteErrors) {
  struct Case {
    V3ErrorCode code;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {V3ErrorCode::notFound, 404, "item not found"},
      {V3ErrorCode::notAFolder, 404, "item not found"},
      {V3ErrorCode::cursorInvalid, 400, "request refused by the index"},
      {V3ErrorCode::anchorMalformed, 400, "request refused by the index"},
      {V3ErrorCode::limitExceeded, 400, "request refused by the index"},
      {V3ErrorCode::nameInvalid, 400, "request refused by the index"},
      {V3ErrorCode::nameExists, 409, "item already exists"},
      {V3ErrorCode::conflict, 400, "request refused by the index"},
      {V3ErrorCode::diskLow, 507, "disk space is low"},
      {V3ErrorCode::rootUnavailable, 503, "index unavailable"},
      {V3ErrorCode::protocolUnsupported, 400, "request refused by the index"},
      {V3ErrorCode::internalError, 503, "index unavailable"},
  };
  IndexedTree tree;
  const LanFileOrigins origins(tree.originOptions());
  for (const auto& c : cases) {
    // The error carries an item and a detail text, yet the expected messages contain neither, so
    // the index's own wording must not reach the answer.
    tree.index->failure = std::make_exception_ptr(V3Error(c.code, ItemID("x"), "detail"));
    try {
      origins.indexedFile(ItemID("x"), *tree.index);
      FAIL() << c.message;
    } catch (const LanFileAPIServerRouteError& error) {
      EXPECT_EQ(error.status(), c.status) << c.message;
      EXPECT_EQ(error.message(), c.message);
    }
  }
  // Anything but a V3Error passes unchanged.
  EXPECT_THROW(LanFileOrigins::indexCall([]() -> int { throw std::out_of_range("x"); }), std::out_of_range);
}

TEST(LanFileOriginsIndex, IndexedFilesMustBeFilesOnDisk) {
  IndexedTree tree;
  tree.file("f", "a.txt", "first");
  // A second record with the same id but size 99. The file's content "first" has 5 bytes, so the
  // size found tells which record was used.
  auto second = tree.index->records.back();
  second.size = 99;
  tree.index->records.push_back(second);
  // This folder has a record, a path and a place on the disk, so only its kind can be the reason
  // for refusing it.
  tree.index->records.push_back(V3ItemRecord{.itemID = ItemID("folder"), .parentID = ItemID("root-item"),
                                             .rootID = RootID("r1"), .name = "sub", .kind = V3ItemKind::folder});
  tree.home.folder("Indexed/sub");
  tree.index->paths["folder"] = tree.root / "sub";
  // Creates the file together with its record, then removes the file alone, which leaves a record
  // with nothing behind it.
  tree.file("gone", "gone.txt", "g");
  fs::remove(tree.root / "gone.txt");
  // The file is replaced by a link to one outside the root. The target exists, so the refusal
  // comes from where the link leads and not from a missing file.
  tree.file("escaping", "link.txt", "");
  fs::remove(tree.root / "link.txt");
  tree.home.write("elsewhere.txt", "e");
  fs::create_symlink(tree.home / "elsewhere.txt", tree.root / "link.txt");

  const LanFileOrigins origins(tree.originOptions());
  const auto found = origins.indexedFile(ItemID("f"), *tree.index);
  EXPECT_EQ(found.record.size, 5) << "of a record answered twice, the first wins";
  EXPECT_EQ(found.originURL, tree.root / "a.txt");

  // Four different causes, one answer. "unknown" is the one without a record.
  for (const char* id : {"folder", "gone", "escaping", "unknown"}) {
    try {
      origins.indexedFile(ItemID(id), *tree.index);
      FAIL() << id;
    } catch (const LanFileAPIServerRouteError& error) {
      EXPECT_EQ(error.status(), 404) << id;
      EXPECT_EQ(error.message(), "item not found");
    }
  }

  LanFileOriginsOptions options = tree.originOptions();
  // "f" was found above, so the missing dispatcher alone accounts for the 503.
  options.dispatcher = [] { return std::shared_ptr<LanV3Dispatcher>(); };
  try {
    LanFileOrigins(options).indexedFile(ItemID("f"), *tree.index);
    FAIL() << "no dispatcher";
  } catch (const LanFileAPIServerRouteError& error) {
    EXPECT_EQ(error.status(), 503);
    EXPECT_EQ(error.message(), "index unavailable");
  }
}

// A read that ends in time gives back its value or its own exception. One that does not is given
// up on but goes on running, and still counts against the pool.
TEST(LanFileOriginsTimedRead, LateResultsAreDroppedAndErrorsPassUnchanged) {
  IndexedTree tree;
  TimedWorkPool pool(2, 1);
  // A limit of 0.05 seconds keeps the test short; the timeout message below repeats it.
  LanFileOriginsOptions options = tree.originOptions(0.05);
  options.pool = &pool;
  const LanFileOrigins origins(options);
  EXPECT_EQ(origins.withOriginReadTimeout<int>("/x", [] { return 7; }), 7);
  EXPECT_THROW(origins.withOriginReadTimeout<int>("/x", []() -> int { throw std::out_of_range("x"); }),
               std::out_of_range);

  // Shared, so the stragglers that outlive the test still find it.
  const auto gate = std::make_shared<std::mutex>();
  // Taken before any stalled read starts, so each one blocks until the unlock at the end. Declared
  // after the pool, the lock is also let go before the pool is destroyed if the test ends early.
  std::unique_lock held(*gate);
  // Captures the pointer by value, so every copy of the function keeps the mutex alive.
  const std::function<int()> stalled = [gate] {
    std::lock_guard wait(*gate);
    return 1;
  };
  // The first stuck read runs into the time limit, and the message names both the limit and the
  // path.
  try {
    origins.withOriginReadTimeout<int>("/mnt/slow/clip.mov", stalled);
    FAIL() << "stalled";
  } catch (const LanFileAPIServerError& error) {
    EXPECT_EQ(error.message(), "origin read timed out after 0.05s: /mnt/slow/clip.mov");
  }
  // With every allowed straggler still stuck, further reads are refused at once.
  EXPECT_THROW(origins.withOriginReadTimeout<int>("/a", stalled), LanFileAPIServerError);
  // Two reads are stuck by now, so this third one is turned away as busy instead of waiting for
  // its own timeout.
  try {
    origins.withOriginReadTimeout<int>("/b", stalled);
    FAIL() << "the pool holds two stragglers already";
  } catch (const LanFileAPIServerError& error) {
    EXPECT_EQ(error.errorCase(), LanFileAPIServerError::Case::originReadsBusy);
  }
  // Lets the stuck reads finish.
  held.unlock();
}

}  // namespace lan_file_origins_test
}  // namespace kestrova
