#include "agent/files/LanFileDeletion.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "FileChangeFixtures.h"
#include "agent/server/LanFileAPIServerRouteError.h"
#include "core/files/DirectLanDeletedItemResult.h"
#include "core/files/DirectLanFileResultFormat.h"
#include "platform/files/RootDirectories.h"
#include "platform/json/Json.h"

namespace kestrova {
namespace lan_file_deletion_test {

namespace fs = std::filesystem;
using testing::bodyOf;
using testing::ChangeRig;
using testing::IndexedRig;
using testing::requestWithBody;

DirectLanDeletedItemResult deletedIn(const HTTPResponse& response) {
  return Json::decode<DirectLanDeletedItemResult>(bodyOf(response), directLanFileResultFormat());
}

// Fails every move with the error `make` throws; notes the items it was asked for.
class FailingTrash final : public Trash {
 public:
  // The path and user given to the base class play no part, because the override below takes the
  // place of the real move.
  explicit FailingTrash(std::function<void()> make) : Trash("/nonexistent", 0), make_(std::move(make)) {}
  fs::path moveToTrash(const fs::path& item, Date) override {
    // Noted before make_ throws, so a failed attempt is counted too.
    asked.push_back(item);
    make_();
    // Not reached as long as make_ throws, as the functions passed in by these tests do; it is
    // there to give the function a result.
    return {};
  }
  std::vector<fs::path> asked;

 private:
  std::function<void()> make_;
};

[[noreturn]] void throwCode(int code) { throw std::system_error(code, std::generic_category(), "trash"); }

// Lays out Docs with notes.txt and Sub/deep.txt inside it, and kept.txt beside it as the item that
// deleting Docs must not touch.
class SnapshotDeletion : public ::testing::Test {
 protected:
  SnapshotDeletion() {
    rig_.folder("docs", "", "Docs")
        .folder("sub", "docs", "Docs/Sub")
        .file("notes", "docs", "Docs/notes.txt")
        .file("deep", "sub", "Docs/Sub/deep.txt")
        .file("kept", "", "kept.txt");
    rig_.served.save();
    // The three files get a cached copy written by hand, named after the item's ID, so the tests
    // can tell whether a deletion clears the copies that belong to it and spares the others.
    for (const auto* id : {"notes", "deep", "kept"}) {
      rig_.served.home.write(fs::path("snap") / "contents" / (std::string(id) + ".bin"), "cached");
    }
  }

  // A null trash means the fixture's own, which really moves files into trashFolder_; a test
  // passes its own object to make the move fail or take another route.
  LanFileDeletion deletion(std::shared_ptr<Trash> trash = nullptr) {
    return LanFileDeletion(LanFileDeletion::Options{rig_.context(), trash ? trash : trash_});
  }
  HTTPResponse remove(const std::string& itemID, std::shared_ptr<Trash> trash = nullptr) {
    auto request = requestWithBody("");
    return deletion(std::move(trash)).deleteItemResponse(itemID, request);
  }
  fs::path cached(const std::string& id) const { return rig_.served.snapshotDirectory / "contents" / (id + ".bin"); }

  ChangeRig rig_;
  // Has to stay between rig_ and trash_: members are initialised in the order they are declared,
  // and each of these uses the one before it.
  fs::path trashFolder_ = rig_.served.home / "data" / "Trash";
  std::shared_ptr<Trash> trash_ = std::make_shared<Trash>(trashFolder_, ::geteuid());
};

TEST_F(SnapshotDeletion, FolderGoesToTheTrashWithEverythingBelowIt) {
  // Kept as a path because the folder is gone by the time it is compared with the one in the trash
  // record.
  const fs::path original = rig_.served.root / "Docs";
  const auto answer = deletedIn(remove("docs"));
  EXPECT_EQ(answer.status, "deleted");
  EXPECT_EQ(answer.itemID, ItemID("docs"));
  EXPECT_EQ(answer.disposition, "trashed");
  EXPECT_EQ(answer.deletedAt, testing::changeTime);
  EXPECT_FALSE(answer.effect.has_value());

  EXPECT_FALSE(fs::exists(original));
  // The whole tree moves as one entry called Docs, so the file is found under its old relative
  // path inside it.
  EXPECT_EQ(testing::readFile(trashFolder_ / "files" / "Docs" / "Sub" / "deep.txt"), "data");
  EXPECT_EQ(testing::readFile(trashFolder_ / "info" / "Docs.trashinfo"),
            Trash::trashInfo(original.string(), testing::changeTime)) << "names the original path";

  const auto snapshot = rig_.snapshot();
  // Only "docs" was named in the request; the three items below it must leave the snapshot as
  // well, or they would point to a parent that no longer exists.
  for (const auto* id : {"docs", "sub", "notes", "deep"}) EXPECT_EQ(snapshot->item(ItemID(id)), nullptr) << id;
  EXPECT_NE(snapshot->item(ItemID("kept")), nullptr);
  EXPECT_FALSE(fs::exists(cached("notes")));
  EXPECT_FALSE(fs::exists(cached("deep")));
  EXPECT_TRUE(fs::exists(cached("kept")));

  std::vector<std::string> journalled;
  for (const auto& operation : rig_.journalled()) {
    EXPECT_EQ(operation.type, OperationType::delete_);
    journalled.push_back(operation.itemID.rawValue());
  }
  // Sorted so that the check does not depend on the order in which the items of the folder were
  // journalled. Comparing whole lists also catches an item that was journalled twice.
  std::sort(journalled.begin(), journalled.end());
  EXPECT_EQ(journalled, (std::vector<std::string>{"deep", "docs", "notes", "sub"})) << "one deletion each";
}

TEST_F(SnapshotDeletion, WhatTheTrashAnswersDecidesTheDisposition) {
  // Deleted behind the snapshot's back, so there is nothing left to move. The request still
  // succeeds and clears the record, but the answer must not claim that a copy lies in the trash.
  fs::remove(rig_.served.root / "kept.txt");
  EXPECT_EQ(deletedIn(remove("kept")).disposition, "removed") << "already gone from disk";
  EXPECT_EQ(rig_.snapshot()->item(ItemID("kept")), nullptr);

  // A Trash that cannot take the item, for whatever reason, refuses the deletion: the phone asked
  // for the Trash, so nothing is removed without a copy there.
  const auto crossDevice = std::make_shared<FailingTrash>([] {
    try {
      throwCode(EXDEV);
    } catch (...) {
      // Wraps the EXDEV error in an outer one that carries no code, so the cause can be found only
      // by following the nested exceptions.
      std::throw_with_nested(std::runtime_error("no trash for the item"));
    }
  });
  const auto unsupported = std::make_shared<FailingTrash>([] { throwCode(ENOTSUP); });
  const auto denied = std::make_shared<FailingTrash>([] { throwCode(EACCES); });
  // The items lie inside one another, with docs holding the other two. That works only because
  // each refusal leaves the disk as it was; a removal in an early round would break a later one.
  for (const auto& [id, path, trash] : {std::tuple{"notes", "Docs/notes.txt", crossDevice},
                                        std::tuple{"sub", "Docs/Sub", unsupported}, std::tuple{"docs", "Docs", denied}}) {
    EXPECT_ANY_THROW(remove(id, trash)) << id;
    EXPECT_TRUE(fs::exists(rig_.served.root / path)) << id << ": nothing removed";
    EXPECT_NE(rig_.snapshot()->item(ItemID(id)), nullptr) << id;
    // Shows that the failure did come from the trash, and that the move was tried once and not
    // repeated.
    EXPECT_EQ(trash->asked.size(), 1u) << id;
  }
}

// The served folder lies on a mount where no trash can be made: the item goes to the home trash,
// copied across the file systems, and only then leaves its folder.
class UnusableMountTrash final : public Trash {
 public:
  explicit UnusableMountTrash(fs::path homeTrash) : Trash(std::move(homeTrash), ::geteuid()) {}

 protected:
  // Adds 1 to the real device number for paths outside the home trash, so a single temporary
  // folder looks like two file systems.
  dev_t deviceOf(const fs::path& path) const override { return Trash::deviceOf(path) + (inHome(path) ? 0 : 1); }
  // Fails as making a trash folder at the top of a mount would without write permission, which
  // leaves the home trash as the place to go.
  fs::path trashOfMount(const fs::path& top) const override {
    throw std::system_error(EACCES, std::generic_category(), "mkdir " + top.string());
  }
  bool renameWithoutReplacing(const fs::path& from, const fs::path& to) const override {
    // Refuses a rename from one side to the other with EXDEV, as the kernel does between real file
    // systems. Renames within one side are passed on, so the steps inside the home trash really
    // happen.
    if (inHome(to) != inHome(from)) throw std::system_error(EXDEV, std::generic_category(), "rename");
    return Trash::renameWithoutReplacing(from, to);
  }

 private:
  bool inHome(const fs::path& path) const { return path.string().starts_with(homeTrash().string()); }
};

TEST_F(SnapshotDeletion, WithoutATrashOnTheMountTheItemIsCopiedToTheHomeTrash) {
  const auto trash = std::make_shared<UnusableMountTrash>(trashFolder_);
  EXPECT_EQ(deletedIn(remove("docs", trash)).disposition, "trashed");
  EXPECT_FALSE(fs::exists(rig_.served.root / "Docs"));
  // Sub shows that the copy went down into the tree and did not stop at the top folder.
  EXPECT_TRUE(fs::is_directory(trashFolder_ / "files" / "Docs" / "Sub"));
  EXPECT_TRUE(fs::exists(trashFolder_ / "info" / "Docs.trashinfo"));
  EXPECT_EQ(rig_.snapshot()->item(ItemID("docs")), nullptr);
}

TEST_F(SnapshotDeletion, RootsAndUnknownItemsAreRefused) {
  const struct {
    std::string itemID;
    int status;
    std::string message;
  } cases[] = {{rig_.served.rootItemID.rawValue(), 400, "cannot delete selected root"},
               {"nobody", 404, "item not found"}};
  for (const auto& entry : cases) {
    try {
      remove(entry.itemID);
      // Reached only when the deletion was not refused; without it, a missing exception would let
      // the case pass unnoticed.
      ADD_FAILURE() << entry.itemID;
    } catch (const LanFileAPIServerRouteError& error) {
      EXPECT_EQ(error.status(), entry.status);
      EXPECT_EQ(error.message(), entry.message);
    }
  }
}

TEST(TrashUnavailable, AnyErrorInTheChainCounts) {
  // Builds an exception to inspect: depth 0 gives the bare system error, any other depth wraps it
  // once in a runtime_error without a code.
  const auto chain = [](int code, int depth) {
    try {
      throwCode(code);
    } catch (...) {
      if (depth == 0) return std::current_exception();
      try {
        // Has to run inside the handler, because throw_with_nested attaches the exception being
        // handled at that moment.
        std::throw_with_nested(std::runtime_error("outer"));
      } catch (...) {
        return std::current_exception();
      }
    }
    return std::exception_ptr();
  };
  EXPECT_TRUE(LanFileDeletion::isTrashUnavailableError(chain(EXDEV, 0)));
  EXPECT_TRUE(LanFileDeletion::isTrashUnavailableError(chain(ENOTSUP, 1)));
  // EACCES does not count as an unavailable trash, even though it is nested just like the ENOTSUP
  // above; an exception without an error code does not count either.
  EXPECT_FALSE(LanFileDeletion::isTrashUnavailableError(chain(EACCES, 1)));
  EXPECT_FALSE(LanFileDeletion::isTrashUnavailableError(std::make_exception_ptr(std::runtime_error("plain"))));
}

TEST(TrashDescendants, CyclesEndTheWalk) {
  const auto item = [](const std::string& id, const std::string& parent) {
    return ProviderItemSnapshot{ItemID(id), ItemID(parent), RootID("r"), id, ItemKind::folder, 0, Date(),
                                std::nullopt, std::nullopt, SyncGeneration(1), std::nullopt, SyncState::synced};
  };
  ProviderSnapshot snapshot;
  // a and b are each other's parent. Starting at a, the walk finds b and c, and from b it comes
  // back to a, which it already has, so it ends. The item d hangs below x, which is not in the
  // list, and stays out. The starting item is part of the result.
  snapshot.items = {item("a", "b"), item("b", "a"), item("c", "a"), item("d", "x")};
  EXPECT_EQ(LanFileDeletion::descendantItemIDs(ItemID("a"), snapshot),
            (std::unordered_set<ItemID>{ItemID("a"), ItemID("b"), ItemID("c")}));
}

// The served root is a tmpfs of its own: its deletions land in that mount's trash, not in the home
// trash on another file system. Needs root.
TEST(SnapshotDeletionOnAMount, LandsInTheMountsOwnTrash) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  ChangeRig rig;
  // Mounted before the rig makes its files, since a mount hides what the folder held before.
  if (::mount("tmpfs", rig.served.root.c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path path;
    // Declared after the rig and so destroyed before it: the mount is gone when the rig's folders
    // are cleaned up, even if an assertion ends the test early. MNT_DETACH takes the mount away
    // even while something still has it open.
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{rig.served.root};
  rig.file("a", "", "a.txt").folder("f", "", "F");
  rig.served.save();
  const auto trash = std::make_shared<Trash>(rig.served.home / "data" / "Trash", ::geteuid());
  const LanFileDeletion deletion(LanFileDeletion::Options{rig.context(), trash});

  for (const auto* id : {"a", "f"}) {
    auto request = requestWithBody("");
    EXPECT_EQ(deletedIn(deletion.deleteItemResponse(id, request)).disposition, "trashed");
  }
  // The trash folder at the top of a mount carries the user's number, so for root, the only user
  // who gets this far, it is .Trash-0.
  const fs::path own = rig.served.root / (".Trash-" + std::to_string(::geteuid()));
  EXPECT_EQ(testing::readFile(own / "files" / "a.txt"), "data");
  EXPECT_TRUE(fs::is_directory(own / "files" / "F"));
  // A trash on a mount records the path relative to the top of that mount, here just a.txt, where
  // the home trash above recorded the full path. The record stays right if the file system is
  // mounted elsewhere.
  EXPECT_EQ(testing::readFile(own / "info" / "a.txt.trashinfo"), Trash::trashInfo("a.txt", testing::changeTime));
  EXPECT_FALSE(fs::exists(rig.served.home / "data" / "Trash" / "files"));
}

class IndexedDeletion : public ::testing::Test {
 protected:
  IndexedDeletion() {
    rig_.entry("docs", "root-item", "Docs", V3ItemKind::folder).entry("notes", "docs", "Docs/notes.txt");
  }
  HTTPResponse remove(const std::string& itemID) {
    auto request = requestWithBody("");
    // Asks the rig for a new context with each request, so a change made to the rig between two
    // requests, such as dropping the dispatcher, takes effect in the next one.
    return LanFileDeletion(LanFileDeletion::Options{rig_.context(), trash_}).deleteItemResponse(itemID, request);
  }

  IndexedRig rig_;
  std::shared_ptr<Trash> trash_ = std::make_shared<Trash>(rig_.home / "Trash", ::geteuid());
};

TEST_F(IndexedDeletion, DeletionIsReportedToTheIndexWithItsEffect) {
  const auto answer = deletedIn(remove("notes"));
  EXPECT_EQ(answer.disposition, "trashed");
  ASSERT_TRUE(answer.effect.has_value());
  EXPECT_EQ(answer.effect->seq, 8);
  EXPECT_EQ(rig_.index->mutation.calls, std::vector<std::string>{"deleted notes"});
  // The folder that loses the entry is the one locked, not the item itself.
  EXPECT_EQ(rig_.index->lockedFolders.back(), std::vector<std::string>{"docs"});
  EXPECT_TRUE(fs::exists(rig_.home / "Trash" / "files" / "notes.txt"));

  EXPECT_THROW(remove("root-item"), LanFileAPIServerRouteError);
  EXPECT_THROW(remove("nobody"), LanFileAPIServerRouteError);
  // Without a dispatcher the record could not be made, so the deletion has to be refused before
  // the trash step. That Docs is still on disk at the end shows that order.
  rig_.dispatcher.reset();
  try {
    remove("docs");
    ADD_FAILURE() << "no dispatcher";
  } catch (const LanFileAPIServerRouteError& error) {
    EXPECT_EQ(error.status(), 503);
  }
  EXPECT_TRUE(fs::is_directory(rig_.root / "Docs"));
}

// A deletion whose record the index refuses once the item is in the Trash (the index closed to
// changes while it is replaced) finds it gone when the phone asks again: removed, and recorded.
TEST_F(IndexedDeletion, ADeletionRefusedAfterItsTrashStepIsRecordedWhenAskedAgain) {
  rig_.index->mutation.failure =
      std::make_exception_ptr(V3Error(V3ErrorCode::rootUnavailable, std::nullopt, "index restarting"));
  try {
    remove("notes");
    ADD_FAILURE() << "the record was refused";
  } catch (const LanFileAPIServerRouteError& error) {
    EXPECT_EQ(error.status(), 503);
  }
  // The 503 came after the move: the file is already in the trash although the phone was told that
  // the deletion failed.
  EXPECT_TRUE(fs::exists(rig_.home / "Trash" / "files" / "notes.txt"));

  rig_.index->mutation.failure = nullptr;
  const auto again = deletedIn(remove("notes"));
  // Not "trashed", because this second request found nothing to move. The deletion still carries
  // an effect, so the index has now taken it in.
  EXPECT_EQ(again.disposition, "removed");
  EXPECT_TRUE(again.effect.has_value());
  // Two equal entries: the refused report and the one that went through.
  EXPECT_EQ(rig_.index->mutation.calls, (std::vector<std::string>{"deleted notes", "deleted notes"}));
}

// With the served folder held as the runtime holds it: an item whose folder on the way became a
// link is not found; nothing goes to the Trash through the link.
TEST_F(IndexedDeletion, AnItemReachedThroughALinkIsNotFound) {
  RootDirectories::shared().hold({rig_.root.string()});
  // Lets the root go when the test's scope ends, also when an exception leaves it, so the later
  // tests do not run with a held root.
  struct HeldRootLetGo {
    ~HeldRootLetGo() { RootDirectories::shared().hold({}); }
  } letGo;
  // Puts a file of the same name where the link will lead, inside the served root. A deletion that
  // followed the link would find something to move, so the 404 cannot come from a missing file.
  rig_.home.write("Indexed/Elsewhere/notes.txt", "elsewhere");
  fs::rename(rig_.root / "Docs", rig_.root / "Docs.away");
  fs::create_directory_symlink(rig_.root / "Elsewhere", rig_.root / "Docs");
  try {
    remove("notes");
    ADD_FAILURE() << "deleted through a link";
  } catch (const LanFileAPIServerRouteError& error) {
    EXPECT_EQ(error.status(), 404);
    EXPECT_EQ(error.message(), "item not found");
  }
  // The file behind the link is untouched, and neither the trash nor the index has heard of the
  // request: it was refused before its first step.
  EXPECT_EQ(testing::readFile(rig_.root / "Elsewhere" / "notes.txt"), "elsewhere");
  EXPECT_FALSE(fs::exists(rig_.home / "Trash" / "files" / "notes.txt"));
  EXPECT_TRUE(rig_.index->mutation.calls.empty());
}

}  // namespace lan_file_deletion_test
}  // namespace kestrova
