/*
 * Decides whether a signed request's nonce is new for its device and remembers accepted ones in
 * memory and, when a path is given, in a text log. registerNonce and claimNonce both go through
 * entryFreeFor, which prunes the device's expired nonces and then checks for duplicates and the
 * limit. registerNonce and Claim::keep end in hold, which logs, stores and sometimes compacts.
 * Each device's entry pairs a hash map for lookup with a min-heap for expiry, and the two must
 * change together. The guard's private helpers expect lock_ to be held already.
 */
#include "core/transport/DirectPairedRequestReplayGuard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/encoding/DecimalText.h"
#include "platform/files/PrivateFileWriter.h"
#include "platform/diagnostics/Precondition.h"
#include "platform/encoding/Base64.h"
#include "platform/encoding/Hex.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {
namespace {

constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();

// Min-heap order on expiry for std::push_heap and friends (which build max-heaps).
bool laterExpiry(std::int64_t left, std::int64_t right) { return left > right; }

// Rounds up so that a fractional window never makes a nonce expire early: 29.5 becomes 30.
std::int64_t windowSeconds(double window) {
  if (!(window > 0)) return 0;  // negative and NaN count as no window
  // Casting a double beyond the int64 range is undefined behaviour. The range ends near 9.223e18,
  // so anything from 9.2e18 up, infinity included, is pinned before the cast.
  if (window >= 9.2e18) return int64Max;
  return static_cast<std::int64_t>(std::ceil(window));
}

// Callers pass timestamps they have checked against their clock skew, but the guard is public, so
// the sum saturates instead of overflowing.
std::int64_t saturatingAdd(std::int64_t left, std::int64_t right) {
  // Written as a subtraction because int64Max - right cannot overflow for a positive right, while
  // left + right could. With right = 30, any left above int64Max - 30 gives int64Max.
  if (right > 0 && left > int64Max - right) return int64Max;
  if (right < 0 && left < int64Min - right) return int64Min;
  return left + right;
}

// The pieces are views into the line's own text and must not outlive it. Runs of spaces yield no
// empty pieces, so "a  b " gives "a" and "b".
std::vector<std::string_view> spaceSeparatedPieces(std::string_view line) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= line.size()) {
    // Clamping npos to the size is what ends the loop: start then becomes size + 1, whereas npos +
    // 1 would wrap to 0.
    const std::size_t end = std::min(line.find(' ', start), line.size());
    if (end > start) pieces.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

int hexDigit(char character) {
  if (character >= '0' && character <= '9') return character - '0';
  if (character >= 'a' && character <= 'f') return character - 'a' + 10;
  if (character >= 'A' && character <= 'F') return character - 'A' + 10;
  return -1;
}

// Each pair of characters is read as a base-16 integer that fits a byte, so besides two hex
// digits a "+" followed by one digit is accepted, as the log's readers always have.
std::optional<Bytes> digestFromHex(std::string_view text) {
  // An even length keeps index + 1 inside the text in the loop below.
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes digest;
  digest.reserve(text.size() / 2);
  for (std::size_t index = 0; index < text.size(); index += 2) {
    // The plus sign counts as a zero high digit, so "+7" reads as 7; "7+" is refused because the
    // low place takes hex digits only.
    const int high = text[index] == '+' ? 0 : hexDigit(text[index]);
    const int low = hexDigit(text[index + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    digest.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return digest;
}

struct LogLine {
  DeviceID deviceID;
  std::int64_t timestampSeconds = 0;
  std::uint64_t sequenceNumber = 0;
  Bytes requestDigest;
  std::int64_t expiry = 0;
};

// All or nothing: a line counts only when it has exactly five fields and each of them parses. The
// device field must also decode to non-empty, well-formed UTF-8 before a DeviceID is made from it.
std::optional<LogLine> parseLogLine(std::string_view line) {
  const auto pieces = spaceSeparatedPieces(line);
  if (pieces.size() != 5) return std::nullopt;
  const auto deviceBytes = Base64::decode(pieces[0]);
  if (!deviceBytes || deviceBytes->empty() || !UnicodeText::isWellFormedUtf8(viewOf(*deviceBytes))) return std::nullopt;
  const auto timestampSeconds = DecimalText::signed64(pieces[1]);
  const auto sequenceNumber = DecimalText::unsigned64(pieces[2]);
  auto digest = digestFromHex(pieces[3]);
  const auto expiry = DecimalText::signed64(pieces[4]);
  if (!timestampSeconds || !sequenceNumber || !digest || !expiry) return std::nullopt;
  return LogLine{DeviceID(textOf(*deviceBytes)), *timestampSeconds, *sequenceNumber, std::move(*digest), *expiry};
}

}  // namespace

// Equality compares the whole digest, so reading at most 16 bytes here can cost a collision but
// cannot confuse two nonces. The arithmetic is unsigned and may wrap.
std::size_t DirectPairedRequestReplayGuard::NonceHash::operator()(const Nonce& nonce) const noexcept {
  // The digest is a SHA-256 output, so a few of its bytes are already well spread.
  std::size_t hash = std::hash<std::int64_t>{}(nonce.timestampSeconds) * 31 + std::hash<std::uint64_t>{}(nonce.sequenceNumber);
  for (std::size_t index = 0; index < nonce.requestDigest.size() && index < 16; ++index) {
    hash = hash * 131 + nonce.requestDigest[index];
  }
  return hash;
}

// Compares timestamp first and sequence number second, so requests accepted out of order never
// lower the pair. After (100, 5), a nonce (100, 3) changes nothing, while (101, 1) replaces it.
void DirectPairedRequestReplayGuard::Entry::raiseLastPair(std::int64_t timestampSeconds, std::uint64_t sequenceNumber) {
  if (timestampSeconds > lastTimestampSeconds ||
      (timestampSeconds == lastTimestampSeconds && sequenceNumber > lastSequenceNumber)) {
    lastTimestampSeconds = timestampSeconds;
    lastSequenceNumber = sequenceNumber;
  }
}

// The caller must have ruled out a duplicate. The heap record takes the address of the key inside
// the map, not of the parameter, which is gone after the call.
void DirectPairedRequestReplayGuard::Entry::insert(Nonce nonce, std::int64_t expiry) {
  const auto [position, inserted] = expiryByNonce.emplace(std::move(nonce), expiry);
  KESTROVA_PRECONDITION(inserted, "a nonce is inserted once");
  expiryHeap.push_back(ExpiryRecord{expiry, &position->first});
  std::push_heap(expiryHeap.begin(), expiryHeap.end(),
                 [](const ExpiryRecord& left, const ExpiryRecord& right) { return laterExpiry(left.expiry, right.expiry); });
}

// Needed after loading, which fills the map directly and may overwrite an expiry; patching single
// heap records would mean searching for them.
void DirectPairedRequestReplayGuard::Entry::rebuildHeap() {
  expiryHeap.clear();
  expiryHeap.reserve(expiryByNonce.size());
  for (const auto& [nonce, expiry] : expiryByNonce) expiryHeap.push_back(ExpiryRecord{expiry, &nonce});
  std::make_heap(expiryHeap.begin(), expiryHeap.end(),
                 [](const ExpiryRecord& left, const ExpiryRecord& right) { return laterExpiry(left.expiry, right.expiry); });
}

// The comparison is strict: a nonce with expiry 130 stays while now is 130 and goes at 131. The
// caller must subtract the answer from heldNonceCount_, which an entry cannot reach.
std::size_t DirectPairedRequestReplayGuard::Entry::dropExpired(std::int64_t nowSeconds) {
  const auto order = [](const ExpiryRecord& left, const ExpiryRecord& right) {
    return laterExpiry(left.expiry, right.expiry);
  };
  std::size_t dropped = 0;
  while (!expiryHeap.empty() && expiryHeap.front().expiry < nowSeconds) {
    // Find by the node's own key, then erase by iterator: the key dies with the node.
    expiryByNonce.erase(expiryByNonce.find(*expiryHeap.front().nonce));
    // The front record's nonce pointer dangles by now, which is harmless because the heap order
    // reads expiries only.
    std::pop_heap(expiryHeap.begin(), expiryHeap.end(), order);
    expiryHeap.pop_back();
    ++dropped;
  }
  return dropped;
}

DirectPairedRequestReplayGuard::DirectPairedRequestReplayGuard(std::int64_t maximumNoncesPerDevice,
                                                               std::optional<std::filesystem::path> persistenceURL,
                                                               Date now, const DamageLog& onDamage)
    : maximumNoncesPerDevice_(maximumNoncesPerDevice), persistenceURL_(std::move(persistenceURL)) {
  KESTROVA_PRECONDITION(maximumNoncesPerDevice >= 1, "a replay guard holds at least one nonce per device");
  if (!persistenceURL_) return;
  std::lock_guard<std::mutex> guard(lock_);
  // Loading has to come first: compaction writes out just what entries_ holds, so the other order
  // would wipe the log before it was read.
  loadPersistedNonces(dates::wholeSecondsSince1970(now), onDamage);
  compactPersistedNonces();
}

DirectPairedRequestReplayGuard::~DirectPairedRequestReplayGuard() = default;

// The pointer returned goes into entries_ and is meant for use under the same lock. Finding a
// nonce free reserves nothing; the caller must hold or claim it before unlocking.
DirectPairedRequestReplayGuard::Entry* DirectPairedRequestReplayGuard::entryFreeFor(const DeviceID& deviceID,
                                                                                   const Nonce& nonce, double window,
                                                                                   std::int64_t nowSeconds) {
  // Tested before the lookup so that a refusal here creates no entry. With a log cleared at 1000
  // and a window of 30, timestamps up to 1030 are refused and 1031 goes on.
  if (clearedAtSeconds_ && nonce.timestampSeconds <= saturatingAdd(*clearedAtSeconds_, windowSeconds(window))) {
    return nullptr;
  }
  auto found = entries_.find(deviceID);
  if (found == entries_.end()) {
    found = entries_.emplace(deviceID, Entry{}).first;
    // Seeded from the first nonce because the zero defaults would outrank a negative timestamp in
    // raiseLastPair.
    found->second.lastTimestampSeconds = nonce.timestampSeconds;
    found->second.lastSequenceNumber = nonce.sequenceNumber;
  }
  Entry& entry = found->second;
  heldNonceCount_ -= static_cast<std::int64_t>(entry.dropExpired(nowSeconds));
  // Outstanding claims use up the limit too, otherwise keeping them all could exceed it: with a
  // limit of 3, two held nonces and one claim refuse a fourth request's nonce.
  const auto taken = entry.expiryByNonce.size() + entry.claimed.size();
  if (entry.expiryByNonce.contains(nonce) || entry.claimed.contains(nonce) ||
      static_cast<std::int64_t>(taken) >= maximumNoncesPerDevice_) {
    return nullptr;
  }
  return &entry;
}

// Shared end of registerNonce and Claim::keep. It checks neither the limit nor duplicates, since
// entryFreeFor has done so for both.
void DirectPairedRequestReplayGuard::hold(const DeviceID& deviceID, Entry& entry, Nonce nonce, std::int64_t expiry,
                                          std::int64_t nowSeconds) {
  entry.raiseLastPair(nonce.timestampSeconds, nonce.sequenceNumber);
  // The line is written while the nonce is still intact, as the insert below moves it away. A
  // failed write does not stop the nonce from being held in memory.
  if (persistenceURL_) appendLine(deviceID, nonce, expiry);
  entry.insert(std::move(nonce), expiry);
  ++heldNonceCount_;

  // Rewrite once more than half the log is stale; with the 4096-line floor this costs amortised
  // constant work per request.
  if (persistenceURL_ && persistedLineCount_ >= compactionMinimumLines && persistedLineCount_ > 2 * heldNonceCount_) {
    // Requests prune only their own device, so idle devices may still hold expired nonces;
    // dropping them all keeps them out of the new log. For example, 5000 lines against 2400 held
    // nonces get here, as 5000 > 4800.
    for (auto& [ignored, deviceEntry] : entries_) {
      heldNonceCount_ -= static_cast<std::int64_t>(deviceEntry.dropExpired(nowSeconds));
    }
    compactPersistedNonces();
  }
}

// Check and hold happen under one lock, so two threads with the same nonce cannot both find it
// free. A timestamp of 1000 with a window of 29.5 is held through 1030.
bool DirectPairedRequestReplayGuard::registerNonce(const DeviceID& deviceID, std::int64_t timestampSeconds,
                                                   std::uint64_t sequenceNumber, ByteView requestDigest, double window,
                                                   Date now) {
  const std::int64_t nowSeconds = dates::wholeSecondsSince1970(now);
  const std::int64_t expiry = saturatingAdd(timestampSeconds, windowSeconds(window));
  Nonce nonce{timestampSeconds, sequenceNumber, Bytes(requestDigest.begin(), requestDigest.end())};
  std::lock_guard<std::mutex> guard(lock_);
  Entry* entry = entryFreeFor(deviceID, nonce, window, nowSeconds);
  if (entry == nullptr) return false;
  hold(deviceID, *entry, std::move(nonce), expiry, nowSeconds);
  return true;
}

DirectPairedRequestReplayGuard::Claim DirectPairedRequestReplayGuard::claimNonce(
    const DeviceID& deviceID, std::int64_t timestampSeconds, std::uint64_t sequenceNumber, ByteView requestDigest,
    double window, Date now) {
  const std::int64_t nowSeconds = dates::wholeSecondsSince1970(now);
  const std::int64_t expiry = saturatingAdd(timestampSeconds, windowSeconds(window));
  Nonce nonce{timestampSeconds, sequenceNumber, Bytes(requestDigest.begin(), requestDigest.end())};
  std::lock_guard<std::mutex> guard(lock_);
  Entry* entry = entryFreeFor(deviceID, nonce, window, nowSeconds);
  if (entry == nullptr) return Claim();
  // The entry keeps its own copy, which giveBack and keep later find by value; the claim carries
  // the other.
  entry->claimed.insert(nonce);
  return Claim(this, deviceID, std::move(nonce), expiry, nowSeconds);
}

DirectPairedRequestReplayGuard::Claim::Claim(DirectPairedRequestReplayGuard* guard, DeviceID deviceID, Nonce nonce,
                                             std::int64_t expiry, std::int64_t nowSeconds)
    : guard_(guard), deviceID_(std::move(deviceID)), nonce_(std::move(nonce)), expiry_(expiry), nowSeconds_(nowSeconds) {}

// Emptying the source's guard pointer leaves one owner, so the moved-from claim's destructor gives
// nothing back.
DirectPairedRequestReplayGuard::Claim::Claim(Claim&& other) noexcept
    : guard_(std::exchange(other.guard_, nullptr)),
      deviceID_(std::move(other.deviceID_)),
      nonce_(std::move(other.nonce_)),
      expiry_(other.expiry_),
      nowSeconds_(other.nowSeconds_) {}

// The nonce this claim already has is given back before the new one is taken over. Without the
// self-check, assigning a claim to itself would release its own nonce.
DirectPairedRequestReplayGuard::Claim& DirectPairedRequestReplayGuard::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    giveBack();
    guard_ = std::exchange(other.guard_, nullptr);
    deviceID_ = std::move(other.deviceID_);
    nonce_ = std::move(other.nonce_);
    expiry_ = other.expiry_;
    nowSeconds_ = other.nowSeconds_;
  }
  return *this;
}

DirectPairedRequestReplayGuard::Claim::~Claim() { giveBack(); }

// Takes lock_ itself, so it must not run on a thread that already holds it. Empty, moved-from and
// kept claims return early, before deviceID_ is dereferenced.
void DirectPairedRequestReplayGuard::Claim::giveBack() noexcept {
  if (guard_ == nullptr) return;
  std::lock_guard<std::mutex> guard(guard_->lock_);
  // Devices are never dropped from the table, so the entry that took the claim is still there.
  const auto found = guard_->entries_.find(*deviceID_);
  if (found != guard_->entries_.end()) found->second.claimed.erase(nonce_);
  guard_ = nullptr;
}

// Erasing the claim and holding the nonce share one lock, so no other thread can see the nonce as
// free in between. The limit is not checked again, because the claim has counted towards it since
// it was made.
void DirectPairedRequestReplayGuard::Claim::keep() {
  if (guard_ == nullptr) return;
  DirectPairedRequestReplayGuard& owner = *std::exchange(guard_, nullptr);
  std::lock_guard<std::mutex> guard(owner.lock_);
  Entry& entry = owner.entries_.at(*deviceID_);
  entry.claimed.erase(nonce_);
  // Uses the time of the claim, not of this call. It matters only for pruning during compaction,
  // where an earlier time can only drop fewer nonces.
  owner.hold(*deviceID_, entry, std::move(nonce_), expiry_, nowSeconds_);
}

bool DirectPairedRequestReplayGuard::holds(const DeviceID& deviceID, std::int64_t timestampSeconds,
                                           std::uint64_t sequenceNumber, ByteView requestDigest, double window,
                                           Date now) const {
  const std::int64_t nowSeconds = dates::wholeSecondsSince1970(now);
  std::lock_guard<std::mutex> guard(lock_);
  // Comes before the device lookup because the cleared span applies to devices without an entry as
  // well.
  if (clearedAtSeconds_ && timestampSeconds <= saturatingAdd(*clearedAtSeconds_, windowSeconds(window))) return true;
  const auto found = entries_.find(deviceID);
  if (found == entries_.end()) return false;
  const Nonce nonce{timestampSeconds, sequenceNumber, Bytes(requestDigest.begin(), requestDigest.end())};
  if (found->second.claimed.contains(nonce)) return true;
  const auto held = found->second.expiryByNonce.find(nonce);
  // An expired nonce may still sit in the map, since this const method prunes nothing; comparing
  // its expiry gives the answer registerNonce would reach after pruning.
  return held != found->second.expiryByNonce.end() && held->second >= nowSeconds;
}

// The count leaves out claims. A device whose only nonce was claimed and given back still has an
// entry, so it is answered with a count of 0.
std::optional<DirectPairedRequestReplayGuard::DeviceState> DirectPairedRequestReplayGuard::state(
    const DeviceID& deviceID) const {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = entries_.find(deviceID);
  if (found == entries_.end()) return std::nullopt;
  return DeviceState{found->second.lastTimestampSeconds, found->second.lastSequenceNumber,
                     static_cast<std::int64_t>(found->second.expiryByNonce.size())};
}

std::int64_t DirectPairedRequestReplayGuard::persistedLineCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return persistedLineCount_;
}

namespace {

// Base64 and hex contain neither spaces nor newlines, so parseLogLine can split the line again.
// Device "abc", timestamp 1000, sequence 7, digest byte ab and expiry 1030 give "YWJj 1000 7 ab
// 1030".
std::string lineFor(std::string_view deviceID, std::int64_t timestampSeconds, std::uint64_t sequenceNumber,
                    ByteView requestDigest, std::int64_t expiry) {
  std::string line = Base64::encode(ByteView(reinterpret_cast<const std::uint8_t*>(deviceID.data()), deviceID.size()));
  line += ' ';
  line += std::to_string(timestampSeconds);
  line += ' ';
  line += std::to_string(sequenceNumber);
  line += ' ';
  line += Hex::encode(requestDigest);
  line += ' ';
  line += std::to_string(expiry);
  line += '\n';
  return line;
}

}  // namespace

// Only a complete write raises the line count, which hold uses to decide on compaction. Without an
// open log it does nothing, and the nonce is guarded in memory alone.
void DirectPairedRequestReplayGuard::appendLine(const DeviceID& deviceID, const Nonce& nonce, std::int64_t expiry) {
  if (!persistenceFD_.valid()) return;
  const std::string line =
      lineFor(deviceID.rawValue(), nonce.timestampSeconds, nonce.sequenceNumber, nonce.requestDigest, expiry);
  if (PrivateFileWriter::writeAll(persistenceFD_.get(), bytesOf(line))) ++persistedLineCount_;
}

// Reads the whole log before parsing any of it, so a read error partway leaves entries_ untouched.
// It runs once, on empty tables.
void DirectPairedRequestReplayGuard::loadPersistedNonces(std::int64_t nowSeconds, const DamageLog& onDamage) {
  const std::string logName = persistenceURL_->string();
  const auto report = [&](const std::string& message) {
    if (onDamage) onDamage("nonce log " + logName + " " + message);
  };
  FileDescriptor file(::open(persistenceURL_->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) {
    // A log that does not exist yet is normal and goes unreported; a symbolic link at the path
    // fails the open and is reported.
    if (errno != ENOENT) report(std::string("cannot be opened: ") + std::strerror(errno) + "; starting with no nonces");
    return;
  }
  std::string contents;
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      report(std::string("cannot be read: ") + std::strerror(errno) + "; starting with no nonces");
      return;
    }
    if (count == 0) break;
    contents.append(buffer, static_cast<std::size_t>(count));
  }

  const std::string header = std::string(logHeader) + "\n";
  const bool hasHeader = contents.starts_with(header);
  std::size_t readableLines = 0;
  std::size_t unreadableLines = 0;
  bool lastLineCut = false;
  for (std::size_t start = hasHeader ? header.size() : 0; start < contents.size();) {
    const std::size_t end = std::min(contents.find('\n', start), contents.size());
    const std::string_view text(contents.data() + start, end - start);
    start = end + 1;
    if (text.empty()) continue;
    auto line = parseLogLine(text);
    if (!line) {
      ++unreadableLines;
      // No newline was found when end equals the size, so this is true only for an unreadable last
      // line that lacks its terminator.
      lastLineCut = end == contents.size();
      continue;
    }
    // Counted before the expiry test, so a log whose nonces have all expired is not mistaken for a
    // cleared one.
    ++readableLines;
    if (line->expiry < nowSeconds) continue;

    auto found = entries_.find(line->deviceID);
    if (found == entries_.end()) {
      found = entries_.emplace(line->deviceID, Entry{}).first;
      found->second.lastTimestampSeconds = line->timestampSeconds;
      found->second.lastSequenceNumber = line->sequenceNumber;
    }
    Entry& entry = found->second;
    entry.raiseLastPair(line->timestampSeconds, line->sequenceNumber);
    // A later line for the same nonce wins; the limit is not applied to what was already accepted.
    const auto [position, inserted] = entry.expiryByNonce.insert_or_assign(
        Nonce{line->timestampSeconds, line->sequenceNumber, std::move(line->requestDigest)}, line->expiry);
    // A repeated nonce only overwrites its expiry, so counting it again would leave
    // heldNonceCount_ above the number of map entries.
    if (inserted) ++heldNonceCount_;
  }
  for (auto& [ignored, entry] : entries_) entry.rebuildHeap();

  const std::string unreadable = std::to_string(unreadableLines) + " of " +
                                 std::to_string(readableLines + unreadableLines) + " lines cannot be read" +
                                 (lastLineCut ? ", the last one cut short" : "");
  // A log with its first line and nothing else is merely unused, not cleared. An empty file, blank
  // lines without the first line, or unreadable lines alone, even below a first line, count as
  // cleared.
  const bool cleared = readableLines == 0 && !(hasHeader && unreadableLines == 0);
  if (cleared) {
    struct stat status {};
    std::int64_t clearedAt = nowSeconds;
    // Asks the descriptor just read, before compaction replaces the file and its modification
    // time. With now at 1000 and a modification time of 940, the span starts from 940; if fstat
    // fails, now is used.
    if (::fstat(file.get(), &status) == 0) clearedAt = std::min<std::int64_t>(clearedAt, status.st_mtim.tv_sec);
    clearedAtSeconds_ = clearedAt;
    const std::string what = contents.empty()         ? "is empty"
                             : unreadableLines == 0 ? "holds only blank lines"
                                                    : "holds no readable line (" + unreadable + ")";
    report(what + "; paired requests signed at or before " + dates::iso8601(dates::fromWholeSeconds(clearedAt)) +
           " plus the replay window are refused as possible replays");
  } else if (unreadableLines > 0) {
    report(unreadable + "; the nonces they held are forgotten");
  }
}

// The old descriptor is closed first because a replaced file is a new one: appends through the old
// descriptor would go to the file no longer at the path. Outstanding claims are not written.
void DirectPairedRequestReplayGuard::compactPersistedNonces() {
  persistenceFD_.reset();
  const std::filesystem::path& log = *persistenceURL_;
  PrivateFileWriter::createFolderQuietly(log);

  std::string text = std::string(logHeader) + "\n";
  std::int64_t lineCount = 0;
  for (const auto& [deviceID, entry] : entries_) {
    for (const auto& [nonce, expiry] : entry.expiryByNonce) {
      text += lineFor(deviceID.rawValue(), nonce.timestampSeconds, nonce.sequenceNumber, nonce.requestDigest, expiry);
      ++lineCount;
    }
  }
  try {
    PrivateFileWriter::replace(log, bytesOf(text));
  } catch (const std::system_error&) {
    // The old log stays; the reopen below still appends to it.
  }

  // Runs whether or not the rewrite worked. If this open fails too, appendLine skips its work
  // until a later compaction reopens the log.
  persistenceFD_ =
      FileDescriptor(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  // The mode given to open applies only to a file it creates, so an existing log's permissions are
  // set here.
  if (persistenceFD_.valid()) ::fchmod(persistenceFD_.get(), 0600);
  // Reset even after a failed rewrite, so that the failure alone does not cause another attempt
  // with the next nonce.
  persistedLineCount_ = lineCount;
}

}  // namespace kestrova
