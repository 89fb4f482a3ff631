/*
 * Drains the request inbox and runs each request through handle, which pulls, looks up a single
 * item, revalidates everything or resets the store. A kind that cannot do its work throws
 * RequestFailure out of handle into the drain. What the drain reports is then folded into the
 * engine's completed IDs and last error, and the status is published if there was something to
 * show.
 */
#include "phone/v3client/V3LockedRequestLedger.h"
#include "phone/v3client/V3ProviderEngine.h"

namespace kestrova {
namespace {

constexpr std::int64_t revealLookupsPerRequest = 200;

}  // namespace

std::int64_t V3ProviderEngine::processRequests() {
  if (!inbox_) return 0;
  std::optional<V3LockedRequestLedger> ledger;
  // A store that is no ProviderRequestLedger leaves this empty, and drain gets a null ledger.
  if (auto* storeLedger = dynamic_cast<ProviderRequestLedger*>(store_.get())) ledger.emplace(*storeLedger, storeLock_);

  std::int64_t appended = 0;
  // Still true when the drain throws, so the error stored in the catch is published as well.
  bool publish = true;
  try {
    const ProviderRequestDrainResult drained =
        inbox_->drain(ledger ? &*ledger : nullptr, [&](const ProviderRequest& request) { appended += handle(request); });
    std::vector<Uuid> handledIDs;
    for (const ProviderRequest& request : drained.handled) handledIDs.push_back(request.id);
    const std::optional<std::string> failure =
        drained.failure ? std::optional(describe(drained.failure)) : std::nullopt;
    // The list is moved out and back within one withState call, because the member is unusable in
    // between. An earlier error stays when this drain had none.
    withState([&] {
      ProviderStatus history;
      history.completedRequestIDs = std::move(completedRequestIDs_);
      history.recordCompleted(handledIDs, configuration_.completedRequestHistory);
      completedRequestIDs_ = std::move(history.completedRequestIDs);
      if (failure) lastPullError_ = failure;
    });
    publish = failure || appended > 0 || !drained.handled.empty() || !drained.skippedDuplicateIDs.empty() ||
              drained.discardedMalformedCount > 0;
  } catch (...) {
    const std::string message = describe(std::current_exception());
    withState([&] { lastPullError_ = message; });
  }
  reportAppended(appended);
  if (publish) publishStatus();
  return appended;
}

// Only reveal returns a count; a pull yields 0 here even when it logged changes.
std::int64_t V3ProviderEngine::handle(const ProviderRequest& request) {
  const auto forcedPull = [this] {
    const V3PullOutcome outcome = pull(true);
    if (outcome.outcome == V3PullOutcome::Case::failed) throw RequestFailure(outcome.message);
    return std::int64_t{0};
  };
  switch (request.kind) {
    case ProviderRequestKind::pull:
      return forcedPull();
    case ProviderRequestKind::reveal: {
      if (!request.reveal) return 0;
      const ItemID itemID = request.reveal->item.itemID;
      const auto answer = network(
          [&](std::stop_token exchange) { return client_.items({itemID}, true, revealLookupsPerRequest, exchange); });
      return withStore([&](ProviderLocalIndex& store) {
        const std::vector<V3ItemRecord> ancestorsFirst(answer.items.rbegin(), answer.items.rend());
        return static_cast<std::int64_t>(store.upsertKnown(ancestorsFirst).size());
      });
    }
    case ProviderRequestKind::revalidateAll:
      // Marked before the pull, which would otherwise run without the mark.
      withStore([](ProviderLocalIndex& store) { store.markNeedsRevalidation(true); });
      return forcedPull();
    case ProviderRequestKind::resetLocalStore:
      if (!resetLocalStore) throw RequestFailure("resetLocalStore is not wired");
      resetLocalStore();
      return 0;
  }
  return 0;
}

}  // namespace kestrova
