/*
 * Turns provider requests into files in one folder and back, with the folder itself as the queue.
 * A writer publishes a request through write; a reader lists the waiting ones through pending and
 * deletes them through remove. Both sides take the folder from directory and the encoding from
 * providerFileFormat, and no state is kept between calls.
 */
#include "phone/store/ProviderRequestFiles.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "phone/store/ProviderFileFormat.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/FolderMaker.h"
#include "platform/files/WholeFile.h"
#include "platform/json/Json.h"

namespace kestrova {
namespace {

// Names sort as text, so the fixed width is what makes text order follow number order:
// 0000000000999 comes before 0000000001000, while 999 would come after 1000.
constexpr std::size_t kMillisecondDigits = 13;
constexpr std::string_view kExtension = ".json";

std::optional<ProviderRequest> readRequest(const std::filesystem::path& file) {
  try {
    return Json::decode<ProviderRequest>(WholeFile::read(file), providerFileFormat());
  } catch (const std::exception&) {
    // A file another process half wrote, or one of some other program: the drain discards it.
    return std::nullopt;
  }
}

}  // namespace

std::filesystem::path ProviderRequestFiles::directory(const std::filesystem::path& container) {
  return container / ProviderRequest::directoryName;
}

std::filesystem::path ProviderRequestFiles::write(const std::filesystem::path& container,
                                                  const ProviderRequest& request) {
  const auto folder = directory(container);
  // Only the user's own processes exchange requests, and they name the user's files.
  FolderMaker::createWithParents(folder, 0700);
  const auto file = folder / request.fileName();
  AtomicFile::write(file, Json::encode(request, providerFileFormat()), 0600);
  return file;
}

bool ProviderRequestFiles::isRequestFileName(std::string_view name) {
  // Drops leading hyphens so that the next one found ends the digits; a name made of hyphens alone
  // becomes empty and fails below, as min turns npos into the full length.
  name.remove_prefix(std::min(name.find_first_not_of('-'), name.size()));
  const auto hyphen = name.find('-');
  if (hyphen == std::string_view::npos || hyphen + 1 >= name.size()) return false;
  const auto milliseconds = name.substr(0, hyphen);
  auto rest = name.substr(hyphen + 1);
  if (milliseconds.size() != kMillisecondDigits) return false;
  if (!std::all_of(milliseconds.begin(), milliseconds.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  if (!rest.ends_with(kExtension)) return false;
  rest.remove_suffix(kExtension.size());
  return rest.size() == Uuid::textLength && Uuid::fromString(rest).has_value();
}

std::vector<PendingProviderRequest> ProviderRequestFiles::pending(const std::filesystem::path& container,
                                                                  std::int64_t limit) {
  const auto folder = directory(container);
  std::error_code error;
  const auto status = std::filesystem::symlink_status(folder, error);
  // Tested before the error, because a missing folder may set the error too. The status does not
  // follow a link, so a dangling link is not taken for a missing folder.
  if (status.type() == std::filesystem::file_type::not_found) return {};
  if (error) throw std::system_error(error, "cannot look at " + folder.string());
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator entries(folder, error), end; !error && entries != end;
       entries.increment(error)) {
    std::string name = entries->path().filename().string();
    if (isRequestFileName(name)) names.push_back(std::move(name));
  }
  // A failed increment also ends the loop, so the error has to be told apart from a normal end
  // here.
  if (error) throw std::system_error(error, "cannot list " + folder.string());
  std::sort(names.begin(), names.end());
  // Cuts after sorting, since directory order is unspecified. Clamping comes before the cast: a
  // limit of -1 would otherwise turn into a huge count and keep all names.
  names.resize(std::min<std::size_t>(names.size(), static_cast<std::size_t>(std::max<std::int64_t>(limit, 0))));

  std::vector<PendingProviderRequest> requests;
  requests.reserve(names.size());
  for (const auto& name : names) {
    const auto file = folder / name;
    requests.push_back(PendingProviderRequest{.file = file, .request = readRequest(file)});
  }
  return requests;
}

void ProviderRequestFiles::remove(const PendingProviderRequest& pending) {
  if (::unlink(pending.file.c_str()) != 0 && errno != ENOENT) {
    throw std::system_error(errno, std::generic_category(), "cannot remove " + pending.file.string());
  }
}

}  // namespace kestrova
