// The resumable upload against a Mac in memory that stages chunks at explicit offsets as the agent
// does, and the session files it keeps between calls.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <cstdio>
#include <map>

#include "core/files/DirectLanContentHash.h"
#include "phone/lan/DirectLanMutationTestPeers.h"
#include "phone/lan/DirectLanUploadSessionStore.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"
#include "platform/files/WholeFile.h"
#include "platform/net/URLError.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace direct_lan_mutation_upload_test {

using namespace lan_testing;

DirectLanLoadedResponse json(int status, const std::string& body) {
  return {bytesOf(body), {"", status, {{"Content-Type", "application/json"}}}};
}

// The answer of a write to `target`: a create or a replace result.
DirectLanLoadedResponse written(const std::string& target) {
  // `rfind` with position 0 is a prefix test: a create's target such as items/p/children/n/content
  // gets the created body, while files/f1/content falls through to the updated one.
  if (target.rfind("items/", 0) == 0) {
    return json(200, R"({"status":"created","itemID":"n1","parentID":"p","name":"n","kind":"file","size":10,)"
                     R"("updatedAt":"2026-01-02T03:04:05Z"})");
  }
  return json(200, updatedBody);
}

// Stages uploads by identifier: a chunk must start at the staged size (else 409), a status GET
// reports the staged size (404 when nothing is staged), a commit checks the hash (422 and the
// staged bytes dropped on a mismatch). `override` answers a request first when it returns one.
struct UploadMac {
  // Looking up an identifier inserts an empty entry, so "nothing staged" is told by an empty value
  // and not by a missing key.
  std::map<std::string, Bytes> staged;
  // Filled both by whole-file requests and by commits. The key is the path after /kestrova/v1/,
  // without any /uploads/ part and still percent-encoded.
  std::map<std::string, Bytes> committed;  // by target
  // Runs before any staging, so it may also just observe the request or change `staged` and then
  // return nothing to let the normal handling go on.
  std::function<std::optional<DirectLanLoadedResponse>(const Sent&)> override;
  RecordingLoader recorder;

  UploadMac() {
    // The lambda keeps `this`, so the recorder must not outlive this object or be moved away from
    // it. The mutex inside RecordingLoader already makes the struct neither copyable nor movable.
    recorder.answer = [this](const Sent& sent) { return answer(sent); };
  }

  static std::string decoded(std::string text) {
    std::string out;
    for (std::size_t index = 0; index < text.size(); ++index) {
      // For "mine%201" the escape at index 4 yields the byte 0x20, and the extra step of 2 plus
      // the loop's own step lands on the final "1". A '%' with fewer than two characters after it
      // is copied as it is.
      if (text[index] == '%' && index + 2 < text.size()) {
        out += static_cast<char>(std::stoi(text.substr(index + 1, 2), nullptr, 16));
        index += 2;
      } else {
        out += text[index];
      }
    }
    return out;
  }

  // Besides serving the recorder, this is called directly with an already opened request by the
  // sealed chunk test, so it must depend on nothing but the request, the body and the staged
  // state.
  DirectLanLoadedResponse answer(const Sent& sent) {
    if (override) {
      if (auto answered = override(sent)) return *answered;
    }
    std::string path = pathOf(sent.request.url).substr(std::string("/kestrova/v1/").size());
    const auto uploads = path.find("/uploads/");
    // Without an /uploads/ part the request carries the whole file, which is committed at once and
    // never passes through `staged`.
    if (uploads == std::string::npos) {
      committed[path] = sent.body;
      return written(path);
    }
    const std::string target = path.substr(0, uploads);
    // 9 is the length of "/uploads/". The remainder is the identifier, optionally followed by a
    // slash and an action. It is split while still encoded and decoded afterwards, so an escaped
    // slash inside an identifier could not be taken for the separator.
    std::string rest = path.substr(uploads + 9);
    const auto slash = rest.find('/');
    const std::string id = decoded(rest.substr(0, slash));
    const std::string action = slash == std::string::npos ? "" : rest.substr(slash + 1);
    // The reference stays valid only until the entry is erased. The size is taken now because the
    // chunk branch appends through the same reference.
    Bytes& bytes = staged[id];
    const std::int64_t stagedSize = static_cast<std::int64_t>(bytes.size());
    if (action.empty()) {
      if (bytes.empty()) return json(404, R"({"error":"not found"})");
      return json(200, R"({"status":"in-progress","uploadID":")" + id + R"(","receivedBytes":)" +
                           std::to_string(stagedSize) + R"(,"complete":false,"receivedRanges":[]})");
    }
    // The total is not remembered between requests. It is echoed from the header of the chunk at
    // hand.
    const std::string total = sent.request.value("X-Kestrova-Upload-Total-Bytes").value_or("");
    if (action == "chunks") {
      // A chunk without the header counts as offset -1, which no staged size can equal, so it is
      // refused with 409.
      const auto offset = std::stoll(sent.request.value("X-Kestrova-Upload-Offset").value_or("-1"));
      if (offset != stagedSize) {
        return json(409, R"({"status":"conflict","reason":"upload offset does not match staged byte count"})");
      }
      bytes.insert(bytes.end(), sent.body.begin(), sent.body.end());
      // `offset` is where the chunk began and `receivedBytes` is the size after the append: 4
      // bytes sent at 4 report 8. `complete` stays false even after the last chunk, so the client
      // has to know by itself when to commit.
      return json(200, R"({"status":"accepted","uploadID":")" + id + R"(","offset":)" + std::to_string(offset) +
                           R"(,"acceptedBytes":)" + std::to_string(sent.body.size()) + R"(,"receivedBytes":)" +
                           std::to_string(bytes.size()) + R"(,"totalBytes":)" + total + R"(,"complete":false})");
    }
    // Any action other than "chunks" ends up here as a commit. An absent hash header compares
    // unequal to the digest and is therefore treated as a mismatch.
    const auto digest = Sha256::hash(bytes);
    if (Hex::encode(ByteView(digest.data(), digest.size())) != sent.request.value("X-Kestrova-Upload-Content-Hash")) {
      staged.erase(id);
      return json(422, R"({"status":"error","reason":"uploaded content hash mismatch; staged upload discarded"})");
    }
    // The copy must come before the erase, since `bytes` refers into the entry that is erased.
    committed[target] = bytes;
    staged.erase(id);
    return written(target);
  }

  // (method, offset header or "-") of every request, in order.
  std::vector<std::pair<std::string, std::string>> trace() const {
    std::vector<std::pair<std::string, std::string>> steps;
    for (const auto& sent : recorder.sent) {
      steps.emplace_back(sent.request.httpMethod, sent.request.value("X-Kestrova-Upload-Offset").value_or("-"));
    }
    return steps;
  }
};

using Steps = std::vector<std::pair<std::string, std::string>>;

// Each test gets an empty folder and a fresh Mac. Clients are built anew for each call, so what
// one upload leaves for the next can only travel through the session files and the Mac's staged
// bytes.
class DirectLanMutationUpload : public ::testing::Test {
 protected:
  testing::TemporaryFolder folder;
  // Initialised from `folder`, so it has to be declared after it. The directory is not created
  // here, which lets a test check that a small upload leaves none behind.
  std::filesystem::path sessions = folder / "sessions";
  UploadMac mac;

  std::filesystem::path file(const std::string& name, std::size_t size) {
    std::string bytes(size, '\0');
    // The content depends only on the size: 4 gives "abcd" and 10 gives "abcdefghij". Writing the
    // same size again therefore gives the same hash and the same upload identifier.
    for (std::size_t index = 0; index < size; ++index) bytes[index] = static_cast<char>('a' + index % 26);
    return folder.write(name, bytes);
  }
  // On the system clock, as the session files' modification times are.
  DirectLanMutationClient client(bool withSessions = true) {
    return DirectLanMutationClient(plainEndpoint("http://mac:1", "t"), withSessions ? std::optional(sessions) : std::nullopt,
                                   std::make_shared<DirectPairedRequestInMemorySequence>(), mac.recorder.loader());
  }
  std::string uploadIDOf(const std::filesystem::path& path, const std::string& target) {
    // Derives the identifier from target, size and content hash, just as the tests expect the
    // client to. The target is the path without the leading /kestrova/v1/, and a different prefix
    // would give a different identifier.
    return DirectLanContentHash::resumableUploadID(target, DirectLanContentHash::fileSize(path),
                                                   DirectLanContentHash::sha256Hex(path));
  }
};

TEST_F(DirectLanMutationUpload, SendsAFileUpToTheChunkSizeInOneRequest) {
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  const auto record = [&](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); };
  client().replaceFileContent(ItemID("f1"), file("four", 4), std::string("base"), 4, std::nullopt, record);
  // An empty file fits even a chunk size of 0 and still has to go out as one PUT. The same chunk
  // size is refused for a file of ten bytes in RefusesUnsafeArgumentsBeforeAnyRequest.
  client().replaceFileContent(ItemID("f1"), file("empty", 0), std::nullopt, 0, std::nullopt, record);
  client().createFileContent(ItemID("p"), "new", file("four", 4), 4, std::nullopt, record);
  EXPECT_EQ(mac.trace(), (Steps{{"PUT", "-"}, {"PUT", "-"}, {"POST", "-"}}));
  EXPECT_EQ(textOf(mac.recorder.sent[0].body), "abcd");
  EXPECT_EQ(mac.recorder.sent[0].request.value("X-Kestrova-Base-Content-Hash"), "base");
  EXPECT_EQ(pathOf(mac.recorder.sent[2].request.url), "/kestrova/v1/items/p/children/new/content");
  EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 4}, {4, 4}, {0, 0}, {0, 0}}));
  EXPECT_FALSE(std::filesystem::exists(sessions)) << "one request keeps no session";
}

TEST_F(DirectLanMutationUpload, SendsALargerFileInChunksAndCommits) {
  const auto source = file("ten", 10);
  const std::string target = "files/f1/content";
  const std::string id = uploadIDOf(source, target);
  std::vector<std::vector<std::int64_t>> recordedChunks;
  // Used as a probe: it reads the session file from disk at the moment each request arrives, then
  // lets the Mac answer normally. The value -1 would show that no session had been saved yet.
  mac.override = [&](const Sent&) -> std::optional<DirectLanLoadedResponse> {
    const auto saved = DirectLanUploadSessionStore(sessions).load(id);
    recordedChunks.push_back(saved ? saved->completedChunks : std::vector<std::int64_t>{-1});
    return std::nullopt;
  };
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  client().replaceFileContent(ItemID("f1"), source, std::string("base"), 4, std::nullopt,
                              [&](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); });

  // Ten bytes in chunks of 4 start at 0, 4 and 8, the last one holding 2 bytes. The commit is the
  // POST, which carries no offset.
  EXPECT_EQ(mac.trace(), (Steps{{"PUT", "0"}, {"PUT", "4"}, {"PUT", "8"}, {"POST", "-"}}));
  for (const auto& sent : mac.recorder.sent) EXPECT_EQ(sent.request.value("X-Kestrova-Upload-Total-Bytes"), "10");
  EXPECT_EQ(mac.recorder.sent[2].body.size(), 2u);
  EXPECT_EQ(pathOf(mac.recorder.sent[0].request.url), "/kestrova/v1/files/f1/content/uploads/" + id + "/chunks");
  const auto& commit = mac.recorder.sent[3].request;
  EXPECT_EQ(pathOf(commit.url), "/kestrova/v1/files/f1/content/uploads/" + id + "/commit");
  EXPECT_EQ(commit.value("X-Kestrova-Upload-Content-Hash"), DirectLanContentHash::sha256Hex(source));
  EXPECT_EQ(commit.value("X-Kestrova-Base-Content-Hash"), "base");
  EXPECT_EQ(textOf(mac.committed.at(target)), "abcdefghij");
  // The list holds the start, one report for each of the three chunks and one more 10 of 10, so a
  // progress callback must tolerate the same value twice.
  EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 10}, {4, 10}, {8, 10}, {10, 10}, {10, 10}}));
  // The session exists, with no chunks, before the first byte is sent, and each chunk is on disk
  // before the next request leaves. An upload broken off at any of these points can thus be picked
  // up again.
  EXPECT_EQ(recordedChunks, (std::vector<std::vector<std::int64_t>>{{}, {0}, {0, 1}, {0, 1, 2}}));
  EXPECT_FALSE(std::filesystem::exists(DirectLanUploadSessionStore(sessions).sessionFile(id)));
}

TEST_F(DirectLanMutationUpload, ResumesFromTheMacsCountAfterAFailedCommit) {
  const auto source = file("ten", 10);
  mac.override = [&](const Sent& sent) -> std::optional<DirectLanLoadedResponse> {
    // Only the commit fails, so all ten bytes stay staged on the Mac and the session file stays on
    // disk for the second call.
    if (sent.request.httpMethod == "POST") return json(500, "");
    return std::nullopt;
  };
  EXPECT_THROW(client().createFileContent(ItemID("p"), "n", source, 4), DirectLanMutationClientError);
  mac.override = nullptr;
  // The Mac lost the last chunk meanwhile: only it is sent again.
  const std::string id = uploadIDOf(source, "items/p/children/n/content");
  // The saved session still lists chunks 0, 1 and 2 while the Mac now holds 8 bytes. The trace
  // below shows that the Mac's count wins over the local list.
  mac.staged[id].resize(8);
  mac.recorder.sent.clear();
  client().createFileContent(ItemID("p"), "n", source, 4);
  EXPECT_EQ(mac.trace(), (Steps{{"GET", "-"}, {"PUT", "8"}, {"POST", "-"}}));
  EXPECT_TRUE(mac.recorder.sent[0].body.empty());
  EXPECT_EQ(textOf(mac.committed.at("items/p/children/n/content")), "abcdefghij");

  // Without a session folder nothing is asked: a fresh upload starts at 0 and recovers from the
  // refused offset by asking.
  mac.staged[id] = bytesOf("abcd");
  mac.recorder.sent.clear();
  client(false).createFileContent(ItemID("p"), "n", source, 4);
  // With 4 bytes staged the PUT at 0 is refused with 409, the status reports 4, and the upload
  // goes on with bytes 4 to 7 and then 8 to 9.
  EXPECT_EQ(mac.trace(), (Steps{{"PUT", "0"}, {"GET", "-"}, {"PUT", "4"}, {"PUT", "8"}, {"POST", "-"}}));
}

TEST_F(DirectLanMutationUpload, ReadsTheStagedCountDefensively) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> firstOffset;  // nothing: the status query's error is thrown
  };
  // The body always names the upload "u", which is not the identifier being resumed, and the cases
  // still expect its count to be used.
  const auto status = [](const std::string& fields) {
    return R"({"status":"in-progress","uploadID":"u","complete":false,"receivedRanges":[],)" + fields + "}";
  };
  // Each count is judged against the file's 10 bytes: 40 becomes 10, -3 becomes 0, and 8 counts
  // only if a stated total is also 10. With a total of 11 the count is dropped and the upload
  // starts at 0, as it does after a 404.
  const Case cases[] = {
      {200, status(R"("receivedBytes":4)"), "4"},
      {200, status(R"("receivedBytes":40)"), std::nullopt},  // clamped to 10: straight to the commit
      {200, status(R"("receivedBytes":-3)"), "0"},
      {200, status(R"("receivedBytes":8,"totalBytes":10)"), "8"},
      {200, status(R"("receivedBytes":8,"totalBytes":11)"), "0"},
      {404, "", "0"},
  };
  const auto source = file("ten", 10);
  const std::string id = uploadIDOf(source, "files/f1/content");
  for (const auto& c : cases) {
    // Saved again for each case because a successful upload removes its session, and without one
    // no status would be asked. The chunk size 99 differs on purpose from the 4 used in the call.
    DirectLanUploadSessionStore(sessions).save({1, id, "files/f1/content", 10, 99, DirectLanContentHash::sha256Hex(source), {}, {}});
    mac.recorder.sent.clear();
    mac.staged.clear();
    mac.override = [&](const Sent& sent) -> std::optional<DirectLanLoadedResponse> {
      if (sent.request.httpMethod == "GET") return json(c.status, c.body);
      if (sent.request.httpMethod == "POST") return json(200, updatedBody);
      // Every chunk is answered as if all ten bytes had arrived, so the steps after the first PUT
      // mean nothing here and only the step right after the status is checked.
      return json(200, R"({"status":"accepted","uploadID":")" + id +
                           R"(","offset":0,"acceptedBytes":10,"receivedBytes":10,"totalBytes":10,"complete":true})");
    };
    client().replaceFileContent(ItemID("f1"), source, std::nullopt, 4);
    const auto steps = mac.trace();
    ASSERT_GE(steps.size(), 2u) << c.body;
    EXPECT_EQ(steps[0].first, "GET") << "a matching session, whatever its chunk size, is asked about";
    // A case without an offset expects the commit directly after the status, since no bytes are
    // left to send.
    if (c.firstOffset) {
      EXPECT_EQ(steps[1], (std::pair<std::string, std::string>{"PUT", *c.firstOffset})) << c.body;
    } else {
      EXPECT_EQ(steps[1].first, "POST") << c.body;
    }
  }
  DirectLanUploadSessionStore(sessions).save({1, id, "files/f1/content", 10, 4, DirectLanContentHash::sha256Hex(source), {}, {}});
  // Unlike a 404, a 500 to the status query does not mean that nothing is staged. The call fails
  // and the session file is kept, so a later call can still resume.
  mac.override = [&](const Sent&) -> std::optional<DirectLanLoadedResponse> { return json(500, ""); };
  EXPECT_THROW(client().replaceFileContent(ItemID("f1"), source, std::nullopt, 4), DirectLanMutationClientError);
  EXPECT_TRUE(std::filesystem::exists(DirectLanUploadSessionStore(sessions).sessionFile(id)));
}

TEST_F(DirectLanMutationUpload, GivesUpAfterTwoRecoveriesOrAnAnswerThatDoesNotFit) {
  const auto source = file("ten", 10);
  const std::string id = uploadIDOf(source, "files/f1/content");
  mac.override = [&](const Sent& sent) -> std::optional<DirectLanLoadedResponse> {
    if (sent.request.httpMethod == "PUT") return json(409, "");
    return std::nullopt;
  };
  try {
    client().replaceFileContent(ItemID("f1"), source, std::nullopt, 4);
    ADD_FAILURE() << "three conflicts were accepted";
  } catch (const DirectLanMutationClientError& error) {
    EXPECT_EQ(error.errorCase(), DirectLanMutationClientError::Case::conflict);
  }
  // Each refused chunk is followed by a status query, which finds nothing staged and leads back to
  // offset 0. The third 409 is not recovered from and surfaces as a conflict.
  EXPECT_EQ(mac.trace(), (Steps{{"PUT", "0"}, {"GET", "-"}, {"PUT", "0"}, {"GET", "-"}, {"PUT", "0"}}));

  // Each body breaks one rule for the first chunk of 4 bytes: the received count must reach the
  // chunk's end, the identifier must match including its case, and the total must be the file's
  // size.
  const std::string misfits[] = {
      R"("uploadID":")" + id + R"(","receivedBytes":3,"totalBytes":10)",  // one short of the chunk's end
      R"("uploadID":"U)" + id.substr(1) + R"(","receivedBytes":4,"totalBytes":10)",
      R"("uploadID":")" + id + R"(","receivedBytes":4,"totalBytes":11)",
  };
  for (const auto& fields : misfits) {
    // The same body answers whatever the client sends, a status query included, so the check below
    // is about the error alone and not about which request raised it.
    mac.override = [&](const Sent&) -> std::optional<DirectLanLoadedResponse> {
      return json(200, R"({"status":"accepted","offset":0,"acceptedBytes":4,"complete":false,)" + fields + "}");
    };
    EXPECT_EQ(
        [&] {
          try {
            client().replaceFileContent(ItemID("f1"), source, std::nullopt, 4);
          } catch (const DirectLanMutationClientError& error) {
            return error.errorCase();
          }
          // Reached when nothing was thrown. Returning a case other than invalidResponse makes the
          // comparison fail instead of passing unnoticed.
          return DirectLanMutationClientError::Case::conflict;
        }(),
        DirectLanMutationClientError::Case::invalidResponse)
        << fields;
  }
}

TEST_F(DirectLanMutationUpload, AHashMismatchAtTheCommitForgetsTheSession) {
  const auto source = file("ten", 10);
  const std::string id = uploadIDOf(source, "files/f1/content");
  mac.override = [&](const Sent& sent) -> std::optional<DirectLanLoadedResponse> {
    // The Mac's copy of the last chunk arrived damaged.
    if (sent.request.value("X-Kestrova-Upload-Offset") == "8") mac.staged[id].push_back('!');
    return std::nullopt;
  };
  try {
    client().replaceFileContent(ItemID("f1"), source, std::nullopt, 4);
    ADD_FAILURE();
  } catch (const DirectLanMutationClientError& error) {
    // The error carries the status and the path without the host, so both take part in the
    // comparison.
    EXPECT_EQ(error, DirectLanMutationClientError::invalidHTTPStatus(422, "/kestrova/v1/files/f1/content/uploads/" + id + "/commit"));
  }
  // The Mac has dropped its staged bytes, so there is nothing to resume. After a 500 at the
  // commit, by contrast, the session file is kept.
  EXPECT_FALSE(std::filesystem::exists(DirectLanUploadSessionStore(sessions).sessionFile(id)));
}

TEST_F(DirectLanMutationUpload, RefusesUnsafeArgumentsBeforeAnyRequest) {
  const auto source = file("ten", 10);
  // The identifier becomes both a path segment of the URL and a file name in the session folder,
  // so names that are empty, mean a directory, hold a slash or hold a zero byte are refused. The
  // explicit length 3 is needed because the literal would otherwise end at its zero byte.
  for (const std::string& id : {std::string(), std::string("."), std::string(".."), std::string("a/b"), std::string("a\0b", 3)}) {
    EXPECT_THROW(client().replaceFileContent(ItemID("f1"), source, std::nullopt, 4, id), DirectLanMutationClientError);
  }
  EXPECT_THROW(client().replaceFileContent(ItemID("f1"), source, std::nullopt, 0), DirectLanMutationClientError);
  EXPECT_THROW(client().createFileContent(ItemID("p"), "n", source, -1), DirectLanMutationClientError);
  // A file that cannot be read surfaces as std::system_error and not as the client's own error, so
  // callers have to expect both types.
  EXPECT_THROW(client().replaceFileContent(ItemID("f1"), folder / "missing", std::nullopt, 4), std::system_error);
  EXPECT_TRUE(mac.recorder.sent.empty());

  // A caller's identifier is encoded in the path and names the session file unchanged.
  mac.override = [&](const Sent& sent) -> std::optional<DirectLanLoadedResponse> {
    // The commit has to fail here, because a successful one would remove the session file that is
    // looked for below.
    if (sent.request.httpMethod == "POST") return json(500, "");
    return std::nullopt;
  };
  EXPECT_THROW(client().replaceFileContent(ItemID("f1"), source, std::nullopt, 4, std::string("mine 1")),
               DirectLanMutationClientError);
  EXPECT_EQ(pathOf(mac.recorder.sent[0].request.url), "/kestrova/v1/files/f1/content/uploads/mine%201/chunks");
  EXPECT_TRUE(std::filesystem::exists(sessions / "mine 1.json"));
}

TEST_F(DirectLanMutationUpload, StopsBeforeTheNextChunkWhenCancelled) {
  const auto source = file("ten", 10);
  std::stop_source stop;
  mac.override = [&](const Sent&) -> std::optional<DirectLanLoadedResponse> {
    // The stop is requested while the first chunk is being answered. That chunk still completes,
    // and the request is noticed before the next one is sent, so exactly one PUT is traced.
    stop.request_stop();
    return std::nullopt;
  };
  try {
    // The `{}` is an empty progress function, which the client must not call.
    client().replaceFileContent(ItemID("f1"), source, std::nullopt, 4, std::nullopt, {}, stop.get_token());
    ADD_FAILURE();
  } catch (const URLError& error) {
    EXPECT_EQ(error.code(), URLErrorCode::cancelled);
  }
  EXPECT_EQ(mac.trace(), (Steps{{"PUT", "0"}}));
}

TEST_F(DirectLanMutationUpload, AStatusQueryOnTheSealedTransportIsAnEmptyUnsealedGet) {
  const SealedMac sealedMac;
  const auto source = file("ten", 10);
  const std::string target = "files/f1/content";
  const std::string id = uploadIDOf(source, target);
  // The saved session matches the file's identifier, size and hash, which is what makes the client
  // begin with a status query.
  DirectLanUploadSessionStore(sessions).save({1, id, target, 10, 4, DirectLanContentHash::sha256Hex(source), {}, {}});
  RecordingLoader recorder;
  // Answers are sealed for the method, path and sequence of the request they belong to, so the
  // origin is taken from each request anew. Even the answer to the unsealed GET is sealed.
  recorder.answer = [&](const Sent& sent) {
    const std::string origin = pathOf(sent.request.url);
    if (sent.request.httpMethod == "GET") {
      return sealedMac.sealedAnswer(sent, origin, R"({"status":"in-progress","uploadID":")" + id +
                                                      R"(","receivedBytes":10,"complete":true,"receivedRanges":[]})");
    }
    return sealedMac.sealedAnswer(sent, origin, updatedBody);
  };
  const DirectLanMutationClient sealedClient(sealedMac.endpoint(), sessions,
                                             std::make_shared<DirectPairedRequestInMemorySequence>(), recorder.loader());
  sealedClient.replaceFileContent(ItemID("f1"), source, std::nullopt, 4);
  ASSERT_EQ(recorder.sent.size(), 2u) << "the status, then straight to the commit";
  const auto& get = recorder.sent[0];
  EXPECT_EQ(get.request.httpMethod, "GET");
  EXPECT_TRUE(get.body.empty());
  EXPECT_EQ(get.request.value("Content-Type"), "application/vnd.kestrova.direct-envelope+json");
  EXPECT_EQ(get.request.value("X-Kestrova-Auth-Body-SHA256"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(recorder.sent[1].request.httpMethod, "POST");
  EXPECT_FALSE(recorder.sent[1].body.empty()) << "a POST's empty body is sealed";
}

// Sealed chunks of every length by three (read into the buffer their envelope is then written
// over) open to the file's own bytes at their offsets, each body exactly the envelope codec's form;
// the Mac in memory behind the seal stages and commits them.
TEST_F(DirectLanMutationUpload, SealedChunksOfEveryLengthOpenToTheFilesBytes) {
  const SealedMac sealedMac;
  struct Case { std::size_t size; std::int64_t chunk; };
  // The chunk lengths cover each remainder by three: 3 leaves 0, 4 leaves 1, and 5 leaves 2. The
  // short last chunks add more, such as 2 bytes of 10 in fours and a single byte of 200,000 in
  // steps of 199,999.
  const Case cases[] = {{10, 4}, {9, 3}, {11, 5}, {300'000, 100'000}, {250'001, 65'536}, {200'000, 199'999}};
  for (const auto& c : cases) {
    const auto source = file("source-" + std::to_string(c.size), c.size);
    UploadMac plainMac;
    RecordingLoader recorder;
    recorder.answer = [&](const Sent& sent) {
      const std::string origin = pathOf(sent.request.url);
      Sent opened = sent;
      if (sent.request.httpMethod != "GET") {
        // Opening is bound to the method, path and sequence of this request, so a body sealed for
        // another chunk would throw here.
        opened.body = sealedMac.openRequest(sent, origin);
        // Decoding and encoding again must give the identical text, which pins the exact form of
        // the envelope and not just its meaning.
        EXPECT_EQ(textOf(DirectTransportCrypto::encodeEnvelope(DirectTransportCrypto::decodeEnvelope(sent.body))),
                  textOf(sent.body));
      }
      // Only the body is passed on. `sealedAnswer` sets the status to 200 itself, so a refusal by
      // the plain Mac would reach the client only through its body.
      return sealedMac.sealedAnswer(sent, origin, textOf(plainMac.answer(opened).body));
    };
    const DirectLanMutationClient sealedClient(sealedMac.endpoint(), std::nullopt,
                                               std::make_shared<DirectPairedRequestInMemorySequence>(), recorder.loader());
    sealedClient.replaceFileContent(ItemID("f1"), source, std::nullopt, c.chunk);
    // Division rounded up: 10 bytes in fours give (10 + 4 - 1) / 4 = 3 chunks. The commit adds one
    // request, and without a session folder no status query comes before them.
    const auto chunks = (static_cast<std::int64_t>(c.size) + c.chunk - 1) / c.chunk;
    ASSERT_EQ(recorder.sent.size(), static_cast<std::size_t>(chunks) + 1) << c.size << " in " << c.chunk;
    EXPECT_EQ(recorder.sent.back().request.httpMethod, "POST");
    EXPECT_EQ(textOf(plainMac.committed["files/f1/content"]), WholeFile::read(source)) << c.size << " in " << c.chunk;
  }
}

TEST(DirectLanUploadSessionState, CountsOnlyWholeChunksAndTheShortLastOne) {
  struct Case {
    std::int64_t total;
    std::int64_t staged;
    std::vector<std::int64_t> expected;
  };
  // With chunks of 4, 7 staged bytes fill only chunk 0, as chunk 1 ends at 8. Chunk 2 of a 10-byte
  // file ends at 10 and not 12, so it counts once all 10 are there, while 8 of 8 has no third
  // chunk.
  const Case cases[] = {
      {10, 0, {}}, {10, 3, {}}, {10, 7, {0}}, {10, 8, {0, 1}}, {10, 10, {0, 1, 2}}, {8, 8, {0, 1}},
  };
  for (const auto& c : cases) {
    // The list starts with entries that cannot be right, so the check fails if the new indices are
    // appended to it instead of replacing it.
    DirectLanUploadSessionState state{.totalBytes = c.total, .chunkSize = 4, .completedChunks = {9, 9, 9, 9}};
    state.recordStagedBytes(c.staged, dates::fromWholeSeconds(7));
    EXPECT_EQ(state.completedChunks, c.expected) << c.total << "/" << c.staged;
    EXPECT_EQ(state.updatedAt, dates::fromWholeSeconds(7));
  }
  // A chunk size of 0 gives no chunk boundaries to count by, so the list is left as it was.
  DirectLanUploadSessionState unchanged{.totalBytes = 10, .chunkSize = 0, .completedChunks = {0}};
  unchanged.recordStagedBytes(8, dates::fromWholeSeconds(7));
  EXPECT_EQ(unchanged.completedChunks, std::vector<std::int64_t>{0});
}

TEST(DirectLanUploadSessionStore, WritesOneCompactSortedRecordPerUpload) {
  testing::TemporaryFolder folder;
  // Neither "a" nor "b" exists yet, so saving has to create the whole chain of directories.
  const DirectLanUploadSessionStore store(folder / "a" / "b");
  DirectLanUploadSessionState state{1, "u-1", "files/x/content", 10, 4, "abc", {0, 1}, dates::fromWholeSeconds(1'800'000'000)};
  store.save(state);
  state.completedChunks = {0, 1, 2};
  store.save(state);
  // The comparison is on the exact text: keys in alphabetical order, no spaces, slashes escaped as
  // \/ and the time in UTC. The second save has replaced the first record completely.
  EXPECT_EQ(WholeFile::read(folder / "a" / "b" / "u-1.json"),
            R"({"chunkSize":4,"completedChunks":[0,1,2],"contentHash":"abc","target":"files\/x\/content",)"
            R"("totalBytes":10,"updatedAt":"2027-01-15T08:00:00Z","uploadID":"u-1","version":1})");
  EXPECT_EQ(store.load("u-1"), state);

  // An incomplete record loads as nothing instead of throwing, the same result as for a file that
  // does not exist.
  folder.write("a/b/u-2.json", R"({"chunkSize":4,"contentHash":"abc","target":"t","totalBytes":10,)"
                               R"("updatedAt":"2027-01-15T08:00:00Z","uploadID":"u-2","version":1})");
  EXPECT_FALSE(store.load("u-2")) << "completedChunks is required";
  EXPECT_FALSE(store.load("u-3"));
  // Removing a session that was never saved must pass quietly.
  store.remove("u-3");
  store.remove("u-1");
  EXPECT_FALSE(std::filesystem::exists(folder / "a" / "b" / "u-1.json"));
}

TEST(DirectLanUploadSessionStore, PurgesOnlyRegularJsonFilesPastTheirAge) {
  testing::TemporaryFolder folder;
  const DirectLanUploadSessionStore store(folder / "sessions");
  store.purgeStaleSessions(86'400, dates::fromWholeSeconds(1'800'000'000));  // no folder yet: nothing happens
  // The quarter second makes the limit test exact. If modification times were cut to whole
  // seconds, the file aged 86,400 s would look 86,400.25 s old and be purged.
  const Date now = dates::fromWholeSeconds(1'800'000'000) + std::chrono::microseconds(250'000);
  const auto writtenAgo = [&](const std::string& name, std::int64_t seconds) {
    const auto path = folder.write("sessions/" + name, "{}");
    const auto when = now - std::chrono::seconds(seconds);
    const auto micros = when.time_since_epoch().count();
    // The two entries are the access and the modification time, each split into seconds and
    // microseconds.
    const timeval times[2] = {{micros / 1'000'000, micros % 1'000'000}, {micros / 1'000'000, micros % 1'000'000}};
    ::lutimes(path.c_str(), times);
    return path;
  };
  // A file of exactly the permitted age stays, and one second more makes it stale.
  const auto kept = writtenAgo("kept.json", 86'400);
  const auto stale = writtenAgo("stale.json", 86'401);
  const auto otherName = writtenAgo("stale.JSON", 90'000);
  const auto noExtension = writtenAgo("stale", 90'000);
  std::filesystem::create_directory(folder / "sessions" / "folder.json");
  std::filesystem::create_symlink(kept, folder / "sessions" / "link.json");
  store.purgeStaleSessions(86'400, now);
  EXPECT_TRUE(std::filesystem::exists(kept));
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(otherName));
  EXPECT_TRUE(std::filesystem::exists(noExtension));
  EXPECT_TRUE(std::filesystem::is_directory(folder / "sessions" / "folder.json"));
  // `is_symlink` looks at the link itself, whereas `exists` would follow it to kept.json and say
  // nothing about whether the link was removed.
  EXPECT_TRUE(std::filesystem::is_symlink(folder / "sessions" / "link.json"));
}

// The digest as the coreutils tool prints it.
std::string sha256sum(const std::filesystem::path& path) {
  const std::string command = "sha256sum '" + path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  // This text can equal no digest, so a failed start shows up as a failed comparison in the
  // calling test.
  if (pipe == nullptr) return "popen failed";
  char digest[65] = {};
  // The tool prints the 64 hex digits first and the file name after them, so only the digits are
  // read. If it prints less, the shorter string fails the comparison.
  const std::size_t got = std::fread(digest, 1, 64, pipe);
  ::pclose(pipe);
  return std::string(digest, got);
}

TEST(DirectLanContentHash, HashesInPiecesAndDerivesStableUploadIdentifiers) {
  testing::TemporaryFolder folder;
  // An empty file, exactly 1 MiB, and one byte more, so that a hash losing the tail after a full 1
  // MiB piece would be caught.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1} << 20, (std::size_t{1} << 20) + 1}) {
    const std::string bytes(size, 'k');
    const auto path = folder.write("f" + std::to_string(size), bytes);
    EXPECT_EQ(DirectLanContentHash::sha256Hex(path), sha256sum(path)) << size;
    EXPECT_EQ(DirectLanContentHash::fileSize(path), static_cast<std::int64_t>(size));
  }
  EXPECT_THROW(DirectLanContentHash::sha256Hex(folder / "missing"), std::system_error);
  EXPECT_THROW(DirectLanContentHash::fileSize(folder / "missing"), std::system_error);
  EXPECT_EQ(DirectLanContentHash::fileSize(folder.write("naïve name", "xyz")), 3);

  const auto id = DirectLanContentHash::resumableUploadID("files/x/content", 10, "abc");
  // 42 is "u-" plus 40 hex digits.
  EXPECT_EQ(id.size(), 42u);
  EXPECT_EQ(id.rfind("u-", 0), 0u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 2), std::string::npos);
  EXPECT_EQ(id, DirectLanContentHash::resumableUploadID("files/x/content", 10, "abc"));
  // Each variant changes just one of target, size and hash, so all three must feed the identifier.
  for (const auto& other : {DirectLanContentHash::resumableUploadID("files/y/content", 10, "abc"),
                            DirectLanContentHash::resumableUploadID("files/x/content", 11, "abc"),
                            DirectLanContentHash::resumableUploadID("files/x/content", 10, "abd")}) {
    EXPECT_NE(id, other);
  }
  // The fields are joined by the byte 0x1f, and the size is written in decimal with its sign. A
  // hex escape takes in every hex digit after it, so a field starting with 0-9 or a-f right after
  // \x1f would need the literal to be split.
  const std::string joined = std::string(DirectLanContentHash::uploadIdentifierLabel) + "\x1ft\x1f-5\x1fh";
  const auto digest = Sha256::hash(joined);
  // Only the first 40 of the digest's 64 hex digits are kept. Changing the label, the order or
  // this length would change every identifier, and sessions already saved would no longer be
  // found.
  EXPECT_EQ(DirectLanContentHash::resumableUploadID("t", -5, "h"),
            "u-" + Hex::encode(ByteView(digest.data(), digest.size())).substr(0, 40));
}

}  // namespace direct_lan_mutation_upload_test
}  // namespace kestrova
