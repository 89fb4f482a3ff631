/*
 * Checks how a request to move or rename an item is refused, carried out on a real disk and
 * recorded, once over a provider snapshot and once over an item index. Each fixture builds its
 * tree with matching records, and its patch() sends one JSON body through LanFileMoves and hands
 * back the outcome as an Answer. The tests then hold that answer against the disk and against what
 * was recorded: journal and snapshot in the first form, the index's mutation calls in the second.
 * Steps within a test share one rig, so a later step sees the files and records as the earlier
 * ones left them.
 */
#include "agent/files/LanFileMoves.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "FileChangeFixtures.h"
#include "agent/files/BadItemNames.h"
#include "agent/server/LanFileAPIServerRouteError.h"
#include "core/files/DirectLanFileResultFormat.h"
#include "core/files/DirectLanMovedItemResult.h"
#include "platform/files/RootDirectories.h"
#include "platform/json/Json.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {
namespace lan_file_moves_test {

namespace fs = std::filesystem;
using testing::bodyOf;
using testing::ChangeRig;
using testing::IndexedRig;
using testing::requestWithBody;

// The outcome of one request. The body is the response's JSON on success and the bare error
// message on a refusal, so its form depends on the status.
struct Answer {
  int status = 0;
  std::string body;
};

// Folds a returned response and a thrown route error into one shape, so a table of cases can
// compare both alike. An exception of another type is not caught here and fails the test that made
// the call.
template <class Call>
Answer answerOf(Call&& call) {
  try {
    const HTTPResponse response = call();
    return Answer{response.status, bodyOf(response)};
  } catch (const LanFileAPIServerRouteError& error) {
    return Answer{error.status(), error.message()};
  }
}

// Meant for a successful answer, since a refusal's body is a plain message such as "item not
// found". Callers therefore assert status 200 first.
DirectLanMovedItemResult movedIn(const Answer& answer) {
  return Json::decode<DirectLanMovedItemResult>(answer.body, directLanFileResultFormat());
}

// Pastes both strings in without escaping, so they must already be valid inside a JSON string.
// That also lets a case pass a written escape for a control character; names that need escaping go
// through jsonStringOf instead.
std::string moveBody(const std::string& parentID, const std::string& name) {
  return "{\"parentID\":\"" + parentID + "\",\"name\":\"" + name + "\"}";
}

// A volume that ignores letter case, over the real disk: a name finds the entry of its folder that
// matches it caselessly, and a rename onto a name that is taken that way is refused, as the
// exclusive rename is on such a volume when only the case changes. Notes every rename.
class CaseInsensitiveDisk final : public LanMoveFileSystem {
 public:
  bool exists(const fs::path& path) override { return LanMoveFileSystem::system().exists(resolved(path)); }
  std::optional<ObjectIdentity> identity(const fs::path& path) override {
    return LanMoveFileSystem::system().identity(resolved(path));
  }
  // The attempt is noted before it can be refused, so a refused rename counts in the list too.
  ExclusiveRename::Outcome renameExclusive(const fs::path& from, const fs::path& to) override {
    renames.emplace_back(from.filename().string(), to.filename().string());
    // The lookup ignores case, so renaming "notes.txt" to "NOTES.txt" finds the item itself and is
    // refused.
    if (exists(to)) return ExclusiveRename::Outcome::destinationExists;
    // Only the source is resolved to its spelling on the disk. The target keeps the spelling asked
    // for, or a change of case would never reach the disk.
    return ExclusiveRename::rename(resolved(from), to);
  }

  // File names of source and target as they were asked for, not as resolved, in the order of the
  // attempts.
  std::vector<std::pair<std::string, std::string>> renames;

 private:
  // An entry with the exact spelling wins, then the first one in the folder whose case-folded name
  // matches. With no match the path comes back unchanged, so a check for its existence still says
  // no. Only the last component is matched this way; the parent must be spelled as on the disk.
  static fs::path resolved(const fs::path& path) {
    std::error_code error;
    // The status of the link itself is asked for, so a link whose target is gone still counts as
    // an entry.
    if (fs::exists(fs::symlink_status(path, error))) return path;
    const std::string key = UnicodeText::caseFold(path.filename().string());
    for (const auto& entry : fs::directory_iterator(path.parent_path(), error)) {
      if (UnicodeText::caseFold(entry.path().filename().string()) == key) return entry.path();
    }
    return path;
  }
};

class SnapshotMoves : public ::testing::Test {
 protected:
  SnapshotMoves() {
    // "Other.txt" and "other.txt" are separate files here, so these tests need a disk that
    // respects case. The second has its own content, which shows afterwards whether one replaced
    // the other.
    rig_.folder("docs", "", "Docs")
        .folder("sub", "docs", "Docs/Sub")
        .file("notes", "docs", "Docs/notes.txt")
        .file("other", "docs", "Docs/Other.txt")
        .file("lower", "docs", "Docs/other.txt", "lower")
        .file("dotted", "docs", "Docs/.keep")
        .folder("archive", "", "Archive");
    // A second root that exists in the records alone. Its folder "far" is a known parent, so a
    // move there is refused for crossing roots and not because the parent is missing.
    const RootID elsewhere("root-elsewhere");
    rig_.served.items.push_back(ProviderItemSnapshot{ItemID("far-root"), std::nullopt, elsewhere, "Far",
                                                     ItemKind::folder, 0, dates::fromWholeSeconds(1), std::nullopt,
                                                     std::nullopt, SyncGeneration(1), std::nullopt,
                                                     SyncState::synced});
    rig_.served.items.push_back(ProviderItemSnapshot{ItemID("far"), ItemID("far-root"), elsewhere, "Far folder",
                                                     ItemKind::folder, 0, dates::fromWholeSeconds(1), std::nullopt,
                                                     std::nullopt, SyncGeneration(1), std::nullopt,
                                                     SyncState::synced});
    rig_.served.save({ProviderRootSnapshot{rig_.served.rootID, rig_.served.rootItemID, "Served"},
                      ProviderRootSnapshot{elsewhere, ItemID("far-root"), "Far"}});
  }

  // Without a disk the options keep their own file system. Each call builds a new LanFileMoves, so
  // nothing carries over between requests except what the rig holds.
  Answer patch(const std::string& itemID, const std::string& body, LanMoveFileSystem* disk = nullptr) {
    LanFileMoves::Options options{rig_.context()};
    if (disk != nullptr) options.fileSystem = disk;
    auto request = requestWithBody(body);
    return answerOf([&] { return LanFileMoves(options).moveItemResponse(itemID, request); });
  }

  ChangeRig rig_;
};

// Some rows break more than one rule and so fix which refusal comes first. Moving the root into
// "docs" would also put it below itself, yet it is answered as a move of the selected root. A file
// given as parent, as "other" is, gets the same answer as an unknown one.
TEST_F(SnapshotMoves, RefusalsInTheirOrder) {
  const std::string hidden = "invalid item name: names starting with \".\" are hidden on this computer and would not sync";
  const struct {
    std::string itemID;
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"notes", "{}", 400, "invalid json body"},
      {"notes", "{\"parentID\":1,\"name\":\"a\"}", 400, "invalid json body"},
      {"notes", "not json", 400, "invalid json body"},
      {"notes", moveBody("", "a.txt"), 404, "parent not found"},
      {"nobody", moveBody("docs", "a.txt"), 404, "item not found"},
      {rig_.served.rootItemID.rawValue(), moveBody("docs", "x"), 400, "cannot move selected root"},
      {"notes", moveBody("docs", ".notes.txt"), 400, hidden},
      {"notes", moveBody("other", "notes.txt"), 404, "parent not found"},
      {"notes", moveBody("nobody", "notes.txt"), 404, "parent not found"},
      {"notes", moveBody("far", "notes.txt"), 400, "cross-root move is not supported"},
      {"docs", moveBody("docs", "Docs"), 400, "cannot move item into itself"},
      {"docs", moveBody("sub", "Docs"), 400, "cannot move item into itself"},
      {"notes", moveBody("docs", "Other.txt"), 409, "item already exists"},
      // A volume that respects case holds "other.txt" and "Other.txt" as two items.
      {"lower", moveBody("docs", "Other.txt"), 409, "item already exists"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.itemID + " " + entry.body);
    const Answer answer = patch(entry.itemID, entry.body);
    EXPECT_EQ(answer.status, entry.status) << answer.body;
    if (!entry.message.empty()) {
      EXPECT_EQ(answer.body, entry.message);
    }
  }
  // Both spellings still hold their own content, so no refused rename replaced a file, and nothing
  // reached the journal.
  EXPECT_EQ(testing::readFile(rig_.served.root / "Docs" / "Other.txt"), "data");
  EXPECT_EQ(testing::readFile(rig_.served.root / "Docs" / "other.txt"), "lower");
  EXPECT_TRUE(rig_.journalled().empty());
}

TEST_F(SnapshotMoves, MoveAndRenameRecordTheChange) {
  // Written out by hand to carry a field the request does not know, which must be ignored and not
  // refused.
  const Answer file = patch("notes", "{\"parentID\":\"archive\",\"name\":\"kept.txt\",\"extra\":true}");
  ASSERT_EQ(file.status, 200) << file.body;
  const auto moved = movedIn(file);
  EXPECT_EQ(moved.status, "moved");
  EXPECT_EQ(moved.parentID, ItemID("archive"));
  EXPECT_EQ(moved.name, "kept.txt");
  // The answer carries the request time even for a file, while the file's record below keeps its
  // modification time of 1'700'000'000.
  EXPECT_EQ(moved.updatedAt, testing::changeTime);
  EXPECT_FALSE(moved.effect.has_value());
  EXPECT_TRUE(fs::exists(rig_.served.root / "Archive" / "kept.txt"));
  EXPECT_FALSE(fs::exists(rig_.served.root / "Docs" / "notes.txt"));
  const auto* fileRecord = rig_.snapshot()->item(ItemID("notes"));
  EXPECT_EQ(fileRecord->parentID, ItemID("archive"));
  EXPECT_EQ(fileRecord->generation, SyncGeneration(2));
  EXPECT_EQ(fileRecord->modifiedAt, dates::fromWholeSeconds(1'700'000'000)) << "a file keeps its time";

  // A folder takes the request time; the items below it keep their records.
  ASSERT_EQ(patch("sub", moveBody("archive", "Sub")).status, 200);
  EXPECT_EQ(rig_.snapshot()->item(ItemID("sub"))->modifiedAt, testing::changeTime);
  EXPECT_TRUE(fs::is_directory(rig_.served.root / "Archive" / "Sub"));

  // Moving under a kept hidden name is fine: only a new name is judged.
  EXPECT_EQ(patch("dotted", moveBody("archive", ".keep")).status, 200);

  // Three successful requests, one journal entry for each, in the order they were made.
  const auto journal = rig_.journalled();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0].itemID, ItemID("notes"));
  EXPECT_EQ(journal[1].itemID, ItemID("sub"));
}

TEST_F(SnapshotMoves, SameParentAndNameWritesNothing) {
  // Taken after the fixture is built, because only writes made by the request itself matter here.
  const int writesBefore = rig_.served.cache->writes();
  const Answer answer = patch("notes", moveBody("docs", "notes.txt"));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(movedIn(answer).name, "notes.txt");
  EXPECT_EQ(rig_.served.cache->writes(), writesBefore);
  EXPECT_TRUE(rig_.journalled().empty());
}

// The direct rename is refused because the target name finds the item itself. The item then steps
// aside to a temporary name, after which nothing in the folder matches "NOTES.txt" in any case,
// and the last rename goes through. That makes three noted attempts, of which the first failed.
TEST_F(SnapshotMoves, CaseOnlyRenamePassesThroughATemporaryOnACaselessVolume) {
  CaseInsensitiveDisk disk;
  const Answer answer = patch("notes", moveBody("docs", "NOTES.txt"), &disk);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(movedIn(answer).name, "NOTES.txt");
  ASSERT_EQ(disk.renames.size(), 3u);
  EXPECT_EQ(disk.renames[0], std::make_pair(std::string("notes.txt"), std::string("NOTES.txt"))) << "tried directly";
  // The temporary name is not known beforehand, so it is read from the second rename and then
  // checked for its form.
  const std::string temporary = disk.renames[1].second;
  EXPECT_EQ(temporary.front(), '.');
  EXPECT_TRUE(temporary.ends_with(".kestrova-rename")) << temporary;
  // A dot, 36 characters and the 16 characters of the suffix, 53 in all.
  EXPECT_EQ(temporary.size(), 1 + 36 + std::string(".kestrova-rename").size());
  EXPECT_EQ(disk.renames[2], std::make_pair(temporary, std::string("NOTES.txt")));
  EXPECT_TRUE(fs::exists(rig_.served.root / "Docs" / "NOTES.txt"));
  EXPECT_FALSE(fs::exists(rig_.served.root / "Docs" / "notes.txt"));
  // A temporary left behind would show that the last step had copied or failed instead of
  // renaming.
  EXPECT_FALSE(fs::exists(rig_.served.root / "Docs" / temporary));
  EXPECT_EQ(rig_.snapshot()->item(ItemID("notes"))->name, "NOTES.txt");

  // Another item that only looks alike on that volume is still a taken name.
  disk.renames.clear();
  EXPECT_EQ(patch("other", moveBody("docs", "notes.TXT"), &disk).status, 409);
  EXPECT_TRUE(disk.renames.empty());
}

// Both parents are real folders of the served root, so the name is the only ground for a refusal.
// Each message must match the shared list word for word.
TEST_F(SnapshotMoves, RenameAndMoveRefuseTheBadNamesEveryNamingRouteRefuses) {
  for (const auto& bad : testing::badItemNames()) {
    SCOPED_TRACE(bad.what);
    for (const char* parent : {"docs", "sub"}) {  // a rename in place, and a move
      const Answer answer = patch("notes", "{\"parentID\":\"" + std::string(parent) +
                                               "\",\"name\":" + testing::jsonStringOf(bad.name) + "}");
      EXPECT_EQ(answer.status, 400) << answer.body;
      EXPECT_EQ(answer.body, bad.message);
    }
  }
  EXPECT_TRUE(rig_.journalled().empty());
}

// The same kind of requests answered from an index. Here the mutation calls the index receives
// take the place of the journal.
class IndexedMoves : public ::testing::Test {
 protected:
  IndexedMoves() {
    rig_.entry("docs", "root-item", "Docs", V3ItemKind::folder)
        .entry("sub", "docs", "Docs/Sub", V3ItemKind::folder)
        .entry("notes", "docs", "Docs/notes.txt")
        .entry("archive", "root-item", "Archive", V3ItemKind::folder);
  }

  // The context is taken anew for each request, so a change a test makes to the rig, such as
  // dropping its dispatcher, holds from the next call on.
  Answer patch(const std::string& itemID, const std::string& body) {
    auto request = requestWithBody(body);
    return answerOf([&] { return LanFileMoves(LanFileMoves::Options{rig_.context()}).moveItemResponse(itemID, request); });
  }

  IndexedRig rig_;
};

// "notes" as its own parent is answered as a missing parent, since it is a file, while a folder
// moved below itself gets its own message. "node_modules" has no bad characters; it is refused by
// what this root allows.
TEST_F(IndexedMoves, RefusalsOfTheIndexForm) {
  const struct {
    std::string itemID;
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"notes", "[]", 400, "invalid json body"},
      {"notes", moveBody("", "a"), 404, "parent not found"},
      {"nobody", moveBody("docs", "a"), 404, "item not found"},
      {"root-item", moveBody("docs", "a"), 400, "cannot move selected root"},
      {"notes", moveBody("notes", "a"), 404, "parent not found"},
      {"docs", moveBody("sub", "Docs"), 400, "cannot move item into itself"},
      {"sub", moveBody("docs", "node_modules"), 400, "name is not allowed on this root"},
      {"notes", moveBody("docs", "bad\\u0001"), 400, "invalid item name: control characters are not allowed"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.itemID + " " + entry.body);
    const Answer answer = patch(entry.itemID, entry.body);
    EXPECT_EQ(answer.status, entry.status) << answer.body;
    EXPECT_EQ(answer.body, entry.message);
  }
  EXPECT_TRUE(rig_.index->mutation.calls.empty());

  // This request is a valid one, so the 503 can come only from the missing dispatcher. It stands
  // last because the cases above need the dispatcher.
  rig_.dispatcher.reset();
  EXPECT_EQ(patch("notes", moveBody("archive", "notes.txt")).status, 503);
}

// "docs" is where the item already is and "archive" is another folder, so both a rename and a move
// are judged, and the index hears of neither.
TEST_F(IndexedMoves, RenameAndMoveRefuseTheBadNamesEveryNamingRouteRefuses) {
  for (const auto& bad : testing::badItemNames()) {
    SCOPED_TRACE(bad.what);
    for (const char* parent : {"docs", "archive"}) {
      const Answer answer = patch("notes", "{\"parentID\":\"" + std::string(parent) +
                                               "\",\"name\":" + testing::jsonStringOf(bad.name) + "}");
      EXPECT_EQ(answer.status, 400) << answer.body;
      EXPECT_EQ(answer.body, bad.message);
    }
  }
  EXPECT_TRUE(rig_.index->mutation.calls.empty());
}

TEST_F(IndexedMoves, MoveIsReportedToTheIndexWithItsEffect) {
  const Answer answer = patch("notes", moveBody("archive", "renamed.txt"));
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto moved = movedIn(answer);
  EXPECT_EQ(moved.name, "renamed.txt");
  ASSERT_TRUE(moved.effect.has_value());
  EXPECT_EQ(moved.effect->seq, 7);
  EXPECT_EQ(rig_.index->mutation.calls, std::vector<std::string>{"moved notes to archive as renamed.txt"});
  // The lock covers the folder the item leaves as well as the one it enters, in that order.
  EXPECT_EQ(rig_.index->lockedFolders.back(), (std::vector<std::string>{"docs", "archive"}));
  EXPECT_TRUE(fs::exists(rig_.root / "Archive" / "renamed.txt"));

  // Nothing to change: the index hears nothing and the answer has no effect.
  rig_.index->mutation.calls.clear();
  const Answer same = patch("sub", moveBody("docs", "Sub"));
  ASSERT_EQ(same.status, 200);
  EXPECT_FALSE(movedIn(same).effect.has_value());
  EXPECT_TRUE(rig_.index->mutation.calls.empty());
}

// The three rows share one rig, which works only because each refused move puts "notes.txt" back.
// Were one left in Archive, the next row would start from a disk that no longer agrees with the
// index.
TEST_F(IndexedMoves, IndexRefusalMovesTheItemBack) {
  const struct {
    V3ErrorCode code;
    int status;
  } cases[] = {{V3ErrorCode::nameExists, 409}, {V3ErrorCode::notFound, 404}, {V3ErrorCode::internalError, 503}};
  for (const auto& entry : cases) {
    // The failure stays set until it is replaced, so each row sets its own.
    rig_.index->mutation.failure = std::make_exception_ptr(V3Error(entry.code));
    const Answer answer = patch("notes", moveBody("archive", "gone.txt"));
    EXPECT_EQ(answer.status, entry.status) << answer.body;
    EXPECT_EQ(testing::readFile(rig_.root / "Docs" / "notes.txt"), "data") << "back at its old place";
    EXPECT_FALSE(fs::exists(rig_.root / "Archive" / "gone.txt"));
  }
}

// A move whose record the index refuses once it is on the disk (closed to changes while it is
// replaced) is moved back, so the phone's retry finds the item where it asked to move it from.
TEST_F(IndexedMoves, AMoveRefusedAfterItsDiskStepIsTakenBackAndDoneWhenAskedAgain) {
  rig_.index->mutation.failure =
      std::make_exception_ptr(V3Error(V3ErrorCode::rootUnavailable, std::nullopt, "index restarting"));
  const Answer refused = patch("notes", moveBody("archive", "moved.txt"));
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(testing::readFile(rig_.root / "Docs" / "notes.txt"), "data");
  EXPECT_FALSE(fs::exists(rig_.root / "Archive" / "moved.txt"));

  // With the failure cleared, the very same request must succeed, which it can only do if the
  // refused one left both places as they were.
  rig_.index->mutation.failure = nullptr;
  const Answer again = patch("notes", moveBody("archive", "moved.txt"));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_TRUE(movedIn(again).effect.has_value());
  EXPECT_EQ(testing::readFile(rig_.root / "Archive" / "moved.txt"), "data");
  EXPECT_FALSE(fs::exists(rig_.root / "Docs" / "notes.txt"));
}

// The index's record can lag the disk: a change it has not seen yet, such as the phone's own earlier
// try refused and moved back after its rename was seen. A move whose item is not at the record's
// place is never told done, nor refused as if the disk said so: it is told to ask again (503), and
// nothing is moved or recorded.
TEST_F(IndexedMoves, AnItemNotWhereItsRecordSaysIsToldToAskAgain) {
  // Moved behind the index's back: the record still says Docs, the file is in Archive.
  fs::rename(rig_.root / "Docs" / "notes.txt", rig_.root / "Archive" / "notes.txt");
  // By the record alone, the first row would have nothing to change and could pass for done. By
  // the disk alone, the second would find its target name taken, by the item itself. Each must
  // answer 503 instead.
  const struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"asked for the record's own place", moveBody("docs", "notes.txt")},
      {"asked for where it is now", moveBody("archive", "notes.txt")},
      {"renamed in the record's folder", moveBody("docs", "renamed.txt")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer answer = patch("notes", c.body);
    EXPECT_EQ(answer.status, 503) << answer.body;
    EXPECT_EQ(answer.body, "index unavailable");
  }
  EXPECT_TRUE(rig_.index->mutation.calls.empty());
  EXPECT_EQ(testing::readFile(rig_.root / "Archive" / "notes.txt"), "data");
  EXPECT_FALSE(fs::exists(rig_.root / "Docs" / "notes.txt"));
  EXPECT_FALSE(fs::exists(rig_.root / "Docs" / "renamed.txt"));
}

// With the served folder held as the runtime holds it: an item whose folder on the way became a
// link is not found; nothing moves through the link.
TEST_F(IndexedMoves, AnItemReachedThroughALinkIsNotFound) {
  // The held roots are shared by the whole process, so they must be let go again before other
  // tests run.
  RootDirectories::shared().hold({rig_.root.string()});
  // Lets go in a destructor, so it also happens when an assertion or an exception ends the test
  // early.
  struct HeldRootLetGo {
    ~HeldRootLetGo() { RootDirectories::shared().hold({}); }
  } letGo;
  // A file of the same name waits behind the link and inside the served root. Following the link
  // would therefore find something to move, and a 404 shows that it was not followed.
  rig_.home.write("Indexed/Elsewhere/notes.txt", "elsewhere");
  // The real folder must give up its name before the link can take it.
  fs::rename(rig_.root / "Docs", rig_.root / "Docs.away");
  fs::create_directory_symlink(rig_.root / "Elsewhere", rig_.root / "Docs");
  const Answer answer = patch("notes", moveBody("archive", "moved.txt"));
  EXPECT_EQ(answer.status, 404) << answer.body;
  EXPECT_EQ(answer.body, "item not found");
  EXPECT_EQ(testing::readFile(rig_.root / "Elsewhere" / "notes.txt"), "elsewhere");
  EXPECT_FALSE(fs::exists(rig_.root / "Archive" / "moved.txt"));
  EXPECT_TRUE(rig_.index->mutation.calls.empty());
}

}  // namespace lan_file_moves_test
}  // namespace kestrova
