/*
 * Supplies the request drain with this inbox's container, limit and clock.
 */
#include "phone/store/ProviderRequestFileInbox.h"

#include "phone/store/ProviderRequestInbox.h"
#include "platform/time/Clock.h"

namespace kestrova {

ProviderRequestDrainResult ProviderRequestFileInbox::drain(ProviderRequestLedger* ledger,
                                                           const ProviderRequestHandler& handle) {
  // One fallback ledger serves every call that passes null, so marks from one drain are there for
  // the next.
  return ProviderRequestInbox::drain(container_, ledger != nullptr ? *ledger : fallbackLedger_, limit_,
                                     [] { return SystemClock::shared().now(); }, handle);
}

}  // namespace kestrova
