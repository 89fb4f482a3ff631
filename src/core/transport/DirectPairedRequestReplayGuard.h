#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/records/Identifier.h"
#include "platform/encoding/Bytes.h"
#include "platform/files/FileDescriptor.h"
#include "platform/time/Clock.h"

namespace kestrova {

// Refuses a second use of a signed request. Every accepted request leaves a nonce (its timestamp,
// sequence number and request digest) for its device, held until the timestamp plus the window;
// a request whose nonce is still held is refused, and so is a new one from a device that already
// holds its limit of live nonces (other devices are not affected).
//
// Time counts in whole Unix seconds: now is floored, a window rounded up (negative or NaN: 0). A
// nonce is live while its expiry is at least now.
//
// With a log file, every accepted nonce is appended as one line, so a replay stays refused across a
// restart. The log starts with the line "kestrova-nonce-log 1" (so that an emptied log can be told
// from one that holds no nonce); then one line per nonce, one space between fields, "\n" after each:
//   base64(device ID, UTF-8) | timestamp | sequence | request digest (lower hex) | expiry
// A log without the first line, as older agents wrote it, is read the same way. The log is read
// back at construction and rewritten with the held nonces only (through a temporary
// ".<name>.<UUID>.tmp" file, mode 0600); later it is rewritten when it holds at least 4096 nonce
// lines and more than twice as many lines as nonces held. No file failure ever changes an answer:
// an unreadable log starts the guard empty, a failed append loses that line only, a failed rewrite
// keeps the old log. The log and its temporary file are opened without following a symbolic link.
//
// A log found cleared at construction (empty, or holding neither its first line nor any readable
// nonce line) has lost nonces that may still be live, and a replay of one would be accepted. So
// until their windows have passed, the guard refuses every nonce whose timestamp is at or before
// C + window, where C is the earlier of `now` and the log's modification time: a lost nonce was
// accepted no later than both, so its timestamp is at most C plus the clock skew the caller allows,
// which the window covers. Lines that cannot be read in a log that is otherwise readable lose only
// their own nonces, as a failed append does, and change no answer.
//
// A nonce may also be claimed before its request is known to run (claimNonce): the claim refuses
// every other use of the nonce while it lasts, as a held nonce does, but is neither logged nor
// counted as accepted; its owner keeps it (then it is held and logged as registerNonce holds it) or
// lets it go, which gives the nonce back. So a request that never ran leaves its nonce free for
// the sender's own retry, while a copy arriving during its run is still refused.
//
// One mutex guards all state, file I/O included, so of two uses of one nonce racing on different
// threads the second is refused.
class DirectPairedRequestReplayGuard {
  struct Nonce {
    std::int64_t timestampSeconds = 0;
    std::uint64_t sequenceNumber = 0;
    Bytes requestDigest;
    friend bool operator==(const Nonce&, const Nonce&) = default;
  };

 public:
  static constexpr std::int64_t defaultMaximumNoncesPerDevice = 100000;
  static constexpr std::int64_t compactionMinimumLines = 4096;

  struct DeviceState {
    std::int64_t lastTimestampSeconds = 0;
    std::uint64_t lastSequenceNumber = 0;
    std::int64_t recentNonceCount = 0;  // held nonces, expired ones not yet dropped included
    friend bool operator==(const DeviceState&, const DeviceState&) = default;
  };

  static constexpr std::string_view logHeader = "kestrova-nonce-log 1";

  // One line naming the log's full path and what is wrong with it.
  using DamageLog = std::function<void(std::string_view message)>;

  // Precondition: maximumNoncesPerDevice >= 1. With a log, loads its unexpired lines (at `now`) and
  // rewrites it before returning. A log that exists but cannot be opened or read, is cleared, or
  // holds lines that cannot be read is reported to `onDamage`, once, before this returns; it is
  // not kept.
  explicit DirectPairedRequestReplayGuard(std::int64_t maximumNoncesPerDevice = defaultMaximumNoncesPerDevice,
                                          std::optional<std::filesystem::path> persistenceURL = std::nullopt,
                                          Date now = SystemClock::shared().now(), const DamageLog& onDamage = {});
  ~DirectPairedRequestReplayGuard();
  DirectPairedRequestReplayGuard(const DirectPairedRequestReplayGuard&) = delete;
  DirectPairedRequestReplayGuard& operator=(const DirectPairedRequestReplayGuard&) = delete;

  // True when the nonce is new and now held until timestampSeconds + window; false when it is still
  // held, the device holds maximumNoncesPerDevice live nonces, or the timestamp falls in the span
  // a cleared log leaves unguarded (see above). Drops the device's expired nonces first. (Named
  // for what it does: `register` is a C++ keyword.)
  bool registerNonce(const DeviceID& deviceID, std::int64_t timestampSeconds, std::uint64_t sequenceNumber,
                     ByteView requestDigest, double window, Date now);

  // Whether registerNonce would refuse the nonce now as one seen before: it is still held or claimed, or its
  // timestamp falls in the span a cleared log leaves unguarded. Records and drops nothing, so a
  // server can refuse a replayed request on its head alone; the device's limit is not asked.
  bool holds(const DeviceID& deviceID, std::int64_t timestampSeconds, std::uint64_t sequenceNumber,
             ByteView requestDigest, double window, Date now) const;

  // A nonce claimed for a request still on its way. Given back when dropped unless kept; one owner,
  // movable, not copyable. The guard must outlive its claims.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&& other) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim();

    // Whether this claim holds a nonce (not given back, not kept yet).
    explicit operator bool() const { return guard_ != nullptr; }
    // Makes the claim final: the nonce is held until its expiry and logged, exactly as
    // registerNonce would have held it. Nothing for an empty claim.
    void keep();

   private:
    friend class DirectPairedRequestReplayGuard;
    Claim(DirectPairedRequestReplayGuard* guard, DeviceID deviceID, Nonce nonce, std::int64_t expiry,
          std::int64_t nowSeconds);
    void giveBack() noexcept;

    DirectPairedRequestReplayGuard* guard_ = nullptr;
    std::optional<DeviceID> deviceID_;  // the claiming device; none in an empty claim
    Nonce nonce_;
    std::int64_t expiry_ = 0;
    std::int64_t nowSeconds_ = 0;
  };

  // As registerNonce, but the nonce is only claimed: an empty claim where registerNonce would
  // answer false (a claim still outstanding counts as held, and towards the device's limit).
  Claim claimNonce(const DeviceID& deviceID, std::int64_t timestampSeconds, std::uint64_t sequenceNumber,
                   ByteView requestDigest, double window, Date now);

  // The device's greatest (timestamp, sequence) pair and held-nonce count; nothing for a device the
  // guard has never seen.
  std::optional<DeviceState> state(const DeviceID& deviceID) const;

  // Nonce lines the guard believes the log holds (its first line not counted).
  std::int64_t persistedLineCount() const;

 private:
  struct NonceHash {
    std::size_t operator()(const Nonce& nonce) const noexcept;
  };
  // One held nonce in expiry order: pruning pops expired nonces off a min-heap instead of scanning
  // the whole map, so a device near its limit costs the same per request as an idle one. Each held
  // nonce has exactly one record, whose expiry equals the map's.
  struct ExpiryRecord {
    std::int64_t expiry = 0;
    const Nonce* nonce = nullptr;  // the map's own key; map nodes never move
  };
  struct Entry {
    std::int64_t lastTimestampSeconds = 0;
    std::uint64_t lastSequenceNumber = 0;
    std::unordered_map<Nonce, std::int64_t, NonceHash> expiryByNonce;
    std::vector<ExpiryRecord> expiryHeap;
    // Claimed for requests still on their way: refused to others, not yet held.
    std::unordered_set<Nonce, NonceHash> claimed;

    void raiseLastPair(std::int64_t timestampSeconds, std::uint64_t sequenceNumber);
    void insert(Nonce nonce, std::int64_t expiry);
    void rebuildHeap();
    // Drops nonces whose expiry is before nowSeconds; answers how many.
    std::size_t dropExpired(std::int64_t nowSeconds);
  };

  // Under lock_: the device's entry with its expired nonces dropped, when the nonce is free to take
  // (neither held, claimed, in a cleared log's span nor past the device's limit); else nothing.
  Entry* entryFreeFor(const DeviceID& deviceID, const Nonce& nonce, double window, std::int64_t nowSeconds);
  // Under lock_: holds and logs the nonce, then compacts the log when it is due.
  void hold(const DeviceID& deviceID, Entry& entry, Nonce nonce, std::int64_t expiry, std::int64_t nowSeconds);
  void loadPersistedNonces(std::int64_t nowSeconds, const DamageLog& onDamage);
  void compactPersistedNonces();
  void appendLine(const DeviceID& deviceID, const Nonce& nonce, std::int64_t expiry);

  const std::int64_t maximumNoncesPerDevice_;
  const std::optional<std::filesystem::path> persistenceURL_;
  mutable std::mutex lock_;
  std::unordered_map<DeviceID, Entry> entries_;
  std::int64_t heldNonceCount_ = 0;  // over all devices, expired ones not yet dropped included
  // Set when the log was found cleared: nonces with a timestamp up to this plus their window are
  // refused.
  std::optional<std::int64_t> clearedAtSeconds_;
  FileDescriptor persistenceFD_;
  std::int64_t persistedLineCount_ = 0;
};

}  // namespace kestrova
