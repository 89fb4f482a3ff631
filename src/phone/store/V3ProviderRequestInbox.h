#pragma once

#include <functional>

#include "phone/store/ProviderRequest.h"
#include "phone/store/ProviderRequestDrainResult.h"
#include "phone/store/ProviderRequestLedger.h"

namespace kestrova {

// Acts on one request; throws to say it could not.
using ProviderRequestHandler = std::function<void(const ProviderRequest&)>;

// Where the provider engine picks up the requests the app left for it.
class V3ProviderRequestInbox {
 public:
  virtual ~V3ProviderRequestInbox() = default;
  // Hands each waiting request not yet in the ledger to `handle`, oldest first, on the caller's
  // thread; with no ledger the inbox uses one of its own. Throws the ledger's and the file system's
  // errors; a handler's failure is reported in the result instead.
  virtual ProviderRequestDrainResult drain(ProviderRequestLedger* ledger, const ProviderRequestHandler& handle) = 0;
};

}  // namespace kestrova
