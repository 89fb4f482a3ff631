#include <algorithm>
#include <numeric>
#include <set>
#include <unordered_set>

#include "core/snapshot/ProviderSnapshotScanSession.h"
#include "platform/encoding/AsciiText.h"
#include "platform/files/DirectoryListing.h"
#include "platform/files/DirectoryWalker.h"
#include "platform/process/ExitMemory.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {
namespace {

using Reason = ProviderSnapshotSkippedItem::Reason;

// Dates a document can carry: ISO-8601 text has four-digit years. A file time outside them (touch
// can set any) would make a snapshot that never reads back, so it is clamped to the nearest end.
constexpr std::int64_t kEarliestDocumentSecond = -62'167'219'200;  // 0000-01-01T00:00:00Z
constexpr std::int64_t kLatestDocumentSecond = 253'402'300'799;    // 9999-12-31T23:59:59Z

std::string joined(const std::vector<std::string>& components, std::size_t count) {
  std::string text;
  for (std::size_t index = 0; index < count; ++index) {
    if (index > 0) text += '/';
    text += components[index];
  }
  return text;
}

std::string joined(const std::vector<std::string>& components) { return joined(components, components.size()); }

// A name that is not UTF-8 cannot travel in a JSON document; the entry is skipped as unreadable,
// under its path with the bad bytes shown as U+FFFD.
const std::error_code kNameNotText(EILSEQ, std::generic_category());

// Pipes, sockets and device nodes are no documents: reading one could block the scan or never end.
// They are skipped as having no readable content; the folder index leaves them out too.
constexpr const char* kSpecialFileDetail = "not a regular file or folder";

bool isSpecialFile(const DirectoryEntry& entry) { return entry.status && entry.status->type == FileType::other; }

// An entry whose status failed because it went away after its name was read: no entry at all.
// Any other failure leaves the entry, and with it the listing of its folder, unknown.
bool isGone(const DirectoryEntry& entry) { return entry.statusError == std::errc::no_such_file_or_directory; }

bool exceedsDepth(const std::optional<int>& maxDepth, std::size_t componentCount) {
  return maxDepth && static_cast<std::size_t>(*maxDepth) < componentCount;
}

}  // namespace

DirectoryReadOptions ProviderSnapshotScanSession::readOptions() const {
  return DirectoryReadOptions{.skipHidden = true, .packageSuffixes = fileManager_.packageSuffixes};
}

std::string ProviderSnapshotScanSession::describe(std::error_code error) {
  const bool posix = error.category() == std::generic_category() || error.category() == std::system_category();
  return std::string(posix ? "POSIX" : error.category().name()) + " " + std::to_string(error.value());
}

std::string ProviderSnapshotScanSession::describe(const std::exception& error) {
  const auto single = [](const std::exception& one) {
    if (const auto* system = dynamic_cast<const std::system_error*>(&one)) return describe(system->code());
    return std::string("exception 0");
  };
  std::string text = single(error);
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& underlying) {
    text += " (" + single(underlying) + ")";
  } catch (...) {
    // An underlying error that is no std::exception has no code to show, but it is still there.
    text += " (exception 0)";
  }
  return text;
}

std::optional<FileSystemIdentity> ProviderSnapshotScanSession::fileSystemIdentity(const FileStatus& status,
                                                                                  const ScanRootContext& context) {
  if (status.inode == 0) return std::nullopt;
  const std::string volume =
      status.device == context.device ? context.volumeKey : "dev" + std::to_string(status.device);
  FileSystemIdentity identity{volume + ":" + std::to_string(status.inode), std::nullopt};
  if (status.birth)
    identity.birth = std::to_string(status.birth->seconds) + "." + std::to_string(status.birth->nanoseconds);
  return identity;
}

std::optional<FileSystemIdentity> ProviderSnapshotScanSession::fileSystemIdentity(const std::filesystem::path& path,
                                                                                  const ScanRootContext& context) {
  std::error_code error;
  const auto status = FileStatus::read(path, false, error);
  if (!status) return std::nullopt;
  return fileSystemIdentity(*status, context);
}

ScannedEntry ProviderSnapshotScanSession::makeEntry(const ScanRootContext& context, const std::filesystem::path& url,
                                                    const std::vector<std::string>& components,
                                                    const DirectoryEntry& listed) const {
  const FileStatus& status = *listed.status;
  const ItemKind kind = listed.isPackage ? ItemKind::package : listed.isDirectory() ? ItemKind::folder : ItemKind::file;
  const std::int64_t seconds = std::clamp(status.modified.seconds, kEarliestDocumentSecond, kLatestDocumentSecond);
  return ScannedEntry{
      .url = url.lexically_normal(),
      .relativePath = joined(components),
      .parentRelativePath = joined(components, components.size() - 1),
      .name = components.back(),
      .kind = kind,
      .size = kind == ItemKind::file ? status.size : 0,
      .modifiedAt = dates::fromWholeSeconds(seconds),
      .identity = fileSystemIdentity(status, context),
      .depth = static_cast<int>(components.size()),
  };
}

std::optional<std::vector<ScannedEntry>> ProviderSnapshotScanSession::collectListing(
    const ScanRootContext& context, const std::filesystem::path& directoryURL,
    const std::vector<std::string>& relativeComponents) {
  throwIfStopped();
  std::vector<DirectoryEntry> listed;
  try {
    listed = DirectoryListing::read(directoryURL, readOptions());
  } catch (const std::system_error&) {
    return std::nullopt;
  }

  // By the code points of the NFC names; the listing comes in byte order, so equal names stay put.
  std::vector<std::string> sortNames;
  sortNames.reserve(listed.size());
  for (const auto& entry : listed)
    sortNames.push_back(AsciiText::isAscii(entry.name) ? entry.name : UnicodeText::nfc(entry.name));
  std::vector<std::size_t> order(listed.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t left, std::size_t right) { return sortNames[left] < sortNames[right]; });

  std::vector<ScannedEntry> entries;
  for (const std::size_t index : order) {
    const DirectoryEntry& entry = listed[index];
    std::vector<std::string> components = relativeComponents;
    components.push_back(entry.name);
    if (!UnicodeText::isWellFormedUtf8(entry.name)) {
      skip(context, UnicodeText::wellFormedUtf8(joined(components)), Reason::unreadableAttributes,
           describe(kNameNotText));
      continue;
    }
    if (!entry.status) {
      if (isGone(entry)) continue;
      return std::nullopt;  // an entry not known makes the folder's content not known
    }
    if (entry.isSymbolicLink()) {
      skip(context, joined(components), Reason::symbolicLink);
      continue;
    }
    if (isSpecialFile(entry)) {
      skip(context, joined(components), Reason::contentUnreadable, kSpecialFileDetail);
      continue;
    }
    if (exceedsDepth(options_.maxDepth, components.size())) continue;
    entries.push_back(makeEntry(context, directoryURL / entry.name, components, entry));
  }
  return entries;
}

std::optional<std::vector<ScannedEntry>> ProviderSnapshotScanSession::collectRecursive(
    const ScanRootContext& context, const std::filesystem::path& directoryURL,
    const std::vector<std::string>& relativeComponents, std::vector<std::string>* foldersNotRead) {
  std::optional<DirectoryWalker> walker;
  try {
    walker.emplace(directoryURL, readOptions());
  } catch (const std::system_error&) {
    return std::nullopt;
  }

  const std::string start = joined(relativeComponents);
  std::set<std::string> notRead;  // folders (relative paths) whose listing failed
  std::unordered_set<std::string> takenPaths;
  std::vector<ScannedEntry> entries;
  // A stop in an ending process leaves a large tree's entries unfreed: freeing them takes seconds.
  const ExitMemory::OnUnwind leftOnStop(entries, takenPaths);
  while (const DirectoryWalker::Entry* walked = walker->next()) {
    throwIfStopped();
    std::vector<std::string> components = relativeComponents;
    components.insert(components.end(), walked->components.begin(), walked->components.end());
    const DirectoryEntry& entry = walked->entry;

    const std::string relativePath = joined(components);
    if (!UnicodeText::isWellFormedUtf8(entry.name)) {
      skip(context, UnicodeText::wellFormedUtf8(relativePath), Reason::unreadableAttributes, describe(kNameNotText));
      walker->skipDescendants();
      continue;
    }
    if (!entry.status) {
      if (isGone(entry)) continue;
      // Its folder's listing failed: nothing of it is taken (what came before is dropped below).
      if (walked->components.size() == 1) return std::nullopt;
      notRead.insert(joined(components, components.size() - 1));
      continue;
    }
    if (entry.isSymbolicLink()) {
      skip(context, relativePath, Reason::symbolicLink);
      continue;
    }
    if (isSpecialFile(entry)) {
      skip(context, relativePath, Reason::contentUnreadable, kSpecialFileDetail);
      continue;
    }
    const bool descendable = entry.isDirectory() && !entry.isPackage;
    if (options_.maxDepth) {
      const std::size_t limit = static_cast<std::size_t>(*options_.maxDepth);
      if (limit < components.size()) {
        if (descendable) walker->skipDescendants();
        continue;
      }
      if (descendable && components.size() >= limit) walker->skipDescendants();
    }
    if (!takenPaths.insert(relativePath).second) continue;
    entries.push_back(makeEntry(context, walked->path, components, entry));
  }
  for (const auto& below : walker->foldersNotRead()) {
    std::vector<std::string> components = relativeComponents;
    components.insert(components.end(), below.begin(), below.end());
    notRead.insert(joined(components));
  }
  if (notRead.empty()) return entries;

  // Whatever was taken below a folder not read in full is not its content either (the walk
  // enters a folder before the rest of its parent is read), nor anything below a folder it holds.
  const auto belowNotRead = [&](const std::string& path) {
    for (auto slash = path.rfind('/'); slash != std::string::npos && slash > start.size();
         slash = path.rfind('/', slash - 1)) {
      if (notRead.contains(path.substr(0, slash))) return true;
    }
    return false;
  };
  std::erase_if(entries, [&](const ScannedEntry& scanned) { return belowNotRead(scanned.relativePath); });
  if (foldersNotRead != nullptr) foldersNotRead->insert(foldersNotRead->end(), notRead.begin(), notRead.end());
  return entries;
}

}  // namespace kestrova
