#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/records/Identifier.h"
#include "core/snapshot/ProviderItemSnapshot.h"

namespace kestrova {

// One available root during a scan pass, with the previous snapshot's items of that root by
// relative path and back. Built once per root by the scan session and not changed afterwards. The
// item pointers point into the session's previous snapshot and live as long as the session.
struct ScanRootContext {
  std::filesystem::path url;            // the root folder, standardised
  std::string path;                     // url as text
  std::vector<std::string> components;  // "/" and then one name per level
  RootID rootID;
  ItemID rootItemID;
  std::string displayName;   // last component; the whole path for "/"
  std::uint64_t device = 0;  // of the root folder itself (lstat); 0 when unreadable
  std::string volumeKey;     // the volume's UUID text, else "dev" + device
  std::unordered_map<std::string, const ProviderItemSnapshot*> previousItemByRelativePath;
  std::unordered_map<ItemID, std::string> previousRelativePathByID;
};

}  // namespace kestrova
