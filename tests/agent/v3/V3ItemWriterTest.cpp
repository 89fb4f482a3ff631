// The V3 writing routes over a temporary served tree and the real SQLite item index:
//   Served/notes.txt ("notes", mode 0640)   Served/docs/ (empty)
#include "agent/v3/V3ItemWriter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "agent/files/BadItemNames.h"
#include "agent/index/IndexCrawler.h"
#include "agent/index/IndexDisk.h"
#include "agent/index/IndexReconciler.h"
#include "agent/index/SQLiteItemIndex.h"
#include "core/v3/V3Error.h"
#include "core/v3/V3ErrorDetail.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"
#include "platform/files/FakeVolumeSpace.h"
#include "platform/files/RootDirectories.h"
#include "platform/files/ServedTemporaryName.h"
#include "platform/net/ParkedThreads.h"
#include "support/ChildWritingAtMost.h"
#include "support/PrivateMountNamespace.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace v3_item_writer_test {

namespace fs = std::filesystem;
using testing::readFile;

constexpr std::int64_t kPlenty = std::int64_t{1} << 40;
constexpr std::int64_t kReserve = V3UploadStaging::reservedBytes;

std::string sha256Hex(std::string_view bytes) {
  const auto digest = Sha256::hash(bytes);
  return Hex::encode(ByteView(digest.data(), digest.size()));
}

std::string patterned(std::size_t size, int seed = 0) {
  std::string text(size, '\0');
  for (std::size_t at = 0; at < size; ++at) text[at] = static_cast<char>((at * 13 + static_cast<std::size_t>(seed)) % 251);
  return text;
}

// Hands a mutation's reports on, except the next one while `refuseNext` is set: that one is refused
// as an index closed to changes (being replaced) refuses a record once the writer's step on the disk
// is done.
class RecordRefusingMutation final : public AgentIndexMutation {
 public:
  // `whenRefusing`, if set, runs (once) as the record is refused.
  RecordRefusingMutation(AgentIndexMutation& inner, bool& refuseNext, std::function<void()>& whenRefusing)
      : inner_(inner), refuseNext_(refuseNext), whenRefusing_(whenRefusing) {}

  V3MutationEffect created(const ItemID& parentID, const std::string& name, V3ItemKind kind,
                           const fs::path& at) override {
    refuseIfAsked();
    return inner_.created(parentID, name, kind, at);
  }
  V3MutationEffect replacedContent(const ItemID& itemID, const fs::path& at) override {
    refuseIfAsked();
    return inner_.replacedContent(itemID, at);
  }
  V3MutationEffect moved(const ItemID& itemID, const ItemID& to, const std::string& name) override {
    refuseIfAsked();
    return inner_.moved(itemID, to, name);
  }
  V3MutationEffect deleted(const ItemID& itemID) override {
    refuseIfAsked();
    return inner_.deleted(itemID);
  }

 private:
  void refuseIfAsked() {
    if (!std::exchange(refuseNext_, false)) return;
    if (whenRefusing_) std::exchange(whenRefusing_, nullptr)();
    throw V3Error(V3ErrorCode::rootUnavailable, std::nullopt, std::string(SQLiteItemIndex::restartingDetail));
  }

  AgentIndexMutation& inner_;
  bool& refuseNext_;
  std::function<void()>& whenRefusing_;
};

// The SQLite index seen through a seam that can run a hook inside mutate, where the writer holds
// the folder locks: what another writer does at that moment.
class HookedIndex final : public AgentItemIndex {
 public:
  explicit HookedIndex(std::shared_ptr<SQLiteItemIndex> inner) : inner_(std::move(inner)) {}
  std::function<void()> insideMutate;
  // Run inside mutate once the writer's body has returned, before the index's change is kept.
  std::function<void()> afterBody;
  // The next record reported is refused (RecordRefusingMutation), running `whenRefusing` then.
  bool refuseNextRecord = false;
  std::function<void()> whenRefusing;

  V3HelloResponse hello() override { return inner_->hello(); }
  V3ListResponse list(const V3ListRequest& request, std::int64_t budget) override { return inner_->list(request, budget); }
  V3ItemsResponse items(const V3ItemsRequest& request, std::int64_t budget) override {
    return inner_->items(request, budget);
  }
  V3ChangesResponse changes(const V3ChangesRequest& request, std::int64_t budget) override {
    return inner_->changes(request, budget);
  }
  V3RevalidateResponse revalidate(const V3RevalidateRequest& request) override { return inner_->revalidate(request); }
  V3SearchResponse search(const V3SearchRequest& request, std::int64_t budget) override {
    return inner_->search(request, budget);
  }
  std::filesystem::path originURL(const ItemID& itemID) override { return inner_->originURL(itemID); }

 protected:
  void runLocked(const std::vector<ItemID>& folders, const std::function<void(AgentIndexMutation&)>& body) override {
    inner_->mutate(folders, [&](AgentIndexMutation& mutation) {
      if (insideMutate) std::exchange(insideMutate, nullptr)();
      RecordRefusingMutation refusing(mutation, refuseNextRecord, whenRefusing);
      body(refusing);
      if (afterBody) std::exchange(afterBody, nullptr)();
    });
  }

 private:
  std::shared_ptr<SQLiteItemIndex> inner_;
};

class V3ItemWriterTest : public ::testing::Test {
 protected:
  V3ItemWriterTest() {
    home_.write("Served/notes.txt", "notes", 0640);
    home_.folder("Served/docs");
    index_ = std::make_shared<SQLiteItemIndex>(
        SQLiteItemIndex::Configuration(home_ / "index.sqlite", {served_}, IndexExclusions::standard(),
                                       V3DeleteDisposition::originTrash, 256, V3Limits{}, 2000, 2),
        clock_);
    IndexReconciler reconciler(*index_, clock_);
    IndexCrawler(*index_, reconciler, clock_).runInitialCrawl(64);
    hooked_ = std::make_shared<HookedIndex>(index_);
    writer_ = std::make_unique<V3ItemWriter>(V3ItemWriterOptions{.index = hooked_,
                                                                 .uploadsDirectory = uploads_,
                                                                 .volumeSpace = space_,
                                                                 .clock = &clock_});
    rootID_ = index_->hello().roots.at(0).rootItemID;
    notesID_ = child(rootID_, "notes.txt").itemID;
    docsID_ = child(rootID_, "docs").itemID;
  }

  V3ItemRecord child(const ItemID& folder, const std::string& name) {
    for (const auto& item : index_->list(V3ListRequest{folder, std::nullopt, 1000}).items) {
      if (item.name == name) return item;
    }
    throw std::runtime_error("no child " + name);
  }
  std::set<std::string> entries(const fs::path& folder) const {
    std::set<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
  }
  std::string start(const std::string& name, std::int64_t size, const std::optional<ItemID>& replacing = std::nullopt,
                    const std::optional<std::string>& base = std::nullopt) {
    return writer_->startUpload(V3UploadStartRequest{docsID_, name, size, replacing, base}, phone_).uploadID;
  }
  V3UploadChunkResponse chunk(const std::string& uploadID, std::int64_t offset, std::string_view bytes,
                              bool restart = false, const V3RequestContext* context = nullptr) {
    return writer_->receiveChunk(V3UploadChunkRequest{uploadID, offset, restart, bytesOf(bytes)},
                                 context ? *context : phone_);
  }
  V3MutationEffect commit(const std::string& uploadID, const std::string& hash,
                          const V3RequestContext* context = nullptr) {
    return writer_->commitUpload(V3UploadCommitRequest{uploadID, hash}, context ? *context : phone_);
  }
  // Sends `contents` in chunks of `piece` bytes from offset 0.
  void sendAll(const std::string& uploadID, std::string_view contents, std::size_t piece = 4096) {
    for (std::size_t at = 0; at < contents.size(); at += piece) {
      ASSERT_EQ(chunk(uploadID, static_cast<std::int64_t>(at), contents.substr(at, piece)).status,
                V3UploadChunkStatus::accepted);
    }
  }

  testing::TemporaryFolder home_;
  const fs::path served_ = home_.folder("Served");
  const fs::path uploads_ = home_ / "snapshot" / "uploads";
  FakeClock clock_{dates::fromWholeSeconds(1'760'000'000)};
  std::shared_ptr<FakeVolumeSpace> space_ = std::make_shared<FakeVolumeSpace>(kPlenty);
  std::shared_ptr<SQLiteItemIndex> index_;
  std::shared_ptr<HookedIndex> hooked_;
  std::unique_ptr<V3ItemWriter> writer_;
  V3RequestContext phone_{"phone-1"};
  ItemID rootID_{"unset"};
  ItemID notesID_{"unset"};
  ItemID docsID_{"unset"};
};

// Runs `call` and hands back the V3Error it throws (a failed expectation when it throws none).
template <class Call>
V3Error refusal(Call&& call) {
  try {
    call();
  } catch (const V3Error& error) {
    return error;
  }
  ADD_FAILURE() << "no V3Error";
  return V3Error(V3ErrorCode::internalError, std::nullopt, "none thrown");
}

V3Error conflict(std::string_view detail, std::optional<ItemID> itemID = std::nullopt) {
  return V3Error(V3ErrorCode::conflict, std::move(itemID), std::string(detail));
}

TEST_F(V3ItemWriterTest, CreatesFoldersAndInlineFilesThatTheIndexRecords) {
  const auto folder = writer_->create(V3CreateRequest{docsID_, "Photos", V3ItemKind::folder, std::nullopt});
  EXPECT_EQ(folder.op, V3ChangeOp::created);
  ASSERT_TRUE(folder.item.has_value());
  EXPECT_EQ(folder.item->kind, V3ItemKind::folder);
  EXPECT_TRUE(fs::is_directory(served_ / "docs" / "Photos"));
  ASSERT_EQ(folder.folders.size(), 1u);
  EXPECT_EQ(folder.folders[0].folderID, docsID_);

  const auto file = writer_->create(V3CreateRequest{folder.itemID, "a.txt", V3ItemKind::file, bytesOf("1 KiB of text")});
  EXPECT_EQ(readFile(served_ / "docs" / "Photos" / "a.txt"), "1 KiB of text");
  EXPECT_EQ(file.item->size, 13);
  const auto empty = writer_->create(V3CreateRequest{folder.itemID, "empty", V3ItemKind::file, std::nullopt});
  EXPECT_EQ(fs::file_size(served_ / "docs" / "Photos" / "empty"), 0u);
  EXPECT_EQ(child(folder.itemID, "empty").itemID, empty.itemID);
  // A package may receive children; no temporary file is left beside anything created.
  const auto package = writer_->create(V3CreateRequest{docsID_, "Thing.bundle", V3ItemKind::package, std::nullopt});
  writer_->create(V3CreateRequest{package.itemID, "inside", V3ItemKind::file, bytesOf("x")});
  EXPECT_EQ(entries(served_ / "docs"), (std::set<std::string>{"Photos", "Thing.bundle"}));
  EXPECT_EQ(entries(served_ / "docs" / "Photos"), (std::set<std::string>{"a.txt", "empty"}));
}

TEST_F(V3ItemWriterTest, RefusesBadTargetsAndWritesNothing) {
  fs::create_symlink(served_ / "gone", served_ / "docs" / "dangling");
  struct Case {
    const char* what;
    std::string name;
    V3ItemKind kind;
    bool fileParent;
    V3Error expected;
  };
  const Case cases[] = {
      {"empty name", "", V3ItemKind::file, false, V3Error::nameInvalid(V3NameProblem::empty)},
      {"dot", ".", V3ItemKind::folder, false, V3Error::nameInvalid(V3NameProblem::dotName)},
      {"dot-dot", "..", V3ItemKind::file, false, V3Error::nameInvalid(V3NameProblem::dotName)},
      {"slash", "a/b", V3ItemKind::file, false, V3Error::nameInvalid(V3NameProblem::forbiddenCharacter)},
      {"NUL", std::string("a\0b", 3), V3ItemKind::file, false, V3Error::nameInvalid(V3NameProblem::forbiddenCharacter)},
      {"hidden by the root's rules", ".secret", V3ItemKind::file, false, V3Error::nameInvalid(V3NameProblem::hidden)},
      {"excluded folder", "node_modules", V3ItemKind::folder, false, V3Error::nameInvalid(V3NameProblem::excluded)},
      {"a dangling link at the name", "dangling", V3ItemKind::file, false, V3Error(V3ErrorCode::nameExists)},
      {"a file as parent", "x", V3ItemKind::file, true, V3Error(V3ErrorCode::notAFolder, notesID_)},
  };
  const auto before = entries(served_ / "docs");
  for (const auto& c : cases) {
    const ItemID parent = c.fileParent ? notesID_ : docsID_;
    EXPECT_EQ(refusal([&] { writer_->create(V3CreateRequest{parent, c.name, c.kind, bytesOf("x")}); }), c.expected)
        << c.what;
    if (c.kind == V3ItemKind::file) {
      EXPECT_EQ(refusal([&] { writer_->startUpload(V3UploadStartRequest{parent, c.name, 1}, phone_); }), c.expected)
          << c.what;
    }
  }
  EXPECT_EQ(refusal([&] { writer_->create(V3CreateRequest{ItemID("i-unknown"), "x", V3ItemKind::file}); }),
            V3Error::notFound(ItemID("i-unknown")));
  EXPECT_EQ(entries(served_ / "docs"), before);
  EXPECT_EQ(entries(uploads_), std::set<std::string>{});
}

TEST_F(V3ItemWriterTest, UploadsANewFileAcrossAnEarlyCommitAndAnEmptyOne) {
  const auto response = writer_->startUpload(V3UploadStartRequest{docsID_, "big.bin", 10'000}, phone_);
  EXPECT_EQ(response.uploadID.size(), 36u);
  EXPECT_EQ(response.uploadID.rfind("upl-", 0), 0u);
  EXPECT_EQ(response.chunkSize, 524288);
  const std::string contents = patterned(10'000);
  const std::string uploadID = response.uploadID;
  EXPECT_EQ(chunk(uploadID, 0, std::string_view(contents).substr(0, 6000)).receivedBytes, 6000);

  EXPECT_EQ(refusal([&] { commit(uploadID, sha256Hex(contents)); }), conflict(V3ErrorDetail::uploadIncomplete));
  const auto last = chunk(uploadID, 6000, std::string_view(contents).substr(6000));
  EXPECT_EQ(last.receivedBytes, 10'000);
  EXPECT_EQ(last.totalBytes, 10'000);
  // The hash is compared without regard to letter case.
  std::string upper = sha256Hex(contents);
  for (auto& character : upper) character = static_cast<char>(std::toupper(static_cast<unsigned char>(character)));
  const auto effect = commit(uploadID, upper);
  EXPECT_EQ(effect.op, V3ChangeOp::created);
  EXPECT_EQ(readFile(served_ / "docs" / "big.bin"), contents);
  EXPECT_EQ(child(docsID_, "big.bin").size, 10'000);

  const std::string emptyID = start("empty.bin", 0);
  EXPECT_EQ(commit(emptyID, sha256Hex("")).item->size, 0);
  EXPECT_EQ(fs::file_size(served_ / "docs" / "empty.bin"), 0u);
  EXPECT_EQ(entries(uploads_), std::set<std::string>{});
  EXPECT_EQ(entries(served_ / "docs"), (std::set<std::string>{"big.bin", "empty.bin"}));
  // Committed: the identifier names nothing any more.
  EXPECT_EQ(refusal([&] { chunk(uploadID, 0, "x"); }), V3Error(V3ErrorCode::notFound));
  EXPECT_EQ(refusal([&] { commit(uploadID, sha256Hex(contents)); }), V3Error(V3ErrorCode::notFound));
}

TEST_F(V3ItemWriterTest, ChunksOutOfPlaceAreAnsweredWithoutWritingAndARestartBeginsAgain) {
  const std::string uploadID = start("a.bin", 100);
  chunk(uploadID, 0, patterned(40));
  const auto staged = readFile(uploads_ / (uploadID + ".part"));
  struct Case {
    const char* what;
    std::int64_t offset;
    V3UploadChunkStatus status;
  };
  for (const Case& c : {Case{"repeated", 0, V3UploadChunkStatus::alreadyReceived},
                        Case{"overlapping", 39, V3UploadChunkStatus::alreadyReceived},
                        Case{"beyond the end", 41, V3UploadChunkStatus::offsetMismatch}}) {
    EXPECT_EQ(chunk(uploadID, c.offset, "zz"), (V3UploadChunkResponse{c.status, 40, 100})) << c.what;
    EXPECT_EQ(readFile(uploads_ / (uploadID + ".part")), staged) << c.what;
  }
  EXPECT_EQ(refusal([&] { chunk(uploadID, 90, patterned(11)); }), V3Error(V3ErrorCode::limitExceeded));

  EXPECT_EQ(chunk(uploadID, 0, "fresh", true), (V3UploadChunkResponse{V3UploadChunkStatus::accepted, 5, 100}));
  EXPECT_EQ(readFile(uploads_ / (uploadID + ".part")), "fresh");
}

TEST_F(V3ItemWriterTest, AnUploadBelongsToOneDeviceAndAWrongHashEndsIt) {
  const std::string contents = patterned(300);
  const std::string uploadID = start("a.bin", 300);
  sendAll(uploadID, contents, 100);
  const V3RequestContext otherPhone{"phone-2"};
  EXPECT_EQ(refusal([&] { chunk(uploadID, 300, "", false, &otherPhone); }), V3Error(V3ErrorCode::notFound));
  EXPECT_EQ(refusal([&] { commit(uploadID, sha256Hex(contents), &otherPhone); }), V3Error(V3ErrorCode::notFound));
  EXPECT_EQ(refusal([&] { chunk("not/an id", 0, "x"); }), V3Error(V3ErrorCode::notFound));

  EXPECT_EQ(refusal([&] { commit(uploadID, sha256Hex("something else")); }), conflict(V3ErrorDetail::hashMismatch));
  EXPECT_EQ(entries(uploads_), std::set<std::string>{});
  EXPECT_EQ(refusal([&] { chunk(uploadID, 0, "x"); }), V3Error(V3ErrorCode::notFound));
  EXPECT_EQ(refusal([&] { commit(uploadID, sha256Hex(contents)); }), V3Error(V3ErrorCode::notFound));
  EXPECT_FALSE(fs::exists(served_ / "docs" / "a.bin"));
}

TEST_F(V3ItemWriterTest, ANameTakenBeforeTheCommitKeepsTheUploadUntilItIsFreed) {
  const std::string contents = patterned(50);
  const std::string uploadID = start("a.bin", 50);
  sendAll(uploadID, contents);
  fs::create_symlink(served_ / "nowhere", served_ / "docs" / "a.bin");
  EXPECT_EQ(refusal([&] { commit(uploadID, sha256Hex(contents)); }), V3Error(V3ErrorCode::nameExists));
  EXPECT_EQ(entries(served_ / "docs"), std::set<std::string>{"a.bin"});
  fs::remove(served_ / "docs" / "a.bin");
  commit(uploadID, sha256Hex(contents));
  EXPECT_EQ(readFile(served_ / "docs" / "a.bin"), contents);
}

TEST_F(V3ItemWriterTest, ANameTheIndexRefusesIsTakenBackAndTheUploadStays) {
  // The root's rules ignore case: "NOTES.TXT" is "notes.txt" to the index, though not to this disk.
  writer_->create(V3CreateRequest{docsID_, "notes.txt", V3ItemKind::file, bytesOf("mine")});
  const std::string uploadID = start("NOTES.TXT", 3);
  sendAll(uploadID, "abc");
  EXPECT_EQ(refusal([&] { commit(uploadID, sha256Hex("abc")); }), V3Error(V3ErrorCode::nameExists));
  EXPECT_FALSE(fs::exists(served_ / "docs" / "NOTES.TXT"));
  EXPECT_EQ(entries(served_ / "docs"), std::set<std::string>{"notes.txt"});
  EXPECT_EQ(readFile(served_ / "docs" / "notes.txt"), "mine");
  EXPECT_EQ(entries(uploads_), (std::set<std::string>{uploadID + ".part", uploadID + ".v3upload"}));
}

TEST_F(V3ItemWriterTest, DiskSpaceIsCheckedForTheWholeSizeAtStartAndForTheRestPerChunk) {
  space_->setAvailableBytes(kReserve + 99);
  EXPECT_EQ(refusal([&] { start("a.bin", 100); }), V3Error(V3ErrorCode::diskLow));
  EXPECT_EQ(entries(uploads_), std::set<std::string>{});
  space_->setAvailableBytes(kReserve + 100);
  const std::string uploadID = start("a.bin", 100);
  chunk(uploadID, 0, patterned(60));
  // 40 bytes still to come: 39 free above the reserve is too little, 40 is enough.
  space_->setAvailableBytes(kReserve + 39);
  EXPECT_EQ(refusal([&] { chunk(uploadID, 60, patterned(20)); }), V3Error(V3ErrorCode::diskLow));
  EXPECT_EQ(refusal([&] { chunk(uploadID, 0, patterned(20), true); }), V3Error(V3ErrorCode::diskLow));
  EXPECT_EQ(fs::file_size(uploads_ / (uploadID + ".part")), 60u);  // nothing written, nothing dropped
  space_->setAvailableBytes(kReserve + 40);
  EXPECT_EQ(chunk(uploadID, 60, patterned(20)).receivedBytes, 80);
  space_->setUnmeasurable();
  EXPECT_EQ(chunk(uploadID, 80, patterned(20)).receivedBytes, 100);
}

// A write that fails part-way (here past the file-size limit with its signal ignored, so the write
// reports EFBIG as a full disk reports ENOSPC) fails the chunk and ends the upload: it cannot go on
// on this disk, and none of its earlier chunks is left behind.
TEST_F(V3ItemWriterTest, AChunkWhoseWriteFailsEndsTheUpload) {
  const std::string uploadID = start("a.bin", 100);
  chunk(uploadID, 0, patterned(60));
  const int status = testing::waitStatusOfChildWritingAtMost(80, [&] {
    std::signal(SIGXFSZ, SIG_IGN);
    try {
      chunk(uploadID, 60, patterned(40));
    } catch (const std::system_error&) {
      return entries(uploads_).empty() ? 0 : 4;
    } catch (...) {
      return 3;
    }
    return 2;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(entries(uploads_), std::set<std::string>{});
  EXPECT_EQ(refusal([&] { chunk(uploadID, 60, patterned(40)); }), V3Error(V3ErrorCode::notFound));
}

// Runs `work` in a forked child in whose own view of the mounts `folder` is a fresh file system
// of `bytes`, which a larger write fills (ENOSPC): a served folder on a full disk. The child exits
// with what `work` returns, or 77 when the kernel gives it no mounts of its own (the test is then
// skipped): as root, or as any user where user namespaces are allowed, it runs.
int waitStatusOfChildOnFullDisk(const fs::path& folder, std::size_t bytes, const std::function<int()>& work) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ParkedThreads::shared().idle() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const pid_t child = ::fork();
  if (child == 0) {
    const std::string size = "size=" + std::to_string(bytes);
    if (!testing::enterPrivateMountNamespace() || ::mount("tmpfs", folder.c_str(), "tmpfs", 0, size.c_str()) != 0) {
      ::_exit(77);
    }
    ::_exit(work());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

// A full disk under a served folder is the phone's cue to make room: diskLow, and an upload whose
// commit could not be written stays staged for the commit to be sent again.
TEST_F(V3ItemWriterTest, AServedFolderOnAFullDiskAnswersDiskLowAndKeepsTheUploadStaged) {
  const std::string contents = patterned(256 * 1024);
  const std::string uploadID = start("large.bin", static_cast<std::int64_t>(contents.size()));
  sendAll(uploadID, contents, 65536);
  const int status = waitStatusOfChildOnFullDisk(served_ / "docs", 64 * 1024, [&] {
    const auto codeOf = [](const std::function<void()>& call) {
      try {
        call();
      } catch (const V3Error& error) {
        return error.code;
      }
      return V3ErrorCode::notFound;  // nothing thrown: never what is expected here
    };
    if (codeOf([&] { commit(uploadID, sha256Hex(contents)); }) != V3ErrorCode::diskLow) return 1;
    if (entries(uploads_) != std::set<std::string>{uploadID + ".part", uploadID + ".v3upload"}) return 2;
    if (!entries(served_ / "docs").empty()) return 3;  // nothing half-written left behind
    if (codeOf([&] { writer_->create(V3CreateRequest{docsID_, "inline.bin", V3ItemKind::file, bytesOf(contents)}); }) !=
        V3ErrorCode::diskLow) {
      return 4;
    }
    return entries(served_ / "docs").empty() ? 0 : 5;
  });
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mounts of its own for a process here (no user namespaces)";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // On the real disk, the commit sent again goes through.
  EXPECT_EQ(commit(uploadID, sha256Hex(contents)).op, V3ChangeOp::created);
  EXPECT_EQ(readFile(served_ / "docs" / "large.bin"), contents);
}

TEST_F(V3ItemWriterTest, ReplacesContentsKeepingTheFilesModeUnderAContentHashBase) {
  const std::string uploadID = start("ignored", 7, notesID_, sha256Hex("notes"));
  sendAll(uploadID, "updated");
  const auto effect = commit(uploadID, sha256Hex("updated"));
  EXPECT_EQ(effect.op, V3ChangeOp::updated);
  EXPECT_EQ(effect.itemID, notesID_);
  EXPECT_EQ(effect.item->size, 7);
  EXPECT_EQ(readFile(served_ / "notes.txt"), "updated");
  EXPECT_EQ(testing::permissionsOf(served_ / "notes.txt"), 0640u);
  EXPECT_EQ(entries(served_), (std::set<std::string>{"docs", "notes.txt"}));
  EXPECT_EQ(entries(uploads_), std::set<std::string>{});

  // A base that no longer matches ends the upload and keeps the file.
  const std::string stale = start("ignored", 3, notesID_, sha256Hex("notes"));
  sendAll(stale, "old");
  EXPECT_EQ(refusal([&] { commit(stale, sha256Hex("old")); }), conflict(V3ErrorDetail::contentChanged, notesID_));
  EXPECT_EQ(readFile(served_ / "notes.txt"), "updated");
  EXPECT_EQ(entries(uploads_), std::set<std::string>{});
}

TEST_F(V3ItemWriterTest, AWeakTagMatchesModificationTimesLessThanOneSecondAway) {
  struct Case {
    long nanoseconds;
    bool succeeds;
  };
  for (const Case c : {Case{999'000'000, true}, Case{0, true}}) {
    const auto file = served_ / "notes.txt";
    const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, c.nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    const std::string base = "weak-v1:" + std::to_string(fs::file_size(file)) + ":1700000000";
    const std::string uploadID = start("ignored", 5, notesID_, base);
    sendAll(uploadID, "abcde");
    EXPECT_EQ(commit(uploadID, sha256Hex("abcde")).itemID, notesID_) << c.nanoseconds;
  }
  // One whole second away, and the tag's size wrong: both refused, the upload discarded.
  for (const std::string& base : {std::string("weak-v1:5:1699999999"), std::string("weak-v1:6:1700000000")}) {
    const auto file = served_ / "notes.txt";
    const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    const std::string uploadID = start("ignored", 2, notesID_, base);
    sendAll(uploadID, "zz");
    EXPECT_EQ(refusal([&] { commit(uploadID, sha256Hex("zz")); }), conflict(V3ErrorDetail::metadataChanged, notesID_))
        << base;
    EXPECT_EQ(readFile(file), "abcde");
    EXPECT_EQ(entries(uploads_), std::set<std::string>{});
  }
  // 1 s exactly, from the other side.
  const timespec later[2] = {{0, UTIME_OMIT}, {1'700'000'001, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (served_ / "notes.txt").c_str(), later, 0), 0);
  const std::string uploadID = start("ignored", 1, notesID_, "weak-v1:5:1700000000");
  sendAll(uploadID, "q");
  EXPECT_EQ(refusal([&] { commit(uploadID, sha256Hex("q")); }), conflict(V3ErrorDetail::metadataChanged, notesID_));
}

TEST_F(V3ItemWriterTest, AChangeMadeWhileTheCommitRunsWinsAndLeavesNoTemporary) {
  struct Case {
    const char* what;
    std::optional<std::string> base;
    std::string_view expectedDetail;
  };
  const Case cases[] = {
      {"content hash base", sha256Hex("notes"), V3ErrorDetail::contentChanged},
      {"empty base", std::string(), V3ErrorDetail::contentChanged},
      {"weak base", std::nullopt, V3ErrorDetail::metadataChanged},
  };
  const auto file = served_ / "notes.txt";
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "notes";
    struct stat info {};
    ::stat(file.c_str(), &info);
    const std::string base = c.base ? *c.base : "weak-v1:5:" + std::to_string(info.st_mtim.tv_sec);
    const std::string uploadID = start("ignored", 4, notesID_, base);
    sendAll(uploadID, "mine");
    hooked_->insideMutate = [&] { std::ofstream(file, std::ios::binary | std::ios::trunc) << "other writer"; };
    EXPECT_EQ(refusal([&] { commit(uploadID, sha256Hex("mine")); }), conflict(c.expectedDetail, notesID_)) << c.what;
    EXPECT_EQ(readFile(file), "other writer") << c.what;
    EXPECT_EQ(entries(served_), (std::set<std::string>{"docs", "notes.txt"})) << c.what;
    EXPECT_EQ(entries(uploads_), std::set<std::string>{}) << c.what;
  }
}

TEST_F(V3ItemWriterTest, OnlyARegularFileCanBeReplaced) {
  EXPECT_EQ(refusal([&] { start("x", 1, docsID_); }), conflict(V3ErrorDetail::contentsNotAllowed, docsID_));
  EXPECT_EQ(entries(uploads_), std::set<std::string>{});
  // A file the index knows that became a link is not found rather than written through.
  fs::remove(served_ / "notes.txt");
  home_.write("elsewhere", "elsewhere");
  fs::create_symlink(home_ / "elsewhere", served_ / "notes.txt");
  EXPECT_EQ(refusal([&] { start("x", 1, notesID_); }), V3Error::notFound(notesID_));
  EXPECT_EQ(readFile(home_ / "elsewhere"), "elsewhere");
}

// A commit cut short by the process's death, with the served folder held as the runtime holds it:
// the child's copy into the temporary is stopped by the kernel (SIGXFSZ past a file-size limit)
// part-way, at a point the test chooses rather than one a timer happens to hit.
class KilledCommit : public V3ItemWriterTest {
 protected:
  KilledCommit() { RootDirectories::shared().hold({served_.string()}); }
  ~KilledCommit() override { RootDirectories::shared().hold({}); }

  // Runs the commit in a child that dies once it has written `limit` bytes to any file.
  int commitInDyingChild(const std::string& uploadID, const std::string& hash, rlim_t limit) {
    return kestrova::testing::waitStatusOfChildWritingAtMost(limit, [&] {
      try {
        commit(uploadID, hash);
      } catch (...) {
        return 3;
      }
      return 0;
    });
  }
  std::vector<std::string> temporariesIn(const fs::path& folder) const {
    std::vector<std::string> found;
    for (const auto& name : entries(folder)) {
      if (ServedTemporaryName::matches(name)) found.push_back(name);
    }
    return found;
  }
};

TEST_F(KilledCommit, LeavesATemporaryThatIsNeverListedAndThatTheSweepRemovesOnceOld) {
  const std::string contents = patterned(4 * 1024 * 1024, 5);
  const std::string uploadID = start("big.bin", static_cast<std::int64_t>(contents.size()));
  sendAll(uploadID, contents, 512 * 1024);
  // A second link keeps the staged file from being moved: the commit copies it.
  fs::create_hard_link(uploads_ / (uploadID + ".part"), home_ / "second-link");

  const int status = commitInDyingChild(uploadID, sha256Hex(contents), 1024 * 1024);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  const auto left = temporariesIn(served_ / "docs");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_FALSE(fs::exists(served_ / "docs" / "big.bin"));

  // Neither the index's reader of the disk nor its listing shows it.
  const IndexRootContext context = IndexRootContext::make(served_, 0);
  const auto listing = IndexDisk::list((served_ / "docs").string(), context, IndexExclusions::standard());
  ASSERT_EQ(listing.outcome, IndexListing::Outcome::listed);
  EXPECT_TRUE(listing.entries.empty());
  IndexReconciler reconciler(*index_, clock_);
  IndexCrawler(*index_, reconciler, clock_).runInitialCrawl(64);
  EXPECT_TRUE(index_->list(V3ListRequest{docsID_, std::nullopt, 1000}).items.empty());

  // Younger than the orphan age it stays (a write may still be running); older, it goes.
  const auto root = RootDirectories::shared().locate(served_);
  ASSERT_TRUE(root);
  const auto now = std::chrono::system_clock::now();
  EXPECT_TRUE(ServedTemporaryName::sweep(*root->root, now - std::chrono::minutes(10)).empty());
  const auto twoHoursAgo = std::chrono::duration_cast<std::chrono::seconds>(
                               (now - std::chrono::hours(2)).time_since_epoch()).count();
  const struct timespec times[2] = {{twoHoursAgo, 0}, {twoHoursAgo, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (served_ / "docs" / left[0]).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(ServedTemporaryName::sweep(*root->root, now - std::chrono::minutes(10)),
            std::vector<fs::path>{fs::path("docs") / left[0]});
  EXPECT_TRUE(temporariesIn(served_ / "docs").empty());

  // The upload itself survived the crash: the same commit succeeds now.
  commit(uploadID, sha256Hex(contents));
  EXPECT_EQ(readFile(served_ / "docs" / "big.bin"), contents);
  EXPECT_TRUE(temporariesIn(served_ / "docs").empty());
}

// Killed just before the staged file is moved into place, or just after, the bytes are whole at the
// new name or whole where they were staged, never in between; what a killed commit leaves lets the
// next one through.
TEST_F(KilledCommit, LeavesAMovedUploadWholeAtItsNameOrStillStaged) {
  const struct {
    const char* what;
    bool afterTheMove;
  } cases[] = {{"before the move", false}, {"after the move", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string(c.afterTheMove ? "after" : "before") + ".bin";
    const std::string contents = patterned(2 * 1024 * 1024, c.afterTheMove ? 7 : 3);
    const std::string uploadID = start(name, static_cast<std::int64_t>(contents.size()));
    sendAll(uploadID, contents, 512 * 1024);
    const fs::path part = uploads_ / (uploadID + ".part");
    (c.afterTheMove ? hooked_->afterBody : hooked_->insideMutate) = [] { ::raise(SIGKILL); };

    const int status = commitInDyingChild(uploadID, sha256Hex(contents), RLIM_INFINITY);
    hooked_->insideMutate = nullptr;
    hooked_->afterBody = nullptr;
    ASSERT_TRUE(WIFSIGNALED(status)) << "child status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    if (c.afterTheMove) {
      EXPECT_EQ(readFile(served_ / "docs" / name), contents);
      EXPECT_FALSE(fs::exists(part));
      // The upload's bytes are gone from the staging folder: its commit asks for them again.
      EXPECT_EQ(refusal([&] { commit(uploadID, sha256Hex(contents)); }), conflict(V3ErrorDetail::uploadIncomplete));
    } else {
      EXPECT_FALSE(fs::exists(served_ / "docs" / name));
      EXPECT_EQ(readFile(part), contents);
      commit(uploadID, sha256Hex(contents));
      EXPECT_EQ(readFile(served_ / "docs" / name), contents);
    }
    EXPECT_EQ(entries(served_ / "docs").count(name), 1u);
  }
}

// The staged file itself becomes the new file when it can go there as it is, with the mode a copy
// gets; a staged file with a second link is copied, and the link keeps its bytes.
TEST_F(V3ItemWriterTest, ACommitMovesTheStagedFileWhenItCanAndCopiesItOtherwise) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const struct {
    const char* what;
    bool secondLink;
  } cases[] = {{"moved", false}, {"copied", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string(c.what) + ".bin";
    const std::string contents = patterned(700'000, c.secondLink ? 1 : 2);
    const std::string uploadID = start(name, static_cast<std::int64_t>(contents.size()));
    sendAll(uploadID, contents, 300'000);
    const fs::path part = uploads_ / (uploadID + ".part");
    struct stat staged {};
    ASSERT_EQ(::stat(part.c_str(), &staged), 0);
    const fs::path link = home_ / (name + ".link");
    if (c.secondLink) fs::create_hard_link(part, link);

    EXPECT_EQ(commit(uploadID, sha256Hex(contents)).op, V3ChangeOp::created);
    const fs::path placed = served_ / "docs" / name;
    EXPECT_EQ(readFile(placed), contents);
    struct stat now {};
    ASSERT_EQ(::stat(placed.c_str(), &now), 0);
    EXPECT_EQ(now.st_mode & 07777, 0666 & ~mask);
    EXPECT_EQ(now.st_ino == staged.st_ino, !c.secondLink);
    EXPECT_FALSE(fs::exists(part));
    if (c.secondLink) {
      EXPECT_EQ(readFile(link), contents);
    }
    EXPECT_EQ(child(docsID_, name).size, static_cast<std::int64_t>(contents.size()));
  }
  EXPECT_EQ(entries(uploads_), std::set<std::string>{});
}

// A change whose step on the disk was done when the index refused to record it (closed to changes
// while it is replaced) is either taken back or, when the phone asks again, recognised as its own:
// the retry is done and recorded, its bytes in place once, never a conflict with itself.
TEST_F(V3ItemWriterTest, AChangeWhoseRecordWasRefusedAfterItsDiskStepIsDoneWhenAskedAgain) {
  const auto file = served_ / "notes.txt";
  const auto weakTag = [&] {
    struct stat info {};
    ::stat(file.c_str(), &info);
    return "weak-v1:" + std::to_string(info.st_size) + ":" + std::to_string(info.st_mtim.tv_sec);
  };
  // Starts the change (an upload's start and chunks) and hands back the request the phone sends,
  // once refused and once again.
  using Send = std::function<V3MutationEffect()>;
  struct Case {
    const char* what;
    std::function<Send()> prepare;
    fs::path placed;
    std::optional<std::string> contents;  // a folder: none
  };
  const auto upload = [&](const std::string& name, const std::string& contents, std::optional<ItemID> replacing,
                          std::function<std::optional<std::string>()> base, bool secondLink) {
    return [=, this]() -> Send {
      const std::string uploadID = start(name, static_cast<std::int64_t>(contents.size()), replacing, base());
      sendAll(uploadID, contents);
      // A second link keeps the staged file from being moved: the commit copies it.
      if (secondLink) fs::create_hard_link(uploads_ / (uploadID + ".part"), home_ / (uploadID + ".link"));
      return [=, this] { return commit(uploadID, sha256Hex(contents)); };
    };
  };
  const auto none = [] { return std::optional<std::string>(); };
  const Case cases[] = {
      {"inline file",
       [&]() -> Send {
         return [&] { return writer_->create(V3CreateRequest{docsID_, "inline.txt", V3ItemKind::file, bytesOf("inline")}); };
       },
       served_ / "docs" / "inline.txt", "inline"},
      {"folder",
       [&]() -> Send {
         return [&] { return writer_->create(V3CreateRequest{docsID_, "Folder", V3ItemKind::folder, std::nullopt}); };
       },
       served_ / "docs" / "Folder", std::nullopt},
      {"new file moved in", upload("moved.bin", patterned(5000, 3), std::nullopt, none, false),
       served_ / "docs" / "moved.bin", patterned(5000, 3)},
      {"new file copied in", upload("copied.bin", patterned(5000, 4), std::nullopt, none, true),
       served_ / "docs" / "copied.bin", patterned(5000, 4)},
      {"replace on a content hash", upload("ignored", "by hash", notesID_, [&] { return sha256Hex(readFile(file)); }, false),
       file, "by hash"},
      {"replace on a weak tag", upload("ignored", "by weak tag", notesID_, [&] { return weakTag(); }, false), file,
       "by weak tag"},
      {"replace on an empty base", upload("ignored", "empty base", notesID_, [] { return std::string(); }, false), file,
       "empty base"},
      {"replace with no base", upload("ignored", "no base", notesID_, none, false), file, "no base"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Send send = c.prepare();
    hooked_->refuseNextRecord = true;
    EXPECT_EQ(refusal(send), V3Error(V3ErrorCode::rootUnavailable, std::nullopt,
                                     std::string(SQLiteItemIndex::restartingDetail)));
    ASSERT_FALSE(hooked_->refuseNextRecord) << "the change never came to its record";

    std::optional<V3MutationEffect> effect;
    try {
      effect = send();
    } catch (const V3Error& error) {
      ADD_FAILURE() << "asked again, refused: " << error.what() << " " << error.detail.value_or("");
      continue;
    }
    const ItemID parentID = c.placed.parent_path() == served_ ? rootID_ : docsID_;
    const auto recorded = child(parentID, c.placed.filename().string());
    EXPECT_EQ(recorded.itemID, effect->itemID);
    if (c.contents) {
      EXPECT_EQ(readFile(c.placed), *c.contents);
      EXPECT_EQ(recorded.size, static_cast<std::int64_t>(c.contents->size()));
    } else {
      EXPECT_TRUE(fs::is_directory(c.placed));
    }
    for (const auto& folder : {served_, served_ / "docs"}) {
      for (const auto& name : entries(folder)) EXPECT_FALSE(ServedTemporaryName::matches(name)) << name;
    }
    EXPECT_EQ(entries(uploads_), std::set<std::string>{});
  }
  EXPECT_EQ(entries(served_), (std::set<std::string>{"docs", "notes.txt"}));
  EXPECT_EQ(entries(served_ / "docs"), (std::set<std::string>{"Folder", "copied.bin", "inline.txt", "moved.bin"}));
}

// A commit that finds the file changed since its base is still a conflict when the file holds
// other bytes than the upload's, even when they were its own a moment ago.
TEST_F(V3ItemWriterTest, AFileHoldingOtherBytesThanTheRetriedCommitsIsStillAConflict) {
  const std::string uploadID = start("ignored", 4, notesID_, sha256Hex("notes"));
  sendAll(uploadID, "mine");
  hooked_->refuseNextRecord = true;
  EXPECT_EQ(refusal([&] { commit(uploadID, sha256Hex("mine")); }).code, V3ErrorCode::rootUnavailable);
  std::ofstream(served_ / "notes.txt", std::ios::binary | std::ios::trunc) << "theirs";
  EXPECT_EQ(refusal([&] { commit(uploadID, sha256Hex("mine")); }), conflict(V3ErrorDetail::contentChanged, notesID_));
  EXPECT_EQ(readFile(served_ / "notes.txt"), "theirs");
  EXPECT_EQ(entries(uploads_), std::set<std::string>{});
}

// The served folder held as the runtime holds it.
class HeldServedFolder : public V3ItemWriterTest {
 protected:
  HeldServedFolder() { RootDirectories::shared().hold({served_.string()}); }
  ~HeldServedFolder() override { RootDirectories::shared().hold({}); }
};

// A file turned into a link, or whose folder on the way was turned into one, is not found, as a
// vanished file is; nothing is read or written through the link.
TEST_F(HeldServedFolder, AFileTurnedIntoALinkOrReachedThroughOneIsNotFound) {
  home_.write("Served/elsewhere/inner.txt", "elsewhere");
  const ItemID innerID = writer_->create(V3CreateRequest{docsID_, "inner.txt", V3ItemKind::file, bytesOf("inner")}).itemID;
  struct Case {
    const char* what;
    ItemID itemID;
    std::function<void()> turn;
    std::function<void()> back;
    fs::path untouched;  // what the link leads to
  };
  const Case cases[] = {
      {"the file a link", notesID_,
       [&] {
         fs::rename(served_ / "notes.txt", served_ / "notes.away");
         fs::create_symlink(served_ / "elsewhere" / "inner.txt", served_ / "notes.txt");
       },
       [&] {
         fs::remove(served_ / "notes.txt");
         fs::rename(served_ / "notes.away", served_ / "notes.txt");
       },
       served_ / "elsewhere" / "inner.txt"},
      {"its folder a link", innerID,
       [&] {
         fs::rename(served_ / "docs", served_ / "docs.away");
         fs::create_directory_symlink(served_ / "elsewhere", served_ / "docs");
       },
       [&] {
         fs::remove(served_ / "docs");
         fs::rename(served_ / "docs.away", served_ / "docs");
       },
       served_ / "elsewhere" / "inner.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = readFile(c.untouched);
    // Turned before the upload starts, and between its start and its commit.
    c.turn();
    EXPECT_EQ(refusal([&] { start("ignored", 3, c.itemID, std::string()); }), V3Error::notFound(c.itemID));
    c.back();
    const std::string uploadID = start("ignored", 3, c.itemID, std::string());
    sendAll(uploadID, "new");
    c.turn();
    EXPECT_EQ(refusal([&] { commit(uploadID, sha256Hex("new")); }), V3Error::notFound(c.itemID));
    EXPECT_EQ(readFile(c.untouched), before);
    c.back();
    EXPECT_EQ(commit(uploadID, sha256Hex("new")).itemID, c.itemID) << "the upload stays for the phone's retry";
  }
}

// A new entry placed when the index refused its record, and that could not be taken back then (its
// root let go at that moment, as while the index is replaced), is left in place and logged. The
// phone's retry of that change finds it untouched at its name, takes it back and makes the change
// afresh: done and recorded, never refused nameExists by its own earlier try. An entry left so and
// touched since is no longer the writer's: a taken name as any other.
TEST_F(HeldServedFolder, AChangeLeftInPlaceByARefusedRecordIsDoneWhenAskedAgain) {
  std::vector<std::string> logged;
  writer_ = std::make_unique<V3ItemWriter>(V3ItemWriterOptions{.index = hooked_,
                                                               .uploadsDirectory = uploads_,
                                                               .volumeSpace = space_,
                                                               .clock = &clock_,
                                                               .log = [&](const std::string& line, std::string_view) {
                                                                 logged.push_back(line);
                                                               }});
  using Send = std::function<V3MutationEffect()>;
  const auto inlineFile = [&](const std::string& name) -> Send {
    return [=, this] { return writer_->create(V3CreateRequest{docsID_, name, V3ItemKind::file, bytesOf("inline")}); };
  };
  // A second link keeps the staged file from being moved: the commit copies it in.
  const auto copiedUpload = [&](const std::string& name) -> Send {
    const std::string uploadID = start(name, 6, std::nullopt, std::nullopt);
    sendAll(uploadID, "copied");
    fs::create_hard_link(uploads_ / (uploadID + ".part"), home_ / (uploadID + ".link"));
    return [=, this] { return commit(uploadID, sha256Hex("copied")); };
  };
  struct Case {
    const char* what;
    Send send;
    std::string name;
    std::optional<std::string> contents;  // a folder: none
    std::function<void(const fs::path& left)> touch;  // between the tries; none: untouched
  };
  const Case cases[] = {
      {"inline file", inlineFile("inline.txt"), "inline.txt", "inline", nullptr},
      {"folder", [&] { return writer_->create(V3CreateRequest{docsID_, "Folder", V3ItemKind::folder, std::nullopt}); },
       "Folder", std::nullopt, nullptr},
      {"new file copied in", copiedUpload("copied.bin"), "copied.bin", "copied", nullptr},
      {"inline file written to since", inlineFile("touched.txt"), "touched.txt", std::nullopt,
       [](const fs::path& left) { std::ofstream(left, std::ios::app) << " and more"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path placed = served_ / "docs" / c.name;
    logged.clear();
    hooked_->refuseNextRecord = true;
    hooked_->whenRefusing = [] { RootDirectories::shared().hold({}); };
    EXPECT_EQ(refusal(c.send).code, V3ErrorCode::rootUnavailable);
    RootDirectories::shared().hold({served_.string()});
    ASSERT_TRUE(fs::exists(fs::symlink_status(placed))) << "taken back after all: nothing was left in place";
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("docs/" + c.name), std::string::npos) << logged[0];

    if (c.touch) {
      c.touch(placed);
      EXPECT_EQ(refusal(c.send).code, V3ErrorCode::nameExists);
      EXPECT_EQ(readFile(placed), "inline and more");
      continue;
    }
    std::optional<V3MutationEffect> effect;
    try {
      effect = c.send();
    } catch (const V3Error& error) {
      ADD_FAILURE() << "asked again, refused: " << error.what() << " " << error.detail.value_or("");
      continue;
    }
    const auto recorded = child(docsID_, c.name);
    EXPECT_EQ(recorded.itemID, effect->itemID);
    if (c.contents) {
      EXPECT_EQ(readFile(placed), *c.contents);
    } else {
      EXPECT_TRUE(fs::is_directory(placed));
    }
  }
  for (const auto& name : entries(served_ / "docs")) EXPECT_FALSE(ServedTemporaryName::matches(name)) << name;
  EXPECT_EQ(entries(served_ / "docs"), (std::set<std::string>{"Folder", "copied.bin", "inline.txt", "touched.txt"}));
}

// A replace on a weak tag that fails on a file of another size than the staged bytes is a conflict
// without reading the file: a file of another size cannot hold the phone's own bytes. Here the file
// grew to a sparse terabyte, which a read would take minutes over.
TEST_F(V3ItemWriterTest, AWeakTagFailingOnAFileOfAnotherSizeIsAConflictWithoutReadingIt) {
  const fs::path file = served_ / "notes.txt";
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  const std::string uploadID =
      start("ignored", 3, notesID_, "weak-v1:" + std::to_string(info.st_size) + ":" + std::to_string(info.st_mtim.tv_sec));
  sendAll(uploadID, "new");
  fs::resize_file(file, std::uintmax_t{1} << 40);
  struct ReadEnds {  // whatever happens: a read under way then ends at once
    fs::path file;
    ~ReadEnds() { fs::resize_file(file, 0); }
  } readEnds{file};
  auto committed = std::async(std::launch::async, [&] { return refusal([&] { commit(uploadID, sha256Hex("new")); }); });
  const bool answered = committed.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!answered) fs::resize_file(file, 0);
  EXPECT_TRUE(answered) << "the file was read to tell the conflict";
  EXPECT_EQ(committed.get(), conflict(V3ErrorDetail::metadataChanged, notesID_));
  EXPECT_EQ(entries(uploads_), std::set<std::string>{}) << "a conflict ends the upload";
}

TEST_F(V3ItemWriterTest, RefusesTheBadNamesEveryNamingRouteRefuses) {
  const auto before = entries(served_ / "docs");
  for (const auto& bad : testing::badItemNames()) {
    const V3Error expected = V3Error::nameInvalid(bad.problem);
    for (const V3ItemKind kind : {V3ItemKind::file, V3ItemKind::folder}) {
      EXPECT_EQ(refusal([&] { writer_->create(V3CreateRequest{docsID_, bad.name, kind, std::nullopt}); }), expected)
          << bad.what;
    }
    EXPECT_EQ(refusal([&] { writer_->startUpload(V3UploadStartRequest{docsID_, bad.name, 1}, phone_); }), expected)
        << bad.what;
  }
  EXPECT_EQ(entries(served_ / "docs"), before);
  EXPECT_EQ(entries(uploads_), std::set<std::string>{});
}

}  // namespace v3_item_writer_test
}  // namespace kestrova
