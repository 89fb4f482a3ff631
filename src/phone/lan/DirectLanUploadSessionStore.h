#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "phone/lan/DirectLanUploadSessionState.h"
#include "platform/time/Date.h"

namespace kestrova {

// The phone's session files of resumable uploads, "<upload identifier>.json" in one folder. Best
// effort throughout: no operation reports a failure, an upload whose file cannot be written merely
// cannot be resumed. No lock: files are replaced whole, so a reader sees one record or the other,
// and of two writers of one identifier the later wins. Holds nothing but the folder.
class DirectLanUploadSessionStore {
 public:
  explicit DirectLanUploadSessionStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

  // Creates the folder when missing, then replaces the record's file atomically (mode 0600).
  void save(const DirectLanUploadSessionState& state) const;
  // The record of `uploadID`, or nothing when its file is missing, unreadable or not a whole record.
  std::optional<DirectLanUploadSessionState> load(const std::string& uploadID) const;
  // Removes the file of `uploadID`, when there is one.
  void remove(const std::string& uploadID) const;
  // Removes every regular "*.json" file (extension compared case-sensitively) whose modification
  // time lies more than `olderThanSeconds` before `now`, or whose status cannot be read. Nothing
  // else in the folder is touched: no other name, no folder, no link.
  void purgeStaleSessions(double olderThanSeconds, Date now) const;

  const std::filesystem::path& directory() const { return directory_; }
  std::filesystem::path sessionFile(const std::string& uploadID) const { return directory_ / (uploadID + ".json"); }

 private:
  std::filesystem::path directory_;
};

}  // namespace kestrova
