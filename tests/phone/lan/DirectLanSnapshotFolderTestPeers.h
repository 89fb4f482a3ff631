/*
 * Answers the downloader's requests in memory, so folder tests need no socket, clock or waiting. A
 * test fills the struct's fields and takes a downloader from it; each request then reaches play,
 * which records it and picks an answer by path, leaving ranges to content. The fields are read at
 * request time, so a test can change them between two downloads. The free functions below build
 * the items and feeds that go into those fields.
 */
#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "phone/lan/DirectLanSnapshotDownloader.h"
#include "core/snapshot/DirectLanChangesV2Payload.h"
#include "core/snapshot/ProviderSnapshotFormat.h"
#include "platform/json/Json.h"

namespace kestrova::testing {

// A Mac of scripted answers for the snapshot folder downloads: the snapshot, a queue of change
// feeds (or failing statuses), and file contents served whole or from a "Range: bytes=N-" start.
struct ScriptedSnapshotMac {
  // Both paths and play cut this many characters off each URL, so a requested URL must begin with
  // it.
  static constexpr std::string_view base = "http://127.0.0.1:9";

  ProviderSnapshot snapshot;
  // Each change request uses up one entry from the front; an int is the status to fail with, and
  // an empty queue answers 500.
  std::deque<std::variant<DirectLanChangesV2Payload, int>> feeds;
  std::map<std::string, std::string> contents;  // item ID -> bytes
  // Looked up before contents and not used up, so an ID listed in both keeps failing until the
  // test removes it here.
  std::map<std::string, int> contentStatus;     // item ID -> a failing status
  // One tag for all files, quotes included. Changing it between requests makes a later If-Range
  // miss.
  std::string etag = "\"v1\"";
  std::vector<DirectLanURLRequest> requests;

  DirectLanSnapshotDownloader downloader(DirectLanRetryPolicy policy = {}) {
    DirectLanEndpointConfig config{std::string(base), "", NetworkTransferPolicy::onDemand(), std::nullopt,
                                   DirectLanServerTrustPolicy{}, std::nullopt};
    // The loader captures this, so the struct must outlive the downloader and stay where it is.
    // The clock stands still at 400 seconds after changeFeed's generatedAt, and the last callback
    // returns at once, so a wait passed to it takes no time.
    return DirectLanSnapshotDownloader(
        config, [this](const DirectLanURLRequest& request) { return play(request); }, nullptr,
        [] { return dates::fromWholeSeconds(1'700'000'900); }, std::move(policy), [](std::chrono::nanoseconds) {});
  }

  // The requested origin paths, "/kestrova/..." with the query.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& request : requests) out.push_back(request.url.substr(base.size()));
    return out;
  }

  DirectLanLoadedResponse play(const DirectLanURLRequest& request) {
    // Recorded before any answer is chosen, so refused and unknown paths show up in paths() too.
    requests.push_back(request);
    const std::string path = request.url.substr(base.size());
    if (path == "/kestrova/v1/snapshot") return answer(200, Json::encode(snapshot, providerSnapshotFormat()));
    if (path.starts_with("/kestrova/v2/changes?since=")) {
      if (feeds.empty()) return answer(500, "no feed");
      // A copy, since a reference to the front would dangle after pop_front.
      const auto next = feeds.front();
      feeds.pop_front();
      if (const auto* status = std::get_if<int>(&next)) return answer(*status, "refused");
      return answer(200, Json::encode(std::get<DirectLanChangesV2Payload>(next), directLanChangesFormat()));
    }
    const std::string prefix = "/kestrova/v1/files/";
    if (path.starts_with(prefix) && path.ends_with("/content")) {
      // 8 is the length of "/content": for "/kestrova/v1/files/a/content" that is 28 - 19 - 8 = 1
      // character, "a".
      const auto id = path.substr(prefix.size(), path.size() - prefix.size() - 8);
      if (const auto failing = contentStatus.find(id); failing != contentStatus.end()) return answer(failing->second, "");
      const auto found = contents.find(id);
      if (found == contents.end()) return answer(404, "");
      return content(request, found->second);
    }
    return answer(404, "");
  }

  DirectLanLoadedResponse content(const DirectLanURLRequest& request, const std::string& bytes) const {
    const auto range = request.value("Range");
    const auto ifRange = request.value("If-Range");
    auto loaded = answer(200, bytes, "application/octet-stream");
    loaded.response.headers.emplace_back("ETag", etag);
    // A stale If-Range gets the whole file with 200, so a client cannot join pieces of two
    // versions. A Range without If-Range is honoured.
    if (!range || (ifRange && *ifRange != etag)) return loaded;
    const auto dash = range->find('-');
    // 6 skips "bytes=", so "bytes=4-7" gives first 4 and asked 7, while "bytes=4-" runs to the
    // last byte. A start number is required: std::stoll throws without one.
    const std::int64_t first = std::stoll(range->substr(6, dash - 6));
    const auto total = std::int64_t(bytes.size());
    const std::int64_t asked = dash + 1 < range->size() ? std::stoll(range->substr(dash + 1)) : total - 1;
    const auto last = std::min(asked, total - 1);
    // A start right at the end is already out of range, so an empty file answers 416 to any start.
    // The body was filled with the whole file above and has to be emptied.
    if (first >= total) {
      loaded.response.statusCode = 416;
      loaded.response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(total));
      loaded.body.clear();
      return loaded;
    }
    loaded.response.statusCode = 206;
    loaded.response.headers.emplace_back(
        "Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total));
    // Both ends are inclusive, hence the + 1: of 10 bytes, "bytes=4-99" is cut to 4-9 and yields
    // 6.
    loaded.body = bytesOf(bytes.substr(first, last - first + 1));
    return loaded;
  }

  static DirectLanLoadedResponse answer(int status, const std::string& body,
                                        const std::string& type = "application/json") {
    DirectLanLoadedResponse loaded;
    loaded.response.statusCode = status;
    loaded.response.headers = {{"Content-Type", type}};
    loaded.body = bytesOf(body);
    return loaded;
  }
};

inline ProviderItemSnapshot snapshotItem(const std::string& id, ItemKind kind, std::optional<std::string> parent,
                                         std::int64_t size = 0, std::optional<std::string> hash = std::nullopt) {
  return ProviderItemSnapshot{ItemID(id), parent ? std::optional<ItemID>(ItemID(*parent)) : std::nullopt,
                              RootID("r"), id, kind, size, dates::fromWholeSeconds(1'700'000'000), std::move(hash),
                              std::nullopt, SyncGeneration(1), std::nullopt, SyncState::synced};
}

// Marks every given item as an "upsert" at the feed's own current sequence.
inline DirectLanChangesV2Payload changeFeed(const char* mode, const ProviderSnapshot& items, std::int64_t sequence,
                                            std::optional<std::string> anchor) {
  DirectLanChangesV2Payload feed;
  feed.apiVersion = "v2";
  feed.mode = mode;
  feed.currentSequence = sequence;
  feed.generatedAt = dates::fromWholeSeconds(1'700'000'500);
  feed.anchor = std::move(anchor);
  for (const auto& item : items.items) feed.updatedItems.push_back(DirectLanChangesV2ItemPayload::from(item, sequence, "upsert"));
  return feed;
}

}  // namespace kestrova::testing
