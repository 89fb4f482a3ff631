#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/crypto/Sha256.h"
#include "platform/encoding/Bytes.h"
#include "platform/files/FileStatus.h"

namespace kestrova {

// The SHA-256 of each staging file, kept running while its chunks are written, so that a commit
// checks the phone's declared hash without reading the whole file again.
//
// A running hash is trusted only for the file it was made from as that file stands: after every
// request's writes the file's device, inode, size and modification time are recorded, and the next
// request continues the hash (or a commit uses it) only when the file still shows exactly those and
// the new bytes start where the hash ends. Anything else (an agent restart, a write by another
// route, a file cut or replaced, a chunk at an unexpected offset) drops the running hash, and the
// commit reads the file as before. So the answer is always the hash of the bytes on disk.
//
// Callers serialise the writes and the commit of one file (the upload lock table does); the table
// itself is safe from many threads. At most kMostFiles running hashes are kept (a few hundred bytes
// each); beyond that the oldest is dropped.
class StagedUploadHashes {
 public:
  static constexpr std::size_t kMostFiles = 256;

  // Before bytes are written at `offset` of `file`. Offset 0 starts a fresh hash; any other offset
  // continues the file's hash when it covers exactly the file as recorded, else drops it.
  void beginWrite(const std::filesystem::path& file, std::int64_t offset);
  // `bytes` were just written to `file`, right after what was written before in this request.
  void wrote(const std::filesystem::path& file, ByteView bytes);
  // The same, hashed on a parked thread that may still be at it when the request has answered: a
  // chunk's answer need not wait for its hash. The next beginWrite and sha256Hex of the file wait
  // for it (the upload lock serialises them as before). The bytes are kept until hashed.
  void wroteLater(const std::filesystem::path& file, std::shared_ptr<const Bytes> bytes);
  // The same for bytes that `owner` keeps.
  void wroteLater(const std::filesystem::path& file, std::shared_ptr<const void> owner, ByteView bytes);
  // The request's writes are done (and succeeded): records the file's state for the next check.
  void endWrite(const std::filesystem::path& file);
  // Drops the file's running hash (a failed write, a removed file).
  void forget(const std::filesystem::path& file);

  // 64 lower-case hex digits of the SHA-256 of the file's bytes: from the running hash when it
  // covers the file as it stands, else read from the file. The running hash is used up either way.
  // Throws std::system_error when the file must be read and cannot be.
  std::string sha256Hex(const std::filesystem::path& file);

 private:
  struct Running {
    // Shared with a hash still running on a parked thread, which may outlive the entry.
    std::shared_ptr<Sha256> hash = std::make_shared<Sha256>();
    std::shared_future<void> pending;  // the bytes handed to wroteLater, until hashed
    int pendingOwner = 0;               // the process whose parked thread hashes them
    std::int64_t covered = 0;           // including the pending bytes
    bool writing = false;           // between beginWrite and endWrite
    std::optional<FileStatus> seen;  // the file as left by the last endWrite
    std::uint64_t age = 0;          // order of creation, for dropping the oldest
  };

  // Whether `file` still shows what `running` recorded and is exactly `covered` bytes long.
  static bool unchanged(const std::filesystem::path& file, const Running& running);
  // Whether `running` waits for bytes that only another process hashes: in a forked child (a
  // crash test's), the parent's parked threads do not exist and that hash never ends here.
  static bool orphaned(const Running& running);
  // The file's entry while a request writes it, under the table's lock; none when there is none
  // or when it is orphaned (then dropped).
  Running* writingEntry(const std::filesystem::path& file);
  // Waits, without the table's lock, until the file's pending hash (if any) has taken its bytes.
  void waitForPending(const std::filesystem::path& file);

  std::mutex lock_;
  std::map<std::filesystem::path, Running> running_;
  std::uint64_t nextAge_ = 0;
};

}  // namespace kestrova
