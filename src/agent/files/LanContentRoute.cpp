#include "agent/files/LanContentRoute.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <charconv>
#include <limits>
#include <span>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "agent/files/LanStreamingFileReader.h"
#include "agent/server/LanFileAPIServerError.h"
#include "agent/server/LanFileAPIServerRouteError.h"
#include "core/records/ProviderContentVersionTag.h"
#include "core/snapshot/ProviderSnapshotExporter.h"
#include "core/transport/DirectTransportRequestHeaders.h"
#include "platform/files/FileDescriptor.h"
#include "platform/files/FileRange.h"
#include "platform/files/FileStamp.h"
#include "platform/files/RootDirectories.h"
#include "platform/files/ServedDiskCalls.h"
#include "platform/files/ServedDiskStep.h"
#include "platform/files/VanishedItem.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view octetStream = "application/octet-stream";
constexpr std::string_view notReadable = "the file is not readable by the agent";

std::string quotedTag(std::string_view text) { return "\"" + std::string(text) + "\""; }

bool isReadable(const fs::path& url) { return ::access(url.c_str(), R_OK) == 0; }

bool existsAtAll(const fs::path& url) {
  std::error_code error;
  return fs::exists(fs::symlink_status(url, error));
}

// A decimal of 64 bits with one optional "+" or "-" and nothing else.
std::optional<std::int64_t> rangeNumber(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto maximum = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > maximum + 1) return std::nullopt;
    return magnitude == maximum + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > maximum) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// Whether the whole second `second` has passed at `now`. File time stamps come from a clock that
// lags the system clock by up to a tick, so a file may still be stamped within a second for a few
// milliseconds after that second has ended.
bool recordedSecondIsOver(std::int64_t second, Date now) {
  constexpr std::chrono::milliseconds stampClockLag{50};
  const auto sinceEpoch = now.time_since_epoch();
  const auto nowSecond = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  if (second < nowSecond.count() - 1) return true;
  return second == nowSecond.count() - 1 && sinceEpoch - nowSecond >= stampClockLag;
}

// The recorded hash while the file cannot have changed since it was recorded; the weak tag otherwise.
std::string trustedETag(const std::optional<std::string>& hash, std::int64_t size, std::int64_t modifiedSeconds,
                        const fs::path& url, Date now) {
  if (hash && !hash->empty()) {
    const auto stamp = FileStamp::ofTarget(url);
    if (stamp && stamp->size == size && stamp->modifiedSeconds == modifiedSeconds &&
        stamp->changedSeconds == modifiedSeconds && recordedSecondIsOver(modifiedSeconds, now)) {
      return quotedTag(*hash);
    }
  }
  return LanContentRoute::weakETag(url);
}

// Opened beneath its served root: no link on the way, no root swapped since it was resolved; and
// a regular file only, so that no FIFO or device is waited on or read as the file. Read a block at
// a time, each block the read's progress (ServedDiskCalls): a large range on a slow disk answers as
// long as it moves.
Bytes readRange(const fs::path& url, std::int64_t offset, std::int64_t length) {
  constexpr std::size_t blockBytes = 1 << 20;
  const auto& roots = RootDirectories::shared();
  FileDescriptor owned;
  try {
    owned = roots.openRegularFile(url);
  } catch (const std::system_error& failure) {
    throw std::system_error(failure.code(), "open " + roots.shownName(url));
  }
  const std::string shown = roots.shownName(url);
  Bytes bytes(static_cast<std::size_t>(length));
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const std::size_t wanted = std::min(blockBytes, bytes.size() - filled);
    const std::size_t got = FileRange::readInto(owned.get(), offset + static_cast<std::int64_t>(filled),
                                                std::span<std::uint8_t>(bytes.data() + filled, wanted), shown);
    filled += got;
    ServedDiskCalls::progressed();
    if (got < wanted) break;  // the file ends here
  }
  bytes.resize(filled);
  return bytes;
}

// Throws the answer for a file that could not be measured or opened as it was mapped because of
// what stands at its path now; returns for any other failure, which the caller passes on.
void refuseFileNoLongerServed(bool indexed, const ItemID& itemID, const std::system_error& failure) {
  // The file's served root was refused since it was mapped (swapped, gone, let go): that root is
  // unavailable, as the index would answer; the runtime's log tells which root and why.
  if (failure.code().value() == ESTALE) {
    if (indexed) LanFileOrigins::throwRouteError(V3Error(V3ErrorCode::rootUnavailable));
    throw LanFileAPIServerError::itemNotFound(itemID.rawValue());
  }
  // Something other than a regular file now stands where the file was (a FIFO, a device, a
  // link), a link stands on its path, or it is gone: no such file is served, whatever the
  // system's words for it.
  if (failure.code() != std::errc::invalid_argument && !isVanishedItemError(failure)) return;
  if (indexed) throw LanFileAPIServerRouteError::notFound("item not found");
  throw LanFileAPIServerError::itemNotFound(itemID.rawValue());
}

HTTPResponse unsatisfiable(std::vector<std::pair<std::string, std::string>> headers, std::int64_t size) {
  HTTPResponse response;
  response.status = 416;
  response.reason = "Range Not Satisfiable";
  response.contentType = std::string(octetStream);
  response.headers = std::move(headers);
  response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
  return response;
}

}  // namespace

LanContentRoute::LanContentRoute(Options options)
    : options_(std::move(options)), sealedBodyCap_(std::max(options_.sealedBodyCap, minimumSealedBodyCap)) {
  if (!options_.origins) throw std::invalid_argument("the content route needs the origin mapping");
}

LanContentSource LanContentRoute::contentSource(const ItemID& itemID) const {
  if (const auto index = options_.origins->itemIndex()) return indexedContentSource(itemID, *index);

  const auto snapshot = options_.origins->snapshot();
  const ProviderItemSnapshot* item = snapshot->item(itemID);
  if (item == nullptr || item->kind != ItemKind::file) throw LanFileAPIServerError::itemNotFound(itemID.rawValue());

  const auto origin = options_.origins->originURL(*item, *snapshot);
  if (origin) {
    const ServedDiskStep step(*origin);
    if (isReadable(*origin)) {
      ServedDiskCalls::progressed();
      return LanContentSource{*origin, true, originETag(*item, *origin, options_.clock->now())};
    }
  }

  std::optional<fs::path> cached;
  try {
    cached = ProviderSnapshotExporter::cachedContentURL(*item, options_.snapshotDirectory);
  } catch (const std::exception&) {
    // A snapshot item without a usable cached path simply has no copy.
  }
  std::error_code error;
  if (cached && fs::is_regular_file(*cached, error)) {
    return LanContentSource{*cached, false, contentETag(item->contentHash, *cached)};
  }
  if (origin) {
    const ServedDiskStep step(*origin);
    if (existsAtAll(*origin)) throw LanFileAPIServerRouteError::forbidden(std::string(notReadable));
  }
  throw LanFileAPIServerError::itemNotFound(itemID.rawValue());
}

LanContentSource LanContentRoute::indexedContentSource(const ItemID& itemID, AgentItemIndex& index) const {
  auto file = options_.origins->indexedFile(itemID, index);
  const ServedDiskStep step(file.originURL);
  if (!isReadable(file.originURL)) throw LanFileAPIServerRouteError::forbidden(std::string(notReadable));
  ServedDiskCalls::progressed();
  std::string etag = indexedETag(file.record, file.originURL, options_.clock->now());
  return LanContentSource{std::move(file.originURL), true, std::move(etag)};
}

std::string LanContentRoute::weakETag(const fs::path& servedFile) {
  const auto stamp = FileStamp::ofTarget(servedFile);
  if (!stamp) return quotedTag(std::string(ProviderContentVersionTag::weakPrefix) + "0:0");
  return quotedTag(std::string(ProviderContentVersionTag::weakPrefix) + std::to_string(stamp->size) + ":" +
                   std::to_string(stamp->fingerprint()));
}

std::string LanContentRoute::contentETag(const std::optional<std::string>& contentHash, const fs::path& servedFile) {
  if (contentHash && !contentHash->empty()) return quotedTag(*contentHash);
  return weakETag(servedFile);
}

std::string LanContentRoute::originETag(const ProviderItemSnapshot& item, const fs::path& originURL, Date now) {
  return trustedETag(item.contentHash, item.size, ProviderContentVersionTag::wholeSeconds(item.modifiedAt), originURL,
                     now);
}

std::string LanContentRoute::indexedETag(const V3ItemRecord& record, const fs::path& originURL, Date now) {
  return trustedETag(record.contentHash, record.size, record.modifiedAt, originURL, now);
}

std::optional<LanByteRange> LanContentRoute::parseByteRange(std::string_view value, std::int64_t fileSize) {
  constexpr std::string_view unit = "bytes=";
  if (!value.starts_with(unit) || value.find(',') != std::string_view::npos) return std::nullopt;
  const std::string_view rest = value.substr(unit.size());
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view startText = rest.substr(0, dash);
  const std::string_view endText = rest.substr(dash + 1);

  if (startText.empty()) {
    const auto suffix = rangeNumber(endText);
    if (!suffix || *suffix < 1 || fileSize < 1) return std::nullopt;
    return LanByteRange{std::max<std::int64_t>(fileSize - *suffix, 0), fileSize};
  }
  const auto start = rangeNumber(startText);
  if (!start || *start < 0 || *start >= fileSize) return std::nullopt;
  if (endText.empty()) return LanByteRange{*start, fileSize};
  const auto end = rangeNumber(endText);
  if (!end || *end < *start) return std::nullopt;
  return LanByteRange{*start, std::min(*end, fileSize - 1) + 1};
}

Bytes LanContentRoute::readData(const fs::path& url, const std::optional<LanByteRange>& range,
                                bool enforceTimeout) const {
  const LanByteRange span = range ? *range : LanByteRange{0, LanFileOrigins::fileSize(url)};
  if (span.length() > sealedBodyCap_) {
    throw std::length_error("content of " + url.string() + " exceeds the in-memory bound");
  }
  if (!enforceTimeout) return readRange(url, span.lower, span.length());
  return options_.origins->withOriginReadTimeout<Bytes>(
      url, [url, span] { return readRange(url, span.lower, span.length()); });
}

HTTPResponse LanContentRoute::contentResponse(const ItemID& itemID, const HTTPRequest& request) const {
  const LanContentSource source = contentSource(itemID);
  std::int64_t size = 0;
  try {
    const ServedDiskStep step(source.url);
    size = LanFileOrigins::fileSize(source.url);
  } catch (const std::system_error& failure) {
    refuseFileNoLongerServed(options_.origins->itemIndex() != nullptr, itemID, failure);
    throw;
  }
  std::vector<std::pair<std::string, std::string>> headers{{"Accept-Ranges", "bytes"}, {"ETag", source.etag}};

  std::optional<LanByteRange> range;
  const std::string* rangeValue = request.header("range");
  const std::string* ifRange = request.header("if-range");
  const bool rangeAsked = rangeValue != nullptr && !rangeValue->empty();
  // A condition that names another version asks for the whole file rather than a piece of it.
  const bool rangeStale = ifRange != nullptr && !ifRange->empty() && *ifRange != source.etag;
  if (rangeAsked && !rangeStale) {
    range = parseByteRange(*rangeValue, size);
    if (!range) return unsatisfiable(std::move(headers), size);
  }
  const LanByteRange span = range ? *range : LanByteRange{0, size};
  const bool sealed = requestsDirectTransport(request.headers);
  // A sealed answer exists whole in memory before it is sealed: past the bound it is refused
  // before a byte is read.
  if (sealed && span.length() > sealedBodyCap_) return unsatisfiable(std::move(headers), size);

  HTTPResponse response;
  response.contentType = std::string(octetStream);
  if (range) {
    response.status = 206;
    response.reason = "Partial Content";
    headers.emplace_back("Content-Range", "bytes " + std::to_string(range->lower) + "-" +
                                              std::to_string(range->upper - 1) + "/" + std::to_string(size));
  }
  response.headers = std::move(headers);
  try {
    if (sealed) {
      response.body = readData(source.url, span, source.enforceTimeout);
      return response;
    }
    auto reader = LanStreamingFileReader::open(
        source.url.string(), span.lower,
        source.enforceTimeout ? std::optional<double>(options_.origins->originReadTimeout()) : std::nullopt,
        options_.origins->pool());
    response.fileBody = HTTPFileBody{std::move(reader), span.length()};
    return response;
  } catch (const std::system_error& failure) {
    refuseFileNoLongerServed(options_.origins->itemIndex() != nullptr, itemID, failure);
    throw;
  }
}

}  // namespace kestrova
