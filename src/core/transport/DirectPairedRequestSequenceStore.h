#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "core/transport/DirectPairedRequestSequencing.h"

namespace kestrova {

// Sequence numbers kept in one counter file per device in a folder that every process of the app
// group shares, so the app and its extensions draw from one sequence that keeps rising across
// launches. A counter file is named by the lower-case hex SHA-256 of the device ID's UTF-8 bytes
// plus ".sequence" and holds the last number issued in decimal and "\n" (mode 0600). Its read,
// increment and write happen under an exclusive flock, so two processes never receive the same
// number from the file; the object's mutex serialises the threads of one process.
//
// When the file cannot be used, numbers come from this object's memory (the last number it issued
// for the device plus one), so requests keep going; such a number may repeat one another process
// took from the file, which the agent accepts as long as timestamp or digest differ.
class DirectPairedRequestSequenceStore final : public DirectPairedRequestSequencing {
 public:
  static constexpr std::string_view folderName = "KestrovaPairedRequestSequences";
  static constexpr std::string_view appGroupIdentifier = "group.com.norrit.tovrel";

  // No folder: memory only.
  explicit DirectPairedRequestSequenceStore(std::optional<std::filesystem::path> directoryURL);
  // The folder "KestrovaPairedRequestSequences" in the app group's container
  // ($XDG_DATA_HOME/<group>, by default ~/.local/share/<group>); memory only when neither
  // XDG_DATA_HOME nor a home folder is known.
  static DirectPairedRequestSequenceStore forAppGroup(std::string_view appGroupIdentifier);
  // One store per process for the app group "group.com.norrit.tovrel", made on first use.
  static DirectPairedRequestSequenceStore& shared();

  // Never fails: a file failure falls back to memory for this call only.
  std::uint64_t nextSequenceNumber(const DeviceID& deviceID) override;

  const std::optional<std::filesystem::path>& directoryURL() const { return directoryURL_; }
  std::optional<std::filesystem::path> counterFileURL(const DeviceID& deviceID) const;

  // Creates the folder and the file as needed, then under an exclusive flock reads at most 32
  // bytes, takes the trimmed decimal value (0 when empty or unreadable), writes value + 1 (1 after
  // the largest value) and "\n" at offset 0 and truncates. Throws std::system_error for any failing
  // step, after releasing the lock and closing the file.
  static std::uint64_t incrementCounterFile(const std::filesystem::path& file);

 private:
  std::optional<std::filesystem::path> directoryURL_;
  std::mutex lock_;
  std::unordered_map<DeviceID, std::uint64_t> lastIssued_;
};

}  // namespace kestrova
