/*
 * Prepares the state that one scan pass shares and takes it apart again afterwards. The
 * constructor indexes the previous snapshot by ID text and gathers the highest stored generation
 * of each ID. makeRootContext then uses that index to turn parent-linked items into lookups by
 * path and by ID for one root. The indexes and contexts hold pointers and views into the items of
 * previous_ rather than copies, so they are good just as long as that snapshot lives. takePrevious
 * and takeIdentity therefore belong after the last scan, and the destructor frees what remains.
 */
#include "core/snapshot/ProviderSnapshotScanSession.h"

#include <algorithm>
#include <string_view>

#include "core/snapshot/ProviderItemIdentity.h"
#include "core/snapshot/ProviderSnapshotExportError.h"
#include "core/snapshot/ScanRelease.h"
#include "platform/files/VolumeUUID.h"
#include "platform/process/ExitMemory.h"

namespace kestrova {
namespace {

// Parent links are followed at most this many steps; an item beyond that (or on a loop) has no path.
constexpr std::size_t kMaximumParentSteps = 4095;

// The relative paths of previous items, rebuilt from their parent links with a memo table that
// lives while one root context is built. The walk is iterative so a long chain costs no stack.
class PreviousPathBuilder {
 public:
  // Both arguments are kept as references, so the map and the root ID must outlive the builder;
  // makeRootContext passes the session's index and the ID inside its own local context.
  PreviousPathBuilder(const ProviderSnapshotScanSession::ItemsByIDText& previousByID,
                      const ItemID& rootItemID)
      : previousByID_(previousByID), rootItemID_(rootItemID) {}

  // The answer for `item`, whose ID text (like every other item's) must outlive this builder.
  std::optional<std::string> relativePath(const ProviderItemSnapshot& item) {
    // Climb until a known answer: a memoised item, a parentless item, a missing parent, or the step limit.
    std::vector<const ProviderItemSnapshot*> chain{&item};
    // Two different empties: nullopt means the item has no path, while an empty string is the path
    // of the root itself.
    std::optional<std::string> base;
    bool chainTopIsAnswered = false;  // whether `base` is the top item's own path, or its parent's
    for (;;) {
      const ProviderItemSnapshot& top = *chain.back();
      // Looking here first lets siblings share the climb: once "docs/a" is answered, "docs" is in
      // the memo, and "docs/b" stops after one step.
      if (const auto memo = memo_.find(top.itemID.rawValue()); memo != memo_.end()) {
        base = memo->second;
        chainTopIsAnswered = true;
        break;
      }
      // The chain holds the starting item plus one entry per step, so a length of 4097 is the
      // first to give up. A loop such as A to B to A ends here, since neither item is parentless
      // or memoised. The rest of the chain is then memoised without a path, so a later question
      // about A or B is answered at once.
      if (chain.size() - 1 > kMaximumParentSteps) {
        // Beyond the limit: no path, and this one answer is not memoised.
        base = std::nullopt;
        chain.pop_back();
        break;
      }
      if (!top.parentID) {
        base = top.itemID == rootItemID_ ? std::optional<std::string>("") : std::nullopt;
        memo_.emplace(top.itemID.rawValue(), base);
        chainTopIsAnswered = true;
        break;
      }
      const auto parent = previousByID_.find(top.parentID->rawValue());
      if (parent == previousByID_.end()) {
        base = std::nullopt;
        memo_.emplace(top.itemID.rawValue(), base);
        chainTopIsAnswered = true;
        break;
      }
      chain.push_back(parent->second);
    }
    // An answered top already has its own path in `base`; left in the chain, its name would be
    // appended twice.
    if (chainTopIsAnswered) chain.pop_back();
    // Walk back down, each item's path from its parent's.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      const ProviderItemSnapshot& child = **it;
      // The root's empty path adds no slash: "" gives "docs", which gives "docs/a.txt". A missing
      // base stays missing for the whole chain below it.
      if (base) base = base->empty() ? child.name : *base + "/" + child.name;
      memo_.emplace(child.itemID.rawValue(), base);
    }
    return base;
  }

 private:
  const ProviderSnapshotScanSession::ItemsByIDText& previousByID_;
  const ItemID& rootItemID_;
  std::unordered_map<std::string_view, std::optional<std::string>> memo_;  // keyed by ID text
};

}  // namespace

// Root IDs are derived from this text, so fullScan and makeRootContext must both go through here
// to agree on a folder. "/srv/x/../a/" becomes "/srv/a/" and then, its filename being empty,
// "/srv/a"; "/" has no relative part and stays as it is. If no absolute path can be had, the given
// one is normalised instead.
std::filesystem::path ProviderSnapshotScanSession::standardized(const std::filesystem::path& url) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(url, error);
  if (error) absolute = url;
  std::filesystem::path normal = absolute.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

ProviderScanFileSystem ProviderScanFileSystem::system() {
  return ProviderScanFileSystem{{}, [](std::uint64_t device) { return VolumeUUID::forDevice(device); }};
}

ProviderSnapshotScanSession::ProviderSnapshotScanSession(ProviderScanFileSystem fileManager,
                                                         ProviderSnapshotExportOptions options,
                                                         std::filesystem::path contentsDirectory, Date generatedAt,
                                                         std::shared_ptr<const ProviderSnapshot> previous,
                                                         ProviderItemIdentityState identity, std::stop_token stop)
    : fileManager_(std::move(fileManager)),
      options_(std::move(options)),
      contentsDirectory_(std::move(contentsDirectory)),
      generatedAt_(generatedAt),
      previous_(std::move(previous)),
      identity_(std::move(identity)),
      stop_(std::move(stop)) {
  if (previous_) {
    previousByID_.reserve(previous_->items.size());
    // The keys and pointers refer to the snapshot's own storage, which previous_ keeps alive. When
    // two items share an ID, the later one wins.
    for (const auto& item : previous_->items) previousByID_.insert_or_assign(item.itemID.rawValue(), &item);
  }
  // Several entries may carry one ID; with generations 3 and 5 the table keeps 5. Absent or
  // negative generations are passed over. The ID text is copied, so the table still holds after
  // fullScan erases identity entries.
  for (const auto& [key, entry] : identity_.entries) {
    if (!entry.generation || *entry.generation < 0) continue;
    const SyncGeneration generation(*entry.generation);
    auto [found, inserted] = identityGenerationByID_.try_emplace(ItemID(std::string(entry.itemID)), generation);
    if (!inserted) found->second = std::max(found->second, generation);
  }
}

// The snapshot is moved to its shared, final place before the other constructor indexes it, so the
// pointers taken there stay valid.
ProviderSnapshotScanSession::ProviderSnapshotScanSession(ProviderScanFileSystem fileManager,
                                                         ProviderSnapshotExportOptions options,
                                                         std::filesystem::path contentsDirectory, Date generatedAt,
                                                         std::optional<ProviderSnapshot> previous,
                                                         ProviderItemIdentityState identity, std::stop_token stop)
    : ProviderSnapshotScanSession(std::move(fileManager), std::move(options), std::move(contentsDirectory), generatedAt,
                                  previous ? std::make_shared<const ProviderSnapshot>(std::move(*previous)) : nullptr,
                                  std::move(identity), std::move(stop)) {}

ProviderSnapshotScanSession::~ProviderSnapshotScanSession() {
  // A scan's own maps hold an entry per item: freed a slice at a time, so that a stop that comes
  // meanwhile leaves the rest to the ending process below.
  if (ScanRelease::releaseUntilStopped(claimed_, stop_) &&
      ScanRelease::releaseUntilStopped(identityGenerationByID_, stop_)) {
    ScanRelease::releaseUntilStopped(previousByID_, stop_);
  }
  ExitMemory::leave(previous_, previousByID_, identityGenerationByID_, claimed_);
}

void ProviderSnapshotScanSession::throwIfStopped() const {
  if (stopCheckObserver_) stopCheckObserver_();
  if (stop_.stop_requested()) throw ProviderSnapshotExportError::stopped();
}

std::optional<ScanRootContext> ProviderSnapshotScanSession::makeRootContext(const std::filesystem::path& url) const {
  const std::filesystem::path root = standardized(url);
  std::error_code error;
  const auto followed = FileStatus::read(root, true, error);
  if (!followed || followed->type != FileType::directory) return std::nullopt;

  const std::string path = root.string();
  const RootID rootID = ProviderItemIdentity::rootID(path);
  ScanRootContext context{
      .url = root,
      .path = path,
      .components = {},
      .rootID = rootID,
      .rootItemID = ProviderItemIdentity::rootItemID(rootID),
      .displayName = root.filename().empty() ? path : root.filename().string(),
      .device = 0,
      .volumeKey = {},
      .previousItemByRelativePath = {},
      .previousRelativePathByID = {},
  };
  // Read without following links, unlike the check above: for a linked root this is the device
  // that holds the link. A failed read leaves device 0.
  if (const auto own = FileStatus::read(root, false, error)) context.device = own->device;
  // Stands as the fallback, "dev42" for device 42, unless a non-empty UUID replaces it below.
  context.volumeKey = "dev" + std::to_string(context.device);
  if (fileManager_.volumeUUID) {
    if (auto uuid = fileManager_.volumeUUID(context.device); uuid && !uuid->empty())
      context.volumeKey = std::move(*uuid);
  }

  if (previous_) {
    context.previousItemByRelativePath.reserve(previous_->items.size());
    context.previousRelativePathByID.reserve(previous_->items.size());
    PreviousPathBuilder paths(previousByID_, context.rootItemID);
    for (const auto& item : previous_->items) {
      if (item.rootID != context.rootID || item.deletedAt) continue;
      auto relativePath = paths.relativePath(item);
      if (!relativePath) continue;
      // The path is copied here because the next line moves it away. Of two items at one path the
      // later is found by path, though both keep their path by ID.
      context.previousItemByRelativePath.insert_or_assign(*relativePath, &item);
      context.previousRelativePathByID.insert_or_assign(item.itemID, std::move(*relativePath));
    }
  }
  for (const auto& component : root) context.components.push_back(component.string());
  return context;
}

std::shared_ptr<const ProviderSnapshot> ProviderSnapshotScanSession::takePrevious() {
  // Cleared before the handover, since the caller may drop the snapshot that these keys and
  // pointers refer to.
  previousByID_.clear();
  return std::move(previous_);
}

ProviderItemIdentityState ProviderSnapshotScanSession::takeIdentity() {
  ProviderItemIdentityState taken = std::move(identity_);
  // A moved-from state has unspecified contents, so it is replaced by a fresh one that identity()
  // can still answer.
  identity_ = ProviderItemIdentityState{};
  return taken;
}

void ProviderSnapshotScanSession::skip(const ScanRootContext& context, std::string relativePath,
                                       ProviderSnapshotSkippedItem::Reason reason, std::optional<std::string> detail) {
  // Kept in the order found, without looking for duplicates; fullScan copies the list and its
  // length into its snapshot.
  skippedItems_.push_back(
      ProviderSnapshotSkippedItem{context.rootID, std::move(relativePath), reason, std::move(detail)});
}

}  // namespace kestrova
