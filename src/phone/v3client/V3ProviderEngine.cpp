/*
 * Builds the engine around its collaborators and handles its shutdown, remembered failures and
 * lock checks. The constructor wraps the host's transport so that sending a request or awaiting an
 * answer first calls checkNoLockHeld(). The state getters return copies taken under the state
 * lock. noteFailure() sets the flags that isReadOnly() and needsRepair() report, and shutDown()
 * ends a running pull before it closes the store.
 */
#include "phone/v3client/V3ProviderEngine.h"

#include "phone/store/ProviderLocalIndexClosing.h"
#include "phone/v3client/V3MemoryUploadSessionStore.h"
#include "phone/v3client/V3TransportError.h"
#include "platform/net/URLError.h"

namespace kestrova {
namespace {

// Passes every exchange on, after checking that the engine holds none of its locks on this
// thread: a wait for the agent under a lock would stall every other caller of the engine.
class LockCheckingTransport final : public V3Transport {
 public:
  LockCheckingTransport(std::shared_ptr<V3Transport> inner, std::function<void()> check)
      : inner_(std::move(inner)), check_(std::move(check)) {}

  Bytes exchange(V3Route route, ByteView requestBody, std::stop_token stop) override {
    check_();
    return inner_->exchange(route, requestBody, std::move(stop));
  }
  // Readying waits for nobody, so it runs unchecked (often on a helper thread).
  std::unique_ptr<PreparedRequest> prepare(V3Route route, std::function<Bytes()> body) override {
    return inner_->prepare(route, std::move(body));
  }
  Bytes exchangePrepared(PreparedRequest& prepared, std::stop_token stop) override {
    check_();
    return inner_->exchangePrepared(prepared, std::move(stop));
  }
  std::unique_ptr<PendingExchange> start(PreparedRequest& prepared, PendingExchange* behind,
                                         std::stop_token stop) override {
    check_();
    // The inner transport must get its own exchange, not the wrapper around it, so a
    // CheckedExchange is unwrapped first. Null or an exchange of another type is passed on as it
    // is.
    auto* checkedBehind = dynamic_cast<CheckedExchange*>(behind);
    return std::make_unique<CheckedExchange>(
        inner_->start(prepared, checkedBehind != nullptr ? checkedBehind->inner.get() : behind, std::move(stop)), check_);
  }

 private:
  // The inner transport's exchange, its answer awaited under the same check.
  struct CheckedExchange final : PendingExchange {
    CheckedExchange(std::unique_ptr<PendingExchange> started, std::function<void()> checkFirst)
        : inner(std::move(started)), check(std::move(checkFirst)) {}
    Bytes answer(std::stop_token stop) override {
      // Checked again because the answer may be awaited long after start(), by a caller that has
      // since taken a lock.
      check();
      return inner->answer(std::move(stop));
    }
    const std::unique_ptr<PendingExchange> inner;
    const std::function<void()> check;
  };

  const std::shared_ptr<V3Transport> inner_;
  const std::function<void()> check_;
};

// The host's client, sending through a LockCheckingTransport.
V3Client lockChecked(const std::optional<V3Client>& client, std::function<void()> check) {
  // Checked here because client_ is initialised from the optional before the constructor's body
  // runs.
  KESTROVA_PRECONDITION(client.has_value(), "a provider engine needs a client");
  return V3Client(std::make_shared<LockCheckingTransport>(client->transport(), std::move(check)), client->clientBuild());
}

}  // namespace

// The lambda given to client_ keeps this engine's address, so no copy of the client may send once
// the engine is gone. Nor may it run during construction: it reads storeHolder_ and stateHolder_,
// which are declared after client_ and not built yet.
V3ProviderEngine::V3ProviderEngine(Setup setup)
    : store_(std::move(setup.store)),
      client_(lockChecked(setup.client, [this] { checkNoLockHeld(); })),
      governor_(std::move(setup.governor)),
      configuration_(setup.configuration),
      inbox_(std::move(setup.inbox)),
      statusSink_(std::move(setup.statusSink)),
      routeKind_(std::move(setup.routeKind)),
      clock_(setup.clock != nullptr ? *setup.clock : SystemClock::shared()),
      contentCacheDirectory_(std::move(setup.contentCacheDirectory)),
      offlineQueue_(std::move(setup.offlineQueue)),
      conflicts_(std::move(setup.conflicts)),
      itemMutations_(std::move(setup.itemMutations)),
      uploadSessions_(setup.uploadSessions ? std::move(setup.uploadSessions)
                                           : std::make_shared<V3MemoryUploadSessionStore>()) {
  KESTROVA_PRECONDITION(store_ != nullptr, "a provider engine needs a store");
}

bool V3ProviderEngine::isReadOnly() const {
  return withState([this] { return originTooOld_; });
}

bool V3ProviderEngine::needsRepair() const {
  return withState([this] { return needsRepair_; });
}

bool V3ProviderEngine::hasShutDown() const {
  return withState([this] { return isShutDown_; });
}

V3Limits V3ProviderEngine::limits() const {
  return withState([this] { return limits_; });
}

void V3ProviderEngine::shutDown() {
  auto running = withState([this] {
    isShutDown_ = true;
    pullStop_.request_stop();
    return pullTask_;
  });
  // Waits outside the state lock, because a failing request of the pull takes that lock in
  // noteFailure() and waiting inside could deadlock. The store is closed only afterwards, so the
  // pull does not lose it midway.
  if (running) running->wait();
  withStore([](ProviderLocalIndex& store) {
    if (auto* closing = dynamic_cast<ProviderLocalIndexClosing*>(&store)) closing->close();
  });
}

// Rethrows the failure just to learn its type, so it must not be null. Flags are set here but not
// cleared: a time-out after a needsRepair failure leaves needsRepair_ true. Must not be called
// inside withState(), as the state lock is not recursive.
void V3ProviderEngine::noteFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const V3TransportError& error) {
    withState([&] {
      if (error.errorCase() == V3TransportError::Case::needsRepair) needsRepair_ = true;
      if (error.errorCase() == V3TransportError::Case::originTooOld) originTooOld_ = true;
    });
  } catch (...) {
  }
}

void V3ProviderEngine::throwIfStopped(const std::stop_token& stop) {
  // Throws the same error that isCancellation() recognises, so a stop between steps counts as a
  // cancellation, not as an unreachable agent.
  if (stop.stop_requested()) throw URLError(URLErrorCode::cancelled, "cancelled");
}

// Looks only at the calling thread: a lock held by another thread passes, and the default id
// stored for a free lock matches no running thread. With NDEBUG defined the body is empty.
void V3ProviderEngine::checkNoLockHeld() const {
#ifndef NDEBUG
  KESTROVA_PRECONDITION(storeHolder_.load() != std::this_thread::get_id(),
                        "a request to the agent was started while holding the store lock");
  KESTROVA_PRECONDITION(stateHolder_.load() != std::this_thread::get_id(),
                        "a request to the agent was started while holding the state lock");
#endif
}

}  // namespace kestrova
