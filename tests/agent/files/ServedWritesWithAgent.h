#pragma once

// What the end-to-end tests of phones writing into a served folder whose disk misbehaves share: the
// agent's own executable serving the test's folder (beside its own "Served") under a launcher of
// the test's choosing (a preload, another mount namespace), a paired phone that writes over V3, a
// second one that writes over the file routes, and the steps both take.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/index/PhoneTreeListing.h"
#include "core/transport/DirectPairedRequestInMemorySequence.h"
#include "core/v3/V3Error.h"
#include "phone/lan/DirectLanMutationClient.h"
#include "phone/lan/DirectLanMutationClientError.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"
#include "support/Eventually.h"
#include "support/PairedPhone.h"
#include "support/RunningAgent.h"

namespace kestrova::filestest {

inline std::string sha256HexOf(const std::string& bytes) {
  const auto digest = Sha256::hash(bytesOf(bytes));
  return Hex::encode(ByteView(digest.data(), digest.size()));
}

// `size` bytes that differ from one `seed` to another.
inline std::string patternedBytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t at = 0; at < size; ++at) bytes[at] = static_cast<char>((at * 31 + seed * 7 + at / 251) % 256);
  return bytes;
}

// What a phone's write came to: done, or refused and how.
struct WriteOutcome {
  bool done = false;
  std::optional<V3ErrorCode> refusal;  // a V3 refusal's code
  int status = 0;                      // a file route's refusal status
  std::string problem;                 // the refusal's or the failure's text

  // Refused as a root that is not answering: V3 rootUnavailable, or 503 from a file route.
  bool refusedAsUnavailable() const { return refusal == V3ErrorCode::rootUnavailable || status == 503; }
};

template <class Write>
WriteOutcome outcomeOf(Write&& write) {
  WriteOutcome outcome;
  try {
    write();
    outcome.done = true;
  } catch (const V3Error& refusal) {
    outcome.refusal = refusal.code;
    outcome.problem = std::string(refusal.what()) + " " + refusal.detail.value_or("");
  } catch (const DirectLanMutationClientError& refusal) {
    outcome.status = refusal.statusCode();
    outcome.problem = refusal.what();
  } catch (const std::exception& failure) {
    outcome.problem = failure.what();
  }
  return outcome;
}

class ServedWritesWithAgent : public ::testing::Test {
 protected:
  void TearDown() override {
    fileRoutes_.reset();
    fileRoutePhone_.reset();
    phone_.reset();
    agent_.reset();
  }

  // Starts the agent serving `served` too, under `launcher`, and pairs both phones.
  void startAgent(const std::filesystem::path& served, const std::vector<std::string>& launcher = {}) {
    served_ = served;
    agent_ = std::make_unique<testing::RunningAgent>(
        [served](const testing::TemporaryFolder&) {
          return std::vector<std::string>{"--scan-interval", "3600", "--root", served.string()};
        },
        launcher);
    ASSERT_TRUE(agent_->ready()) << agent_->problem();
    phone_ = std::make_unique<indextest::PhoneTreeListing>(*agent_, "phone-writing-v3");
    ASSERT_TRUE(phone_->paired()) << phone_->problem();
    fileRoutePhone_ = std::make_unique<testing::PairedPhone>(*agent_, "phone-writing-file-routes");
    ASSERT_TRUE(fileRoutePhone_->paired()) << fileRoutePhone_->problem();
    fileRoutes_ = std::make_unique<DirectLanMutationClient>(fileRoutePhone_->endpointConfig(), std::nullopt,
                                                            std::make_shared<DirectPairedRequestInMemorySequence>());
  }

  // The served folder's records (path below it -> record) once the index lists `expected` there.
  indextest::ListedRecords listedOnceIndexed(const indextest::PathTree& expected) {
    std::optional<indextest::ListedRecords> records;
    const bool listed = testing::eventually(
        [&] {
          records = phone_->listedRecords(served_.filename().string());
          if (records && indextest::treeOf(*records) == expected) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          return false;
        },
        std::chrono::seconds(120));
    EXPECT_TRUE(listed) << "the served folder was never listed as" << expected << "\n" << agent_->log();
    return records.value_or(indextest::ListedRecords{});
  }
  // ... once it lists what the disk holds there.
  indextest::ListedRecords listedOnceIndexed() { return listedOnceIndexed(indextest::diskTree(served_)); }

  // A whole V3 upload of `contents`: a new file `name` in `parentID`, or new contents for
  // `replacing` (without a base version: the phone overwrites).
  V3MutationEffect uploadOverV3(const ItemID& parentID, const std::string& name, const std::string& contents,
                                const std::optional<ItemID>& replacing = std::nullopt) {
    const auto size = static_cast<std::int64_t>(contents.size());
    const auto started = phone_->client().uploadStart(V3UploadStartRequest{parentID, name, size, replacing, std::nullopt});
    for (std::int64_t offset = 0; offset < size;) {
      const auto length = std::min(started.chunkSize, size - offset);
      const auto piece = bytesOf(contents.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)));
      offset = phone_->client().uploadChunk(started.uploadID, offset, ByteView(piece), false).receivedBytes;
    }
    return phone_->client().uploadCommit(started.uploadID, sha256HexOf(contents));
  }

  std::filesystem::path served_;
  std::unique_ptr<testing::RunningAgent> agent_;
  std::unique_ptr<indextest::PhoneTreeListing> phone_;             // lists and writes over V3
  std::unique_ptr<testing::PairedPhone> fileRoutePhone_;           // writes over the file routes
  std::unique_ptr<DirectLanMutationClient> fileRoutes_;
};

}  // namespace kestrova::filestest
