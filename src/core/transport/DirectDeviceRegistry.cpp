/*
 * Keeps the list of paired devices in one JSON file and answers whether a device may send
 * requests. Readers go through load(), which takes no lock, reads the file each time and logs an
 * unusable one once per file state. Writers go through update(), which locks, reads, applies a
 * change in memory and saves. The methods that pair, revoke, confirm or drop devices alter only
 * the object in memory, so their result lasts only if save() follows. Device IDs are compared in
 * composed Unicode form throughout, and the list is kept sorted by that form.
 */
#include "core/transport/DirectDeviceRegistry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "core/transport/DirectDeviceRegistryError.h"
#include "core/transport/DirectTransportPublicKey.h"
#include "platform/files/PrivateFileWriter.h"
#include "platform/unicode/WhitespaceText.h"
#include "platform/crypto/CryptoError.h"
#include "platform/files/FileDescriptor.h"
#include "platform/json/Json.h"
#include "platform/time/Clock.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {
namespace {

using Error = DirectDeviceRegistryError;

// Canonically equivalent IDs are the same ID; comparing composed forms makes them equal, and the
// byte order of composed UTF-8 is the order of its scalars.
std::string comparableID(std::string_view deviceID) { return UnicodeText::nfc(deviceID); }

// The top-level object of the file. It holds no version, since decoding accepts only the current
// one and encoding writes that same one.
struct RegistryDocument {
  std::vector<DirectDeviceRecord> devices;
};

// The registry decoded from the bytes a file held when it was last read whole and found good.
// Every load still reads the file, so a pairing or a revocation counts at the very next request;
// only decoding and checking bytes already seen (which parses every key and date) is skipped.
class LastDecodedRegistry {
 public:
  // Compares the full contents rather than size or time, so any changed byte is a miss. The caller
  // gets a copy and may alter it without touching the remembered list. One file is held at a time,
  // so loads that alternate between two paths miss each time.
  std::optional<std::vector<DirectDeviceRecord>> find(const std::filesystem::path& fileURL, std::string_view contents) {
    std::lock_guard guard(lock_);
    if (fileURL != fileURL_ || contents != contents_) return std::nullopt;
    return devices_;
  }

  // Callers must pass only a list that has been fully validated, because a later hit in read()
  // returns it without another check.
  void remember(const std::filesystem::path& fileURL, std::string contents, std::vector<DirectDeviceRecord> devices) {
    std::lock_guard guard(lock_);
    fileURL_ = fileURL;
    contents_ = std::move(contents);
    devices_ = std::move(devices);
  }

  static LastDecodedRegistry& shared() {
    static LastDecodedRegistry last;
    return last;
  }

 private:
  std::mutex lock_;
  std::filesystem::path fileURL_;
  std::string contents_;
  std::vector<DirectDeviceRecord> devices_;
};

JsonValue encodeJson(const RegistryDocument& document, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("schemaVersion", DirectDeviceRegistry::currentSchemaVersion)
      .add("devices", document.devices)
      .build();
}

// A missing version is a JsonError and counts as damage. A version other than the current one is
// its own error, which isDamage() does not include, so update() refuses to replace such a file.
RegistryDocument decodeJson(const JsonReader& reader, JsonTag<RegistryDocument>) {
  // The version decides how the rest reads, so it is checked before "devices" is touched.
  const auto version = reader.decode<std::int64_t>("schemaVersion");
  if (version != DirectDeviceRegistry::currentSchemaVersion) throw Error::unsupportedSchemaVersion(version);
  return RegistryDocument{reader.decode<std::vector<DirectDeviceRecord>>("devices")};
}

// Reads until read() returns 0, the end of the file. A call interrupted by a signal is repeated;
// any other failure throws with its errno.
std::string readWholeFile(int fd) {
  std::string contents;
  char buffer[16384];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw std::system_error(errno, std::generic_category(), "cannot read");
    if (count == 0) return contents;
    contents.append(buffer, static_cast<std::size_t>(count));
  }
}

// Serialises the registry's writers: threads of this process by the mutex (flock alone would also
// do, but this keeps them from holding one descriptor each), processes by the flock.
class RegistryWriterLock {
 public:
  // Takes the mutex first, then waits for the flock. The lock is on a separate ".lock" file
  // because the registry file can be renamed aside while the lock is held, and a lock on it would
  // move along with it. If the constructor throws, the members already built still close the
  // descriptor and release the mutex.
  explicit RegistryWriterLock(const std::filesystem::path& fileURL) : threads_(mutex()) {
    const std::filesystem::path lockFile = fileURL.string() + ".lock";
    try {
      // Must precede the open, since O_CREAT makes the lock file but not its folder.
      PrivateFileWriter::createFolder(fileURL);
    } catch (const std::system_error& error) {
      throw Error::writeFailed(error.what());
    }
    file_ = FileDescriptor(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file_.valid()) throw Error::writeFailed("cannot open " + lockFile.string() + ": " + std::strerror(errno));
    // LOCK_EX blocks until the other holder lets go. A signal may end the wait early, and then it
    // starts again.
    while (::flock(file_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) throw Error::writeFailed("cannot lock " + lockFile.string() + ": " + std::strerror(errno));
    }
  }
  ~RegistryWriterLock() { ::flock(file_.get(), LOCK_UN); }

 private:
  static std::mutex& mutex() {
    static std::mutex registryWriters;
    return registryWriters;
  }
  // Declared before file_ so that it is taken first and released last, after the descriptor is
  // closed. It is not recursive: a thread that holds a RegistryWriterLock must not make a second
  // one, even for another path.
  std::lock_guard<std::mutex> threads_;
  FileDescriptor file_;
};

// Every request loads the whole registry, and reading a point costs about 10 µs, so the key bytes
// already found valid are remembered: whether given bytes form a key never changes. Bounded, and
// simply emptied when full; invalid bytes are not remembered.
class ValidKeyMemo {
 public:
  // The key is parsed outside the lock, so a slow parse does not hold up other threads. Two
  // threads may parse the same new key at once, which is harmless because inserting it twice
  // changes nothing. Only a CryptoError means invalid; other exceptions pass through.
  static bool isValid(ByteView bytes) {
    const std::string key(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    {
      std::lock_guard<std::mutex> guard(mutex());
      if (known().contains(key)) return true;
    }
    try {
      DirectTransportPublicKey::read(bytes);
    } catch (const CryptoError&) {
      return false;
    }
    std::lock_guard<std::mutex> guard(mutex());
    // With 4096 keys held, the next new one empties the set and becomes its only member. The keys
    // dropped are simply parsed again when next seen.
    if (known().size() >= capacity) known().clear();
    known().insert(key);
    return true;
  }

 private:
  static constexpr std::size_t capacity = 4096;
  static std::mutex& mutex() {
    static std::mutex instance;
    return instance;
  }
  static std::unordered_set<std::string>& known() {
    static std::unordered_set<std::string> instance;
    return instance;
  }
};

// Content that no save should replace: what the file held is kept for whoever repairs it.
bool isDamage(const Error& error) {
  // An unsupported schema version and a failed read fall to the default: the content may be intact
  // there, so it must not be moved aside or replaced by a new list.
  switch (error.errorCase()) {
    case Error::Case::decodingFailed:
    case Error::Case::duplicateDeviceID:
    case Error::Case::invalidDeviceID:
    case Error::Case::invalidPublicKey:
    case Error::Case::invalidAgreementPublicKey: return true;
    default: return false;
  }
}

// "20260105T080910Z": sorts by time and needs no quoting in a shell.
std::string compactTime(Date now) {
  std::string text = dates::iso8601(now);
  std::erase(text, '-');
  std::erase(text, ':');
  return text;
}

// The damage log and, by path, the file state last reported to it.
class DamageReports {
 public:
  static DamageReports& shared() {
    static DamageReports* const instance = new DamageReports();  // never destroyed: readers may outlive statics
    return *instance;
  }

  void setLog(DirectDeviceRegistry::DamageLog log) {
    std::lock_guard<std::mutex> guard(mutex_);
    log_ = std::move(log);
  }

  // Looks up and records the state under one lock, so threads that meet the same state together
  // produce one message. A file that changes and is still unusable has a new state and is reported
  // again. The state is recorded even when no log is set, so a log set later does not hear of it.
  void reportOnce(const std::filesystem::path& fileURL, const std::string& fileState, const std::string& message) {
    DirectDeviceRegistry::DamageLog log;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      auto& reported = reportedStates_[fileURL.string()];
      if (reported == fileState) return;
      reported = fileState;
      // Copied so that the call below runs without the mutex; a log that itself came back to this
      // object would otherwise deadlock.
      log = log_;
    }
    if (log) log(message);
  }

  void report(const std::string& message) {
    DirectDeviceRegistry::DamageLog log;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      log = log_;
    }
    if (log) log(message);
  }

 private:
  std::mutex mutex_;
  DirectDeviceRegistry::DamageLog log_;
  std::unordered_map<std::string, std::string> reportedStates_;
};

// Joins device, inode, size and modification time, as in "5:77:120:1000.25". It asks the open
// descriptor, not the path, and so describes the file that was read even if another has taken its
// place since.
std::string fileState(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return "unknown";
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + ":" + std::to_string(status.st_size) +
         ":" + std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec);
}

// A text of length zero counts as blank too, since nothing is found in it.
bool isBlank(std::string_view contents) { return contents.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

// Carries the log's wording out of read() beside the exception it throws. read() fills it before
// each of its own throws.
struct DirectDeviceRegistry::Unusable {
  Error error;
  std::string reason;     // what is wrong, for the log
  std::string fileState;  // the state of the file it was found in
};

// Should be called before the first load: a damaged state met earlier is already marked as
// reported.
void DirectDeviceRegistry::setDamageLog(DamageLog log) { DamageReports::shared().setLog(std::move(log)); }

const JsonFormat& DirectDeviceRegistry::fileFormat() {
  static const JsonFormat format{
      .dates = JsonDateStyle::iso8601, .pretty = true, .sortedKeys = true, .escapeSlashes = true};
  return format;
}

// Sorts the devices but does not validate them, so duplicates and bad keys stay until
// validateRegistry() looks.
DirectDeviceRegistry::DirectDeviceRegistry(std::filesystem::path fileURL, std::vector<DirectDeviceRecord> devices)
    : fileURL_(std::move(fileURL)), devices_(std::move(devices)) {
  sortDevices();
}

// Computes each composed ID once and sorts by it, instead of composing two IDs at every
// comparison. Records with the same composed ID end up side by side, which validateRegistry()
// depends on.
void DirectDeviceRegistry::sortDevices() {
  std::vector<std::pair<std::string, DirectDeviceRecord>> keyed;
  keyed.reserve(devices_.size());
  for (auto& device : devices_) keyed.emplace_back(comparableID(device.deviceID.rawValue()), std::move(device));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& left, const auto& right) { return left.first < right.first; });
  devices_.clear();
  for (auto& [ignored, device] : keyed) devices_.push_back(std::move(device));
}

// Needs the list sorted. Pass true only when each record has just been through validate(), as
// decoding does; the search for duplicates runs either way.
void DirectDeviceRegistry::validateRegistry(bool recordsValidated) const {
  // Sorted, so an ID seen before is the one right in front.
  std::string previous;
  for (std::size_t index = 0; index < devices_.size(); ++index) {
    const auto& device = devices_[index];
    if (!recordsValidated) device.validate();
    std::string comparable = comparableID(device.deviceID.rawValue());
    // Composed forms are compared, so "é" as one character and "e" with a combining accent are
    // duplicates although their bytes differ.
    if (index > 0 && comparable == previous) throw Error::duplicateDeviceID(device.deviceID);
    previous = std::move(comparable);
  }
}

// Reads, decodes and validates the file without logging. On failure it fills `unusable` and throws
// the same error, leaving load(), update() and moveAsideIfDamaged() to decide what follows.
DirectDeviceRegistry DirectDeviceRegistry::read(const std::filesystem::path& fileURL,
                                                std::optional<Unusable>& unusable) {
  FileDescriptor file(::open(fileURL.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    // A file that does not exist is an empty registry, the state before the first pairing, and not
    // an error.
    if (errno == ENOENT) return DirectDeviceRegistry(fileURL);
    const std::string description = std::strerror(errno);
    // No descriptor exists to take a state from, so the text of the open error serves as the
    // state: the same failure is logged once, a different one again.
    unusable.emplace(Unusable{Error::readFailed("cannot open " + fileURL.string() + ": " + description),
                              "cannot open it: " + description, "open: " + description});
    throw unusable->error;
  }
  std::string contents;
  try {
    contents = readWholeFile(file.get());
  } catch (const std::system_error& error) {
    unusable.emplace(Unusable{Error::readFailed(std::string(error.what()) + " " + fileURL.string()),
                              std::string("cannot read it: ") + error.what(), fileState(file.get())});
    throw unusable->error;
  }
  // These exact bytes from this path passed decoding and validation before, so both are skipped.
  if (auto devices = LastDecodedRegistry::shared().find(fileURL, contents)) {
    return DirectDeviceRegistry(fileURL, std::move(*devices));
  }
  try {
    DirectDeviceRegistry registry(fileURL, Json::decode<RegistryDocument>(contents, fileFormat()).devices);
    // Decoding validated every record; what is left to find is an ID given twice.
    registry.validateRegistry(/*recordsValidated=*/true);
    // Reached only after validation. Remembering the list any earlier would let a file with
    // duplicate IDs pass on its second load.
    LastDecodedRegistry::shared().remember(fileURL, std::move(contents), registry.devices_);
    return registry;
  } catch (const JsonError& error) {
    // A blank file gets a plain reason for the log in place of the parser's message.
    unusable.emplace(Unusable{Error::decodingFailed(), isBlank(contents) ? "it is empty" : error.what(),
                              fileState(file.get())});
  } catch (const Error& error) {
    std::string reason = error.what();
    // load() appends "; every phone ..." to the reason, so a closing full stop would land in
    // mid-sentence.
    if (reason.ends_with('.')) reason.pop_back();
    unusable.emplace(Unusable{error, std::move(reason), fileState(file.get())});
  }
  throw unusable->error;
}

// Adds the log message to read() and rethrows the error unchanged. Callers still get the exception
// each time, while the message appears once per file state.
DirectDeviceRegistry DirectDeviceRegistry::load(const std::filesystem::path& fileURL) {
  std::optional<Unusable> unusable;
  try {
    return read(fileURL, unusable);
  } catch (const Error&) {
    if (unusable) {
      const auto unreadable = unusable->error.errorCase() == Error::Case::readFailed;
      const char* consequence =
          isDamage(unusable->error) ? "; every phone is refused until it is repaired or a pairing moves it aside"
          : unreadable              ? "; phones are asked to come back until it can be read"
                                    : "; every phone is refused";
      DamageReports::shared().reportOnce(
          fileURL, unusable->fileState,
          "paired devices file " + fileURL.string() + " cannot be used: " + unusable->reason + consequence);
    }
    throw;
  }
}

// Reads the file once more and renames it only when its content is damaged. A missing or usable
// file, or one that failed in another way, stays where it is.
void DirectDeviceRegistry::moveAsideIfDamaged(const std::filesystem::path& fileURL) {
  std::optional<Unusable> unusable;
  try {
    read(fileURL, unusable);
    return;
  } catch (const Error&) {
    if (!unusable || !isDamage(unusable->error)) return;
  }
  // The first name tried ends in ".damaged-" and the time, such as "20260105T080910Z". If it is
  // taken, "-2" is appended, then "-3" and so on.
  const std::string base = fileURL.string() + ".damaged-" + compactTime(SystemClock::shared().now());
  std::string aside = base;
  // Without RENAME_NOREPLACE a second damaged file within the same second would replace the first.
  for (int attempt = 2; ::renameat2(AT_FDCWD, fileURL.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0;
       ++attempt) {
    // Only a name already in use is worth another try. The last one tried ends in "-100"; after
    // that, or on any other error, the save fails and the damaged file keeps its place.
    if (errno != EEXIST || attempt > 100) {
      throw Error::writeFailed("cannot move damaged " + fileURL.string() + " aside: " + std::strerror(errno));
    }
    aside = base + "-" + std::to_string(attempt);
  }
  DamageReports::shared().report("paired devices file " + fileURL.string() + " was damaged (" + unusable->reason +
                                 "); moved it aside to " + aside + " and started a new list");
}

// Validates and encodes before it touches the disk, so a list with a bad key or a duplicate ID
// leaves the stored file as it was. It takes no lock itself; update() holds one around the call.
void DirectDeviceRegistry::save(const std::filesystem::path& fileURL) const {
  validateRegistry(/*recordsValidated=*/false);
  std::string encoded;
  try {
    encoded = Json::encode(RegistryDocument{devices_}, fileFormat());
  } catch (const JsonError&) {
    throw Error::encodingFailed();
  }
  // Must come before the replacement, which would otherwise overwrite the damaged content.
  moveAsideIfDamaged(fileURL);
  try {
    PrivateFileWriter::createFolder(fileURL);
    PrivateFileWriter::replace(fileURL, bytesOf(encoded));
  } catch (const std::system_error& error) {
    throw Error::writeFailed(error.what());
  }
}

// The lock spans the read, the change and the save, so two writers cannot both start from the same
// list and lose one change. `change` must not call update() or confirmStoredPairing() itself,
// because the writer mutex is not recursive. If it throws, nothing is saved.
void DirectDeviceRegistry::update(const std::filesystem::path& fileURL,
                                  const std::function<void(DirectDeviceRegistry&)>& change) {
  RegistryWriterLock lock(fileURL);
  std::optional<Unusable> unusable;
  // Starts empty and stays so when the file is damaged: the change then applies to a new list.
  DirectDeviceRegistry registry(fileURL);
  try {
    registry = read(fileURL, unusable);
  } catch (const Error& error) {
    // A damaged file is moved aside by the save below; anything else would be lost by replacing it.
    if (!isDamage(error)) throw;
  }
  change(registry);
  registry.save(fileURL);
}

// Scans the whole list and composes each ID on the way. The pointer refers into devices_ and is no
// longer good once a device is added or dropped or the list is sorted. Null means not found.
const DirectDeviceRecord* DirectDeviceRegistry::find(std::string_view deviceID) const {
  const std::string wanted = comparableID(deviceID);
  for (const auto& device : devices_) {
    if (comparableID(device.deviceID.rawValue()) == wanted) return &device;
  }
  return nullptr;
}

// Adds the device or replaces the record with the same composed ID, so an ID is not listed twice.
// Apart from the first pairing time and the revocation, the new record's values win, including its
// keys, session and pendingUntil. Validation comes first, so a bad record changes nothing.
DirectDeviceRecord DirectDeviceRegistry::pair(const DirectDeviceRecord& record) {
  record.validate();
  const std::string wanted = comparableID(record.deviceID.rawValue());
  auto existing = std::find_if(devices_.begin(), devices_.end(), [&](const DirectDeviceRecord& device) {
    return comparableID(device.deviceID.rawValue()) == wanted;
  });
  if (existing == devices_.end()) {
    devices_.push_back(record);
  } else {
    // A re-paired device keeps its first pairing time, and pairing again lifts a revocation.
    DirectDeviceRecord replacement = record;
    replacement.pairedAt = existing->pairedAt;
    replacement.revokedAt.reset();
    *existing = std::move(replacement);
  }
  sortDevices();
  // Looked up again because sorting has moved the records, and `existing` may no longer refer to
  // this one.
  return *find(record.deviceID.rawValue());
}

bool DirectDeviceRegistry::confirmPairing(const DeviceID& deviceID, const DirectTransportSessionID& sessionID) {
  const std::string wanted = comparableID(deviceID.rawValue());
  for (auto& device : devices_) {
    if (comparableID(device.deviceID.rawValue()) != wanted) continue;
    // A record without a session compares unequal to any session ID. A confirmation for an earlier
    // session therefore does not clear the wait of a newer pairing.
    if (!device.pendingUntil || device.transportSessionID != sessionID) return false;
    device.pendingUntil.reset();
    return true;
  }
  return false;
}

// Runs confirmPairing() under the writer lock. False means that the device is not listed, is not
// pending or is bound to another session, and the file is then not rewritten. NotPending is not an
// Error, so it passes through update() to the catch below; failures to read or save still reach
// the caller.
bool DirectDeviceRegistry::confirmStoredPairing(const std::filesystem::path& fileURL, const DeviceID& deviceID,
                                                const DirectTransportSessionID& sessionID) {
  // Thrown out of the change so that update() saves nothing.
  struct NotPending {};
  try {
    update(fileURL, [&](DirectDeviceRegistry& registry) {
      if (!registry.confirmPairing(deviceID, sessionID)) throw NotPending{};
    });
  } catch (const NotPending&) {
    return false;
  }
  return true;
}

// A pairing lapses at its time, not after it: pendingUntil 100 is dropped at now 100 and kept at
// 99. Confirmed records have no pendingUntil and stay. Returns how many were dropped.
std::size_t DirectDeviceRegistry::dropLapsedPairings(Date now) {
  const auto before = devices_.size();
  std::erase_if(devices_,
                [now](const DirectDeviceRecord& device) { return device.pendingUntil && *device.pendingUntil <= now; });
  return before - devices_.size();
}

// The record is made without an agreement key, session or Mac ID. Pairing a known device again
// this way leaves its stored record without them too.
DirectDeviceRecord DirectDeviceRegistry::pair(const std::string& deviceID, std::string displayName,
                                              PlatformKind platform, Bytes publicKey, Date pairedAt,
                                              std::optional<Date> lastSeenAt) {
  return pair(DirectDeviceRecord::make(deviceID, std::move(displayName), platform, std::move(publicKey), std::nullopt,
                                       std::nullopt, std::nullopt, pairedAt, lastSeenAt));
}

// The record stays in the list, so authorize() answers revoked rather than unknown. A second call
// keeps the first revocation time. Returns a copy, or nothing for an ID not listed.
std::optional<DirectDeviceRecord> DirectDeviceRegistry::revoke(const DeviceID& deviceID, Date at) {
  const DirectDeviceRecord* found = find(deviceID.rawValue());
  if (found == nullptr) return std::nullopt;
  // find() returns a pointer to const, so its distance from the start of the vector gives the
  // index of the record to change.
  auto& device = devices_[static_cast<std::size_t>(found - devices_.data())];
  if (!device.revokedAt) device.revokedAt = at;
  return device;
}

// A blank text is an error here, unlike in record() and authorize(), which treat it as a device
// that is not listed.
std::optional<DirectDeviceRecord> DirectDeviceRegistry::revoke(const std::string& deviceID, Date at) {
  if (WhitespaceText::isBlank(deviceID)) throw Error::invalidDeviceID();
  return revoke(DeviceID(deviceID), at);
}

std::optional<DirectDeviceRecord> DirectDeviceRegistry::record(const DeviceID& deviceID) const {
  const DirectDeviceRecord* found = find(deviceID.rawValue());
  if (found == nullptr) return std::nullopt;
  return *found;
}

// Returns a copy, which stays good when the registry changes or goes away.
std::optional<DirectDeviceRecord> DirectDeviceRegistry::record(std::string_view deviceID) const {
  if (WhitespaceText::isBlank(deviceID)) return std::nullopt;
  const DirectDeviceRecord* found = find(deviceID);
  if (found == nullptr) return std::nullopt;
  return *found;
}

DirectDeviceAuthorization DirectDeviceRegistry::authorize(const DeviceID& deviceID) const {
  return authorize(std::string_view(deviceID.rawValue()));
}

// Blank and unlisted IDs are both unknown. For a listed device only the presence of revokedAt
// counts, not its time, so a revocation dated in the future already applies.
DirectDeviceAuthorization DirectDeviceRegistry::authorize(std::string_view deviceID) const {
  if (WhitespaceText::isBlank(deviceID)) return DirectDeviceAuthorization::unknown;
  const DirectDeviceRecord* found = find(deviceID);
  if (found == nullptr) return DirectDeviceAuthorization::unknown;
  return found->revokedAt ? DirectDeviceAuthorization::revoked : DirectDeviceAuthorization::allowed;
}

// The answer may come from the memo, so checking the same key at each load costs a lookup instead
// of a parse.
bool DirectDeviceRegistry::isValidSigningPublicKey(ByteView bytes) { return ValidKeyMemo::isValid(bytes); }

// Key-agreement and signing keys are the same kind of P-256 point; only their use differs.
bool DirectDeviceRegistry::isValidAgreementPublicKey(ByteView bytes) { return isValidSigningPublicKey(bytes); }

}  // namespace kestrova
