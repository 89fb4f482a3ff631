#include "phone/store/ProviderStatusFile.h"

#include "phone/store/ProviderFileFormat.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/FolderMaker.h"
#include "platform/files/WholeFile.h"
#include "platform/json/Json.h"

namespace kestrova {

std::filesystem::path ProviderStatusFile::url(const std::filesystem::path& container) {
  return container / ProviderStatus::fileName;
}

std::optional<ProviderStatus> ProviderStatusFile::read(const std::filesystem::path& container) {
  const auto text = WholeFile::readIfExists(url(container));
  if (!text) return std::nullopt;
  return Json::decode<ProviderStatus>(*text, providerFileFormat());
}

void ProviderStatusFile::write(const std::filesystem::path& container, const ProviderStatus& status) {
  // Only the user's own processes read the status, which names the user's routes and errors.
  FolderMaker::createWithParents(container, 0700);
  AtomicFile::write(url(container), Json::encode(status, providerFileFormat()), 0600);
}

ProviderStatus ProviderStatusFile::update(const std::filesystem::path& container, Date now,
                                          const std::function<void(ProviderStatus&)>& change) {
  std::optional<ProviderStatus> stored;
  try {
    stored = read(container);
  } catch (const std::exception&) {
    // A damaged status file is only a lost report; the update writes a whole new one.
  }
  ProviderStatus status = stored.value_or(ProviderStatus{.updatedAt = now});
  change(status);
  status.updatedAt = now;
  write(container, status);
  return status;
}

}  // namespace kestrova
