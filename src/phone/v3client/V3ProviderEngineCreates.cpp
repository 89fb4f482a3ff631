/*
 * Creates files and folders on the remote side and brings the local store in line with the result.
 * Both create overloads wrap the contents in an upload source and pass through sendCreate, which
 * checks the request and picks an inline create or an upload, then through createdItem, which
 * applies the effect and reads the item back. The path overload also copies the file into the
 * content cache. The helpers at the end apply effects, derive base versions and read single items.
 */
#include <system_error>

#include "core/records/ProviderContentVersionTag.h"
#include "core/snapshot/ProviderItemNameSafety.h"
#include "core/v3/V3Error.h"
#include "phone/v3client/V3DataUploadSource.h"
#include "phone/v3client/V3EngineError.h"
#include "phone/v3client/V3FileUploadSource.h"
#include "phone/v3client/V3ProviderEngine.h"
#include "platform/encoding/Uuid.h"

namespace kestrova {
namespace {

// The same parent and name give the same key, so parent "p1" and name "a.txt" yield
// "create:p1/a.txt" on each attempt.
std::string createKey(const ItemID& parentID, const std::string& name) {
  return "create:" + parentID.rawValue() + "/" + name;
}

}  // namespace

// Finds the root that the parent belongs to and applies that root's name rules. When no root can
// be determined the result is nullopt, so the name passes this check and the create goes ahead.
std::optional<V3NameProblem> V3ProviderEngine::nameProblem(const std::string& name, V3ItemKind kind,
                                                           const ItemID& parentID) {
  return withStore([&](ProviderLocalIndex& store) -> std::optional<V3NameProblem> {
    const std::vector<V3Root> roots = readRoots(store).value_or(std::vector<V3Root>{});
    std::optional<ProviderLocalItem> parent;
    try {
      // A failed lookup counts as a parent that is not stored, which leaves the match against root
      // folder IDs below as the way to find the root.
      parent = store.item(parentID);
    } catch (...) {
    }
    std::optional<RootID> rootID;
    if (parent) {
      rootID = parent->record.rootID;
    } else {
      for (const V3Root& root : roots) {
        if (root.rootItemID == parentID) {
          rootID = root.rootID;
          break;
        }
      }
    }
    if (!rootID) return std::nullopt;
    for (const V3Root& root : roots) {
      if (root.rootID == *rootID) return root.nameRules.problem(name, kind);
    }
    return std::nullopt;
  });
}

V3MutationEffect V3ProviderEngine::sendCreate(const ItemID& parentID, const std::string& name, V3ItemKind kind,
                                              const V3UploadSource* source, const UploadProgress& progress,
                                              std::stop_token stop) {
  // Both local checks come before the contents are read or anything is sent.
  if (isReadOnly()) throw V3EngineError(V3EngineError::Case::originTooOld);
  if (const auto problem = nameProblem(name, kind, parentID)) throw V3Error::nameInvalid(*problem);
  const std::int64_t inlineLimit = limits().inlineCreateMaxBytes;
  // The limit itself still goes inline: with a limit of 100, a source of 100 bytes is sent with
  // the create and one of 101 is uploaded. A null source, as used for folders, never takes the
  // upload path.
  if (source != nullptr && source->size() > inlineLimit) {
    const V3UploadStartRequest request{.parentID = parentID, .name = name, .size = source->size()};
    return upload(request, *source, createKey(parentID, name), progress, stop);
  }
  std::optional<Bytes> contents;
  if (source != nullptr) contents = source->read(0, source->size());
  return network([&](std::stop_token inner) { return client_.create(parentID, name, kind, contents, inner); }, stop);
}

// The effect must be applied before the read, since the returned item is the store's own record;
// if the store has none afterwards, the call fails with noSuchItem.
ProviderLocalItem V3ProviderEngine::createdItem(const V3MutationEffect& effect) {
  applyMutationEffect(effect, std::nullopt);
  auto stored = readItem(effect.itemID);
  if (!stored) throw V3EngineError::noSuchItem(effect.itemID);
  return *stored;
}

ProviderLocalItem V3ProviderEngine::create(const ItemID& parentID, const std::string& name, V3ItemKind kind,
                                           const std::optional<Bytes>& contents, std::stop_token stop) {
  std::optional<V3DataUploadSource> source;
  // A file without contents becomes an empty file, while other kinds keep a null source and ignore
  // any contents passed in.
  if (kind == V3ItemKind::file) source.emplace(contents.value_or(Bytes{}));
  return createdItem(sendCreate(parentID, name, kind, source ? &*source : nullptr, {}, stop));
}

ProviderLocalItem V3ProviderEngine::create(const ItemID& parentID, const std::string& name, V3ItemKind kind,
                                           const std::optional<std::filesystem::path>& contentsOf,
                                           const UploadProgress& progress, std::stop_token stop) {
  std::unique_ptr<V3UploadSource> source;
  if (kind == V3ItemKind::file) {
    if (contentsOf) {
      source = std::make_unique<V3FileUploadSource>(*contentsOf);
    } else {
      source = std::make_unique<V3DataUploadSource>(Bytes{});
    }
  }
  const ProviderLocalItem created = createdItem(sendCreate(parentID, name, kind, source.get(), progress, stop));
  if (kind != V3ItemKind::file || !contentsOf) return created;
  cacheContents(created.record.itemID, *contentsOf, SyncState::materialized);
  // Caching updates the item's local state, so it is read again; the earlier copy serves only if
  // the item has left the store meanwhile.
  return readItem(created.record.itemID).value_or(created);
}

void V3ProviderEngine::cacheContents(const ItemID& itemID, const std::filesystem::path& from, SyncState syncState) {
  const auto relativePath = ProviderItemNameSafety::cachedContentPath(itemID);
  // With no cache directory or no usable path for this ID, only the sync state is recorded. The
  // stored path is passed back so that it is not cleared, and a store failure here is swallowed.
  if (!contentCacheDirectory_ || !relativePath) {
    try {
      withStore([&](ProviderLocalIndex& store) {
        const auto stored = store.item(itemID);
        store.updateLocalState(itemID, syncState, stored ? stored->cachedContentPath : std::nullopt);
      });
    } catch (...) {
    }
    return;
  }
  const std::filesystem::path destination = *contentCacheDirectory_ / *relativePath;
  std::filesystem::create_directories(destination.parent_path());
  // The copy sits beside its destination so that the rename stays within one directory and readers
  // never see a half-written file. The random part keeps parallel copies of one item apart, as
  // copy_file fails on an existing target.
  const std::filesystem::path temporary =
      destination.parent_path() / ("." + destination.filename().string() + "." + Uuid::random().uuidString() + ".tmp");
  // Removes the temporary copy on every way out; after the rename there is nothing left to remove.
  struct RemoveTemporary {
    const std::filesystem::path& path;
    ~RemoveTemporary() {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  } removeTemporary{temporary};
  std::filesystem::copy_file(from, temporary);
  std::filesystem::rename(temporary, destination);
  // The path is recorded only after the rename, so the store does not name a file that is still
  // being copied. It is kept relative to the cache directory.
  withStore([&](ProviderLocalIndex& store) { store.updateLocalState(itemID, syncState, *relativePath); });
}

// Only the count leaves the withStore call, because reportAppended has to run after it, with no
// lock held.
void V3ProviderEngine::applyMutationEffect(const V3MutationEffect& effect, const std::optional<ItemID>& replacing) {
  const auto appended =
      withStore([&](ProviderLocalIndex& store) { return store.applyLocalEffect(effect, replacing).size(); });
  reportAppended(static_cast<std::int64_t>(appended));
}

// Prefers a non-empty content hash. Without one, a file gets a weak tag built from its size and
// its modification time in whole seconds, and any other kind gets nullopt.
std::optional<std::string> V3ProviderEngine::baseVersion(const V3ItemRecord& record) {
  if (record.contentHash && !record.contentHash->empty()) return record.contentHash;
  if (record.kind != V3ItemKind::file) return std::nullopt;
  return ProviderContentVersionTag::weak(record.size, dates::fromWholeSeconds(record.modifiedAt));
}

std::optional<ProviderLocalItem> V3ProviderEngine::readItem(const ItemID& itemID) {
  return withStore([&](ProviderLocalIndex& store) { return store.item(itemID); });
}

}  // namespace kestrova
