/*
 * Brings the local store up to date with the agent, one pull at a time. A caller of pull skips,
 * joins the running pull or starts runPull on another thread, and gets an outcome even when the
 * pull failed. runPull makes sure of roots and anchor, reads the change feed, revalidates folders,
 * and after a reset checks for orphans. Each feed batch starts at the anchor the store holds, so a
 * pull that stops early is continued by the next.
 */
#include <algorithm>

#include "phone/v3client/V3ProviderEngine.h"
#include "platform/net/URLError.h"

namespace kestrova {
namespace {

constexpr std::int64_t parentsPerItemsRequest = 200;

}  // namespace

// force only overrides the waiting interval. A shut-down engine still skips, and a running pull is
// joined rather than followed by a second one.
V3PullOutcome V3ProviderEngine::pull(bool force) {
  enum class Decision { skip, join, start };
  std::shared_future<V3PullOutcome> task;
  // Looking for a running pull and storing the new one share one withState call; split in two, two
  // callers could each start a pull.
  const Decision decision = withState([&] {
    if (isShutDown_) return Decision::skip;
    if (pullTask_) {
      task = *pullTask_;
      return Decision::join;
    }
    const auto interval = std::chrono::duration<double>(configuration_.pullInterval);
    // Measured from the end of the last pull, failed ones included, on the monotonic clock, so a
    // change of the wall clock neither blocks nor hurries a pull. Before the first pull there is
    // no end time and nothing is skipped.
    if (!force && lastPullEnded_ && clock_.monotonicNow() - *lastPullEnded_ < interval) return Decision::skip;
    pullStop_ = std::stop_source();
    task = std::async(std::launch::async, [this, stop = pullStop_.get_token()] { return runPull(stop); }).share();
    pullTask_ = task;
    return Decision::start;
  });
  if (decision == Decision::skip) return V3PullOutcome::skippedRecentPull();
  V3PullOutcome outcome;
  try {
    // The wait stays outside withState because runPull uses withState itself.
    outcome = task.get();
  } catch (...) {
    // Only the host's callbacks can throw out of a pull; the pull itself still ended.
    outcome = V3PullOutcome::failed(describe(std::current_exception()));
  }
  // Only the caller that started the pull clears it. Anyone arriving before that joins the
  // finished task and gets its outcome at once.
  if (decision == Decision::start) {
    withState([&] {
      pullTask_.reset();
      lastPullAt_ = clock_.now();
      lastPullEnded_ = clock_.monotonicNow();
    });
  }
  return outcome;
}

V3PullOutcome V3ProviderEngine::runPull(std::stop_token stop) {
  // Declared outside the try so that entries appended before a failure are still reported to the
  // host.
  std::int64_t appended = 0;
  bool reset = false;
  try {
    appended += ensureHello(false, stop);
    const FeedProgress feed = pullChanges(stop);
    appended += feed.appended;
    reset = feed.reset;
    throwIfStopped(stop);
    const Revalidation revalidation = revalidatePass(stop);
    appended += revalidation.appended;
    if (!revalidation.relisted.empty()) {
      // The feed is read again before the children are checked, so that the check works on a store
      // that knows what changed while folders were being relisted.
      appended += pullChanges(stop).appended;
      for (const ItemID& folderID : revalidation.relisted) {
        throwIfStopped(stop);
        appended += confirmUnconfirmedChildren(folderID, stop);
      }
    }
    throwIfStopped(stop);
    if (reset) appended += confirmOrphans(stop);
  } catch (...) {
    // A stop request ends up here as well and is returned as a failed pull.
    const std::string message = describe(std::current_exception());
    withState([&] { lastPullError_ = message; });
    reportAppended(appended);
    publishStatus();
    return V3PullOutcome::failed(message);
  }
  withState([&] { lastPullError_.reset(); });
  reportAppended(appended);
  publishStatus();
  return V3PullOutcome::pulled(appended, reset);
}

V3ProviderEngine::FeedProgress V3ProviderEngine::pullChanges(std::stop_token stop) {
  FeedProgress progress;
  // The smaller limit wins: if the agent allows 500 and the configuration 200, 200 are asked for.
  const std::int64_t batchSize = std::min(limits().changesMax, configuration_.changesBatchLimit);
  // Bounds the work of one pull when the agent keeps reporting more to come.
  for (std::int64_t batch = 0; batch < configuration_.maximumBatchesPerPull; ++batch) {
    throwIfStopped(stop);
    const auto anchor = withStore([](ProviderLocalIndex& store) { return store.serverAnchor(); });
    if (!anchor) return progress;
    const auto answer =
        network([&](std::stop_token exchange) { return client_.changes(*anchor, batchSize, exchange); }, stop);
    const bool rootsInStep = withStore([&](ProviderLocalIndex& store) {
      try {
        const auto roots = store.roots();
        return roots && roots->rootsVersion == answer.rootsVersion;
      } catch (...) {
        // Unreadable roots count as out of step, which leads to a new hello below.
        return false;
      }
    });
    // Comes before the batch is applied, so that its items meet the roots they belong to.
    if (answer.reset || !rootsInStep) progress.appended += ensureHello(true, stop);
    if (answer.reset) {
      // The agent's journal restarted: what it logged before says nothing now, so every listed
      // folder is checked again by the revalidation that follows.
      withStore([&](ProviderLocalIndex& store) { store.apply(answer); });
      // Has to happen before runPull reaches revalidatePass, which follows this method.
      withStore([](ProviderLocalIndex& store) { store.markNeedsRevalidation(true); });
      progress.reset = true;
    } else {
      // Parents go in first, so that applying the batch finds them.
      progress.appended += prefetchNewParents(answer, stop);
      progress.appended +=
          withStore([&](ProviderLocalIndex& store) { return static_cast<std::int64_t>(store.apply(answer).size()); });
    }
    if (!answer.moreComing) return progress;
  }
  return progress;
}

// Collects the parents that this batch needs and the store lacks, fetches them in one request and
// stores them. A failure costs only the prefetch, not the batch.
std::int64_t V3ProviderEngine::prefetchNewParents(const V3ChangesResponse& batch, std::stop_token stop) {
  const std::vector<ItemID> parents = withStore([&](ProviderLocalIndex& store) {
    std::vector<ItemID> rootItems;
    for (const V3Root& root : readRoots(store).value_or(std::vector<V3Root>{})) rootItems.push_back(root.rootItemID);
    const auto isListed = [&](const ItemID& folderID) {
      try {
        return store.listingState(folderID).state != ProviderListingState::unknown;
      } catch (...) {
        return false;
      }
    };
    std::vector<ItemID> found;
    for (const V3Change& change : batch.changes) {
      // These two kinds of change put no item under a new parent.
      if (change.op == V3ChangeOp::deleted || change.op == V3ChangeOp::folderChanged) continue;
      // The parent in the item record wins; the one on the change itself is used only when the
      // record or its parent is missing.
      const std::optional<ItemID> parentID =
          change.item && change.item->parentID ? change.item->parentID : change.parentID;
      if (!parentID) continue;
      // Only changes that touch what the host already sees need their new parent in the store.
      const bool matters = holdsItem(store, change.itemID) || (change.previousParentID && isListed(*change.previousParentID));
      if (!matters) continue;
      const auto known = [&](const ItemID& itemID) {
        return std::find(found.begin(), found.end(), itemID) != found.end() ||
               std::find(rootItems.begin(), rootItems.end(), itemID) != rootItems.end();
      };
      // Several changes into one folder ask for it once, and roots, listed folders and stored
      // items are not asked for.
      if (known(*parentID) || isListed(*parentID) || holdsItem(store, *parentID)) continue;
      found.push_back(*parentID);
    }
    return found;
  });
  if (parents.empty()) return 0;
  try {
    const auto answer = network(
        [&](std::stop_token exchange) { return client_.items(parents, true, parentsPerItemsRequest, exchange); }, stop);
    return withStore([&](ProviderLocalIndex& store) {
      // The answer is stored back to front: C, B, A goes in as A, B, C, so a folder is there
      // before what lies in it.
      const std::vector<V3ItemRecord> ancestorsFirst(answer.items.rbegin(), answer.items.rend());
      return static_cast<std::int64_t>(store.upsertKnown(ancestorsFirst).size());
    });
  } catch (...) {
    // The batch is applied all the same; the items wait for their parent's listing.
    return 0;
  }
}

// Both ends of runPull call this after lastPullError_ is updated, so the status is taken with that
// result in place.
void V3ProviderEngine::publishStatus() {
  if (!statusSink_) return;
  const ProviderStatus current = status();
  try {
    statusSink_->write(current);
  } catch (...) {
    // The next pull writes it again.
  }
}

}  // namespace kestrova
