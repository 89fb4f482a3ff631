// A resumable upload to the real agent process (KestrovaAgent --run with the folder index over a
// served tree) by curl with the bearer token over plain HTTP: a chunk whose curl is killed halfway,
// the status of what arrived, the rest sent from there, and the commit.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/files/DirectLanFileResultFormat.h"
#include "core/files/DirectLanUploadStatusResult.h"
#include "platform/json/Json.h"
#include "support/SpawnedAgentTest.h"

extern char** environ;

namespace kestrova {
namespace upload_over_lan_end_to_end_test {

namespace fs = std::filesystem;

constexpr std::int64_t mebibyte = 1024 * 1024;
constexpr std::int64_t totalSize = 24 * mebibyte;
constexpr std::int64_t firstChunk = 8 * mebibyte;
constexpr const char* uploadID = "resume-1.bin";

std::string pseudoRandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
  return bytes;
}

class UploadAgent : public testing::SpawnedAgentTest {
 protected:
  void prepareServedTree() override {
    data_ = pseudoRandomBytes(static_cast<std::size_t>(totalSize), 5);
    home_.write("Served/target.bin", "before the upload");
  }
  std::vector<std::string> extraRunArguments() override {
    home_.write("lan-token", token_, 0600);
    return {"--lan-api-token-file", (home_ / "lan-token").string(), "--lan-api-allow-bearer"};
  }

  std::string uploadURL(const ItemID& itemID, const std::string& action) const {
    std::string url = "http://127.0.0.1:" + std::to_string(httpPort_) + "/kestrova/v1/files/" + itemID.rawValue() +
                      "/content/uploads/" + uploadID;
    return action.empty() ? url : url + "/" + action;
  }

  // curl's arguments with the token from a header file (never argv), no "Expect: 100-continue",
  // and the answer body written to `body`; the status code is curl's only output.
  std::vector<std::string> curlCommand(const std::vector<std::string>& headers, const fs::path& body) {
    std::string lines = "Authorization: Bearer " + token_ + "\nExpect:\n";
    for (const auto& header : headers) lines += header + "\n";
    const auto headerFile = home_.write("curl-headers-" + std::to_string(++curls_), lines, 0600);
    return {"curl", "-s", "--max-time", "60", "-H", "@" + headerFile.string(), "-o", body.string(), "-w", "%{http_code}"};
  }

  // Sends data_[offset, end) as one chunk; curl's status code.
  int sendChunk(const ItemID& itemID, std::int64_t offset) {
    const fs::path part = writePart(offset);
    auto command = curlCommand(chunkHeaders(offset), home_ / "chunk-answer");
    command.insert(command.end(), {"-T", part.string(), uploadURL(itemID, "chunks")});
    const auto run = testing::runTool(home_.folder("curl"), command);
    return run.output.size() == 3 ? std::stoi(run.output) : -1;
  }

  std::vector<std::string> chunkHeaders(std::int64_t offset) const {
    return {"x-kestrova-upload-offset: " + std::to_string(offset),
            "x-kestrova-upload-total-bytes: " + std::to_string(totalSize)};
  }

  fs::path writePart(std::int64_t offset) {
    return home_.write("part-" + std::to_string(offset), std::string_view(data_).substr(static_cast<std::size_t>(offset)));
  }

  // The staging file of the upload wherever the agent keeps its snapshot folder; empty when none.
  fs::path stagingFile() const {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(home_.path(), error); it != fs::recursive_directory_iterator();
         it.increment(error)) {
      if (it->path().filename() == std::string(uploadID) + ".part") return it->path();
    }
    return {};
  }

  const std::string token_ = "upload-route-test-token-0123456789";
  std::string data_;
  int curls_ = 0;
};

TEST_F(UploadAgent, CurlResumesAfterBeingKilledHalfwayAndTheCommitIsByteIdentical) {
  const auto ready = helloWhenReady();
  ASSERT_TRUE(ready) << agentLog();
  const auto child = childNamed(ready->roots[0].rootItemID, "target.bin");
  ASSERT_TRUE(child);
  const ItemID itemID = child->itemID;

  // The first chunk: only the bytes up to firstChunk.
  {
    const fs::path part = home_.write("part-first", std::string_view(data_).substr(0, firstChunk));
    auto command = curlCommand(chunkHeaders(0), home_ / "first-answer");
    command.insert(command.end(), {"-T", part.string(), uploadURL(itemID, "chunks")});
    ASSERT_EQ(testing::runTool(home_.folder("curl"), command).output, "200") << agentLog();
  }

  // The rest, slowly, killed once about a third of it has reached the staging file.
  {
    const fs::path part = writePart(firstChunk);
    auto command = curlCommand(chunkHeaders(firstChunk), home_ / "killed-answer");
    command.insert(command.end(), {"--limit-rate", "4M", "-T", part.string(), uploadURL(itemID, "chunks")});
    std::vector<char*> argv;
    for (auto& argument : command) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t curl = 0;
    ASSERT_EQ(::posix_spawnp(&curl, "curl", nullptr, nullptr, argv.data(), environ), 0);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::error_code error;
    while (std::chrono::steady_clock::now() < giveUp) {
      const fs::path staged = stagingFile();
      if (!staged.empty() && static_cast<std::int64_t>(fs::file_size(staged, error)) >= firstChunk + 5 * mebibyte) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(curl, SIGKILL);
    int status = 0;
    ::waitpid(curl, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "curl finished before it could be killed";
  }

  const fs::path statusBody = home_ / "status-answer";
  auto statusCommand = curlCommand({}, statusBody);
  statusCommand.push_back(uploadURL(itemID, ""));
  ASSERT_EQ(testing::runTool(home_.folder("curl"), statusCommand).output, "200");
  const auto status =
      Json::decode<DirectLanUploadStatusResult>(testing::readFile(statusBody), directLanFileResultFormat());
  EXPECT_EQ(status.receivedBytes, firstChunk) << "the broken chunk was cut back";
  EXPECT_EQ(status.totalBytes, totalSize);
  EXPECT_EQ(status.status, "in-progress");

  ASSERT_EQ(sendChunk(itemID, status.receivedBytes), 200) << agentLog();

  auto commit = curlCommand({"x-kestrova-upload-total-bytes: " + std::to_string(totalSize)}, home_ / "commit-answer");
  commit.insert(commit.end(), {"-X", "POST", "--data-binary", "", uploadURL(itemID, "commit")});
  ASSERT_EQ(testing::runTool(home_.folder("curl"), commit).output, "200")
      << testing::readFile(home_ / "commit-answer") << agentLog();

  const auto reference = home_.write("expected", data_);
  EXPECT_EQ(testing::runTool(home_.folder("curl"), {"cmp", reference.string(), (home_ / "Served" / "target.bin").string()})
                .exitStatus,
            0);
  EXPECT_TRUE(stagingFile().empty()) << "the staging file is gone after the commit";
}

}  // namespace upload_over_lan_end_to_end_test
}  // namespace kestrova
