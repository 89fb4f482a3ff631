#include "agent/files/LanContentRoute.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "FileRouteFixtures.h"
#include "agent/server/LanFileAPIServerError.h"
#include "agent/server/LanFileAPIServerRouteError.h"
#include "platform/files/FileStamp.h"
#include "platform/files/RootDirectories.h"
#include "platform/time/Clock.h"

namespace kestrova {
namespace lan_content_route_test {

using testing::IndexedTree;
using testing::ServedSnapshot;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string tenBytes = "0123456789";
const std::string tenBytesHash = "84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882";

HTTPRequest get(const std::vector<std::pair<std::string, std::string>>& headers = {}, bool sealed = false) {
  HTTPRequest request;
  request.method = "GET";
  request.path = "/kestrova/v1/files/x/content";
  for (const auto& [name, value] : headers) request.headers[name] = value;
  if (sealed) request.headers["x-kestrova-transport"] = "direct-v1";
  return request;
}

// The answer's body, read from its file body when it streams one.
std::string bodyOf(const HTTPResponse& response) {
  if (!response.fileBody) return std::string(response.body.begin(), response.body.end());
  std::string text;
  while (static_cast<std::int64_t>(text.size()) < response.fileBody->length) {
    const Bytes piece = response.fileBody->reader->read(static_cast<std::size_t>(response.fileBody->length) - text.size());
    if (piece.empty()) break;
    text.append(piece.begin(), piece.end());
  }
  response.fileBody->reader->close();
  return text;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// The whole second of the file's modification time, as a scan records it.
std::int64_t recordedSecond(const fs::path& path) { return FileStamp::ofTarget(path)->modifiedSeconds; }

// Writes `contents` over `path` in place, then sets its modification time to `seconds` and
// `nanoseconds`, as a copy that keeps times does.
void rewriteWithTime(const fs::path& path, const std::string& contents, std::int64_t seconds, long nanoseconds) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  ::close(fd);
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A snapshot with "ten.txt" (ten bytes, hashed, its whole second as on disk) beside the root item,
// served at a moment well after it was written.
class SnapshotContent : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto path = served.home.write("Served/ten.txt", tenBytes);
    served.add(served.item("ten", served.rootItemID.rawValue(), "ten.txt", ItemKind::file, 10, tenBytesHash,
                           dates::fromWholeSeconds(recordedSecond(path))));
    served.save();
  }

  static void setModified(const fs::path& path, std::int64_t seconds, long nanoseconds) {
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  LanContentRoute route(double timeout = 5, std::int64_t cap = LanContentRoute::defaultSealedBodyCap) {
    return LanContentRoute(
        {std::make_shared<LanFileOrigins>(served.originOptions(timeout)), served.snapshotDirectory, cap, &clock});
  }

  std::string tagOf(const char* itemID) {
    return route().contentResponse(ItemID(itemID), get()).headerValue("ETag").value_or("");
  }

  ServedSnapshot served;
  FakeClock clock{SystemClock::shared().now() + 10s};
};

TEST_F(SnapshotContent, RangesOfATenByteFileStreamedAndSealed) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::optional<std::string> contentRange;
    std::string body;
  };
  const std::string etag = quoted(tenBytesHash);
  const Case cases[] = {
      {{}, 200, std::nullopt, tenBytes},
      {{{"range", ""}}, 200, std::nullopt, tenBytes},
      {{{"range", "bytes=0-"}}, 206, "bytes 0-9/10", tenBytes},
      {{{"range", "bytes=0-0"}}, 206, "bytes 0-0/10", "0"},
      {{{"range", "bytes=9-100"}}, 206, "bytes 9-9/10", "9"},
      {{{"range", "bytes=-3"}}, 206, "bytes 7-9/10", "789"},
      {{{"range", "bytes=-30"}}, 206, "bytes 0-9/10", tenBytes},
      {{{"range", "bytes=+2-+3"}}, 206, "bytes 2-3/10", "23"},
      {{{"range", "bytes=-0"}}, 416, "bytes */10", ""},
      {{{"range", "bytes=10-"}}, 416, "bytes */10", ""},
      {{{"range", "bytes=5-2"}}, 416, "bytes */10", ""},
      {{{"range", "bytes=0-1,4-5"}}, 416, "bytes */10", ""},
      {{{"range", "Bytes=0-1"}}, 416, "bytes */10", ""},
      {{{"range", "bytes= 0-1"}}, 416, "bytes */10", ""},
      {{{"range", "bytes=0-1 "}}, 416, "bytes */10", ""},
      {{{"range", "bytes=1"}}, 416, "bytes */10", ""},
      {{{"range", "bytes=0-99999999999999999999"}}, 416, "bytes */10", ""},
      // If-Range: the current tag keeps the range; any other version, a date, or the tag without
      // its quotes asks for the whole file; an empty one is no condition; alone it does nothing.
      {{{"range", "bytes=2-3"}, {"if-range", etag}}, 206, "bytes 2-3/10", "23"},
      {{{"range", "bytes=2-3"}, {"if-range", "\"other\""}}, 200, std::nullopt, tenBytes},
      {{{"range", "bytes=2-3"}, {"if-range", "Tue, 14 Nov 2023 22:13:20 GMT"}}, 200, std::nullopt, tenBytes},
      {{{"range", "bytes=2-3"}, {"if-range", tenBytesHash}}, 200, std::nullopt, tenBytes},
      {{{"range", "bytes=2-3"}, {"if-range", ""}}, 206, "bytes 2-3/10", "23"},
      {{{"range", "bytes=10-"}, {"if-range", "\"other\""}}, 200, std::nullopt, tenBytes},
      {{{"if-range", "\"other\""}}, 200, std::nullopt, tenBytes},
  };
  const auto content = route();
  for (const bool sealed : {false, true}) {
    for (const auto& c : cases) {
      const std::string label = (c.headers.empty() ? std::string("(none)") : c.headers[0].second) +
                                (c.headers.size() > 1 ? " if-range " + c.headers[1].second : "") +
                                (sealed ? " sealed" : " plain");
      const auto response = content.contentResponse(ItemID("ten"), get(c.headers, sealed));
      EXPECT_EQ(response.status, c.status) << label;
      ASSERT_GE(response.headers.size(), 2u) << label;
      EXPECT_EQ(response.headers[0], (std::pair<std::string, std::string>("Accept-Ranges", "bytes"))) << label;
      EXPECT_EQ(response.headers[1], (std::pair<std::string, std::string>("ETag", etag))) << label;
      EXPECT_EQ(response.headerValue("Content-Range"), c.contentRange) << label;
      EXPECT_EQ(response.contentType, "application/octet-stream") << label;
      EXPECT_EQ(response.fileBody.has_value(), !sealed && c.status != 416) << label;
      EXPECT_EQ(bodyOf(response), c.body) << label;
    }
  }
}

TEST_F(SnapshotContent, EmptyFileAnswersWholeAndRefusesEveryRange) {
  served.home.write("Served/empty.txt", "");
  served.add(served.item("empty", served.rootItemID.rawValue(), "empty.txt", ItemKind::file, 0));
  served.save();
  const auto content = route();
  const auto whole = content.contentResponse(ItemID("empty"), get());
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.fileBody->length, 0);
  for (const char* range : {"bytes=0-", "bytes=-1", "bytes=0-0"}) {
    const auto refused = content.contentResponse(ItemID("empty"), get({{"range", range}}));
    EXPECT_EQ(refused.status, 416) << range;
    EXPECT_EQ(refused.headerValue("Content-Range"), "bytes */0") << range;
  }
}

// A resumed download sends back the tag it started with; any rewrite must change it, or the phone
// appends new bytes to an old partial.
TEST_F(SnapshotContent, WeakTagChangesWithEverySameSizeRewriteWithinOneSecond) {
  const auto path = served.home.write("Served/plain.txt", "abcdefghij");
  setModified(path, 1'700'000'000, 100);
  served.add(served.item("plain", served.rootItemID.rawValue(), "plain.txt", ItemKind::file, 10));
  served.save();
  const std::string first = tagOf("plain");
  EXPECT_TRUE(first.starts_with("\"weak-v1:10:")) << first;
  EXPECT_EQ(tagOf("plain"), first) << "an untouched file keeps its tag";
  EXPECT_EQ(first, LanContentRoute::weakETag(path));

  rewriteWithTime(path, "ABCDEFGHIJ", 1'700'000'000, 200);
  const std::string inPlace = tagOf("plain");
  EXPECT_NE(inPlace, first) << "same size, same second, another nanosecond";

  // A copy renamed over the file with the very same times: only the inode tells it apart.
  const auto copy = served.home.write("Served/plain.txt.new", "0123456789");
  setModified(copy, 1'700'000'000, 200);
  fs::rename(copy, path);
  const std::string renamed = tagOf("plain");
  EXPECT_NE(renamed, inPlace);
  EXPECT_TRUE(renamed.starts_with("\"weak-v1:10:")) << renamed;

  fs::remove(path);
  EXPECT_EQ(LanContentRoute::weakETag(path), "\"weak-v1:0:0\"") << "a stamp that cannot be read";
}

// The snapshot records the size and whole second it hashed the file at. The hash names the file
// only while no write can have slipped past that record; otherwise the file answers its weak tag.
TEST_F(SnapshotContent, TagIsTheSnapshotHashOnlyWhileNoWriteCanHaveSlippedPast) {
  const auto path = served.root / "ten.txt";
  const std::int64_t second = recordedSecond(path);
  EXPECT_EQ(tagOf("ten"), quoted(tenBytesHash));

  // Within the recorded second, or in the moment after it while file stamps may still name it, a
  // same-size rewrite could follow unseen.
  for (const auto into : {500ms, 1020ms}) {
    clock.setWallClock(dates::fromWholeSeconds(second) + into);
    EXPECT_EQ(tagOf("ten"), LanContentRoute::weakETag(path)) << into.count();
  }
  clock.setWallClock(dates::fromWholeSeconds(second) + 1100ms);
  EXPECT_EQ(tagOf("ten"), quoted(tenBytesHash));

  // Rewritten with the same size after the hash was served, its time set back into the recorded
  // second: the status-change time gives it away.
  while (SystemClock::shared().now() < dates::fromWholeSeconds(second + 1) + 100ms) std::this_thread::sleep_for(20ms);
  clock.setWallClock(SystemClock::shared().now() + 10s);
  rewriteWithTime(path, "9876543210", second, 700'000'000);
  EXPECT_EQ(tagOf("ten"), LanContentRoute::weakETag(path));

  // Another size is another version at once.
  served.home.write("Served/ten.txt", "0123456789ab");
  EXPECT_TRUE(tagOf("ten").starts_with("\"weak-v1:12:"));
}

TEST_F(SnapshotContent, CachedCopyServesWhenTheOriginIsGone) {
  const auto copy = served.home.write("snap/contents/ten.bin", "cached-ten");
  setModified(copy, 1'700'000'200, 0);
  const auto content = route();
  EXPECT_EQ(bodyOf(content.contentResponse(ItemID("ten"), get())), tenBytes) << "a readable origin wins";

  fs::remove(served.root / "ten.txt");
  const auto fallback = content.contentResponse(ItemID("ten"), get({{"range", "bytes=0-5"}}));
  EXPECT_EQ(fallback.status, 206);
  EXPECT_EQ(bodyOf(fallback), "cached");
  EXPECT_EQ(fallback.headerValue("ETag"), quoted(tenBytesHash)) << "the copy answers the snapshot's hash";

  // Without a hash the copy answers its own weak tag.
  served.items.back().contentHash.reset();
  served.save();
  EXPECT_EQ(content.contentResponse(ItemID("ten"), get()).headerValue("ETag"), LanContentRoute::weakETag(copy));

  fs::remove(copy);
  try {
    content.contentResponse(ItemID("ten"), get());
    FAIL() << "neither origin nor copy";
  } catch (const LanFileAPIServerError& error) {
    EXPECT_EQ(error.errorCase(), LanFileAPIServerError::Case::itemNotFound);
    EXPECT_EQ(error.message(), "LAN API item not found: ten");
  }
}

TEST_F(SnapshotContent, FoldersAndUnknownItemsAreNotFound) {
  const auto content = route();
  for (const char* id : {"missing", served.rootItemID.rawValue().c_str()}) {
    EXPECT_THROW(content.contentResponse(ItemID(id), get()), LanFileAPIServerError) << id;
  }
}

TEST_F(SnapshotContent, FIFOOriginIsNotFoundWithoutWaitingForAWriter) {
  const auto fifo = served.root / "stalled";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  served.add(served.item("fifo", served.rootItemID.rawValue(), "stalled", ItemKind::file, 0));
  served.save();
  TimedWorkPool pool;
  auto options = served.originOptions(0.2);
  options.pool = &pool;
  const LanContentRoute content({std::make_shared<LanFileOrigins>(options), served.snapshotDirectory});
  for (const bool sealed : {false, true}) {
    try {
      content.contentResponse(ItemID("fifo"), get({}, sealed));
      FAIL() << "a FIFO was served";
    } catch (const LanFileAPIServerError& error) {
      EXPECT_EQ(error.errorCase(), LanFileAPIServerError::Case::itemNotFound) << error.message();
    }
  }
  EXPECT_EQ(pool.abandonedCount(), 0u);
}

TEST_F(SnapshotContent, SealedAnswersStayWithinTheMemoryBound) {
  const std::string big(3 * 1024 * 1024, 'b');
  served.home.write("Served/big.bin", big);
  served.add(served.item("big", served.rootItemID.rawValue(), "big.bin", ItemKind::file,
                         static_cast<std::int64_t>(big.size())));
  served.save();
  // Asked for less than the window phones use: the bound stays at one window.
  const auto content = route(5, 1000);
  EXPECT_EQ(content.sealedBodyCap(), LanContentRoute::minimumSealedBodyCap);

  const auto window = content.contentResponse(ItemID("big"), get({{"range", "bytes=1048576-2097151"}}, true));
  EXPECT_EQ(window.status, 206);
  EXPECT_EQ(window.body.size(), 1048576u);

  for (const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {}, {{"range", "bytes=0-1048576"}}, {{"range", "bytes=-2000000"}}}) {
    const auto refused = content.contentResponse(ItemID("big"), get(headers, true));
    EXPECT_EQ(refused.status, 416);
    EXPECT_EQ(refused.headerValue("Content-Range"), "bytes */3145728");
    EXPECT_TRUE(refused.body.empty());
  }
  // The plain transport streams any size.
  EXPECT_EQ(content.contentResponse(ItemID("big"), get()).fileBody->length, 3145728);
}

TEST(LanContentRouteParse, RangeNumbersAreStrictSignedDecimals) {
  struct Case {
    const char* value;
    std::int64_t size;
    std::optional<LanByteRange> range;
  };
  const Case cases[] = {
      {"bytes=0-9223372036854775807", 10, LanByteRange{0, 10}},
      {"bytes=0-9223372036854775808", 10, std::nullopt},
      {"bytes=-9223372036854775807", 10, LanByteRange{0, 10}},
      {"bytes=--1", 10, std::nullopt},
      {"bytes=-+3", 10, LanByteRange{7, 10}},
      {"bytes=+-3", 10, std::nullopt},
      {"bytes=3--1", 10, std::nullopt},
      {"bytes=0x1-2", 10, std::nullopt},
      {"bytes=-", 10, std::nullopt},
      {"bytes=0-", 0, std::nullopt},
      {"bytes=9223372036854775806-", 9223372036854775807, LanByteRange{9223372036854775806, 9223372036854775807}},
  };
  for (const auto& c : cases) EXPECT_EQ(LanContentRoute::parseByteRange(c.value, c.size), c.range) << c.value;
}

TEST(LanContentRouteIndexed, ServesTheOriginWithTheIndexTagOrTheWeakOne) {
  IndexedTree tree;
  tree.file("f1", "ten.txt", tenBytes, tenBytesHash);
  tree.file("f2", "plain.txt", "abc");
  const FakeClock clock(SystemClock::shared().now() + 10s);
  const LanContentRoute content({std::make_shared<LanFileOrigins>(tree.originOptions()), tree.home / "snap",
                                 LanContentRoute::defaultSealedBodyCap, &clock});

  const auto hashed = content.contentResponse(ItemID("f1"), get({{"range", "bytes=-2"}}, true));
  EXPECT_EQ(hashed.status, 206);
  EXPECT_EQ(std::string(hashed.body.begin(), hashed.body.end()), "89");
  EXPECT_EQ(hashed.headerValue("ETag"), quoted(tenBytesHash));

  const auto weak = content.contentResponse(ItemID("f2"), get());
  EXPECT_EQ(weak.headerValue("ETag"), LanContentRoute::weakETag(tree.root / "plain.txt"));

  // Changed on disk since the index read it: the recorded hash is no longer trusted.
  tree.home.write("Indexed/ten.txt", "changed!!!!");
  EXPECT_NE(content.contentResponse(ItemID("f1"), get()).headerValue("ETag"), quoted(tenBytesHash));

  // Index form never falls back to a cached copy: a file gone from disk is 404.
  tree.home.write("snap/contents/f2.bin", "copy");
  fs::remove(tree.root / "plain.txt");
  try {
    content.contentResponse(ItemID("f2"), get());
    FAIL() << "the origin is gone";
  } catch (const LanFileAPIServerRouteError& error) {
    EXPECT_EQ(error.status(), 404);
    EXPECT_EQ(error.message(), "item not found");
  }
}

TEST(LanContentRouteIndexed, UnreadableOriginIsForbidden) {
  IndexedTree tree;
  tree.file("f1", "secret.txt", "s");
  ::chmod(tree.home.path().c_str(), 0755);
  ::chmod(tree.root.c_str(), 0755);
  ::chmod((tree.root / "secret.txt").c_str(), 0);
  const LanContentRoute content({std::make_shared<LanFileOrigins>(tree.originOptions()), tree.home / "snap"});
  // Root reads every file: the check runs in a child that gave up its privileges.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    try {
      content.indexedContentSource(ItemID("f1"), *tree.index);
    } catch (const LanFileAPIServerRouteError& error) {
      ::_exit(error.status() == 403 && error.message() == "the file is not readable by the agent" ? 0 : 1);
    } catch (...) {
    }
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another refusal, 2: no refusal, 3: privileges not dropped";
}

// An indexed file replaced by a FIFO or a device: no thread is left waiting for a writer, nothing
// is streamed as the file, and after more of those than the timed pool tolerates stalled, a real
// file still streams.
TEST(LanContentRouteIndexed, FileReplacedByAFIFOOrADeviceIsNotFoundAndHoldsNoThread) {
  IndexedTree tree;
  tree.file("ten", "ten.txt", tenBytes);
  std::vector<std::string> replaced{"fifo"};
  tree.file("fifo", "fifo", "was a file");
  fs::remove(tree.root / "fifo");
  ASSERT_EQ(::mkfifo((tree.root / "fifo").c_str(), 0600), 0);
  if (::geteuid() == 0) {  // only root makes devices: a second /dev/zero reads endless zeros
    tree.file("device", "device", "was a file too");
    fs::remove(tree.root / "device");
    ASSERT_EQ(::mknod((tree.root / "device").c_str(), S_IFCHR | 0600, ::makedev(1, 5)), 0);
    replaced.push_back("device");
  }
  TimedWorkPool pool(8, 1);
  auto options = tree.originOptions(0.2);
  options.pool = &pool;
  const LanContentRoute content({std::make_shared<LanFileOrigins>(options), tree.home / "snap"});
  for (const auto& itemID : replaced) {
    for (int download = 0; download < 8; ++download) {
      for (const bool sealed : {false, true}) {
        try {
          const auto answer = content.contentResponse(ItemID(itemID), get({}, sealed));
          FAIL() << itemID << " served with status " << answer.status;
        } catch (const LanFileAPIServerRouteError& error) {
          EXPECT_EQ(error.status(), 404) << itemID;
        }
      }
    }
  }
  EXPECT_EQ(pool.abandonedCount(), 0u);
  const auto answer = content.contentResponse(ItemID("ten"), get());
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(bodyOf(answer), tenBytes);
}

// A file whose served folder is refused (here a configured root that could not be opened when it
// was held, made since) is answered as an unavailable root, never as the system's error text.
TEST(LanContentRouteIndexed, AFileBelowARefusedRootIsUnavailable) {
  IndexedTree tree;
  RootDirectories::shared().hold({(tree.root / "late").string()});
  tree.file("f1", "late/f.txt", "f");
  const LanContentRoute content({std::make_shared<LanFileOrigins>(tree.originOptions()), tree.home / "snap"});
  for (const bool sealed : {false, true}) {
    try {
      const auto answer = content.contentResponse(ItemID("f1"), get({}, sealed));
      ADD_FAILURE() << "served with status " << answer.status;
    } catch (const LanFileAPIServerRouteError& error) {
      EXPECT_EQ(error.status(), 503);
      EXPECT_EQ(error.message(), "index unavailable");
    } catch (const std::exception& error) {
      ADD_FAILURE() << "refused with " << error.what();
    }
  }
  RootDirectories::shared().hold({});
}

// With the served folder held as the runtime holds it: a file turned into a link, or one whose folder
// on the way was turned into a link, is not found as a file gone is, before and after its item is
// mapped, never answered with the system's words for it; nothing is read through the link.
TEST(LanContentRouteIndexed, AFileTurnedIntoALinkOrReachedThroughOneIsNotFound) {
  IndexedTree tree;
  RootDirectories::shared().hold({tree.root.string()});
  struct HeldRootLetGo {
    ~HeldRootLetGo() { RootDirectories::shared().hold({}); }
  } letGo;
  tree.file("direct", "x.txt", "x");
  tree.file("below", "docs/y.txt", "y");
  tree.home.write("Indexed/elsewhere/x.txt", "elsewhere x");
  tree.home.write("Indexed/elsewhere/y.txt", "elsewhere y");
  struct Case {
    const char* what;
    std::string itemID;
    std::function<void()> turn;
  };
  const Case cases[] = {
      {"the file a link", "direct",
       [&] {
         fs::remove(tree.root / "x.txt");
         fs::create_symlink(tree.root / "elsewhere" / "x.txt", tree.root / "x.txt");
       }},
      {"its folder a link", "below",
       [&] {
         fs::rename(tree.root / "docs", tree.root / "docs.away");
         fs::create_directory_symlink(tree.root / "elsewhere", tree.root / "docs");
       }},
  };
  const LanContentRoute content({std::make_shared<LanFileOrigins>(tree.originOptions()), tree.home / "snap"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.turn();
    for (const bool sealed : {false, true}) {
      try {
        const auto answer = content.contentResponse(ItemID(c.itemID), get({}, sealed));
        ADD_FAILURE() << "served with status " << answer.status << ": " << bodyOf(answer);
      } catch (const LanFileAPIServerRouteError& error) {
        EXPECT_EQ(error.status(), 404);
        EXPECT_EQ(error.message(), "item not found");
      } catch (const std::exception& error) {
        ADD_FAILURE() << "refused with " << error.what();
      }
    }
  }
}

// The snapshot form maps a file by names and meets the link only when it opens the file: the same
// answer as for a file gone (with no cached copy), never the system's words.
TEST_F(SnapshotContent, AFileTurnedIntoALinkIsNotFoundWhenOpened) {
  RootDirectories::shared().hold({served.root.string()});
  struct HeldRootLetGo {
    ~HeldRootLetGo() { RootDirectories::shared().hold({}); }
  } letGo;
  served.home.write("Served/elsewhere.txt", "elsewhere");
  fs::remove(served.root / "ten.txt");
  fs::create_symlink(served.root / "elsewhere.txt", served.root / "ten.txt");
  const auto content = route();
  for (const bool sealed : {false, true}) {
    try {
      const auto answer = content.contentResponse(ItemID("ten"), get({}, sealed));
      ADD_FAILURE() << "served with status " << answer.status << ": " << bodyOf(answer);
    } catch (const LanFileAPIServerError& error) {
      EXPECT_EQ(error.errorCase(), LanFileAPIServerError::Case::itemNotFound);
    } catch (const std::exception& error) {
      ADD_FAILURE() << "refused with " << error.what();
    }
  }
}

}  // namespace lan_content_route_test
}  // namespace kestrova
