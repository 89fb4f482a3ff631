/*
 * Checks how new files and folders come into being in a served folder, made by one request or from
 * bytes an upload has staged. The fixtures lay out a small served folder, run a fresh
 * LanFileCreation over it, and fold its response or exception into one status and body, which the
 * tests compare with the disk, the snapshot and the journal. A hook that runs after the taken-name
 * test and before the write lets a test slip in a rival file, look at the lock table or kill the
 * process. Fixtures that hold the served root change shared state, so their destructors let it go
 * again.
 */
#include "agent/files/LanFileCreation.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <set>
#include <string>

#include "FileChangeFixtures.h"
#include "agent/files/BadItemNames.h"
#include "agent/server/LanFileAPIServerRouteError.h"
#include "core/files/DirectLanCreatedItemResult.h"
#include "core/files/DirectLanFileResultFormat.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"
#include "platform/files/RootDirectories.h"
#include "platform/files/ServedTemporaryName.h"
#include "support/ChildWritingAtMost.h"
#include "platform/json/Json.h"

namespace kestrova {
namespace lan_file_creation_test {

namespace fs = std::filesystem;
using testing::bodyOf;
using testing::ChangeRig;
using testing::readFile;
using testing::requestWithBody;

std::string sha256Hex(const std::string& text) {
  const auto digest = Sha256::hash(text);
  return Hex::encode(ByteView(digest.data(), digest.size()));
}

// Status and body as the route table would answer a refusal.
struct Answer {
  // Stays 0 until a response or an exception fills it in, so a default Answer matches no HTTP
  // status.
  int status = 0;
  std::string body;
};

// Runs the call inside the try block, which is why callers pass a lambda and not a finished
// response: an exception thrown while the response is made has to be caught here to become an
// Answer.
template <class Call>
Answer answerOf(Call&& call) {
  try {
    const HTTPResponse response = call();
    return Answer{response.status, bodyOf(response)};
  } catch (const LanFileAPIServerRouteError& error) {
    // This handler stands before the general one so that a refusal keeps its own status and
    // message instead of being read as a 500.
    return Answer{error.status(), error.message()};
  } catch (const std::exception& error) {
    return Answer{500, error.what()};  // any other failure is a 500; its text, which only the log gets, kept to read
  }
}

// Use it after the status has been checked to be 201: a refusal's body is plain text such as "item
// already exists", not the JSON that is decoded here.
DirectLanCreatedItemResult createdIn(const Answer& answer) {
  return Json::decode<DirectLanCreatedItemResult>(answer.body, directLanFileResultFormat());
}

// Starts from a folder with the ID "docs" that holds one file, "notes". The snapshot is saved in
// the constructor, so a test that adds more items to the rig has to save again before the handler
// is asked about them.
class Creation : public ::testing::Test {
 protected:
  Creation() {
    rig_.folder("docs", "", "Docs").file("notes", "docs", "Docs/notes.txt");
    rig_.served.save();
  }

  // Builds a new LanFileCreation and a new LanFileUploads for each call, so nothing carries over
  // between two requests in a test except what is on disk, in the rig and in the shared lock
  // table. The optional hook is given the target path just before the write.
  LanFileCreation creation(std::function<void(const fs::path&)> beforeWrite = nullptr) {
    auto uploads = std::make_shared<LanFileUploads>(
        LanFileUploadsOptions{rig_.served.snapshotDirectory / "uploads", uploadLocks_});
    return LanFileCreation(LanFileCreation::Options{rig_.context(), std::move(uploads),
                                                    std::move(beforeWrite)});
  }

  // Through the path parser, as the route table reaches the handler.
  Answer post(const std::string& parent, const std::string& encodedName, const std::string& action,
              const std::string& body = "") {
    // The name has to arrive percent-encoded, since it is placed in the path unchanged. A path the
    // parser does not accept ends in the 404 below without reaching the handler.
    const auto path = LanFileRoutePaths::createPathComponents("/kestrova/v1/items/" + parent + "/children/" +
                                                              encodedName + "/" + action);
    if (!path) return Answer{404, "not found"};
    auto request = requestWithBody(body);
    return answerOf([&] { return creation().createItemResponse(*path, request); });
  }

  ChangeRig rig_;
  // Shared by the LanFileUploads objects that creation() makes, so locks taken by one are known to
  // the others, and a test can count the entries while a commit is running.
  std::shared_ptr<UploadLockTable> uploadLocks_ = std::make_shared<UploadLockTable>();
};

TEST_F(Creation, NamesAreJudgedBeforeAnythingIsMade) {
  const std::string hidden = "invalid item name: names starting with \".\" are hidden on this computer and would not sync";
  const std::string control = "invalid item name: control characters are not allowed";
  // The escapes are decoded before the name is judged: a%2Fb becomes a name with a slash in it,
  // %07 and %7F become single control bytes. %C2%85 is the UTF-8 form of U+0085, a control
  // character beyond ASCII, and is accepted. The two long names sit on either side of the limit,
  // 255 bytes passing and 256 failing.
  const struct {
    std::string encodedName;
    int status;
    std::string message;  // empty for an accepted name
  } cases[] = {
      {"", 400, "invalid item name"},
      {".", 400, "invalid item name"},
      {"..", 400, "invalid item name"},
      {"a%2Fb", 400, "invalid item name"},
      {"bell%07", 400, control},
      {"del%7F", 400, control},
      {".profile", 400, hidden},
      {"next%C2%85line", 201, ""},
      {"a%20b", 201, ""},
      {std::string(255, 'n'), 201, ""},
      {std::string(256, 'n'), 400, "invalid item name: longer than 255 UTF-8 bytes"},
  };
  for (const auto& entry : cases) {
    // Cut to 20 characters so that the 255 and 256 byte names do not flood a failure message.
    SCOPED_TRACE(entry.encodedName.substr(0, 20));
    const Answer answer = post("docs", entry.encodedName, "folder");
    EXPECT_EQ(answer.status, entry.status) << answer.body;
    // An accepted name is answered with JSON that holds a new item ID, so there is no fixed text
    // to compare it with.
    if (!entry.message.empty()) {
      EXPECT_EQ(answer.body, entry.message);
    }
  }
  // Looks for the decoded bytes on disk: the folder has to carry the name itself, not its
  // percent-encoded form.
  EXPECT_TRUE(fs::is_directory(rig_.served.root / "Docs" / "next\xC2\x85line"));
  EXPECT_TRUE(fs::is_directory(rig_.served.root / "Docs" / "a b"));
  EXPECT_FALSE(fs::exists(rig_.served.root / "Docs" / ".profile"));
}

TEST_F(Creation, FileAndFolderAreRecordedJournalledAndAnswered) {
  const Answer file = post("docs", "report.txt", "content", "hello report");
  ASSERT_EQ(file.status, 201) << file.body;
  const auto created = createdIn(file);
  EXPECT_EQ(created.status, "created");
  EXPECT_EQ(created.parentID, ItemID("docs"));
  EXPECT_EQ(created.name, "report.txt");
  EXPECT_EQ(created.kind, ItemKind::file);
  // "hello report" is 5 + 1 + 6 = 12 bytes.
  EXPECT_EQ(created.size, 12);
  EXPECT_EQ(created.contentHash, sha256Hex("hello report"));
  EXPECT_EQ(created.updatedAt, testing::changeTime) << "the request time, not the file's";
  EXPECT_EQ(readFile(rig_.served.root / "Docs" / "report.txt"), "hello report");

  // The answer alone proves little, so the item is looked up again in the snapshot under the ID
  // that was handed to the client.
  const auto* record = rig_.snapshot()->item(created.itemID);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->generation, SyncGeneration(1));
  EXPECT_EQ(record->contentHash, created.contentHash);
  // The recorded path is relative to the snapshot directory. The bytes are expected there as well
  // as in the served folder, as a second copy.
  EXPECT_EQ(readFile(rig_.served.snapshotDirectory / *record->cachedContentPath), "hello report");

  const Answer folder = post("docs", "Archive", "folder");
  ASSERT_EQ(folder.status, 201) << folder.body;
  const auto made = createdIn(folder);
  EXPECT_EQ(made.kind, ItemKind::folder);
  EXPECT_EQ(made.size, 0);
  // A folder has no bytes of its own, so its size is 0 and the hash is absent instead of being the
  // hash of empty content.
  EXPECT_FALSE(made.contentHash.has_value());
  EXPECT_EQ(rig_.snapshot()->item(made.itemID)->generation, SyncGeneration(1));

  const auto journal = rig_.journalled();
  // An assertion that ends the test, because the entries are read by index below.
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].type, OperationType::create);
  EXPECT_EQ(journal[0].itemID, created.itemID);
  EXPECT_EQ(journal[1].itemID, made.itemID);
}

TEST_F(Creation, ParentsAndTakenNamesAreRefused) {
  EXPECT_EQ(post("notes", "inner", "folder").status, 404) << "a file is no parent";
  EXPECT_EQ(post("notes", "inner", "folder").body, "parent not found");
  EXPECT_EQ(post("nobody", "inner", "folder").status, 404);
  EXPECT_EQ(post("docs", "notes.txt", "content", "x").status, 409);
  EXPECT_EQ(post("docs", "notes.txt", "folder").body, "item already exists");
  // The refused requests above included one with the body "x"; the old content shows that it was
  // not written over the existing file.
  EXPECT_EQ(readFile(rig_.served.root / "Docs" / "notes.txt"), "data");

  // A folder is not made under a parent gone from disk; a file brings its parent back.
  fs::remove_all(rig_.served.root / "Docs");
  // Calls the handler directly, since post() would turn the exception into a 500 and hide its
  // type. The std::system_error shows that the failure comes from the file system and is not a
  // refusal worded for the client.
  EXPECT_THROW(
      {
        auto request = requestWithBody("");
        creation().createItemResponse(LanCreatePath{"docs", "Inner", LanCreatedItemKind::folder}, request);
      },
      std::system_error);
  // Checked before the next request, because that one does bring Docs back and would hide a parent
  // made by the failed folder creation.
  EXPECT_FALSE(fs::exists(rig_.served.root / "Docs"));
  EXPECT_EQ(post("docs", "back.txt", "content", "again").status, 201);
  EXPECT_EQ(readFile(rig_.served.root / "Docs" / "back.txt"), "again");
}

TEST_F(Creation, NameTakenAfterTheTestIsNeverOverwritten) {
  for (const auto kind : {LanCreatedItemKind::file, LanCreatedItemKind::folder}) {
    const std::string name = kind == LanCreatedItemKind::file ? "race.txt" : "race-folder";
    // Plays another program that takes the name in the gap between the test for it and the write.
    // The stream is a temporary, closed at the end of the statement, so its bytes can be read
    // before the creation goes on. It leaves a plain file even when a folder was asked for.
    const auto intruder = [](const fs::path& target) { std::ofstream(target) << "the other writer"; };
    auto request = requestWithBody("mine");
    const Answer answer =
        answerOf([&] { return creation(intruder).createItemResponse(LanCreatePath{"docs", name, kind}, request); });
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(answer.body, "item already exists");
    // The rival's bytes have to survive: a creation that replaced its target would leave "mine"
    // here, or a folder.
    EXPECT_EQ(readFile(rig_.served.root / "Docs" / name), "the other writer");
  }
  for (const auto& entry : fs::directory_iterator(rig_.served.root / "Docs")) {
    EXPECT_EQ(entry.path().filename().string().find(".kestrova-create-"), std::string::npos) << "no temporary left";
  }
  // A creation that lost the race must leave no journal entry, or clients would be told of an item
  // that was not made.
  EXPECT_TRUE(rig_.journalled().empty());
}

TEST(CreationNames, StoredNameIsTheFolderSpelling) {
  testing::TemporaryFolder home;
  // The same visible name in two spellings: here the letter e followed by the combining accent
  // U+0301, bytes CC 81, and below the single character U+00E9, bytes C3 A9. A byte comparison
  // sees two different names.
  const std::string decomposed = "Cafe\xCC\x81.txt";
  const std::string precomposed = "Caf\xC3\xA9.txt";
  home.write("decomposed/" + decomposed, "");
  // The folder holds the decomposed spelling and the precomposed one is asked for; the answer is
  // what the folder holds, so a later lookup by bytes finds the entry.
  EXPECT_EQ(LanFileCreation::storedName(home / "decomposed", precomposed), decomposed);
  EXPECT_EQ(LanFileCreation::storedName(home / "decomposed", "cafe\xCC\x81.txt"), "cafe\xCC\x81.txt")
      << "case is never folded";
  // Both spellings now lie side by side, so an equivalent name is no longer enough to choose by.
  home.write("both/" + decomposed, "");
  home.write("both/" + precomposed, "");
  EXPECT_EQ(LanFileCreation::storedName(home / "both", precomposed), precomposed) << "the exact bytes win";
  // With no folder to read, the name comes back as it was asked for, without an exception.
  EXPECT_EQ(LanFileCreation::storedName(home / "missing", precomposed), precomposed);
}

// With the served folder held as the runtime holds it, so creations go through its descriptor.
class HeldRootCreation : public Creation {
 protected:
  // The base class has already built the rig, so the root exists when it is held. The destructor
  // below clears the list before the rig goes away, so that later tests in the same process do not
  // run with this root still held.
  HeldRootCreation() { RootDirectories::shared().hold({rig_.served.root.string()}); }
  ~HeldRootCreation() override { RootDirectories::shared().hold({}); }
};

TEST_F(HeldRootCreation, ALongestNameFileIsCreatedBesideABoundedTemporary) {
  // 255 bytes is the usual Linux limit for one name. A temporary named by adding a prefix or
  // suffix to this name would be too long to create, so the temporary's name must not grow with
  // the target's.
  const std::string longest(255, 'n');
  const Answer answer = post("docs", longest, "content", "long name bytes");
  ASSERT_EQ(answer.status, 201) << answer.body;
  EXPECT_EQ(readFile(rig_.served.root / "Docs" / longest), "long name bytes");
  for (const auto& entry : fs::directory_iterator(rig_.served.root / "Docs")) {
    // No file here was given a hidden name, so one that starts with a dot can only be a leftover.
    EXPECT_NE(entry.path().filename().string().front(), '.') << "left behind: " << entry.path();
  }
}

TEST_F(HeldRootCreation, NoRefusalShowsWhereTheServedFolderLies) {
  // Both folders are recorded in the snapshot first and then changed on disk behind its back, so
  // the handler starts from records that no longer match what it finds.
  rig_.folder("gone", "docs", "Docs/Gone").folder("linked", "docs", "Docs/Linked");
  rig_.served.save();
  fs::remove(rig_.served.root / "Docs" / "Gone");
  fs::remove(rig_.served.root / "Docs" / "Linked");
  // The link leads back to Docs itself. A creation that followed it would put its item in Docs,
  // which is why the last two checks look for a.txt and Sub there.
  fs::create_directory_symlink(rig_.served.root / "Docs", rig_.served.root / "Docs" / "Linked");
  const struct {
    const char* parent;
    std::string name;
    const char* action;
  } cases[] = {
      {"docs", std::string(256, 'n'), "content"},
      {"missing", "a.txt", "content"},
      {"notes", "a.txt", "content"},
      {"docs", "notes.txt", "content"},
      {"gone", "Sub", "folder"},  // the parent's folder is no longer on disk
      {"linked", "a.txt", "content"},  // the parent's folder is now a link
      {"linked", "Sub", "folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.parent) + "/" + c.name.substr(0, 20) + " " + c.action);
    const Answer answer = post(c.parent, c.name, c.action, "bytes");
    // The exact status is left open, since what matters is what the body gives away. A 500 counts
    // too: answerOf() keeps its exception text, so that text is searched for the path as well.
    EXPECT_GE(answer.status, 400);
    EXPECT_EQ(answer.body.find(rig_.served.home.path().string()), std::string::npos) << answer.body;
  }
  EXPECT_FALSE(fs::exists(rig_.served.root / "Docs" / "a.txt"));
  EXPECT_FALSE(fs::exists(rig_.served.root / "Docs" / "Sub"));
}

class CreationCommit : public Creation {
 protected:
  // Writes the staged file straight to the place where LanFileUploads looks for it, the upload's
  // ID with ".part" under the snapshot's uploads folder, so no chunk requests are needed first.
  fs::path stage(const std::string& uploadID, const std::string& bytes) {
    return rig_.served.home.write(fs::path("snap") / "uploads" / (uploadID + ".part"), bytes);
  }
  Answer commit(const std::string& uploadID, const std::string& name, const std::string& headers,
                std::function<void(const fs::path&)> beforeWrite = nullptr) {
    // The request line is a filler, because the route's parts are handed over directly below.
    // Several headers are passed as one string joined by CRLF; an empty string gives a request
    // without headers.
    HTTPRequest request = HTTPRequest::parse("POST /x HTTP/1.1\r\n" + headers);
    return answerOf([&] {
      return creation(std::move(beforeWrite))
          .commitCreateUploadResponse(LanCreateUploadPath{"docs", name, uploadID, "commit"}, uploadID, request);
    });
  }
};

TEST_F(CreationCommit, StagedBytesBecomeTheNewFileUnderTheUploadsLock) {
  const fs::path staged = stage("up-1", "staged bytes");
  std::size_t heldDuringWrite = 0;
  const Answer answer = commit("up-1", "big.bin", "x-kestrova-upload-total-bytes: 12",
                               [&](const fs::path&) { heldDuringWrite = uploadLocks_->entryCount(); });
  ASSERT_EQ(answer.status, 201) << answer.body;
  EXPECT_EQ(heldDuringWrite, 1u) << "a chunk of the same upload must wait for the commit";
  const auto created = createdIn(answer);
  EXPECT_EQ(created.contentHash, sha256Hex("staged bytes"));
  EXPECT_EQ(created.size, 12);
  EXPECT_EQ(readFile(rig_.served.root / "Docs" / "big.bin"), "staged bytes");
  // The staged file has served its purpose and must not stay behind after a successful commit.
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_EQ(rig_.snapshot()->item(created.itemID)->generation, SyncGeneration(1));
}

// Uses lstat, so a link would be described as a link and not as the file it leads to. EXPECT is
// used because ASSERT cannot return from a function with a result; after a failure the caller gets
// a zeroed struct.
struct stat statusOf(const fs::path& file) {
  struct stat info {};
  EXPECT_EQ(::lstat(file.c_str(), &info), 0) << file;
  return info;
}

// The new file is the staged file itself when it can be (no copy), and always ends as a fresh
// copy would: the mode a new file gets, no extended attributes, dated now.
TEST_F(CreationCommit, TheStagedFileMovesInWhereItCanAndEndsAsACopyWould) {
  // The mask can be read only by setting it, so it is set to 0 and put back at once. The expected
  // mode is worked out from it below.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const struct {
    const char* what;
    std::function<void(const fs::path& staged)> prepare;
    bool moved;
  } cases[] = {
      {"staged as chunks leave it", [](const fs::path&) {}, true},
      {"with attributes and a narrow mode",
       [](const fs::path& staged) {
         ::setxattr(staged.c_str(), "user.com.norrit.kestrova.upload-total-bytes", "12", 2, 0);
         // Mode 0600 stands out: with a mask of 022 a new file gets 0644, so a mode kept from the
         // staged file would fail the check.
         fs::permissions(staged, fs::perms::owner_read | fs::perms::owner_write);
       },
       true},
      {"with a second link, which must not share the new file",
       [this](const fs::path& staged) { fs::create_hard_link(staged, rig_.served.home / "second-link"); }, false},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string uploadID = "move-" + std::to_string(++index);
    const std::string name = uploadID + ".bin";
    const fs::path staged = stage(uploadID, "staged bytes");
    c.prepare(staged);
    // Taken after prepare() and before the commit. Equal inode numbers afterwards mean that the
    // staged file itself was moved, different ones that its bytes were copied.
    const ino_t stagedInode = statusOf(staged).st_ino;
    // Two seconds of slack, because the file's time is compared in whole seconds and may be
    // stamped from a coarser clock than this one.
    const auto before = std::chrono::system_clock::now() - std::chrono::seconds(2);
    // Dates the staged file two days back, so that a move that kept its time would fall well
    // before the limit above.
    fs::last_write_time(staged, fs::file_time_type::clock::now() - std::chrono::hours(48));

    const Answer answer = commit(uploadID, name, "x-kestrova-upload-total-bytes: 12");
    ASSERT_EQ(answer.status, 201) << answer.body;
    const fs::path target = rig_.served.root / "Docs" / name;
    EXPECT_EQ(readFile(target), "staged bytes");
    EXPECT_FALSE(fs::exists(staged));
    const struct stat created = statusOf(target);
    EXPECT_EQ(created.st_ino == stagedInode, c.moved);
    // In the case with a second link, moving the file in would give 2 here, and a write through
    // the other name would change the served file.
    EXPECT_EQ(created.st_nlink, 1u);
    // 07777 drops the file type bits and keeps the permissions with setuid, setgid and sticky.
    // With a mask of 022 the right side is 0644.
    EXPECT_EQ(created.st_mode & 07777, 0666 & ~mask);
    // Asked with no buffer, listxattr returns the size of the name list: 0 for none, or -1 where
    // the file system has no such attributes. Both pass.
    EXPECT_LE(::listxattr(target.c_str(), nullptr, 0), 0) << "no attribute is carried over";
    EXPECT_GE(std::chrono::system_clock::from_time_t(created.st_mtim.tv_sec), before) << "dated by the commit";
  }
  EXPECT_EQ(readFile(rig_.served.home / "second-link"), "staged bytes");
}

TEST_F(CreationCommit, ANameTakenDuringTheCommitLeavesTheStagedBytesForAnotherCommit) {
  const fs::path staged = stage("up-5", "mine");
  const auto intruder = [](const fs::path& target) { std::ofstream(target) << "the other writer"; };
  const Answer taken = commit("up-5", "race.bin", "x-kestrova-upload-total-bytes: 4", intruder);
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.body, "item already exists");
  EXPECT_EQ(readFile(rig_.served.root / "Docs" / "race.bin"), "the other writer");
  // The commit had its bytes ready when it lost the name, and must not use them up: the next
  // commit of the same upload, under a free name, needs them.
  EXPECT_EQ(readFile(staged), "mine");
  EXPECT_EQ(commit("up-5", "elsewhere.bin", "x-kestrova-upload-total-bytes: 4").status, 201);
  EXPECT_EQ(readFile(rig_.served.root / "Docs" / "elsewhere.bin"), "mine");
}

TEST_F(CreationCommit, IncompleteMissingOrMismatchedUploadsAreRefused) {
  const fs::path staged = stage("up-2", "partial");
  // The first four refusals differ in cause: no staged file, no declared total, 9 bytes declared
  // where "partial" has 7, and a name already in use. None of them may touch the staged file, as
  // the check after them shows.
  EXPECT_EQ(commit("absent", "a.bin", "x-kestrova-upload-total-bytes: 7").body, "upload not found");
  EXPECT_EQ(commit("up-2", "a.bin", "").body, "missing or invalid upload total bytes");
  EXPECT_EQ(commit("up-2", "a.bin", "x-kestrova-upload-total-bytes: 9").status, 409);
  EXPECT_EQ(commit("up-2", "notes.txt", "x-kestrova-upload-total-bytes: 7").body, "item already exists");
  EXPECT_TRUE(fs::exists(staged)) << "the phone can commit again";

  // The length is right this time and the hash is not. Sending the same bytes again could not
  // help, so unlike the refusals above this one drops the staged file.
  const Answer mismatch =
      commit("up-2", "a.bin", "x-kestrova-upload-total-bytes: 7\r\nx-kestrova-upload-content-hash: " + sha256Hex("other"));
  EXPECT_EQ(mismatch.status, 422);
  EXPECT_EQ(mismatch.body, "uploaded content hash mismatch; staged upload discarded");
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(rig_.served.root / "Docs" / "a.bin"));

  stage("up-3", "fine");
  std::string upper = sha256Hex("fine");
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a plain char can hold.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(commit("up-3", "a.bin", "x-kestrova-upload-total-bytes: 4\r\nx-kestrova-upload-content-hash: " + upper).status,
            201)
      << "the declared hash is compared in lower case";
}

TEST_F(CreationCommit, RefusesTheBadNamesEveryNamingRouteRefuses) {
  stage("up-4", "data");
  const auto docsEntries = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(rig_.served.root / "Docs")) names.push_back(entry.path().filename());
    return names;
  };
  // Taken once, before the loop, so the comparison at the end covers the attempts with all the bad
  // names together.
  const auto before = docsEntries();
  for (const auto& bad : testing::badItemNames()) {
    SCOPED_TRACE(bad.what);
    for (const char* action : {"content", "folder"}) {
      // Encoded here because post() goes through the path parser, while commit() below is given
      // the raw name: both ways have to end in the same message.
      const Answer created = post("docs", testing::percentEncodedName(bad.name), action, "x");
      EXPECT_EQ(created.status, 400) << created.body;
      EXPECT_EQ(created.body, bad.message);
    }
    const Answer committed = commit("up-4", bad.name, "x-kestrova-upload-total-bytes: 4");
    EXPECT_EQ(committed.status, 400) << committed.body;
    EXPECT_EQ(committed.body, bad.message);
  }
  EXPECT_EQ(docsEntries(), before);
  EXPECT_TRUE(rig_.journalled().empty());
}

// A commit cut short by the process's death, with the served folder held as the runtime holds it.
// Whenever it dies, the staged bytes are whole at the new name or still staged (so the phone can
// commit again), and nothing but a hidden temporary is left beside the new file.
class KilledCreationCommit : public CreationCommit {
 protected:
  KilledCreationCommit() { RootDirectories::shared().hold({rig_.served.root.string()}); }
  ~KilledCreationCommit() override { RootDirectories::shared().hold({}); }

  // Runs the commit in a child that dies at `beforeWrite`, or once it has written `limit` bytes to
  // any file (SIGXFSZ).
  int commitInDyingChild(const std::string& uploadID, const std::string& name, rlim_t limit, bool killBeforeWrite) {
    // Returns the child's wait status, not an exit code, so the caller has to take it apart with
    // macros such as WIFSIGNALED.
    return kestrova::testing::waitStatusOfChildWritingAtMost(limit, [&] {
      std::function<void(const fs::path&)> hook;
      // SIGKILL cannot be caught, so no destructor or cleanup code gets to run, just as when the
      // process is killed from outside.
      if (killBeforeWrite) hook = [](const fs::path&) { ::raise(SIGKILL); };
      const Answer answer = commit(uploadID, name, "x-kestrova-upload-total-bytes: " + std::to_string(contents_.size()), hook);
      // Reached only if the child outlives its commit; the caller then sees a child that was not
      // killed by a signal and fails the test.
      return answer.status == 201 ? 0 : 3;
    });
  }
  // Leaves out the names ServedTemporaryName recognises, because a child that was killed cannot
  // remove its temporary. Whatever else lies in the folder is counted, so a stray file under
  // another name is noticed.
  std::set<std::string> visibleIn(const fs::path& folder) const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (!ServedTemporaryName::matches(name)) names.insert(name);
    }
    return names;
  }

  // 8 MiB, twice the limit in the copy case, so that copy dies half-way. The bytes depend on their
  // position: at 1 gives 131 >> 7 = 1 and at 128 gives 131, so a gap filled with zeros or a
  // shortened file differs from the original.
  const std::string contents_ = [] {
    std::string bytes(8 * 1024 * 1024, '\0');
    for (std::size_t at = 0; at < bytes.size(); ++at) bytes[at] = static_cast<char>((at * 131) >> 7);
    return bytes;
  }();
};

TEST_F(KilledCreationCommit, LeavesTheBytesWholeAtTheNewNameOrStillStaged) {
  // A limit of 1 byte lets the move through, since a rename writes no file content, and strikes at
  // the first larger write after it. The second link rules out the move, so the 4 MiB limit falls
  // inside the copy.
  const struct {
    const char* what;
    rlim_t limit;
    bool killBeforeWrite;
    bool secondLink;  // forces the copy
  } cases[] = {
      {"before the file is put in place", RLIM_INFINITY, true, false},
      {"after the move, writing the snapshot and the cached copy", 1, false, false},
      {"half-way through a copy", 4 * 1024 * 1024, false, true},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string uploadID = "killed-" + std::to_string(++index);
    const std::string name = uploadID + ".bin";
    const fs::path staged = stage(uploadID, contents_);
    const fs::path link = rig_.served.home / ("link-" + uploadID);
    if (c.secondLink) fs::create_hard_link(staged, link);

    const int status = commitInDyingChild(uploadID, name, c.limit, c.killBeforeWrite);
    // Without this check a child that finished its commit would pass the rest of the round, and
    // nothing would have been tested about dying.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child status " << status;

    const fs::path target = rig_.served.root / "Docs" / name;
    std::set<std::string> expected{"notes.txt"};
    // Each earlier round ends with its file in place, put there by the child or by the second
    // commit. In round 3 the set starts as notes.txt, killed-1.bin and killed-2.bin.
    for (int earlier = 1; earlier < index; ++earlier) expected.insert("killed-" + std::to_string(earlier) + ".bin");
    // Both outcomes are allowed, but the bytes must be whole in one of the two places. Where the
    // target is missing, the second commit runs in this process, without the limit or the hook.
    if (fs::exists(target)) {
      EXPECT_EQ(readFile(target), contents_) << "the new file is whole";
      expected.insert(name);
    } else {
      EXPECT_EQ(readFile(staged), contents_) << "the staged bytes are whole";
      // The phone commits again after the agent came back.
      ASSERT_EQ(commit(uploadID, name, "x-kestrova-upload-total-bytes: " + std::to_string(contents_.size())).status, 201);
      EXPECT_EQ(readFile(target), contents_);
      expected.insert(name);
    }
    EXPECT_EQ(visibleIn(rig_.served.root / "Docs"), expected);
    if (c.secondLink) {
      // The extra link shares the staged file's inode, so this shows that neither the broken copy
      // nor the second commit changed the bytes through it.
      EXPECT_EQ(readFile(link), contents_);
    }
  }
}

}  // namespace lan_file_creation_test
}  // namespace kestrova
