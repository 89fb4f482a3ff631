// File contents from the real agent process (KestrovaAgent --run with the folder index over a
// served tree): curl with the bearer token over plain HTTP and over HTTPS trusting the agent's
// certificate, and a paired phone reading sealed windows over pinned TLS.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/SpawnedAgentTest.h"

namespace kestrova {
namespace content_over_lan_end_to_end_test {

namespace fs = std::filesystem;

// The expected headers in the curl test spell this size out, such as "bytes 299900-299999/300000",
// so changing it means changing them too.
constexpr std::size_t dataSize = 300000;
// Two windows of 1048576 bytes; the sealed read asks for the second, bytes 1048576 to 2097151.
constexpr std::int64_t windowFileSize = 2 * 1024 * 1024;
constexpr std::int64_t overCapSize = 17 * 1024 * 1024;

// The fixed seed gives the same bytes on every run, one generator step per byte with only its low
// eight bits kept.
std::string pseudoRandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
  return bytes;
}

// The value of a header in an answer head, by name in any case; empty when absent.
std::string headerIn(const std::string& head, const std::string& name) {
  // Only this copy is lowered and its length stays the same, so an offset found in it also fits
  // `head`, from which the value is cut with its case intact, as an ETag needs.
  std::string lowerHead = head;
  for (auto& c : lowerHead) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string lowerName = name;
  for (auto& c : lowerName) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading line break ties the match to the start of a header line: "range" does not match
  // inside "content-range", and the status line is never searched as a header.
  const auto at = lowerHead.find("\r\n" + lowerName + ":");
  if (at == std::string::npos) return {};
  // Skips the line break, the name and the colon: for "Content-Range" the search for the value
  // starts at `at` + 2 + 13 + 1.
  const auto start = head.find_first_not_of(' ', at + 2 + name.size() + 1);
  // For the last header of a head cut before its blank line, no line break follows; the length is
  // then huge and substr stops at the end of the text.
  return head.substr(start, head.find("\r\n", start) - start);
}

// Serves three files and fetches them by item identifier. The bytes written to disk stay in
// `data_` and `window_` as the reference for the answers, and `token_` is both what the agent is
// given and what curl sends.
class ContentAgent : public testing::SpawnedAgentTest {
 protected:
  void prepareServedTree() override {
    data_ = pseudoRandomBytes(dataSize, 7);
    window_ = pseudoRandomBytes(static_cast<std::size_t>(windowFileSize), 11);
    home_.write("Served/data.bin", data_);
    home_.write("Served/window.bin", window_);
    home_.write("Served/over-cap.bin", "");
    // Grows the empty file without writing its contents; the test on it needs only the size.
    fs::resize_file(home_ / "Served" / "over-cap.bin", overCapSize);
  }
  std::vector<std::string> extraRunArguments() override {
    home_.write("lan-token", token_, 0600);
    return {"--lan-api-token-file", (home_ / "lan-token").string(), "--lan-api-allow-bearer"};
  }

  // Looks only at direct children of the first root. It throws because gtest's ASSERT macros
  // cannot be used in a function that returns a value; gtest reports the exception as a failure of
  // the test.
  ItemID itemNamed(const std::string& name) {
    const auto ready = helloWhenReady();
    if (!ready) throw std::runtime_error("the index never became ready");
    const auto child = childNamed(ready->roots[0].rootItemID, name);
    if (!child) throw std::runtime_error("not indexed: " + name);
    return child->itemID;
  }

  // Status 0 means that curl itself failed, so no expected HTTP status matches it.
  struct CurlAnswer {
    int status = 0;
    std::string head;
    fs::path body;
  };
  // One GET by curl with the bearer token (from a header file, never argv) and extra headers.
  CurlAnswer curl(bool overTLS, const ItemID& itemID, const std::vector<std::string>& arguments) {
    std::string headers = "Authorization: Bearer " + token_ + "\n";
    const auto headerFile = home_.write("curl-headers", headers, 0600);
    // Each call gets its own body file, so earlier answers stay readable; the head file is shared
    // and is therefore read into the answer before the next call.
    const fs::path body = home_ / ("curl-body-" + std::to_string(++curls_));
    // With the body and head sent to files, the output holds just the three-digit status from -w.
    std::vector<std::string> command = {"curl", "-s", "--max-time", "30", "-H", "@" + headerFile.string(), "-D",
                                        (home_ / "curl-head").string(), "-o", body.string(), "-w", "%{http_code}"};
    if (overTLS) command.insert(command.end(), {"--cacert", identity_.path("cert.pem")});
    command.insert(command.end(), arguments.begin(), arguments.end());
    command.push_back(std::string(overTLS ? "https" : "http") + "://127.0.0.1:" +
                      std::to_string(overTLS ? httpsPort_ : httpPort_) + "/kestrova/v1/files/" + itemID.rawValue() +
                      "/content");
    const auto run = testing::runTool(home_.folder("curl"), command);
    CurlAnswer answer;
    // Without --fail curl exits with 0 on an HTTP error too, so a 416 gets past this check and is
    // reported as a status.
    if (run.exitStatus != 0 || run.output.size() != 3) return answer;
    answer.status = std::stoi(run.output);
    answer.head = testing::readFile(home_ / "curl-head");
    answer.body = body;
    return answer;
  }

  // Whether `cmp` finds the file equal to `expected`.
  bool sameBytes(const fs::path& file, const std::string& expected) {
    const auto reference = home_.write("expected-" + file.filename().string(), expected);
    // cmp exits with 0 only for equal files; a difference and an unreadable file both count as not
    // equal.
    return testing::runTool(home_.folder("curl"), {"cmp", "-s", reference.string(), file.string()}).exitStatus == 0;
  }

  const std::string token_ = "content-route-test-token-0123456789";
  std::string data_;
  std::string window_;
  int curls_ = 0;
};

TEST_F(ContentAgent, CurlRangesAgreeOverPlainHTTPAndHTTPS) {
  const ItemID data = itemNamed("data.bin");
  for (const bool overTLS : {false, true}) {
    SCOPED_TRACE(overTLS ? "https" : "http");
    const auto first = curl(overTLS, data, {"-r", "0-99"});
    ASSERT_EQ(first.status, 206) << agentLog();
    EXPECT_EQ(headerIn(first.head, "Content-Range"), "bytes 0-99/300000");
    EXPECT_EQ(headerIn(first.head, "Accept-Ranges"), "bytes");
    EXPECT_TRUE(sameBytes(first.body, data_.substr(0, 100)));
    const std::string etag = headerIn(first.head, "ETag");
    // A weak tag, W/"...", fails here: If-Range needs a strong one. An empty pair of quotes fails
    // as well.
    ASSERT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"') << etag;

    // A suffix range, the last 100 bytes: 300000 - 100 = 299900 is the first one sent.
    const auto last = curl(overTLS, data, {"-r", "-100"});
    EXPECT_EQ(last.status, 206);
    EXPECT_EQ(headerIn(last.head, "Content-Range"), "bytes 299900-299999/300000");
    EXPECT_TRUE(sameBytes(last.body, data_.substr(dataSize - 100)));

    const auto current = curl(overTLS, data, {"-r", "100-199", "-H", "If-Range: " + etag});
    EXPECT_EQ(current.status, 206);
    EXPECT_TRUE(sameBytes(current.body, data_.substr(100, 100)));

    // A tag that does not match makes the server ignore the range and answer with the whole file.
    const auto stale = curl(overTLS, data, {"-r", "100-199", "-H", "If-Range: \"another-version\""});
    EXPECT_EQ(stale.status, 200);
    EXPECT_EQ(headerIn(stale.head, "Content-Length"), "300000");
    EXPECT_TRUE(sameBytes(stale.body, data_));

    // The last byte is 299999, so this range starts one past the end; the 416 gives the size in
    // place of a range.
    const auto refused = curl(overTLS, data, {"-r", "300000-"});
    EXPECT_EQ(refused.status, 416);
    EXPECT_EQ(headerIn(refused.head, "Content-Range"), "bytes */300000");
  }
}

TEST_F(ContentAgent, PairedPhoneReadsSealedWindowsWithinTheBound) {
  const ItemID window = itemNamed("window.bin");
  const std::string path = "/kestrova/v1/files/" + window.rawValue() + "/content";
  // `sent` is kept because opening the answer needs the request it belongs to. Each request takes
  // the next sequence number.
  const auto sent = phone_.send("GET", path, "", nextSequence_++, SystemClock::shared().now(), false, true,
                                "X-Kestrova-Envelope: 2\r\nRange: bytes=1048576-2097151");
  const auto raw = testing::exchangePinned(httpsPort_, pinnedCertificate_, testing::SimulatedPhone::wire(sent));
  ASSERT_TRUE(raw.has_value());
  const auto answer = testing::parsedAnswer(raw);
  ASSERT_EQ(answer.status, 206) << answer.body;
  const std::string head = raw->substr(0, raw->find("\r\n\r\n"));
  EXPECT_EQ(headerIn(head, "Content-Range"), "bytes 1048576-2097151/2097152");
  // The range and tag passed to open come from the answer's own head, and the type and status are
  // the expected ones.
  const Bytes plaintext = phone_.open(sent, bytesOf(answer.body), "application/octet-stream", 206,
                                      DirectTransportEnvelopeEncoding::json, headerIn(head, "Content-Range"),
                                      headerIn(head, "ETag"));
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing a mebibyte of binary data.
  EXPECT_TRUE(std::string(plaintext.begin(), plaintext.end()) == window_.substr(1048576)) << "the window's bytes";

  // A whole file past the in-memory bound is refused before anything is read.
  const ItemID overCap = itemNamed("over-cap.bin");
  // No Range header this time, so the request is for all 17 MiB.
  const auto whole = phone_.send("GET", "/kestrova/v1/files/" + overCap.rawValue() + "/content", "", nextSequence_++,
                                 SystemClock::shared().now(), false, true, "X-Kestrova-Envelope: 2");
  const auto refusedRaw = testing::exchangePinned(httpsPort_, pinnedCertificate_, testing::SimulatedPhone::wire(whole));
  ASSERT_TRUE(refusedRaw.has_value());
  EXPECT_EQ(testing::parsedAnswer(refusedRaw).status, 416);
}

}  // namespace content_over_lan_end_to_end_test
}  // namespace kestrova
